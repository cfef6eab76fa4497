"""The System Slots reader: each field where the record's length reaches it
and nowhere else, the SMBIOS meaning of each code, and the records' text
held byte for byte to dmidecode 3.4's on real machines' tables and on one
record for every code of every table."""

import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

from boardtools.tables import smbios, type9
from tests.support import END_OF_TABLE, dump, structure

TESTS = Path(__file__).resolve().parent
REAL_DUMPS = sorted((TESTS / "real-machines").glob("*.bin")) + [TESTS / "finished-boot" / "smbios.bin"]
DMIDECODE_34 = shutil.which("dmidecode") and subprocess.run(
    ["dmidecode", "--version"], capture_output=True, text=True).stdout.strip() == "3.4"

# One x16 PCI Express Gen 3 slot at 0000:03:00.0, in use, ID 5, 3.3 V, PME and
# hot-plug; then the 3.2 fields (base width 4, the peer count), two peer
# groups, and the 3.4/3.5 fields (generation 3, x16, 20.32 mm, full height).
FIELDS = (bytes([1, 0xB6, 0x0D, 0x04, 0x04]) + (5).to_bytes(2, "little") + bytes([0x04, 0x03])
          + bytes([0x00, 0x00, 0x03, 0x00]) + bytes([4, 2])
          + bytes([0x00, 0x00, 0x03, 0x01, 8, 0x01, 0x00, 0x04, 0x10, 4])
          + bytes([3, 0x0D]) + (2032).to_bytes(2, "little") + bytes([3]))


def slot(fields=FIELDS, length=None, strings=(b"PCIE3",), handle=0x0900):
    """A Type 9 structure of fields cut to length (the formatted length)."""
    return structure(9, handle, fields if length is None else fields[:length - 4], strings)


def records(*structures, **entry):
    data = dump([*structures, END_OF_TABLE], **entry)
    return type9.read_records(data, smbios.read_dump(data))


def changed_slot(handle, changes=(), length=None):
    """slot() with (offset, value) changes at their offsets in the structure."""
    data = bytearray(FIELDS)
    for offset, value in changes:
        data[offset - 4] = value
    return slot(bytes(data), length, handle=handle)


def dmidecode_of(structures):
    """dmidecode 3.4's text of the records of an SMBIOS 3.5 table of structures."""
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "smbios.bin"
        path.write_bytes(dump([*structures, END_OF_TABLE], anchor=b"_SM3_", version=(3, 5)))
        return dmidecode_text(path)


def dmidecode_text(path):
    """dmidecode 3.4's records of a dump, its header lines left out."""
    out = subprocess.run(["dmidecode", "--from-dump", str(path), "-t", "9"],
                         capture_output=True, check=True).stdout.decode("utf-8", "replace")
    return out.split("\n\n", 1)[1]


