"""tools/check-slots: a machine's System Slots table held to its board file,
or, without one, audited against the machine itself.

    tools/check-slots BOARD.toml --smbios DUMP [--lspci LSPCI]
    tools/check-slots --smbios DUMP [--lspci LSPCI] [--verbose | --format json]
    sudo tools/check-slots [BOARD.toml] [--root DIR] [--lspci LSPCI] [--save DIR]
    tools/check-slots --rules

DUMP is what `dmidecode --dump-bin DUMP` wrote on the machine (or a boot's
smbios.bin), LSPCI what `lspci -vvv -nn -D` printed there (or a boot's
os-lspci.txt). Without --smbios the running machine is read: its table
where Linux publishes it (under --root), lspci run from PATH (machine.py);
--save keeps both in a folder of the tool's own. The board file decides
which ports get a record, their order, Designation, ID, the slot's width in
Type and hot-plug: those are held to the plan. The machine decides Current
Usage, Bus Address and Data Bus Width: with lspci those are held to lspci's
decode of each record's port, and every record to its port as a boot with
Linux holds it; without, they are shown, not checked.

The records are read from the dump's bytes (type9.py) and held to
dmidecode's decode of them (dmidecode.py). Without a board file they are
audited rule by rule (audit.py) and reported in one of the forms of
audit_report.py.

Exit status: 0 when everything agrees (or no rule is broken; warnings leave
it alone), 1 on a disagreement or a broken rule (or when dmidecode fails or
reads the records otherwise), 2 for bad input: a board file it refuses (by
its own rules only, board.py: the emulator's layout and bus numbering are
not a real machine's), a file that is not a whole SMBIOS dump, lspci text
it cannot read, either file missing, not a regular file or too large, a
machine whose table or lspci cannot be had, a --save folder not the tool's.
"""

import argparse
import json
import sys
from pathlib import Path

from ..base.folders import FolderError
from ..base.inputs import InputError, read_bounded
from ..base.text import records_text
from ..board import plan, slotrules
from ..board.board import BoardError, read_board
from ..checks import audit, audit_report, compare, dmidecode, lspci_checks, machine
from ..tables import lspci, type9
from ..tables.smbios import DumpError

WHAT_LSPCI = "the text `lspci -vvv -nn -D` printed"


def _read_lspci(path):
    return _parse_lspci(read_bounded(path, WHAT_LSPCI).decode(errors="replace"), path)


def _presence(board, slots, functions):
    """Where lspci shows a port other than the board file says: present
    with no secondary bus (FF), which a board file cannot say, or absent
    where a port with a bus behind it answers. One line each, naming the
    port and what to write."""
    by_address = {function.address: function for function in functions}
    planned = {record.port.number for record in slots.records}
    failures = []
    for port in board.ports:
        address = lspci.address_text(0, port.bus, port.device, port.function)
        function = by_address.get(address)
        if function is None or function.secondary is None:
            continue
        if port.number in planned and function.secondary == slotrules.NONE:
            failures.append(f"{plan.port_name(port)}: lspci shows secondary bus ff at {address}, "
                            f"so the drivers drop its record; a board file cannot say a present "
                            f"port without a secondary bus: present = false gives the same table")
        elif not port.present and function.secondary != slotrules.NONE:
            shown = [f"Slot #{function.slot_number}" if function.slot_number is not None else None,
                     f"LnkCap x{function.max_width}" if function.max_width is not None else None,
                     ("HotPlug+" if function.hotplug else "HotPlug-")
                     if function.hotplug is not None else None]
            shown = ", ".join(item for item in shown if item)
            failures.append(f"{plan.port_name(port)}: present = false, but lspci shows a "
                            f"{function.express_type or 'bridge'} at {address} with bus "
                            f"{function.secondary:02x} behind it: set present = true, with slot, "
                            f"width and hotplug as its registers hold them"
                            + (f" ({shown})" if shown else ""))
    return failures


def check(board_path, dump, lspci_path=None):
    """(the report, whether everything agrees). BoardError, DumpError or
    InputError for bad input."""
    board = read_board(board_path)
    # The board file's rules alone: the emulator's layout and bus numbering
    # are not this machine's.
    slots = plan.plan_slots(board, emulator=False)
    plan.check_designations(board, slots)
    functions = _read_lspci(lspci_path) if lspci_path is not None else None
    view = compare.lspci_view(board, functions) if functions is not None \
        else compare.unchecked_view(board)
    type9_text, records, failures, report = compare.check_dump(board, slots, dump, view)
    if functions is not None:
        lspci_failures = lspci_checks.check_records(records, functions, lspci.SLOT_PORTS)
        report += lspci_checks.report(records, functions, lspci_failures)
        failures += lspci_failures + _presence(board, slots, functions)
    # The plan's warnings (two records with one ID), as --plan and a boot print them.
    text = f"System slots (the Type 9 records of {dump}):\n" + records_text(type9_text) + report \
        + "".join(f"{warning}\n" for warning in slots.warnings)
    if failures:
        text += "FAILED:\n" + "".join(f"  {failure}\n" for failure in failures)
    return text, not failures


