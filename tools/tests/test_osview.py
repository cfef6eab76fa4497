import tempfile
import unittest
from pathlib import Path

from boardtools.checks import osview
from boardtools.tables import type9
from boardtools.checks.osview import (BEGIN_MARKER, END_MARKER, LSPCI_HEADER, PCI_HEADER, SLOTS_HEADER,
                              TABLE_HEADER, TYPE9_HEADER)
from tests.support import END_OF_TABLE, dump, edit_record, type9_fixture


# Real records and lspci output of boards/example.toml (see test_lspci.py):
# Slot 1 at 01:00.0 behind 00:02.0, Slot 2 empty at 00:03.0, Slot 11 at 62:00.0
# behind the expander bridge's 60:01.1.
FIXTURES = Path(__file__).resolve().parent / "os-view"
FIRMWARE = type9_fixture(FIXTURES / "example-type9.hex")
LSPCI = (FIXTURES / "example-lspci.txt").read_text()
OS_TYPE9 = ("# dmidecode 3.4\nGetting SMBIOS data from sysfs.\nSMBIOS 2.8 present.\n\n"
            + (FIXTURES / "example-type9.txt").read_text())


def table(records=FIRMWARE):
    """A table of records as Linux's dmidecode --dump-bin writes it."""
    return dump([record.raw for record in records] + [END_OF_TABLE])


def od(data):
    """data as busybox's od -An -tx1 -v prints it."""
    return "".join(" " + data[at:at + 16].hex(" ") + "\n" for at in range(0, len(data), 16))
PCI = """0000:00:00.0 class=0x060000 vendor=0x8086 device=0x29c0
0000:00:02.0 class=0x060400 vendor=0x1b36 device=0x000c secondary=01
0000:00:03.0 class=0x060400 vendor=0x1b36 device=0x000c secondary=02
0000:00:1e.0 class=0x060000 vendor=0x1b36 device=0x000b
0000:01:00.0 class=0x010802 vendor=0x1b36 device=0x0010
0000:60:01.1 class=0x060400 vendor=0x1b36 device=0x000c secondary=62
0000:62:00.0 class=0x010802 vendor=0x1b36 device=0x0010
"""
SLOTS = "0000:01:00 0\n0000:62:00 11\n"


def init_output(type9=OS_TYPE9, pci=PCI, slots=SLOTS, status=0, lspci=LSPCI, lspci_status=0,
                records=FIRMWARE, dump_status=0):
    return (f"Shell> fs0:\\vmlinuz initrd=\\initrd.img\n{BEGIN_MARKER}\n{TYPE9_HEADER}\n{type9}\n"
            f"dmidecode status {status}\n{TABLE_HEADER}\n{od(table(records))}dump status {dump_status}\n"
            f"{PCI_HEADER}\n{pci}{SLOTS_HEADER}\n{slots}"
            f"{LSPCI_HEADER}\n{lspci}\nlspci status {lspci_status}\n{END_MARKER}\n")