class FieldsByLengthTest(unittest.TestCase):
    def test_each_field_exists_where_the_length_reaches_it(self):
        groups = (type9.PeerGroup(0, 3, 0x01, 8), type9.PeerGroup(1, 4, 0x10, 4))
        # length: (characteristics2, bus address, base width, peer groups,
        # information, physical width, pitch, height)
        cases = {
            0x0C: (None, None, None, None, None, None, None, None),
            0x0D: (0x03, None, None, None, None, None, None, None),
            0x10: (0x03, None, None, None, None, None, None, None),
            0x11: (0x03, (0, 3, 0, 0), None, None, None, None, None, None),
            0x12: (0x03, (0, 3, 0, 0), 4, None, None, None, None, None),
            0x13: (0x03, (0, 3, 0, 0), 4, (), None, None, None, None),
            0x17: (0x03, (0, 3, 0, 0), 4, groups[:0], None, None, None, None),
            0x18: (0x03, (0, 3, 0, 0), 4, groups[:1], None, None, None, None),
            0x1D: (0x03, (0, 3, 0, 0), 4, groups, None, None, None, None),
            0x20: (0x03, (0, 3, 0, 0), 4, groups, 3, 0x0D, None, None),
            0x21: (0x03, (0, 3, 0, 0), 4, groups, 3, 0x0D, 2032, None),
            0x22: (0x03, (0, 3, 0, 0), 4, groups, 3, 0x0D, 2032, 3),
        }
        for length, want in cases.items():
            with self.subTest(length=hex(length)):
                record, = records(slot(length=length))
                self.assertEqual(record.length, length)
                self.assertEqual((record.designation, record.slot_type, record.data_bus_width,
                                  record.current_usage, record.slot_length, record.slot_id,
                                  record.characteristics1), ("PCIE3", 0xB6, 0x0D, 4, 4, 5, 4))
                self.assertEqual((record.characteristics2, record.bus_address,
                                  record.data_bus_width_base, record.peer_groups,
                                  record.slot_information, record.slot_physical_width,
                                  record.slot_pitch, record.slot_height), want)
                if record.bus_address is None:
                    # None of the bus address's fields in a record cut inside them.
                    self.assertEqual((record.segment, record.bus, record.devfn), (None, None, None))

    def test_the_fields_after_the_groups_move_with_the_count(self):
        no_groups = FIELDS[:0x0E] + bytes([0]) + FIELDS[0x19:]
        record, = records(slot(no_groups))
        self.assertEqual((record.peer_groups, record.slot_information, record.slot_physical_width,
                          record.slot_pitch, record.slot_height), ((), 3, 0x0D, 2032, 3))

    def test_a_record_too_short_for_the_first_fields_prints_its_title_alone(self):
        record, = records(slot(length=0x0B))
        self.assertEqual(record.lines, [type9.TITLE])
        self.assertIsNone(record.characteristics1)
        self.assertEqual(record.field("ID"), None)
        self.assertEqual(record.name, "PCIE3 (ID 5)")

    def test_one_structure_reads_as_it_does_in_a_table(self):
        # A handle past one byte, and a designation string number past the set.
        for structure in (slot(handle=0x0912), slot(bytes([2]) + FIELDS[1:], handle=0x0913)):
            with self.subTest(handle=hex(structure[2] | structure[3] << 8)):
                self.assertEqual(type9.read_structure(structure), records(structure)[0])

    def test_designation_string_numbers(self):
        for number, strings, designation, line in [
                (1, (b"J1",), "J1", "J1"), (2, (b"J1", b"J2"), "J2", "J2"),
                (0, (b"J1",), None, "Not Specified"), (3, (b"J1", b"J2"), None, "<BAD INDEX>"),
                (1, (), None, "<BAD INDEX>"),
                (1, (b" a\tb\x1f~\x7f\xc3\xa9",), " a\tb\x1f~\x7f\u00e9", " a.b.~...")]:
            with self.subTest(number=number, strings=strings):
                record, = records(slot(bytes([number]) + FIELDS[1:], strings=strings))
                self.assertEqual((record.designation, record.designation_number),
                                 (designation, number))
                self.assertEqual(record.field("Designation"), line)
                self.assertEqual(record.name, f"{designation or 'none'} (ID 5)")