def audit_machine(dump, lspci_path=None, names=None):
    """The audit of a dump without a board file (audit_report.Audited).
    names: how the report names the dump and lspci's text, when not by
    their paths. DumpError or InputError for bad input."""
    table, records = type9.read_file(dump)
    dump_name, source = names or (str(dump), None if lspci_path is None else str(lspci_path))
    functions, capabilities = None, True
    if lspci_path is not None:
        text = read_bounded(lspci_path, WHAT_LSPCI).decode(errors="replace")
        functions = _parse_lspci(text, lspci_path)
        capabilities = not lspci.capabilities_denied(text)
    rows = audit.audit(records, functions, capabilities)
    if functions is None:
        skipped, why = audit.LSPCI_RULES, "without lspci"
    elif not capabilities:
        skipped = audit.CAPABILITY_RULES
        why = ("because lspci could not read the capabilities (\"Capabilities: <access denied>\": "
               "run it as root)")
    else:
        skipped, why = (), ""
    return audit_report.Audited(dump_name, records, rows, functions, source,
                                dmidecode.cross_read(dump, records), list(table.warnings), skipped, why)


def _parse_lspci(text, source):
    try:
        functions = lspci.parse_lspci(text)
    except lspci.LspciError as error:
        raise InputError(f"{source}: not `lspci -vvv -nn -D` output: {error}") from None
    if not functions:
        raise InputError(f"{source}: no PCI function in it: not `lspci -vvv -nn -D` output")
    return functions


def _render(audited, form, verbose):
    if form == "json":
        return json.dumps(audit_report.json_object(audited), indent=2) + "\n"
    return audit_report.verbose_report(audited) if verbose else audit_report.short_report(audited)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="check-slots",
        description="Hold a machine's SMBIOS System Slots (Type 9) table to its board file: the "
                    "ports, order, Designation, ID, slot width and hot-plug to the plan, and with "
                    "--lspci the Current Usage, Bus Address and Data Bus Width to lspci's decode "
                    "of each record's port. Without a board file, audit each record rule by rule "
                    "against lspci's decode (or, without --lspci, against the other records). "
                    "Without --smbios, read the running machine: its table where dmidecode reads "
                    "it (under --root) and `lspci -vvv -nn -D` run from PATH. "
                    "Exit status 0 when all agree, 1 on a difference or a broken rule, 2 for bad "
                    "input.")
    parser.add_argument("board", nargs="?", help="board file (TOML); leave it out to audit the "
                                                 "table against the machine itself")
    parser.add_argument("--smbios", metavar="DUMP",
                        help="the table as `dmidecode --dump-bin DUMP` wrote it (a boot's smbios.bin); "
                             "leave it out to read the running machine's")
    parser.add_argument("--lspci", metavar="LSPCI",
                        help="`lspci -vvv -nn -D` (or `lspci -vvv -nn`) output of the same machine "
                             "(a boot's os-lspci.txt); without --smbios, lspci is run when this is "
                             "left out")
    parser.add_argument("--root", metavar="DIR",
                        help="without --smbios: read the table from DIR/sys/firmware/dmi/tables/ "
                             "(a machine's files copied elsewhere), not from /")
    parser.add_argument("--save", metavar="DIR",
                        help="without --smbios: keep the dump and lspci's text that were read in DIR, "
                             "a new folder (for a bug report)")
    parser.add_argument("--verbose", action="store_true",
                        help="the audit: every record's fields and every rule's row")
    parser.add_argument("--format", choices=("text", "json"), default="text",
                        help="the audit's report as text (the default) or one JSON object")
    parser.add_argument("--junit", metavar="FILE",
                        help="the audit: also write a JUnit XML file, one test case per rule")
    parser.add_argument("--rules", action="store_true", help="print the audit's rules and exit")
    arguments = parser.parse_args(argv)  # None: argparse reads sys.argv[1:]
    if arguments.rules:
        print(audit_report.rules_text(), end="")
        return 0
    try:
        if arguments.smbios is not None and (arguments.root or arguments.save):
            raise InputError(f"--{'root' if arguments.root else 'save'} reads the running machine: "
                             f"leave out --smbios, or leave out --root and --save")
        if arguments.board is not None and (arguments.verbose or arguments.format != "text"
                                            or arguments.junit):
            raise InputError("--verbose, --format and --junit are the audit's: leave out the board "
                             "file to audit the table, or leave them out")
        if arguments.smbios is None:
            return _running_machine(arguments)
        if arguments.board is None:
            audited = audit_machine(arguments.smbios, arguments.lspci)
            print(_render(audited, arguments.format, arguments.verbose), end="")
            _write_junit(arguments.junit, audited)
            return audited.status
        text, agrees = check(arguments.board, arguments.smbios, arguments.lspci)
    except (BoardError, DumpError, InputError, machine.MachineError, FolderError) as error:
        print(f"check-slots: {error}", file=sys.stderr)
        return 2
    print(text, end="")
    return 0 if agrees else 1


def _running_machine(arguments):
    """The table and lspci's text of the machine (machine.py), kept under
    --save, then checked as the files would be."""
    read = machine.read(arguments.root, arguments.lspci)
    with machine.dump_folder(arguments.save, read) as (dump, lspci_file):
        if arguments.board is not None:
            text, agrees = check(arguments.board, dump, lspci_file)
            print(text, end="")
            return 0 if agrees else 1
        audited = audit_machine(dump, lspci_file, (read.tables, read.lspci_source))
        print(_render(audited, arguments.format, arguments.verbose), end="")
        _write_junit(arguments.junit, audited)
        return audited.status


def _write_junit(path, audited):
    if path is not None:
        try:
            Path(path).write_text(audit_report.junit_text(audited))
        except OSError as error:
            raise InputError(f"--junit {path}: {error.strerror}") from None
