"""A finished boot, without QEMU: the files an --os boot of the example board
left (finished-boot/: its SMBIOS dump, the expander probe's lines, the console cut to the shell's
dh -p LoadedImage, what Linux's /init printed cut to the lines the readers
use), driven through the runner's collection, then tools/check-slots on the
smbios.bin and os-lspci.txt it leaves. Each corruption must fail naming its
field, in the boot and in check-slots alike."""

import contextlib
import io
import os
import re
import shutil
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from boardtools.board import layout, plan

from boardtools.cli import check_slots, boot_board as cli

from boardtools.emulator import collect, runner
from boardtools.emulator.failures import render

from boardtools.supply import releases

from boardtools.tables import smbios
from boardtools.board.board import read_board
from boardtools.checks.osview import LSPCI_HEADER, TABLE_HEADER
from tests.support import ports

FIXTURE = Path(__file__).resolve().parent / "finished-boot"

# SMBIOS System Slots (Type 9) offsets in the formatted area.
SLOT_DATA_BUS_WIDTH, CURRENT_USAGE, SLOT_LENGTH, SLOT_ID = 0x06, 0x07, 0x08, 0x09
CHARACTERISTICS_2, BUS, DATA_BUS_WIDTH = 0x0C, 0x0F, 0x11
HOT_PLUG = 0x02          # Slot Characteristics 2, bit 1
# Record 3 of the example board: Slot 3 at port 3 (00:04.0), x8, a card on bus 03.
SLOT_3 = 2
PORT_3 = "port 3 (00:04.0), Slot 3"


def type9(data, index):
    return smbios.read_dump(data).of_type(smbios.SYSTEM_SLOTS)[index]


def set_byte(index, offset, value=None, xor=0):
    def corrupt(folder):
        data = bytearray((folder / "smbios.bin").read_bytes())
        at = type9(bytes(data), index).offset + offset
        data[at] = value if value is not None else data[at] ^ xor
        (folder / "smbios.bin").write_bytes(data)
    return corrupt


ENTRY_CHECKSUM, INTERMEDIATE_CHECKSUM, STRUCTURE_COUNT = 0x04, 0x15, 12


def with_table(data, table):
    """The dump with its _SM_ entry point's table replaced: length, count and
    checksums made good."""
    address = smbios.read_dump(data).table_offset

    def entry(count):
        fields = list(smbios.ENTRY_POINT_2.unpack_from(data))
        fields[1], fields[9], fields[10], fields[STRUCTURE_COUNT] = 0, 0, len(table), count
        packed = bytearray(smbios.ENTRY_POINT_2.pack(*fields))
        packed[INTERMEDIATE_CHECKSUM] = -sum(packed[smbios.INTERMEDIATE_OFFSET:]) & 0xFF
        packed[ENTRY_CHECKSUM] = -sum(packed) & 0xFF
        return bytes(packed) + data[len(packed):address] + table
    return entry(len(smbios.read_dump(entry(0)).structures))


def edit_table(change):
    """A corruption: change(table, structures) -> the new table bytes."""
    def corrupt(folder):
        data = (folder / "smbios.bin").read_bytes()
        dump = smbios.read_dump(data)
        table = data[dump.table_offset:dump.table_offset + dump.table_length]
        moved = [smbios.Structure(s.type, s.handle, s.offset - dump.table_offset, s.length,
                                  s.end - dump.table_offset) for s in dump.structures]
        (folder / "smbios.bin").write_bytes(with_table(data, change(table, moved)))
    return corrupt


def without_slot(index):
    def change(table, structures):
        record = [s for s in structures if s.type == smbios.SYSTEM_SLOTS][index]
        return table[:record.offset] + table[record.end:]
    return edit_table(change)


def with_copy_of_slot(index):
    def change(table, structures):
        record = [s for s in structures if s.type == smbios.SYSTEM_SLOTS][index]
        copy = bytearray(table[record.offset:record.end])
        copy[2:4] = (0x0100).to_bytes(2, "little")
        end = structures[-1].offset
        return table[:end] + bytes(copy) + table[end:]
    return edit_table(change)


