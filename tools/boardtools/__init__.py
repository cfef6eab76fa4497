"""The board tools behind tools/boot-board, tools/check-slots and
tools/soak-boards: standard library only, in rooms by concern, each a
subpackage that may import only the rooms before it:

    base      GUIDs, bounded file reading, the tool's folders, table text,
              process supervision, the build's and the cache's places
    tables    readers of what machines publish: SMBIOS, Type 9, lspci
    firmware  firmware-volume files, dependency expressions, the flash image
    supply    what a run fetches or installs
    board     the board file, slot rules, topology, plan, layout, generation
    checks    a published table held to the plan, dmidecode, lspci, Linux;
              the audit of any machine
    emulator  the run as a pipeline: prepare, power, watch, collect
    cli       the commands

tools/README.md has a section per room; tools/tests/test_rooms.py holds the
direction of imports.
"""
