"""Correct but unusual inputs, each with its verdict: where a careless
comparison in a checker (an ID cut to a byte, a bus compared without its
segment, a name compared without case, a secondary bus ff taken for a bus)
would call a right table wrong, or a wrong one right.

Each row is (what, the checker's answer, the answer expected). The tables
and lspci excerpts are the other tests' (audit/, finished-boot/,
real-boards/), changed where a row says so.
"""

import dataclasses
import struct
import tempfile
import unittest
from pathlib import Path

from boardtools.board import plan
from boardtools.board.board import read_board
from boardtools.checks import audit, compare, dmidecode, lspci_checks
from boardtools.cli import check_slots
from boardtools.emulator import results
from boardtools.tables import lspci, smbios, type9
from tests.test_audit import SLOT_1, at, functions, record, verdict
from tests.test_check_slots_board import dump_with, lspci_port

TESTS = Path(__file__).resolve().parent
OUR_BOARD = (TESTS / "finished-boot" / "board.toml").read_text()
REAL_BOARD = (TESTS / "real-boards" / "GigaByte-X399.toml").read_text()
H, B, NA, W = audit.HOLDS, audit.BROKEN, audit.NOT_APPLICABLE, audit.WARNING
UNKNOWN, OTHER, UNAVAILABLE, AVAILABLE, IN_USE = 0x02, 0x01, 0x05, 0x03, 0x04
CLEAR = list(results.CMOS_CLEAR_SEQUENCE)
# Offsets of a record's formatted area.
LENGTH, DESIGNATION_END = 0x01, 0x1C


def published(designation, slot_id, bus, device, function=0, usage=IN_USE, extra=b""):
    """A record as the drivers publish it (28 bytes), with extra bytes past
    them and the length to match."""
    formatted = struct.pack("<BBHBBBBBHBBHBBBB9s", smbios.SYSTEM_SLOTS, 0x1C + len(extra), 0, 1, 0xA5,
                            0x0D, usage, 4, slot_id, 0x04, 0x03, 0, bus, device << 3 | function,
                            16, 0, b"") + extra
    return formatted + designation.encode() + b"\0\0"


def board_check(board_text, *records, lspci_text=None):
    """check-slots' verdict (agrees) and its FAILED lines, for a board
    file, a dump of these records and lspci's text."""
    with tempfile.TemporaryDirectory() as folder:
        board, dump = Path(folder, "board.toml"), Path(folder, "smbios.bin")
        board.write_text(board_text)
        dump.write_bytes(dump_with(*records))
        lspci_file = None
        if lspci_text is not None:
            lspci_file = Path(folder, "lspci.txt")
            lspci_file.write_text(lspci_text)
        text, agrees = check_slots.check(board, dump, lspci_file)
    return agrees, [line.strip() for line in text.partition("FAILED:\n")[2].splitlines()]


def presence(board_text, after, address):
    """check-slots' lines on a port that board_text, with present = false
    added after the line after, says is absent, and lspci shows at address
    with secondary bus ff (no bus behind it)."""
    changed = board_text.replace(after, after + "present = false\n", 1)
    assert changed != board_text, after
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder, "board.toml")
        path.write_text(changed)
        board = read_board(path)
    slots = plan.plan_slots(board, emulator=False)
    found = lspci.parse_lspci(lspci_port(address, "Root Port", 0xFF, 9, 8, 8))
    return check_slots._presence(board, slots, found)


def structure_length(length):
    """SLOT_1 read as a structure of that formatted length: cut, or with
    zero bytes after its 28."""
    raw = SLOT_1.raw
    if length <= SLOT_1.length:
        return type9.read_structure(raw, length)
    grown = raw[:1] + bytes([length]) + raw[2:SLOT_1.length] + bytes(length - SLOT_1.length) \
        + raw[SLOT_1.length:]
    return type9.read_structure(grown)


def audit_row(records, excerpt, rule, subject="record 1, "):
    rows = audit.audit(records, functions(excerpt) if excerpt else None)
    return verdict(rows, rule, subject)[:2]


def port_rows(records, excerpt):
    return [(row.subject, row.verdict) for row in audit.audit(records, functions(excerpt))
            if row.rule == "port record"]


def cmos(writes):
    line, _ = results.bmc_report(None, "", writes, None)
    return "cleared 0x06 and 0x07" in line


SWITCHED = ("[[port]]\ndevice = 1\n\n[[port]]\ndevice = 3\nslot = 2\n\n"
            "[[port]]\nbus = 2\ndevice = 1\nslot = 257\nwidth = 16\n")
SLOT_257 = dataclasses.replace(SLOT_1, slot_id=257, current_usage=AVAILABLE, **at(0x0D, 1))
SLOT_0 = dataclasses.replace(SLOT_1, designation="LAN", slot_id=0, **at(0x0A, 0))