def in_file(name, old, new):
    def corrupt(folder):
        text = (folder / name).read_bytes()
        assert old.encode() in text, (name, old)
        (folder / name).write_bytes(text.replace(old.encode(), new.encode(), 1))
    return corrupt


def in_lspci_block(address, old, new):
    """old replaced by new in one function's block of lspci's output."""
    def corrupt(folder):
        text = (folder / "os-init.log").read_text()
        start = text.index(LSPCI_HEADER)
        block = re.compile(rf"^{re.escape(address)} .*?\n\n", re.M | re.S).search(text, start).group(0)
        assert old in block, (address, old)
        (folder / "os-init.log").write_text(text[:start] + text[start:].replace(block, block.replace(old, new)))
    return corrupt


def write(name, data):
    def corrupt(folder):
        (folder / name).write_bytes(data(folder) if callable(data) else data)
    return corrupt


def in_linux_table(corrupt):
    """Linux's table (the hex of its dmidecode --dump-bin in os-init.log)
    with a corruption of the dump applied."""
    def apply(folder):
        scratch = folder / "linux-table"
        scratch.mkdir()
        shutil.copy(folder / "smbios.bin", scratch / "smbios.bin")
        corrupt(scratch)
        data = (scratch / "smbios.bin").read_bytes()
        shutil.rmtree(scratch)
        text = (folder / "os-init.log").read_text()
        start = text.index("\n", text.index(TABLE_HEADER)) + 1
        end = text.index("dump status ", start)
        hexed = "".join(" " + data[at:at + 16].hex(" ") + "\n" for at in range(0, len(data), 16))
        (folder / "os-init.log").write_text(text[:start] + hexed + text[end:])
    return apply


# A dmidecode that knows its release but fails on the dump.
DMIDECODE_FAILS = ('#!/bin/sh\nif [ "$1" = --version ]; then echo 3.6; exit 0; fi\n'
                   'echo "bad table" >&2\nexit 3\n')


def failing_dmidecode(stack):
    """A stand-in for dmidecode, first on PATH while stack lasts."""
    folder = Path(stack.enter_context(tempfile.TemporaryDirectory()))
    (folder / "dmidecode").write_text(DMIDECODE_FAILS)
    (folder / "dmidecode").chmod(0o755)
    stack.enter_context(mock.patch.dict(os.environ, {"PATH": f"{folder}{os.pathsep}{os.environ['PATH']}"}))


def failed_lines(output):
    lines = output.splitlines()
    return [line.strip() for line in lines[lines.index("FAILED:") + 1:]] if "FAILED:" in lines else []


# The fields the machine decides, as held to lspci: check-slots' own lines.
LSPCI_FIELD_LINE = re.compile(r": (Current Usage|Bus Address|Data Bus Width) lspci '")
SLOT_PORT_KINDS = "root port or downstream port"