class ParseTest(unittest.TestCase):
    def test_parts(self):
        view = osview.parse_init_output(init_output().replace("\n", "\r\n"))
        self.assertEqual(view.dmidecode_status, 0)
        self.assertEqual(view.type9, OS_TYPE9.rstrip("\n") + "\n")
        self.assertEqual((view.table, view.dump_status), (table(), 0))
        self.assertEqual(len(view.functions), 7)
        self.assertEqual(view.functions[1], osview.Function("0000:00:02.0", 0x060400, 0x1b36, 0x000c, 1))
        self.assertIsNone(view.functions[4].secondary)
        self.assertEqual(view.slots, [("0000:01:00", "0"), ("0000:62:00", "11")])
        # lspci's whole output, its libkmod message included; the status apart.
        self.assertEqual(view.lspci, LSPCI.rstrip("\n") + "\n")
        self.assertIn("lspci: Unable to load libkmod resources: error -2\n", view.lspci)
        self.assertEqual(view.lspci_status, 0)

    def test_incomplete_runs(self):
        panic = ("[    2.1] Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100\r\n"
                 "[    2.2] ---[ end Kernel panic - not syncing: Attempted to kill init! ]---\r\n")
        whole = init_output()
        cases = [
            ("nothing", "", "", "no start marker (see the console)"),
            ("panic", "Shell> fs0:\\vmlinuz\r\n", panic,
             "no start marker (Kernel panic - not syncing: Attempted to kill init! exitcode=0x00000100)"),
            ("cut short", whole[:whole.index(PCI_HEADER)], "", "stopped before its end marker"),
            ("panic after start", whole[:whole.index(SLOTS_HEADER)], panic,
             "stopped before its end marker (Kernel panic"),
            ("image the shell cannot start", "", "\x1b[1m\x1b[33mShell> \x1b[0mfs0:\\vmlinuz\r\n"
             "Script Error Status: Unsupported (line number 8)\r\n",
             "no start marker (Script Error Status: Unsupported (line number 8))"),
            ("no initrd", "", "EFI stub: ERROR: Failed to open file: initrd.img\r\n",
             "(EFI stub: ERROR: Failed to open file: initrd.img)"),
            ("part missing", whole.replace(SLOTS_HEADER + "\n", ""), "", f"no '{SLOTS_HEADER}' part"),
            ("lspci's part missing", whole.replace(LSPCI_HEADER + "\n", ""), "", f"no '{LSPCI_HEADER}' part"),
            ("bad pci line", init_output(pci="0000:00:02.0 class=bridge\n"), "", "unreadable PCI function line"),
            ("table part missing", whole.replace(TABLE_HEADER + "\n", ""), "", f"no '{TABLE_HEADER}' part"),
            ("bad hex line", whole.replace(" 5f 53 4d 5f", " 5f 53 4d 5f zz"), "",
             "unreadable line in the table's bytes:  5f 53 4d 5f zz"),
        ]
        for name, text, console, message in cases:
            with self.subTest(name):
                with self.assertRaises(osview.OsViewError) as caught:
                    osview.parse_init_output(text, console)
                self.assertIn(message, str(caught.exception))
        # A kernel message among the bytes is quoted up to 60 characters.
        message = "[    2.3] random: crng init done; " + "x" * 40
        with self.assertRaises(osview.OsViewError) as caught:
            osview.parse_init_output(whole.replace(" 5f 53 4d 5f", message))
        self.assertEqual(str(caught.exception), "unreadable line in the table's bytes: " + message[:60])


def view_of(**changes):
    return osview.parse_init_output(init_output(**changes))


