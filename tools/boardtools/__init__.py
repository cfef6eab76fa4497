"""The board tools behind tools/boot-board: standard library only, split by
job so that each piece but the QEMU runner is a function of its inputs.

    board     the board file in, a checked Board out (BoardError says where)
    layout    a checked Board in, a MachinePlan out: devices, buses, bridges;
              every rule that rejects a board lives here
    topology  the PCIe topology GUID HOB the board's fixture publishes
    channels  fw_cfg file names, debugcon ports and record layouts shared
              with tests/emulator/EmulatorSupport.h
    deps      installing what a fresh machine lacks, and the emulator build
    plan      a checked Board in, the slot table the drivers will publish
              out (records with their reasons); a boot held to it
    qemu      startup.nsh, the boot disk, the command line, the supervised run
    runner    one run's options in, its results folder filled and moved
              into place, its failures out
    results   the results folder: load reports, what counts as a failed
              run, dmidecode's Type 9 text read back, the report
    smbios, type9  a dump's entry point and structures; its System Slots
              records read from their bytes
    cli       the boot-board command
    firmware_volume, depex, flash  the flash image: drivers into OVMF's DXE volume
    linux     the kernel and initramfs the shell starts after the probes:
              Debian's packages fetched into a shared cache, the initramfs
              written here, and what the run adds to the disk, startup.nsh
              and QEMU's command
    osview    what Linux's init printed, its results, and whether its
              Type 9 records equal the firmware dump's
"""