# (name, corruption, a line of the boot's failures, check-slots: None when
# it reads nothing corrupted, else (exit status, a line of its failures or,
# as a list, all of them, or for exit 2 a part of its message)).
CORRUPTIONS = [
    # Each field of a record, one byte of the dump.
    ("Designation", in_file("smbios.bin", "Slot 3\0", "Slxt 3\0"),
     f"{PORT_3}: Designation planned 'Slot 3', published 'Slxt 3'",
     (1, f"{PORT_3}: Designation planned 'Slot 3', published 'Slxt 3'")),
    ("Type", set_byte(SLOT_3, SLOT_DATA_BUS_WIDTH, 0x0D),
     f"{PORT_3}: Type planned 'x8 PCI Express', published 'x16 PCI Express'",
     (1, "record 3, Slot 3 (ID 3): Slot Data Bus Width is x16, but lspci shows LnkCap Width x8 at 0000:00:04.0")),
    ("Current Usage", set_byte(SLOT_3, CURRENT_USAGE, 3),
     f"{PORT_3}: Current Usage planned 'In Use', published 'Available'",
     (1, f"{PORT_3}: Current Usage lspci 'In Use', published 'Available'")),
    ("Length", set_byte(SLOT_3, SLOT_LENGTH, 3),
     f"{PORT_3}: Length planned 'Long', published 'Short'", (1, f"{PORT_3}: Length planned 'Long', published 'Short'")),
    ("ID", set_byte(SLOT_3, SLOT_ID, 7),
     f"{PORT_3}: ID planned '3', published '7'", (1, f"{PORT_3}: ID planned '3', published '7'")),
    ("hot-plug", set_byte(SLOT_3, CHARACTERISTICS_2, xor=HOT_PLUG),
     f"{PORT_3}: Characteristics planned '3.3 V is provided, PME signal is supported, Hot-plug devices "
     f"are supported', published '3.3 V is provided, PME signal is supported'",
     (1, "record 3, Slot 3 (ID 3): hot-plug characteristic is not set, but lspci shows HotPlug+ at 0000:00:04.0")),
    ("Bus Address", set_byte(SLOT_3, BUS, 9),
     f"{PORT_3}: Bus Address planned '0000:03:00.0', published '0000:09:00.0'",
     (1, f"{PORT_3}: Bus Address lspci '0000:03:00.0', published '0000:09:00.0'")),
    ("Data Bus Width", set_byte(SLOT_3, DATA_BUS_WIDTH, 8),
     f"{PORT_3}: Data Bus Width planned '0', published '8'",
     (1, f"{PORT_3}: Data Bus Width lspci '0', published '8'")),
    # Whole records: one line each, and nothing of the records beside them.
    ("a record missing", without_slot(SLOT_3), f"{PORT_3}: planned, but not published",
     (1, [f"{PORT_3}: planned, but not published"])),
    ("a record extra", with_copy_of_slot(1),
     "published record 10, Slot 2 (ID 2), Bus Address 0000:00:03.0, the Bus Address of port 2 (00:03.0): "
     "not in the plan",
     (1, ["published record 10, Slot 2 (ID 2), Bus Address 0000:00:03.0, the Bus Address of port 2 "
          "(00:03.0): not in the plan"])),
    # Linux's table, read from its bytes.
    ("a record only Linux has", in_linux_table(with_copy_of_slot(1)),
     "record 10, Slot 2 (ID 2): in Linux's table only", None),
    ("a field Linux reads otherwise", in_linux_table(set_byte(SLOT_3, SLOT_ID, 7)),
     "record 3, Slot 3 (ID 3): the firmware dump has 'ID: 3', Linux 'ID: 7'", None),
    ("a bit dmidecode does not print", in_linux_table(set_byte(SLOT_3, CHARACTERISTICS_2, xor=0x80)),
     "record 3, Slot 3 (ID 3): the firmware dump has Slot Characteristics 2 0x03, Linux 0x83", None),
    ("Linux's table empty", in_linux_table(write("smbios.bin", b"")),
     "Linux's table (dmidecode --dump-bin): empty: no SMBIOS table", None),
    ("dmidecode --dump-bin in Linux failed", in_file("os-init.log", "dump status 0", "dump status 1"),
     "dmidecode --dump-bin in Linux failed (status 1)", None),
    # The dump and its decoder.
    ("an empty dump", write("smbios.bin", b""),
     "smbios.bin, the SMBIOS table the probe dumped: empty: no SMBIOS table", (2, "empty: no SMBIOS table")),
    ("a dump cut short", write("smbios.bin", lambda folder: (folder / "smbios.bin").read_bytes()[:400]),
     "smbios.bin, the SMBIOS table the probe dumped: cut short: the entry point gives a 713-byte table at "
     "offset 32, but the file ends 345 bytes before its end",
     (2, "cut short: the entry point gives a 713-byte table at offset 32")),
    ("dmidecode failing", lambda folder: None, "smbios.bin -t 9 failed (exit 3): bad table",
     None),
    # lspci's decode of the port, each field it checks.
    ("lspci: Slot #", in_lspci_block("0000:00:04.0", "Slot #3,", "Slot #7,"),
     "record 3, Slot 3 (ID 3): Slot ID is 3, but lspci shows Slot #7 (low 8 bits 7) at 0000:00:04.0",
     (1, "record 3, Slot 3 (ID 3): Slot ID is 3, but lspci shows Slot #7 (low 8 bits 7) at 0000:00:04.0")),
    ("lspci: HotPlug", in_lspci_block("0000:00:04.0", "HotPlug+", "HotPlug-"),
     "record 3, Slot 3 (ID 3): hot-plug characteristic is set, but lspci shows HotPlug- at 0000:00:04.0",
     (1, "record 3, Slot 3 (ID 3): hot-plug characteristic is set, but lspci shows HotPlug- at 0000:00:04.0")),
    ("lspci: LnkCap", in_lspci_block("0000:00:04.0", "Width x8", "Width x4"),
     "record 3, Slot 3 (ID 3): Slot Data Bus Width is x8, but lspci shows LnkCap Width x4 at 0000:00:04.0",
     (1, "record 3, Slot 3 (ID 3): Slot Data Bus Width is x8, but lspci shows LnkCap Width x4 at 0000:00:04.0")),
    ("lspci: LnkSta", in_lspci_block("0000:00:04.0", "Width x1", "Width x8"),
     "record 3, Slot 3 (ID 3): Data Bus Width is 0, but lspci shows LnkSta Width x8 at 0000:00:04.0",
     (1, f"{PORT_3}: Data Bus Width lspci '8', published '0'")),
    ("lspci: nothing behind", in_lspci_block("0000:03:00.0", "0000:03:00.0", "0000:0a:00.0"),
     "record 3, Slot 3 (ID 3): Current Usage is In Use, but lspci shows nothing at 0000:03:00.0 behind the "
     "port at 0000:00:04.0",
     (1, f"{PORT_3}: Current Usage lspci 'Available', published 'In Use'")),
    ("lspci: secondary bus", in_lspci_block("0000:00:04.0", "secondary=03", "secondary=08"),
     "record 3, Slot 3 (ID 3): no port in lspci's output has bus 03 behind it",
     (1, f"{PORT_3}: Bus Address lspci '0000:00:04.0', published '0000:03:00.0'")),
    # The expander probe's lines, held to the expander model.
    ("an expander read", in_file("expander.txt", "read 41 00 -> F5 Success", "read 41 00 -> F4 Success"),
     "expander 3: the read at address 41, register 00 returned F4, not F5 (the expander model's "
     "register)", None),
    # The shell and Linux.
    ("a driver not dispatched", in_file("console.log", "(SlotInventoryDriver)", "(Other)"),
     "SlotInventoryDriver was not dispatched from the flash image", None),
    ("Linux's init cut short", in_file("os-init.log", "=== os view end ===", ""),
     "Linux's init stopped before its end marker", None),
    ("dmidecode in Linux failed", in_file("os-init.log", "dmidecode status 0", "dmidecode status 1"),
     "dmidecode in Linux failed (status 1)", None),
]


class FinishedBootTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.root = Path(folder.name)

    def finished_boot(self, name, corrupt=None):
        """A results folder as the boot left it, corrupted."""
        folder = self.root / name
        shutil.copytree(FIXTURE, folder)
        if corrupt is not None:
            corrupt(folder)
        return folder

    def collect(self, folder):
        """The runner's collection of the folder: (failures, report)."""
        board = read_board(folder / "board.toml")
        # The fixture is a boot in 2022.11, whose window is at 0xB0000000.
        firmware = releases.Ovmf(releases.RELEASES["2022.11"], "2022.11-6+deb12u2",
                                 Path("OVMF_CODE_4M.fd"), Path("OVMF_VARS_4M.fd"))
        run = runner.RunOptions(board=board, machine=layout.plan_machine(board),
                                slots=plan.plan_slots(board), out=folder, timeout=60,
                                firmware=firmware, window=0xB0000000, with_os=True)
        (folder / "scratch").mkdir(exist_ok=True)
        failures, report = collect.collect(run, folder, None, None)
        return render(failures), report

    def check_slots(self, folder, *extra):
        stdout, stderr = io.StringIO(), io.StringIO()
        arguments = [str(folder / "board.toml"), "--smbios", str(folder / "smbios.bin"), *extra]
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            status = check_slots.main(arguments)
        return status, stdout.getvalue(), stderr.getvalue()

    def test_the_finished_boot_passes_both_ways(self):
        folder = self.finished_boot("good")
        failures, report = self.collect(folder)
        self.assertEqual(failures, [])
        self.assertIn("Agreement with the plan: the 9 published record(s) are the planned ports' "
                      "records, in the planned order, field for field\n", report)
        status, stdout, _ = self.check_slots(folder, "--lspci", str(folder / "os-lspci.txt"))
        self.assertEqual(status, 0)
        # The same lspci report as the boot's.
        self.assertIn(report[report.index("Slots against lspci"):], stdout)
        status, stdout, _ = self.check_slots(folder)
        self.assertEqual(status, 0)
        self.assertIn("Current Usage, Bus Address, Data Bus Width are shown, not checked", stdout)

    def test_each_corruption_fails_naming_its_field(self):
        for name, corrupt, boot_line, checked in CORRUPTIONS:
            with self.subTest(name), contextlib.ExitStack() as stack:
                if name == "dmidecode failing":
                    failing_dmidecode(stack)
                folder = self.finished_boot(name.replace(" ", "-").replace(":", ""), corrupt)
                failures, _ = self.collect(folder)
                self.assertTrue(any(boot_line in failure for failure in failures), failures)
                if checked is None:
                    continue
                # A boot that stopped at the dump left no lspci output.
                lspci_file = folder / "os-lspci.txt"
                status, stdout, stderr = self.check_slots(
                    folder, *(["--lspci", str(lspci_file)] if lspci_file.exists() else []))
                want_status, want = checked
                self.assertEqual(status, want_status, stdout + stderr)
                if want_status == 2:
                    self.assertIn(want, stderr)
                    continue
                found = failed_lines(stdout)
                if isinstance(want, list):
                    self.assertEqual(found, want)
                else:
                    self.assertIn(want, found)
                # check-slots finds what the boot found, but for the
                # machine's fields held to lspci in place of the plan, and a
                # real machine's switch ports taken as slots' ports too.
                self.assertEqual([line for line in found
                                  if line.replace(SLOT_PORT_KINDS, "root port") not in failures
                                  and not LSPCI_FIELD_LINE.search(line)], [])


