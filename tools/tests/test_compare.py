"""Published records paired with their ports and held to the plan: by Bus
Address, then by Designation and ID; one line per missing or extra record,
before the field differences; the machine's fields held to the view given."""

import unittest

from boardtools.board import layout, plan

from boardtools.checks import compare

from boardtools.tables import lspci, type9
from boardtools.board.board import parse_board
from tests.support import ports

# Offsets in a Type 9 record.
CURRENT_USAGE, SLOT_ID, CHARACTERISTICS_1, CHARACTERISTICS_2 = 0x07, 0x09, 0x0B, 0x0C
BUS, DEVFN, DATA_BUS_WIDTH = 0x0F, 0x10, 0x11

# Three ports: an occupied x16 (its Bus Address the card's, 01:00.0), an
# empty x8 and an empty x4 (their own addresses).
BOARD = ports("device = 2, slot = 1, card = \"nvme\"",
              "device = 3, slot = 2, width = 8",
              "device = 4, slot = 3, width = 4")


def cut(structure, length):
    """A structure with its formatted area cut to length, as older firmware
    writes it."""
    return structure[:1] + bytes([length]) + structure[2:length] + structure[structure[1]:]


class CompareTest(unittest.TestCase):
    def setUp(self):
        self.board = parse_board(BOARD, "b.toml")
        layout.plan_machine(self.board)
        self.slots = plan.plan_slots(self.board)
        self.planned = [record.structure() for record in self.slots.records]

    def failures(self, blocks, view=None, record_length=None):
        published = [type9.read_structure(block) for block in blocks]
        return compare.compare(self.slots, published, self.board,
                               view or compare.planned_view(self.board, self.slots), record_length)

    def edited(self, index, *changes):
        blocks = list(self.planned)
        block = bytearray(blocks[index])
        for offset, value in changes:
            block[offset] = value
        blocks[index] = bytes(block)
        return blocks

    def test_pairings(self):
        one, two, three = self.planned
        cases = [
            ("the planned table", [one, two, three], []),
            # By port: the others' fields stay quiet.
            ("a record missing", [one, three],
             ["port 2 (00:03.0), Slot 2: planned, but not published"]),
            ("a record extra", [one, two, three, two],
             ["published record 4, Slot 2 (ID 2), Bus Address 0000:00:03.0, the Bus Address of "
              "port 2 (00:03.0): not in the plan"]),
            ("out of order", [one, three, two],
             ["record order: port 3 (00:04.0), Slot 3 is published before port 2 (00:03.0), "
              "Slot 2; the board file puts it after"]),
            # One line for the order however many records are out of it.
            ("reversed", [three, two, one],
             ["record order: port 3 (00:04.0), Slot 3 is published before port 2 (00:03.0), "
              "Slot 2; the board file puts it after"]),
            # The field differences come in the board file's order.
            ("out of order, each with another ID",
             [one, self.edited(2, (SLOT_ID, 9))[2], self.edited(1, (SLOT_ID, 8))[1]],
             ["record order: port 3 (00:04.0), Slot 3 is published before port 2 (00:03.0), "
              "Slot 2; the board file puts it after",
              "port 2 (00:03.0), Slot 2: ID planned '2', published '8'",
              "port 3 (00:04.0), Slot 3: ID planned '3', published '9'"]),
            # A record at a port's address is that port's, whatever its name.
            ("Slot 3's record at port 2's address", [one, self.edited(2, (DEVFN, 3 << 3))[2]],
             ["port 3 (00:04.0), Slot 3: planned, but not published",
              "port 2 (00:03.0), Slot 2: Designation planned 'Slot 2', published 'Slot 3'",
              "port 2 (00:03.0), Slot 2: Type planned 'x8 PCI Express', published 'x4 PCI Express'",
              "port 2 (00:03.0), Slot 2: ID planned '2', published '3'",
              "port 2 (00:03.0), Slot 2: Data Bus Width planned '8', published '4'"]),
            # Paired by Designation and ID: the Bus Address differs.
            ("a Bus Address nowhere", self.edited(1, (DEVFN, 9 << 3)),
             ["port 2 (00:03.0), Slot 2: Bus Address planned '0000:00:03.0', published '0000:00:09.0'"]),
            # Paired by port: the fields the board decides differ.
            ("another ID at the port", self.edited(1, (SLOT_ID, 7)),
             ["port 2 (00:03.0), Slot 2: ID planned '2', published '7'"]),
            # Characteristics compare as one field, dmidecode's "None" included.
            ("no characteristics", self.edited(1, (CHARACTERISTICS_1, 0), (CHARACTERISTICS_2, 0)),
             ["port 2 (00:03.0), Slot 2: Characteristics planned '3.3 V is provided, PME signal is "
              "supported, Hot-plug devices are supported', published 'None'"]),
            ("no hot-plug", self.edited(1, (CHARACTERISTICS_2, type9.PME)),
             ["port 2 (00:03.0), Slot 2: Characteristics planned '3.3 V is provided, PME signal is "
              "supported, Hot-plug devices are supported', published '3.3 V is provided, PME signal "
              "is supported'"]),
            # The card's address pairs through the port's secondary bus.
            ("Available at the card's address", self.edited(0, (CURRENT_USAGE, type9.AVAILABLE)),
             ["port 1 (00:02.0), Slot 1: Current Usage planned 'In Use', published 'Available'"]),
            ("In Use at the port's own address", self.edited(0, (BUS, 0), (DEVFN, 2 << 3)),
             ["port 1 (00:02.0), Slot 1: Bus Address planned '0000:01:00.0', published '0000:00:02.0'"]),
        ]
        for name, blocks, want in cases:
            with self.subTest(name):
                self.assertEqual(self.failures(blocks), want)

    def test_the_machines_fields_as_the_view_has_them(self):
        blocks = self.edited(1, (DATA_BUS_WIDTH, 1))
        blocks[0] = self.edited(0, (BUS, 5))[0]
        # Not checked: shown only; the occupied slot pairs by name.
        self.assertEqual(self.failures(blocks, compare.unchecked_view(self.board)), [])
        # lspci's decode: an x1 link publishes 0; 00:04.0 has no card
        # behind it by lspci, so it is not held to anything.
        functions = [lspci.PciFunction("0000:00:02.0", 5, "Root Port", 1, True, 16, 1),
                     lspci.PciFunction("0000:05:00.0", None, "Endpoint"),
                     lspci.PciFunction("0000:00:03.0", 6, "Root Port", 2, True, 8, 1)]
        want = ["port 2 (00:03.0), Slot 2: Data Bus Width lspci '0', published '1'",
                "port 3 (00:04.0), Slot 3: lspci shows no port at 00:04.0 with a link and a "
                "secondary bus, so its Current Usage, Bus Address, Data Bus Width are not checked"]
        self.assertEqual(self.failures(blocks, compare.lspci_view(self.board, functions)), want)
        # Nor is a port that lacks either its secondary bus or its link.
        no_secondary = lspci.PciFunction("0000:00:04.0", None, "Root Port", 3, True, 4, 4)
        no_link = lspci.PciFunction("0000:00:04.0", 7, "Root Port", 3, True, 4)
        for function in (no_secondary, no_link):
            with self.subTest(function):
                view = compare.lspci_view(self.board, functions + [function])
                self.assertEqual(self.failures(blocks, view), want)

    def test_the_fields_both_records_have(self):
        # Firmware of SMBIOS 2.6 to 3.1 ends its records after the Bus
        # Address: held to the plan up to there, and to its length only in a
        # boot of our drivers.
        short = [cut(block, 0x11) for block in self.planned]
        self.assertEqual(self.failures(short), [])
        self.assertEqual(self.failures(short, compare.unchecked_view(self.board)), [])
        self.assertEqual(self.failures(short, record_length=plan.RECORD_LENGTH), [
            f"port {number} ({address}), Slot {number}: record length planned 28 bytes, published 17"
            for number, address in ((1, "00:02.0"), (2, "00:03.0"), (3, "00:04.0"))])
        # A difference within the shorter length still shows.
        self.assertEqual(self.failures([cut(block, 0x11) for block in self.edited(2, (SLOT_ID, 9))]),
                         ["port 3 (00:04.0), Slot 3: ID planned '3', published '9'"])
        # A longer record is held to the plan over the drivers' 28 bytes;
        # a pitch within them is a difference.
        longer = [block[:1] + b"\x22" + block[2:0x1C] + b"\x01" * 6 + block[0x1C:]
                  for block in self.planned]
        self.assertEqual(self.failures(longer), [])
        self.assertEqual(self.failures(self.edited(0, (0x15, 0x34), (0x16, 0x12))),
                         ["port 1 (00:02.0), Slot 1: Pitch planned '(none)', published '46.60 mm'"])


if __name__ == "__main__":
    unittest.main()
