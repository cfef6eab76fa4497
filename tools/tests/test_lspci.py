"""The lspci reader and the records held to it.

The fixtures in os-view/ are excerpts of real runs with --os: whole function
blocks of `lspci -vvv -nn -D` as Linux's init printed them, and the matching
records of the firmware-side type9.txt (*-type9.txt) with their bytes
(*-type9.hex, which the checks read). example-*: boards/example.toml (Slot 1
x16 with an NVMe card, Slot 2 x16 empty without hot-plug, Slot 11 x4 with an
NVMe card behind the expander bridge's 60:01.1), with lspci's libkmod message
where it landed. slot-rules-*: tests/emulator/boards/slot-rules.toml (an x2
port, a port with Physical Slot Number 256 that has no record, a card behind
a port without hot-plug, 60:01.1 with slot number 0).
"""
import re
import unittest
from pathlib import Path

from boardtools.checks import lspci_checks
from boardtools.tables import lspci, type9
from tests.support import edit_record, type9_fixture

FIXTURES = Path(__file__).resolve().parent / "os-view"
EXAMPLE_LSPCI = (FIXTURES / "example-lspci.txt").read_text()
EXAMPLE_TYPE9 = type9_fixture(FIXTURES / "example-type9.hex")
RULES_LSPCI = (FIXTURES / "slot-rules-lspci.txt").read_text()
RULES_TYPE9 = type9_fixture(FIXTURES / "slot-rules-type9.hex")
# Offsets in a Type 9 record.
SLOT_DATA_BUS_WIDTH, CHARACTERISTICS_2, DATA_BUS_WIDTH = 0x06, 0x0C, 0x11


def block(text, address):
    """The function block of address in lspci's text, with its blank line."""
    match = re.search(rf"^{re.escape(address)} .*?\n\n", text, re.M | re.S)
    assert match, address
    return match.group(0)


def without(text, address):
    return text.replace(block(text, address), "")


def in_block(text, address, old, new):
    """text with old replaced by new in one function's block only."""
    original = block(text, address)
    assert old in original, (address, old)
    return text.replace(original, original.replace(old, new))