class RecordTextTest(unittest.TestCase):
    def test_lines_field_and_text(self):
        record, = records(slot())
        self.assertEqual(record.lines, [
            "System Slot Information", "Designation: PCIE3", "Type: x16 PCI Express 3 x16",
            "Current Usage: In Use", "Length: Long", "ID: 5", "Characteristics:",
            "3.3 V is provided", "PME signal is supported", "Hot-plug devices are supported",
            "Bus Address: 0000:03:00.0", "Data Bus Width: 4", "Peer Devices: 2",
            "Peer Device 1: 0000:03:00.1 (Width 8)", "Peer Device 2: 0001:04:02.0 (Width 4)",
            "PCI Express Generation: 3", "Slot Physical Width: x16", "Pitch: 20.32 mm",
            "Height: Full height"])
        self.assertEqual(record.field("Bus Address"), "0000:03:00.0")
        self.assertEqual(record.field("Characteristics"), "")
        self.assertIsNone(record.field("Segment Group"))
        self.assertTrue(record.text.startswith("System Slot Information\n\tDesignation: PCIE3\n"))
        self.assertIn("\tCharacteristics:\n\t\t3.3 V is provided\n", record.text)
        self.assertEqual(type9.records_text([record]).splitlines()[0],
                         "Handle 0x0900, DMI type 9, 34 bytes")

    def test_an_all_ones_bus_address_is_no_line_but_still_the_fields(self):
        record, = records(slot(FIELDS[:9] + b"\xff\xff\xff\xff", length=0x11))
        self.assertIsNone(record.field("Bus Address"))
        self.assertEqual(record.bus_address, (0xFFFF, 0xFF, 0x1F, 7))


class DecoderTest(unittest.TestCase):
    def test_codes_and_numbers_for_unknown_codes(self):
        cases = [
            (type9.slot_type_text, 0x06, "PCI"),
            (type9.slot_type_text, 0x17, "M.2 Socket 3 (Mechanical Key M)"),
            (type9.slot_type_text, 0xA5, "PCI Express"),
            (type9.slot_type_text, 0xB6, "PCI Express Gen 3 x16"),
            (type9.slot_type_text, 0xBD, "PCI Express Gen 4 x16"),
            (type9.slot_type_text, 0xC3, "PCI Express Gen 5 x16"),
            (type9.slot_type_text, 0xC6, "EDSFF E3 (E3.S, E3.L)"),
            (type9.slot_type_text, 0xB7, "unknown type 0xB7"),
            (type9.slot_type_text, 0xC7, "unknown type 0xC7"),
            (type9.slot_type_text, 0x00, "unknown type 0x00"),
            (type9.width_text, 0x0D, "x16"), (type9.width_text, 0x05, "32 bit"),
            (type9.width_text, 0x00, "unknown width 0x00"),
            (type9.pitch_text, 2032, "20.32 mm"), (type9.pitch_text, 5, "0.05 mm"),
            (type9.pitch_text, 12345, "123.45 mm"), (type9.pitch_text, 0, "not given"),
        ]
        # The short tables whole, and the first code past each.
        for decode, names, what in [
                (type9.usage_text, ["Other", "Unknown", "Available", "In Use", "Unavailable"], "usage"),
                (type9.length_text, ["Other", "Unknown", "Short", "Long", "2.5\" drive form factor",
                                     "3.5\" drive form factor"], "length")]:
            cases += [(decode, code, name) for code, name in enumerate(names, start=1)]
            cases += [(decode, 0, f"unknown {what} 0x00"),
                      (decode, len(names) + 1, f"unknown {what} 0x{len(names) + 1:02X}")]
        cases += [(type9.height_text, code, name) for code, name in enumerate(
            ["not applicable", "Other", "Unknown", "full height", "low-profile", "unknown height 0x05"])]
        for decode, code, want in cases:
            with self.subTest(decode=decode.__name__, code=hex(code)):
                self.assertEqual(decode(code), want)

    def test_information_is_the_generation_of_a_pci_express_slot(self):
        self.assertEqual(type9.information_text(0xB6, 3), "PCI Express Gen 3")
        self.assertEqual(type9.information_text(0x25, 5), "PCI Express Gen 5")
        self.assertEqual(type9.information_text(0x06, 3), "0x03")
        self.assertEqual(type9.information_text(0xB6, 0), "not given")

    def test_field_values_for_messages(self):
        groups = (type9.PeerGroup(0, 3, 0x01, 8), type9.PeerGroup(1, 4, 0x17, 4))
        for value, want in [(None, "none"), (0x0D, "0x0d"), (0x1234, "0x1234"), ("J1", "'J1'"),
                            ((), "none"), (groups, "0000:03:00.1 width 8, 0001:04:02.7 width 4")]:
            with self.subTest(value=value):
                self.assertEqual(type9.field_value_text(value), want)

    def test_characteristics(self):
        self.assertEqual(type9.characteristics_texts(0x04, 0x03),
                         ["3.3 V provided", "PME# signal supported", "hot-plug supported"])
        self.assertEqual(type9.characteristics_texts(0x01, None), ["characteristics unknown"])
        self.assertEqual(type9.characteristics_texts(0, 0x80), ["Flexbus slot, CXL 3.0 capable"])
        self.assertEqual(type9.characteristics_texts(0, None), ["none"])


