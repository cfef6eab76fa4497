"""tools/check-slots: a machine's System Slots table held to its board file.

    tools/check-slots BOARD.toml --smbios DUMP [--lspci LSPCI]

DUMP is what `dmidecode --dump-bin DUMP` wrote on the machine (or a boot's
smbios.bin), LSPCI what `lspci -vvv -nn -D` printed there (or a boot's
os-lspci.txt). The board file decides which ports get a record, their
order, Designation, ID, the slot's width in Type and hot-plug: those are
held to the plan. The machine decides Current Usage, Bus Address and Data
Bus Width: with --lspci those are held to lspci's decode of each record's
port, and every record to its port as a boot with Linux holds it; without,
they are shown, not checked.

Exit status: 0 when everything agrees, 1 on a disagreement (or when
dmidecode fails), 2 for bad input: a board file it refuses, a file that is
not a whole SMBIOS dump, lspci text it cannot read.
"""

import argparse
import sys

from . import compare, layout, lspci, plan, results
from .board import BoardError, read_board
from .smbios import DumpError


class InputError(Exception):
    """An input file that cannot be used; the message names it."""


def _read_lspci(path):
    try:
        with open(path, errors="replace") as handle:
            return lspci.parse_lspci(handle.read())
    except OSError as error:
        raise InputError(f"{path}: {error.strerror}") from None
    except lspci.LspciError as error:
        raise InputError(f"{path}: not `lspci -vvv -nn -D` output: {error}") from None


def check(board_path, dump, lspci_path=None):
    """(the report, whether everything agrees). BoardError, DumpError or
    InputError for bad input."""
    board = read_board(board_path)
    layout.plan_machine(board)
    slots = plan.plan_slots(board)
    plan.check_designations(board, slots)
    functions = _read_lspci(lspci_path) if lspci_path is not None else None
    view = compare.lspci_view(board, functions) if functions is not None \
        else compare.unchecked_view(board)
    type9, records, failures, report = compare.check_dump(board, slots, dump, view)
    if functions is not None:
        lspci_failures = lspci.check_records(records, functions)
        report += lspci.report(records, functions, lspci_failures)
        failures += lspci_failures
    # The plan's warnings (two records with one ID), as --plan and a boot print them.
    text = f"System slots (dmidecode -t 9 of {dump}):\n" + results.records_text(type9) + report \
        + "".join(f"{warning}\n" for warning in slots.warnings)
    if failures:
        text += "FAILED:\n" + "".join(f"  {failure}\n" for failure in failures)
    return text, not failures


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="check-slots",
        description="Hold a machine's SMBIOS System Slots (Type 9) table to its board file: the "
                    "ports, order, Designation, ID, slot width and hot-plug to the plan, and with "
                    "--lspci the Current Usage, Bus Address and Data Bus Width to lspci's decode "
                    "of each record's port. Exit status 0 when all agree, 1 on a difference, 2 "
                    "for bad input.")
    parser.add_argument("board", help="board file (TOML)")
    parser.add_argument("--smbios", required=True, metavar="DUMP",
                        help="the table as `dmidecode --dump-bin DUMP` wrote it (a boot's smbios.bin)")
    parser.add_argument("--lspci", metavar="LSPCI",
                        help="`lspci -vvv -nn -D` output of the same machine (a boot's os-lspci.txt)")
    arguments = parser.parse_args(sys.argv[1:] if argv is None else argv)
    try:
        text, agrees = check(arguments.board, arguments.smbios, arguments.lspci)
    except (BoardError, DumpError, InputError) as error:
        print(f"check-slots: {error}", file=sys.stderr)
        return 2
    print(text, end="")
    return 0 if agrees else 1