class ParseTest(unittest.TestCase):
    def test_real_excerpts(self):
        def F(address, *fields, subordinate=None, class_code=None):
            # A bridge's range is its secondary bus alone here; -nn gives each class.
            if class_code is None:
                class_code = 0x0604 if fields and fields[0] is not None else 0x0108
            return lspci.PciFunction(address, *fields, subordinate=subordinate if subordinate is not None
                                     else (fields[0] if fields else None), class_code=class_code)
        example = [
            F("0000:00:00.0", class_code=0x0600),
            F("0000:00:02.0", 0x01, "Root Port", 1, True, 16, 1),
            F("0000:00:03.0", 0x02, "Root Port", 2, False, 16, 16),
            F("0000:01:00.0", None, "Endpoint", None, None, 1, 1),
            F("0000:60:01.1", 0x62, "Root Port", 11, True, 4, 1),
            F("0000:62:00.0", None, "Endpoint", None, None, 1, 1)]
        vmd = [F("10000:e0:01.1", 0x62, "Root Port", 11, True, 4, 1),
               F("10000:62:00.0", None, "Endpoint", None, None, 1, 1)]
        cases = [
            ("example", EXAMPLE_LSPCI, example),
            # As the serial port delivers it: CR LF.
            ("serial line ends", EXAMPLE_LSPCI.replace("\n", "\r\n"), example),
            # lspci without -D: domain 0000 left out.
            ("without -D", re.sub(r"^0000:", "", EXAMPLE_LSPCI, flags=re.M), example),
            # A Volume Management Device's domain has five hex digits; the
            # functions in domain 0000 may come without theirs.
            ("a VMD domain", re.sub(r"^0000:", "", EXAMPLE_LSPCI, flags=re.M).replace(
                "\n60:01.1 ", "\n10000:e0:01.1 ").replace("\n62:00.0 ", "\n10000:62:00.0 "),
             example[:4] + vmd),
            # Slot #256 read whole (13 bits), x2, HotPlug-, slot number 0.
            ("slot rules", RULES_LSPCI, [
                F("0000:00:02.0", 0x01, "Root Port", 5, True, 2, 2),
                F("0000:00:04.0", 0x03, "Root Port", 256, True, 16, 16),
                F("0000:60:01.0", 0x61, "Root Port", 12, False, 16, 1),
                F("0000:60:01.1", 0x62, "Root Port", 0, True, 8, 8),
                F("0000:61:00.0", None, "Endpoint", None, None, 1, 1, class_code=0x0100)]),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(lspci.parse_lspci(text), expected)
        # The card behind a port in the VMD's domain is found in that domain.
        self.assertEqual(lspci.function_behind(vmd[0], example[:4] + vmd), "10000:62:00.0")

    def test_a_bridge_s_buses(self):
        # secondary to subordinate; the secondary alone without a subordinate; none for an endpoint.
        F = lspci.PciFunction
        cases = [(F("0000:00:01.0", 8, subordinate=9), [8, 9]), (F("0000:00:01.0", 8), [8]),
                 (F("0000:00:01.0", 8, subordinate=8), [8]), (F("0000:01:00.0"), [])]
        for function, buses in cases:
            with self.subTest(function):
                self.assertEqual(list(function.buses), buses)
                self.assertEqual([bus for bus in range(256) if function.behind(0, bus)], buses)
                self.assertFalse(any(function.behind(1, bus) for bus in range(256)))

    def test_fields_are_read_from_their_own_words(self):
        # Each value comes from its own field and word, never a neighbour's:
        # LnkSta2 follows LnkSta, and QEMU sets Surprise (bit 5) whenever
        # HotPlug (bit 6), so only an edited line tells the two apart.
        port = "0000:00:03.0"
        cases = [
            ("no LnkSta", "\t\tLnkSta:\tSpeed 16GT/s, Width x16\n", "", {"width": None, "max_width": 16}),
            ("no LnkCap", "Port #0, Speed 16GT/s, Width x16, ASPM", "Port #0, Speed 16GT/s, ASPM",
             {"width": 16, "max_width": None}),
            ("Surprise without HotPlug", "HotPlug- Surprise-", "HotPlug- Surprise+", {"hotplug": False}),
            ("no SltCap", "\t\tSltCap:\t", "\t\tSltXap:\t", {"hotplug": None, "slot_number": None}),
        ]
        for name, old, new, expected in cases:
            with self.subTest(name):
                function = next(f for f in lspci.parse_lspci(in_block(EXAMPLE_LSPCI, port, old, new))
                                if f.address == port)
                self.assertEqual({field: getattr(function, field) for field in expected}, expected)

    def test_unreadable(self):
        cases = [
            ("a stray line", EXAMPLE_LSPCI + "pcilib: Cannot open /proc/bus/pci\n", "unreadable lspci line: 'pcilib:"),
            ("an indented line first", "\tControl: I/O+\n" + EXAMPLE_LSPCI, "lspci line before any function"),
        ]
        for name, text, message in cases:
            with self.subTest(name):
                with self.assertRaises(lspci.LspciError) as caught:
                    lspci.parse_lspci(text)
                self.assertIn(message, str(caught.exception))


class FixtureTest(unittest.TestCase):
    def test_the_bytes_print_as_the_boots_printed(self):
        for name in ("example", "slot-rules"):
            with self.subTest(name):
                records = type9_fixture(FIXTURES / f"{name}-type9.hex")
                self.assertEqual(type9.records_text(records).strip(),
                                 (FIXTURES / f"{name}-type9.txt").read_text().strip())


class CheckTest(unittest.TestCase):
    def failures(self, records, text):
        return lspci_checks.check_records(records, lspci.parse_lspci(text))

    def test_matching_sets_pass(self):
        cases = [
            ("example", EXAMPLE_TYPE9, EXAMPLE_LSPCI),
            ("slot rules: x2 publishes no width, slot 0, no hot-plug behind the expander", RULES_TYPE9, RULES_LSPCI),
            ("the ID holds the low 8 bits of Slot #257", EXAMPLE_TYPE9,
             in_block(EXAMPLE_LSPCI, "0000:00:02.0", "Slot #1,", "Slot #257,")),
        ]
        for name, type9, text in cases:
            with self.subTest(name):
                self.assertEqual(self.failures(type9, text), [])

    def test_one_wrong_field(self):
        E, R = EXAMPLE_TYPE9, EXAMPLE_LSPCI
        nvme_at_02 = block(R, "0000:01:00.0").replace("0000:01:00.0", "0000:02:00.0")
        cases = [
            ("Slot ID", E, in_block(R, "0000:00:02.0", "Slot #1,", "Slot #258,"),
             "record 1, Slot 1 (ID 1): Slot ID is 1, but lspci shows Slot #258 (low 8 bits 2) at 0000:00:02.0"),
            ("Slot ID without a Slot #", E, in_block(R, "0000:00:03.0", "Slot #2, ", ""),
             "record 2, Slot 2 (ID 2): Slot ID is 2, but lspci shows no Slot # at 0000:00:03.0"),
            ("hot-plug set, port without", edit_record(E, "Slot 2", (CHARACTERISTICS_2, 0x03)), R,
             "record 2, Slot 2 (ID 2): hot-plug characteristic is set, but lspci shows HotPlug- at 0000:00:03.0"),
            ("hot-plug not set, port with", edit_record(E, "Slot 11", (CHARACTERISTICS_2, 0x01)), R,
             "record 3, Slot 11 (ID 11): hot-plug characteristic is not set, but lspci shows HotPlug+ at 0000:60:01.1"),
            ("Slot Data Bus Width", edit_record(E, "Slot 11", (SLOT_DATA_BUS_WIDTH, 0x0B)), R,
             "record 3, Slot 11 (ID 11): Slot Data Bus Width is x8, but lspci shows LnkCap Width x4 at 0000:60:01.1"),
            ("Slot Data Bus Width of an x2 port", edit_record(RULES_TYPE9, "Slot 5", (SLOT_DATA_BUS_WIDTH, 0x0A)), RULES_LSPCI,
             "record 1, Slot 5 (ID 5): Slot Data Bus Width is x4, but lspci shows LnkCap Width x2 at 0000:00:02.0"),
            ("Data Bus Width", edit_record(E, "Slot 2", (DATA_BUS_WIDTH, 8)), R,
             "record 2, Slot 2 (ID 2): Data Bus Width is 8, but lspci shows LnkSta Width x16 at 0000:00:03.0"),
            ("Data Bus Width of an x2 link", edit_record(RULES_TYPE9, "Slot 5", (DATA_BUS_WIDTH, 2)),
             RULES_LSPCI,
             "record 1, Slot 5 (ID 5): Data Bus Width is 2, but lspci shows LnkSta Width x2 at 0000:00:02.0"),
            ("Available, a card behind", E, R + nvme_at_02,
             "record 2, Slot 2 (ID 2): Current Usage is Available, but lspci shows 0000:02:00.0 behind the port "
             "at 0000:00:03.0"),
            ("In Use, nothing behind", E, without(R, "0000:01:00.0"),
             "record 1, Slot 1 (ID 1): Current Usage is In Use, but lspci shows nothing at 0000:01:00.0 behind "
             "the port at 0000:00:02.0"),
            ("an empty slot's port missing", E, without(R, "0000:00:03.0"),
             "record 2, Slot 2 (ID 2): its port 0000:00:03.0 is not in lspci's output"),
            ("an occupied slot's port missing", E, without(R, "0000:60:01.1"),
             "record 3, Slot 11 (ID 11): no port in lspci's output has bus 62 behind it"),
            ("not a root port", E, in_block(R, "0000:00:03.0", "Root Port (Slot+)", "Downstream Port (Slot+)"),
             "record 2, Slot 2 (ID 2): 0000:00:03.0 is no root port by lspci (Express Downstream Port)"),
            ("no Bus Address", edit_record(E, "Slot 2", length=0x0D), R,
             "record 2, Slot 2 (ID 2): no Bus Address (its record is 13 bytes long), so no port to hold it to"),
            ("an all-ones Bus Address", edit_record(E, "Slot 2", *((offset, 0xFF) for offset in range(0x0D, 0x11))), R,
             "record 2, Slot 2 (ID 2): its port ffff:ff:1f.7 is not in lspci's output"),
        ]
        for name, type9, text, message in cases:
            with self.subTest(name):
                self.assertEqual(self.failures(type9, text), [message])

    def test_report(self):
        records, functions = RULES_TYPE9, lspci.parse_lspci(RULES_LSPCI)
        self.assertEqual(lspci_checks.report(records, functions, []).splitlines(), [
            "Slots against lspci (each record's fields, then lspci's decode of its port):",
            "  Record   Port          ID  Slot #  Hot-plug  SltCap    Width          LnkCap  Data width  LnkSta"
            "  Usage      Behind the port",
            "  Slot 5   0000:00:02.0  5   5       yes       HotPlug+  <OUT OF SPEC>  x2      0           x2"
            "      Available  -",
            "  Slot 12  0000:60:01.0  12  12      no        HotPlug-  x16            x16     0           x1"
            "      In Use     0000:61:00.0",
            "  Slot 0   0000:60:01.1  0   0       yes       HotPlug+  x8             x8      8           x8"
            "      Available  -",
            "Agreement with lspci: the Slot ID, hot-plug characteristic, Slot Data Bus Width, Data Bus Width and "
            "Current Usage of each of the 3 record(s) agree with lspci's decode of its port",
        ])
        # A record whose port lspci lacks still gets its row.
        functions = lspci.parse_lspci(without(RULES_LSPCI, "0000:60:01.1"))
        failures = lspci_checks.check_records(records, functions)
        text = lspci_checks.report(records, functions, failures)
        self.assertIn("  Slot 0   -             0   -       yes       -", text)
        # A field lspci does not show is a dash.
        functions = lspci.parse_lspci(in_block(RULES_LSPCI, "0000:00:02.0", "Slot #5, ", ""))
        self.assertIn("  Slot 5   0000:00:02.0  5   -       yes       HotPlug+",
                      lspci_checks.report(records, functions, []))
        self.assertTrue(text.endswith("Agreement with lspci: 1 check(s) failed\n"))


if __name__ == "__main__":
    unittest.main()