@unittest.skipUnless(DMIDECODE_34, "dmidecode 3.4 is not installed")
class AsDmidecodePrintsTest(unittest.TestCase):
    def test_real_machines_and_a_finished_boot(self):
        for path in REAL_DUMPS:
            with self.subTest(path.name):
                _, found = type9.read_file(path)
                self.assertTrue(found)
                self.assertEqual(type9.records_text(found), dmidecode_text(path))

    def test_every_code_of_every_table_and_every_length(self):
        record = changed_slot
        made = []
        for offset in (0x05, 0x06, 0x07, 0x08, 0x0B, 0x0C, 0x13 + 10, 0x14 + 10, 0x17 + 10):
            made += [record(len(made), [(offset, code)]) for code in range(256)]
        made += [record(len(made), [(0x0B, 0), (0x0C, code)]) for code in range(256)]
        made += [record(len(made), [(0x05, kind), (0x13 + 10, 0)]) for kind in range(256)]
        made += [record(len(made), length=length) for length in range(4, len(FIELDS) + 5)]
        for count in range(4):
            made += [record(len(made), [(0x12, count)], length) for length in range(0x13, 0x24)]
        made += [record(len(made), [(0x05, 0x07), (0x09, 2), (0x0A, 3)]),
                 record(len(made) + 1, [(0x0D, 0xFF), (0x0E, 0xFF), (0x0F, 0xFF), (0x10, 0xFF)])]
        # A 2.x table holds 64 KiB: the lengths and counts only.
        for anchor, version, part in ((b"_SM3_", (3, 5), made), (b"_SM_", (2, 8), made[-100:])):
            with self.subTest(anchor=anchor), tempfile.TemporaryDirectory() as folder:
                path = Path(folder) / "smbios.bin"
                path.write_bytes(dump([*part, END_OF_TABLE], anchor=anchor, version=version))
                _, found = type9.read_file(path)
                self.assertEqual(len(found), len(part))
                self.assertEqual(type9.records_text(found), dmidecode_text(path))

    def test_our_decoders_know_the_codes_dmidecode_knows(self):
        # Each code of a field in one record: dmidecode names it, or says
        # "<OUT OF SPEC>" (a physical width of 0 is not printed at all).
        fields = [(type9.slot_type_text, 0x05, "Type"), (type9.width_text, 0x06, "Type"),
                  (type9.usage_text, 0x07, "Current Usage"), (type9.length_text, 0x08, "Length"),
                  (type9.width_text, 0x14 + 10, "Slot Physical Width"),
                  (type9.height_text, 0x17 + 10, "Height")]
        made = [changed_slot(index, [(offset, index % 256)])
                for index, (_, offset, _) in enumerate(field for field in fields for _ in range(256))]
        blocks = dmidecode_of(made).split("\n\n")
        for number, (decode, offset, name) in enumerate(fields):
            with self.subTest(field=hex(offset)):
                ours, theirs = [], []
                for code in range(256):
                    lines = blocks[number * 256 + code].splitlines()
                    line = next((line for line in lines if line.strip().startswith(name + ":")), None)
                    theirs += [code] if line and type9.OUT_OF_SPEC not in line else []
                    ours += [code] if not decode(code).startswith("unknown") else []
                self.assertEqual(ours, theirs)


if __name__ == "__main__":
    unittest.main()
