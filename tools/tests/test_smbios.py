"""The dump reader: each rule that refuses a file, with a dump that breaks
only that rule and the exact message; the tables real firmware writes that
dmidecode reads on, read the same way with a warning; and a file that is
not a regular file of a sane size, refused before it is read."""

import os
import resource
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from boardtools.base import inputs

from boardtools.tables import smbios, type9
from tests.support import END_OF_TABLE, ROOT, dump, structure
from tests.test_type9 import DMIDECODE_34, dmidecode_text

BIOS = structure(0, 0x0000, bytes([1, 2, 0, 0xE0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0]), (b"Vendor", b"1.0"))
SLOT = structure(9, 0x0900, bytes([1, 0xA5, 0x0D, 3, 4, 1, 0, 4, 1, 0, 0, 0, 0x10, 16, 0]), (b"Slot 1",))
TABLE = [BIOS, SLOT, END_OF_TABLE]
GOOD = {"_SM_": dump(TABLE), "_SM3_": dump(TABLE, anchor=b"_SM3_", version=(3, 2)),
        "_DMI_": dump(TABLE, anchor=b"_DMI_")}
TABLE_BYTES = len(b"".join(TABLE))
SLOT_AT = 32 + len(BIOS)


def changed(data, *changes):
    data = bytearray(data)
    for offset, value in changes:
        data[offset] = value
    return bytes(data)


def entry_with(data, offset, value):
    """The _SM_ dump with one entry-point byte changed, both checksums good."""
    data = changed(data, (offset, value), (0x15, 0))
    data = changed(data, (0x15, -sum(data[0x10:0x1F]) & 0xFF))
    return entry_fixed(data)


def sm3_of_length(data, length):
    """The _SM3_ dump with an entry point of length bytes (zeros after its
    24), its checksum good."""
    entry = bytearray(data[:24].ljust(length, b"\0"))
    entry[6], entry[5] = length, 0
    entry[5] = -sum(entry) & 0xFF
    return bytes(entry).ljust(32, b"\0") + data[32:]


def entry_fixed(data):
    """data with the _SM_ entry point's outer checksum, over the length it
    gives, made good again."""
    data = changed(data, (4, 0))
    return changed(data, (4, -sum(data[:data[5]]) & 0xFF))


def address_refused(address, size):
    return (f"the table address {address:X}h is not in the {size}-byte file after the entry point: an "
            f"entry point read from memory, not a dump (write one with dmidecode --dump-bin FILE)")