class OddInputsTest(unittest.TestCase):
    def test_each_odd_input_gets_its_verdict(self):
        rows = [
            # Slot 257 behind a switch: the ID word's high byte is 1.
            ("ID 257 against Slot #257", audit_row([SLOT_257], "ranges.txt", "id"),
             (H, "ID 257, port 0000:0d:01.0 Slot #257")),
            ("Slot #257's record", audit_row([SLOT_257], "ranges.txt", "port record", "port 0000:0d:01.0"),
             (H, f"Slot #257: record 1, {SLOT_257.name}")),
            ("ID 257 as dmidecode prints it", (dmidecode.expected(SLOT_257, "ID", (3, 6), True),
                                               SLOT_257.name), ("1", "Slot 1 (ID 1)")),
            ("ID 257 paired with the plan's Slot 1 by name and ID",
             board_check(SWITCHED, published("Slot 2", 2, 0, 3), published("Slot 1", 257, 3, 0)),
             (True, [])),
            # A record's length: longer or shorter than the drivers' 28 bytes.
            ("a 34-byte record in a boot",
             compare._field_differences(*self._planned(), structure_length(34), compare.unchecked_view(
                 self.board), 28)[:1],
             ["port 1 (00:02.0), Slot 1: record length planned 28 bytes, published 34"]),
            ("a 17-byte record in a boot: its length, and no field past it",
             compare._field_differences(*self._planned(), structure_length(17), compare.unchecked_view(
                 self.board), 28),
             ["port 1 (00:02.0), Slot 1: record length planned 28 bytes, published 17"]),
            ("a 34-byte record audited", audit_row([structure_length(34)], "two-slots.txt", "slot width"),
             (H, "x16, port 0000:00:02.0 LnkCap Width x16")),
            ("a 17-byte record audited", audit_row([structure_length(17)], None, "base lanes"),
             (NA, "the record's 17 bytes hold no Data Bus Width (Base) (an SMBIOS 3.2 field)")),
            # Slot #0: a device on the board, no number.
            ("Slot #0 in the ID rule", audit_row([SLOT_0], "ranges.txt", "id"),
             (NA, "port 0000:00:06.0 Slot #0: no Physical Slot Number")),
            ("Slot #0 in the port rule", port_rows([SLOT_0], "ranges.txt"),
             [("port 0000:00:01.0", W), ("port 0000:00:07.0", W), ("port 0000:00:1d.0", W), ("port 0000:0d:01.0", W),
              ("port 0001:00:02.0", W)]),
            ("ID 0 against Slot #1", audit_row([record(slot_id=0)], "two-slots.txt", "id"),
             (NA, "ID 0: no slot number (port 0000:00:02.0 Slot #1)")),
            ("ID 0 twice", audit_row([SLOT_0, dataclasses.replace(SLOT_0, designation="LAN 2")], None,
                                     "unique id"), (NA, "ID 0: no slot number")),
            ("ID 0 without an address names no Slot #0 port",
             audit_row([dataclasses.replace(SLOT_0, bus=0xFF)], "ranges.txt", "placed"),
             (W, "0000:ff:00.0 holds bus FF, SMBIOS's \"no bus address\"")),
            # A port the board file says is absent, with no bus behind it in lspci.
            ("our board's absent port at secondary ff", presence(OUR_BOARD, "# Slot 2: x16, empty, no hot-plug\n",
                                                                 "0000:00:03.0"), []),
            ("a real board's absent port at secondary ff", presence(REAL_BOARD, "# PCIE1, x8\n",
                                                                    "0000:00:01.3"), []),
            # The drivers publish the designation exactly.
            ("a designation that differs in case",
             board_check(SWITCHED, published("slot 2", 2, 0, 3), published("Slot 1", 1, 3, 0))[1][:1],
             ["port 2 (00:03.0), Slot 2: Designation planned 'Slot 2', published 'slot 2'"]),
            # Current Usage other than Available and In Use.
            ("Unknown usage audited", audit_row([record(current_usage=UNKNOWN)], "two-slots.txt", "usage"),
             (NA, "Current Usage Unknown")),
            ("Unavailable usage audited", audit_row([record(current_usage=UNAVAILABLE, **at(0, 3))],
                                                    "two-slots.txt", "usage"),
             (NA, "Current Usage Unavailable")),
            ("Other usage, its port by its address", (lspci.port_of(record(current_usage=OTHER, **at(0, 3)),
                                                                    functions("two-slots.txt")).address,
                                                      audit.port_of((0, 0, 3, 0), functions("two-slots.txt"))[0]
                                                      .address), ("0000:00:03.0", "0000:00:03.0")),
            ("Unknown usage held to lspci", lspci_checks.check_records(
                [record(current_usage=UNKNOWN, **at(0, 3))], functions("two-slots.txt"))[-1:],
             ["record 1, Slot 1 (ID 1): Current Usage is Unknown, but lspci shows nothing at 0000:02:00.0 "
              "behind the port at 0000:00:03.0"]),
            # A second PCI segment: bus 01 of segment 0001 is not segment 0000's.
            ("segment 1 audited", audit_row([record(**at(1, 0, segment=1))], "ranges.txt", "usage"),
             (H, "In Use, lspci shows 0001:01:00.0 behind port 0001:00:02.0")),
            ("segment 0's empty bus 01 audited", audit_row([record()], "ranges.txt", "usage"),
             (B, "In Use, but lspci shows nothing behind port 0000:00:1d.0")),
            ("segment 1 in the lspci pairing", lspci.port_of(record(**at(1, 0, segment=1)),
                                                             functions("ranges.txt")).address, "0001:00:02.0"),
            # The CMOS clear: its four writes, in order only.
            ("the clear's writes in order", cmos(CLEAR), True),
            ("the clear's writes in another order", cmos([CLEAR[2], CLEAR[3], CLEAR[0], CLEAR[1]]), False),
            ("the clear's writes, one left out", cmos(CLEAR[:3]), False),
        ]
        for what, found, expected in rows:
            with self.subTest(what):
                self.assertEqual(found, expected)

    def setUp(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder, "board.toml")
            path.write_text(OUR_BOARD)
            self.board = read_board(path)

    def _planned(self):
        slots = plan.plan_slots(self.board, emulator=False)
        return (slots.records[0],)


if __name__ == "__main__":
    unittest.main()