class AgreementTest(unittest.TestCase):
    def test_cases(self):
        firmware = FIRMWARE
        # Linux's table may number the structures otherwise: their bytes differ in the handle.
        renumbered = [type9.read_structure(record.raw[:2] + bytes([0x20 + number, 0x01]) + record.raw[4:])
                      for number, record in enumerate(FIRMWARE)]
        # A string the record does not point to: dmidecode prints the same.
        extra_string = [*FIRMWARE[:1], type9.read_structure(FIRMWARE[1].raw[:-1] + b"spare\0\0"),
                        *FIRMWARE[2:]]
        # The formatted area past what any field reads (a byte the drivers leave 0).
        reserved = [*FIRMWARE[:1], type9.read_structure(FIRMWARE[1].raw[:0x1B] + b"\x01"
                                                         + FIRMWARE[1].raw[0x1C:]), *FIRMWARE[2:]]
        cases = [
            ("agree", {}, []),
            ("the handles aside", {"records": renumbered}, []),
            ("an extra string", {"records": extra_string},
             ["record 2, Slot 2 (ID 2): the firmware dump has the strings 'Slot 2', Linux 'Slot 2', 'spare'"]),
            ("a byte no field reads", {"records": reserved},
             ["record 2, Slot 2 (ID 2): the firmware dump has the bytes "
              + FIRMWARE[1].raw[:2].hex(" ") + " 00 00 " + FIRMWARE[1].raw[4:].hex(" ") + ", Linux "
              + FIRMWARE[1].raw[:2].hex(" ") + " 00 00 " + (FIRMWARE[1].raw[4:0x1B] + b"\x01"
                                                           + FIRMWARE[1].raw[0x1C:]).hex(" ")]),
            ("a field differs", {"records": edit_record(FIRMWARE, "Slot 2", (0x09, 7))},
             ["record 2, Slot 2 (ID 2): the firmware dump has 'ID: 2', Linux 'ID: 7'"]),
            ("a field dmidecode does not print", {"records": edit_record(FIRMWARE, "Slot 11", (0x15, 0x34))},
             ["record 3, Slot 11 (ID 11): the firmware dump has 'Height: Not applicable', Linux 'Pitch: 0.52 mm'"]),
            ("a bit dmidecode does not print", {"records": edit_record(FIRMWARE, "Slot 11", (0x0C, 0x83))},
             ["record 3, Slot 11 (ID 11): the firmware dump has Slot Characteristics 2 0x03, Linux 0x83"]),
            ("a record missing", {"records": FIRMWARE[:2]},
             ["record 3, Slot 11 (ID 11): missing from Linux's table"]),
            ("no record in Linux's table", {"records": []},
             [f"record {number}, {name}: missing from Linux's table"
              for number, name in ((1, "Slot 1 (ID 1)"), (2, "Slot 2 (ID 2)"), (3, "Slot 11 (ID 11)"))]),
            ("the device is gone", {"pci": PCI.replace("0000:62:00.0 class=0x010802 vendor=0x1b36 device=0x0010\n", "")},
             ["record 3, Slot 11 (ID 11): Bus Address 0000:62:00.0 is no function Linux enumerated"]),
            ("no port leads to the bus", {"pci": PCI.replace("secondary=62", "secondary=63")},
             ["record 3, Slot 11 (ID 11): no bridge in Linux has bus 62 behind it"]),
            ("the empty slot's port is missing", {"pci": PCI.replace("0000:00:03.0", "0000:00:07.0")},
             ["record 2, Slot 2 (ID 2): Bus Address 0000:00:03.0 is no function Linux enumerated"]),
            ("the empty slot's port is no bridge",
             {"pci": PCI.replace("0000:00:03.0 class=0x060400", "0000:00:03.0 class=0x010802").replace(" secondary=02", "")},
             ["record 2, Slot 2 (ID 2): 0000:00:03.0 is no bridge with a bus behind it in Linux"]),
            ("the empty slot's port has no bus behind it", {"pci": PCI.replace("secondary=02", "secondary=none")},
             ["record 2, Slot 2 (ID 2): 0000:00:03.0 is no bridge with a bus behind it in Linux"]),
            ("the empty slot holds a card in Linux",
             {"pci": PCI + "0000:02:00.0 class=0x010802 vendor=0x1b36 device=0x0010\n"},
             ["record 2, Slot 2 (ID 2): Available, but Linux found 0000:02:00.0 behind 0000:00:03.0"]),
            ("the port sits behind another bridge",
             {"pci": PCI.replace("0000:60:01.1", "0000:01:01.1")
                        + "0000:00:04.0 class=0x060400 vendor=0x1b36 device=0x000c secondary=01\n"},
             ["record 3, Slot 11 (ID 11): 0000:01:01.1 is not on a root bus in Linux, so it is no root port"]),
            ("a bridge leads to the expander's bus",
             {"pci": PCI + "0000:00:05.0 class=0x060400 vendor=0x1b36 device=0x000c secondary=60\n"},
             ["record 3, Slot 11 (ID 11): 0000:60:01.1 is not on a root bus in Linux, so it is no root port"]),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                self.assertEqual(osview.check_agreement(firmware, view_of(**changes)), expected)
        # Both tables agree, but a record is held to Linux no further than
        # this one line: an empty slot's record naming an endpoint, a record
        # too short for a Bus Address.
        for records, want in (
                (edit_record(FIRMWARE, "Slot 2", (0x0F, 0x01), (0x10, 0x00)),
                 "record 2, Slot 2 (ID 2): 0000:01:00.0 is no bridge with a bus behind it in Linux"),
                (edit_record(FIRMWARE, "Slot 2", length=0x0D),
                 "record 2, Slot 2 (ID 2): no Bus Address (its record is 13 bytes long)")):
            with self.subTest(want):
                self.assertEqual(osview.check_agreement(records, view_of(records=records)), [want])

    def test_a_peer_group_dmidecode_does_not_print(self):
        # Two groups counted, one held: dmidecode prints none of them.
        firmware = edit_record(FIRMWARE, "Slot 11", (0x12, 2), (0x15, 5))
        linux = edit_record(FIRMWARE, "Slot 11", (0x12, 2), (0x15, 6))
        self.assertEqual(osview.check_agreement(firmware, view_of(records=linux))[:1], [
            "record 3, Slot 11 (ID 11): the firmware dump has Peer Groups 0000:05:00.0 width 0, "
            "Linux 0000:06:00.0 width 0"])

    def test_slot_report(self):
        report = osview.slot_report(FIRMWARE, view_of())
        self.assertEqual(report.splitlines(), [
            "  Record   ID  Usage      Bus Address   Root port     Bus  Linux slot",
            "  Slot 1   1   In Use     0000:01:00.0  0000:00:02.0  01   0",
            "  Slot 2   2   Available  0000:00:03.0  0000:00:03.0  02   -",
            "  Slot 11  11  In Use     0000:62:00.0  0000:60:01.1  62   11",
        ])


class ResultsTest(unittest.TestCase):
    def test_write_results(self):
        with tempfile.TemporaryDirectory() as out:
            out = Path(out)
            (out / "os-serial.txt").write_text(init_output())
            report, failures = osview.write_results(out, out / "os-serial.txt", out / "console.log",
                                                    FIRMWARE)
            self.assertEqual(failures, [])
            self.assertIn("Slot 11  11  In Use", report)
            self.assertEqual((out / "os-type9.txt").read_text(), OS_TYPE9.rstrip("\n") + "\n")
            self.assertEqual((out / "os-smbios.bin").read_bytes(), table())
            self.assertEqual((out / "os-pci.txt").read_text().splitlines()[:3], [
                "0000:00:00.0 class 060000 vendor 8086 device 29c0",
                "0000:00:02.0 class 060400 vendor 1b36 device 000c secondary 01",
                "0000:00:03.0 class 060400 vendor 1b36 device 000c secondary 02"])
            self.assertEqual((out / "os-slots.txt").read_text(), "0 0000:01:00\n11 0000:62:00\n")
            self.assertEqual((out / "os-lspci.txt").read_text(), LSPCI.rstrip("\n") + "\n")
            # lspci's part comes after Linux's own table.
            self.assertLess(report.index("Slots as Linux sees them:"), report.index("Slots against lspci"))
            self.assertTrue(report.endswith("Current Usage of each of the 3 record(s) agree with lspci's "
                                            "decode of its port\n"))

            # A failed run leaves no result of an earlier one behind.
            (out / "os-serial.txt").write_text(init_output(status=1).replace(END_MARKER, ""))
            report, failures = osview.write_results(out, out / "os-serial.txt", out / "console.log",
                                                    FIRMWARE)
            self.assertEqual(failures, ["Linux's init stopped before its end marker (see the console)"])
            self.assertEqual(sorted(path.name for path in out.glob("os-*")), ["os-serial.txt"])

    def test_every_check_runs(self):
        # One fault for each reader: Linux's records, its PCI functions, lspci.
        init = init_output(records=edit_record(FIRMWARE, "Slot 2", (0x09, 7)),
                           pci=PCI.replace("0000:62:00.0 class=0x010802 vendor=0x1b36 device=0x0010\n", ""),
                           lspci=LSPCI.replace("HotPlug- Surprise-", "HotPlug+ Surprise+"))
        _, report, failures = osview.evaluate(init, "", FIRMWARE)
        self.assertEqual(failures, [
            "record 2, Slot 2 (ID 2): the firmware dump has 'ID: 2', Linux 'ID: 7'",
            "record 3, Slot 11 (ID 11): Bus Address 0000:62:00.0 is no function Linux enumerated",
            "record 2, Slot 2 (ID 2): hot-plug characteristic is not set, but lspci shows HotPlug+ at 0000:00:03.0"])
        self.assertIn("Agreement with the firmware's records: 2 check(s) failed\n", report)
        self.assertIn("Agreement with lspci: 1 check(s) failed\n", report)

    def test_lspci_failures_in_linux(self):
        cases = [
            ("status", {"lspci_status": 1}, ["lspci in Linux failed (status 1)"]),
            ("no output", {"lspci": "lspci: Cannot find any working access method.\n", "lspci_status": 1},
             ["lspci in Linux failed (status 1)",
              "record 1, Slot 1 (ID 1): no port in lspci's output has bus 01 behind it",
              "record 2, Slot 2 (ID 2): its port 0000:00:03.0 is not in lspci's output",
              "record 3, Slot 11 (ID 11): no port in lspci's output has bus 62 behind it"]),
            ("unreadable", {"lspci": "pcilib: Cannot open /sys/bus/pci/devices\n"},
             ["lspci's output: unreadable lspci line: 'pcilib: Cannot open /sys/bus/pci/devices'"]),
            # The init printed no status line after it.
            ("no status", {"lspci_status": None}, ["lspci in Linux failed (status -1)"]),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                text = init_output(**changes).replace("lspci status None\n", "")
                _, report, failures = osview.evaluate(text, "", FIRMWARE)
                self.assertEqual(failures, expected)
                self.assertTrue(report.endswith(f"Agreement with lspci: {len(expected)} check(s) failed\n"))

    def test_dmidecode_failure_in_linux(self):
        _, _, failures = osview.evaluate(init_output(type9="/sys/firmware/dmi/tables/DMI: No such file\n",
                                                     status=1), "", FIRMWARE)
        self.assertEqual(failures, ["dmidecode in Linux failed (status 1)"])
        text = init_output(dump_status=1)
        text = text[:text.index(TABLE_HEADER) + len(TABLE_HEADER) + 1] + text[text.index("dump status"):]
        _, _, failures = osview.evaluate(text, "", FIRMWARE)
        self.assertEqual(failures[:2], ["dmidecode --dump-bin in Linux failed (status 1)",
                                        "Linux's table (dmidecode --dump-bin): empty: no SMBIOS table "
                                        "(write one with dmidecode --dump-bin FILE)"])
        self.assertIn("record 1, Slot 1 (ID 1): missing from Linux's table", failures)


if __name__ == "__main__":
    unittest.main()