class RefusedTest(unittest.TestCase):
    def test_each_rule(self):
        sm, sm3, legacy = GOOD["_SM_"], GOOD["_SM3_"], GOOD["_DMI_"]
        odd = dump(TABLE, version=(2, 7))       # its checksum, 79h, has its low bit set
        cases = [
            ("empty", b"", "empty: no SMBIOS table (write one with dmidecode --dump-bin FILE)"),
            ("no entry point", b"# dmidecode 3.4\n" * 4,
             "not an SMBIOS dump: it starts with 23 20 64 6d 69, not an entry point (_SM_, _SM3_ or _DMI_)"),
            ("_SM_ cut", sm[:20], "cut short: 20 bytes, less than the 31-byte _SM_ entry point"),
            ("_SM3_ cut", sm3[:20], "cut short: 20 bytes, less than the 24-byte _SM3_ entry point"),
            ("_DMI_ cut", legacy[:10], "cut short: 10 bytes, less than the 15-byte _DMI_ entry point"),
            ("_SM_ checksum", changed(sm, (4, sm[4] ^ 1)),
             f"_SM_ entry point checksum {sm[4] ^ 1:02X}h, expected {sm[4]:02X}h"),
            ("odd checksum", changed(odd, (4, odd[4] ^ 1)),
             f"_SM_ entry point checksum {odd[4] ^ 1:02X}h, expected 79h"),
            ("intermediate checksum", entry_fixed(changed(sm, (0x15, sm[0x15] ^ 1))),
             f"intermediate _DMI_ entry point checksum {sm[0x15] ^ 1:02X}h, expected {sm[0x15]:02X}h"),
            ("_SM_ length", changed(sm, (5, 0x20)), "the _SM_ entry point gives its length as 32, not 31"),
            ("no _DMI_ inside _SM_", entry_fixed(changed(sm, (0x11, ord("X")), (0x15, sm[0x15] - ord("X") + ord("D")))),
             "the _SM_ entry point has 5f 58 4d 49 5f at offset 16, not 5f 44 4d 49 5f (_DMI_)"),
            ("_SM3_ checksum", changed(sm3, (5, sm3[5] ^ 1)),
             f"_SM3_ entry point checksum {sm3[5] ^ 1:02X}h, expected {sm3[5]:02X}h"),
            ("_SM3_ length", changed(sm3, (6, 0x21)), "the _SM3_ entry point gives its length as 33"),
            ("_DMI_ checksum", changed(legacy, (5, legacy[5] ^ 1)),
             f"_DMI_ entry point checksum {legacy[5] ^ 1:02X}h, expected {legacy[5]:02X}h"),
            ("_SM3_ length past 32 bytes", sm3_of_length(sm3, 0x21), "the _SM3_ entry point gives its length as 33"),
            ("entry point alone", sm[:31], address_refused(0x20, 31)),
            ("_SM3_ entry point alone", sm3[:24], address_refused(0x20, 24)),
            ("_DMI_ entry point alone", legacy[:15], address_refused(0x20, 15)),
            ("table address 0", entry_with(sm, 0x18, 0), address_refused(0, len(sm))),
            ("table inside the entry point", entry_with(sm, 0x18, 0x1F), address_refused(0x1F, len(sm))),
            ("a header alone at the 2.x table's end", dump([BIOS, SLOT, END_OF_TABLE[:4]]),
             f"cut short: structure 3 (type 127 at offset {SLOT_AT + len(SLOT)}) runs past the table's end "
             f"at offset {SLOT_AT + len(SLOT) + 4}"),
            ("table outside", sm[:32], address_refused(0x20, 32)),
            ("2.x table cut", sm[:-10], f"cut short: the entry point gives a {TABLE_BYTES}-byte table at "
                                        f"offset 32, but the file ends 10 bytes before its end"),
            ("3.x table cut", sm3[:-10], f"cut short: structure 2 (type 9 at offset {SLOT_AT}) runs past "
                                         f"the table's end at offset {len(sm3) - 10}"),
            ("3.x cut in a structure's header", sm3[:-4], "cut short: the table ends inside structure 3, at "
                                                          f"offset {len(sm3) - 6} (no end-of-table structure "
                                                          f"before offset {len(sm3) - 4})"),
            ("strings past the 2.x length", dump(TABLE, length=TABLE_BYTES - 8),
             f"cut short: structure 2 (type 9 at offset {SLOT_AT}) runs past the table's end at offset "
             f"{32 + TABLE_BYTES - 8}"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                with self.assertRaises(smbios.DumpError) as caught:
                    smbios.read_dump(data)
                self.assertEqual(str(caught.exception), message)

    def test_good_dumps(self):
        cases = {**GOOD,
                 "_SM_ of SMBIOS 2.1, length 30": entry_with(GOOD["_SM_"], 5, 0x1E),
                 "_SM3_ of 32 bytes": sm3_of_length(GOOD["_SM3_"], 0x20),
                 "_DMI_ of DMI 2.3": dump(TABLE, anchor=b"_DMI_", version=(2, 3))}
        versions = {"_SM_": "2.8", "_SM3_": "3.2", "_DMI_": "DMI 2.8", "_DMI_ of DMI 2.3": "DMI 2.3"}
        for name, data in cases.items():
            with self.subTest(name):
                found = smbios.read_dump(data)
                self.assertEqual([s.type for s in found.structures], [0, 9, 127])
                self.assertEqual((found.table_length, found.warnings), (TABLE_BYTES, ()))
                if name in versions:
                    self.assertEqual(found.version, versions[name])
        # A 2.x table ends after the structures its entry point counts.
        found = smbios.read_dump(dump(TABLE, count=2))
        self.assertEqual(([s.type for s in found.structures], found.warnings), ([0, 9], ()))


class ReadOnTest(unittest.TestCase):
    """Tables real firmware writes: the structures before the break, a
    warning naming it, and the records dmidecode reads from them."""

    def test_cases(self):
        broken = structure(9, 0x0901, bytes(20))[:1] + b"\x00" + bytes(30)
        cases = [
            ("3.x, no end-of-table structure", dump([BIOS, SLOT], anchor=b"_SM3_", version=(3, 0)), 2,
             f"no end-of-table structure within the table's maximum size of {TABLE_BYTES - 6} bytes: "
             f"read the 2 structures before it"),
            ("2.x, more structures counted than the table holds", dump([BIOS, SLOT], count=5), 2,
             f"the entry point counts 5 structures, but its {TABLE_BYTES - 6}-byte table holds 2: read those"),
            ("a structure of length 0", dump([BIOS, SLOT, broken, SLOT, END_OF_TABLE]), 2,
             f"structure 3 (type 9 at offset {32 + TABLE_BYTES - 6}) gives its length as 0: the table is "
             f"broken there, read up to the structure before it"),
            ("3.x, a structure of length 3", dump([BIOS, SLOT, b"\x09\x03" + bytes(40)], anchor=b"_SM3_"), 2,
             f"structure 3 (type 9 at offset {32 + TABLE_BYTES - 6}) gives its length as 3: the table is "
             f"broken there, read up to the structure before it"),
        ]
        for name, data, count, warning in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                path = Path(folder) / "smbios.bin"
                path.write_bytes(data)
                found, records = type9.read_file(path)
                self.assertEqual(len(found.structures), count)
                self.assertEqual(found.warnings, (warning,))
                self.assertEqual([record.designation for record in records], ["Slot 1"])
                if DMIDECODE_34:
                    self.assertEqual(type9.records_text(records), dmidecode_text(path))


class DumpFileTest(unittest.TestCase):
    def test_the_message_names_the_file_and_the_reason_does_not(self):
        with tempfile.TemporaryDirectory() as folder:
            missing, text = Path(folder) / "missing.bin", Path(folder) / "dump.txt"
            text.write_bytes(b"# dmidecode 3.4\n")
            for path, reason in [
                    (missing, "No such file or directory"),
                    (text, "not an SMBIOS dump: it starts with 23 20 64 6d 69, not an entry point "
                           "(_SM_, _SM3_ or _DMI_)")]:
                with self.subTest(path.name), self.assertRaises(smbios.DumpError) as caught:
                    smbios.load_dump_file(path)
                self.assertEqual((str(caught.exception), caught.exception.reason),
                                 (f"{path}: {reason}", reason))


def cpu_seconds():
    """The CPU time the finished child processes used."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class BoundedInputTest(unittest.TestCase):
    def test_files_refused_before_they_are_read(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            huge = folder / "huge.bin"
            with open(huge, "wb") as handle:
                handle.truncate(100 * 1024 * 1024)
            good = folder / "smbios.bin"
            good.write_bytes(GOOD["_SM_"])
            board = ROOT / "tools" / "tests" / "finished-boot" / "board.toml"
            cases = [("/dev/zero", "not a regular file: give {what}"),
                     ("/dev/urandom", "not a regular file: give {what}"),
                     (str(huge), "104857600 bytes, more than the 64 MiB read at most: give {what}"),
                     (str(folder / "missing.bin"), "No such file or directory")]
            whats = {"--smbios": "the file `dmidecode --dump-bin FILE` wrote",
                     "--lspci": "the text `lspci -vvv -nn -D` printed"}
            for option, what in whats.items():
                for path, reason in cases:
                    with self.subTest(option=option, path=Path(path).name):
                        arguments = ["--smbios", path] if option == "--smbios" else \
                            ["--smbios", str(good), "--lspci", path]
                        start = cpu_seconds()
                        run = subprocess.run([sys.executable, str(ROOT / "tools" / "check-slots"),
                                              str(board), *arguments],
                                             capture_output=True, text=True, timeout=10)
                        # CPU time, not wall time: a busy machine must not fail it.
                        self.assertLess(cpu_seconds() - start, 2)
                        self.assertEqual((run.returncode, run.stdout), (2, ""))
                        self.assertEqual(run.stderr, f"check-slots: {path}: {reason.format(what=what)}\n")

    def test_64_mib_is_read_and_a_byte_more_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "smbios.bin"
            with open(path, "wb") as handle:
                handle.truncate(64 * 1024 * 1024)
            self.assertEqual(len(inputs.read_bounded(path, "the dump")), 64 * 1024 * 1024)
            with open(path, "ab") as handle:
                handle.write(b"\0")
            with self.assertRaises(inputs.InputError) as caught:
                inputs.read_bounded(path, "the dump")
            self.assertEqual(caught.exception.reason,
                             "67108865 bytes, more than the 64 MiB read at most: give the dump")

    def test_a_file_that_grows_after_its_size_was_taken_is_refused(self):
        with tempfile.TemporaryDirectory() as folder:
            small, path = Path(folder) / "small.bin", Path(folder) / "smbios.bin"
            small.write_bytes(b"\0")
            with open(path, "wb") as handle:
                handle.truncate(64 * 1024 * 1024 + 1)
            with mock.patch("boardtools.base.inputs.os.stat", return_value=os.stat(small)), \
                    self.assertRaises(inputs.InputError) as caught:
                inputs.read_bounded(path, "the dump")
            self.assertEqual(caught.exception.reason, "more than the 64 MiB read at most: give the dump")


if __name__ == "__main__":
    unittest.main()