def dump_3(data):
    """The fixture dump with an SMBIOS 3.0 entry point in place of its _SM_ one."""
    dump = smbios.read_dump(data)
    entry = bytearray(smbios.ENTRY_POINT_3.pack(smbios.ENTRY_POINT_3_ANCHOR, 0, smbios.ENTRY_POINT_3.size,
                                                3, 0, 0, 1, 0, dump.table_length, 32))
    entry[5] = -sum(entry) & 0xFF
    return bytes(entry).ljust(32, b"\0") + data[dump.table_offset:dump.table_offset + dump.table_length]


class CheckSlotsInputTest(unittest.TestCase):
    def test_inputs(self):
        good = (FIXTURE / "smbios.bin").read_bytes()
        bad_checksum = bytearray(good)
        bad_checksum[ENTRY_CHECKSUM] ^= 1
        cases = [
            ("an SMBIOS 3.0 dump", dump_3(good), None, 0, ""),
            ("3.0, its table cut", dump_3(good)[:300], None, 2, "cut short: structure 6 (type 19 at offset 289) runs past"),
            ("not a dump", b"# dmidecode 3.4\n" * 4, None, 2,
             "not an SMBIOS dump: it starts with 23 20 64 6d 69, not an entry point"),
            ("an entry point alone", good[:31], None, 2, "not in the 31-byte file after the entry point"),
            ("a checksum", bytes(bad_checksum), None, 2,
             f"_SM_ entry point checksum {bad_checksum[ENTRY_CHECKSUM]:02X}h, expected {good[ENTRY_CHECKSUM]:02X}h"),
            ("not lspci's output", good, "Hello\n", 2, "not `lspci -vvv -nn -D` output: unreadable lspci line"),
            ("a board-file fault", good, None, 2, "slots"),
        ]
        for name, dump, lspci_text, status, message in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                folder = Path(folder)
                board = (FIXTURE / "board.toml").read_text()
                if name == "a board-file fault":
                    board = board.replace("slot = 1\n", "slots = 1\n", 1)
                (folder / "board.toml").write_text(board)
                (folder / "smbios.bin").write_bytes(dump)
                extra = []
                if lspci_text is not None:
                    (folder / "lspci.txt").write_text(lspci_text)
                    extra = ["--lspci", str(folder / "lspci.txt")]
                stdout, stderr = io.StringIO(), io.StringIO()
                with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
                    found = check_slots.main([str(folder / "board.toml"), "--smbios",
                                              str(folder / "smbios.bin"), *extra])
                self.assertEqual(found, status, stdout.getvalue() + stderr.getvalue())
                self.assertIn(message, stderr.getvalue())
                if status == 2:
                    self.assertEqual(stdout.getvalue(), "")
                    self.assertTrue(stderr.getvalue().startswith("check-slots: "))


    def test_a_table_read_on_is_checked_with_a_warning(self):
        # SMBIOS 3.0 without its end-of-table structure, as some firmware
        # writes it: read up to the table's maximum size, and said.
        good = dump_3((FIXTURE / "smbios.bin").read_bytes())
        table = good[32:-6]
        entry = bytearray(good[:24])
        entry[12:16] = len(table).to_bytes(4, "little")
        entry[5] = 0
        entry[5] = -sum(entry) & 0xFF
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "smbios.bin"
            path.write_bytes(bytes(entry).ljust(32, b"\0") + table)
            stdout = io.StringIO()
            with contextlib.redirect_stdout(stdout):
                status = check_slots.main([str(FIXTURE / "board.toml"), "--smbios", str(path)])
        self.assertEqual(status, 0, stdout.getvalue())
        self.assertIn(f"warning: {path}: no end-of-table structure within the table's maximum size of "
                      f"{len(table)} bytes: read the 17 structures before it\n", stdout.getvalue())


class StatedDesignationTest(unittest.TestCase):
    def test_both_commands_refuse_a_designation_the_drivers_will_not_publish(self):
        with tempfile.TemporaryDirectory() as folder:
            board = Path(folder) / "board.toml"
            board.write_text(ports("device = 2, slot = 3, designation = \"HDDBAY 3\""))
            for command, main, arguments in (
                    ("boot-board", cli.main, [str(board), "--plan", "--out", f"{folder}/plan"]),
                    ("check-slots", check_slots.main, [str(board), "--smbios", str(FIXTURE / "smbios.bin")])):
                with self.subTest(command):
                    stdout, stderr = io.StringIO(), io.StringIO()
                    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
                        status = main(arguments)
                    self.assertEqual((status, stdout.getvalue()), (2, ""))
                    self.assertIn("designation \"HDDBAY 3\" is stated, but the drivers will publish "
                                  "\"Slot 3\"", stderr.getvalue())
            self.assertFalse(Path(folder, "plan").exists())


if __name__ == "__main__":
    unittest.main()
