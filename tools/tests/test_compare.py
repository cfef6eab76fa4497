"""Published records paired with their ports and held to the plan: by Bus
Address, then by Designation and ID; one line per missing or extra record,
before the field differences; the machine's fields held to the view given."""

import unittest

from boardtools import compare, layout, lspci, plan, results
from boardtools.board import parse_board
from tests.support import ports

# Three ports: an occupied x16 (its Bus Address the card's, 01:00.0), an
# empty x8 and an empty x4 (their own addresses).
BOARD = ports("device = 2, slot = 1, card = \"nvme\"",
              "device = 3, slot = 2, width = 8",
              "device = 4, slot = 3, width = 4")


def records(text):
    """Type 9 text as a list of its record texts."""
    return text.split("\n\n")


class CompareTest(unittest.TestCase):
    def setUp(self):
        self.board = parse_board(BOARD, "b.toml")
        layout.plan_machine(self.board)
        self.slots = plan.plan_slots(self.board)
        self.text = plan.type9_text(self.slots)

    def failures(self, blocks, view=None):
        published = results.type9_records("\n\n".join(blocks))
        return compare.compare(self.slots, published, self.board,
                               view or compare.planned_view(self.board, self.slots))

    def edited(self, index, old, new):
        blocks = records(self.text)
        self.assertIn(old, blocks[index])
        blocks[index] = blocks[index].replace(old, new)
        return blocks

    def test_pairings(self):
        one, two, three = records(self.text)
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
            # Paired by Designation and ID: the Bus Address differs.
            ("a Bus Address nowhere", self.edited(1, "0000:00:03.0", "0000:00:09.0"),
             ["port 2 (00:03.0), Slot 2: Bus Address planned '0000:00:03.0', published '0000:00:09.0'"]),
            # Paired by port: the fields the board decides differ.
            ("another ID at the port", self.edited(1, "ID: 2", "ID: 7"),
             ["port 2 (00:03.0), Slot 2: ID planned '2', published '7'"]),
            # The card's address pairs through the port's secondary bus.
            ("Available at the card's address", self.edited(0, "Current Usage: In Use",
                                                            "Current Usage: Available"),
             ["port 1 (00:02.0), Slot 1: Current Usage planned 'In Use', published 'Available'"]),
            ("In Use at the port's own address", self.edited(0, "0000:01:00.0", "0000:00:02.0"),
             ["port 1 (00:02.0), Slot 1: Bus Address planned '0000:01:00.0', published '0000:00:02.0'"]),
        ]
        for name, blocks, want in cases:
            with self.subTest(name):
                self.assertEqual(self.failures(blocks), want)

    def test_the_machines_fields_as_the_view_has_them(self):
        blocks = self.edited(1, "Data Bus Width: 8", "Data Bus Width: 1")
        blocks[0] = blocks[0].replace("0000:01:00.0", "0000:05:00.0")
        # Not checked: shown only; the occupied slot pairs by name.
        self.assertEqual(self.failures(blocks, compare.unchecked_view(self.board)), [])
        # lspci's decode: an x1 link publishes 0; 00:04.0 has no card
        # behind it by lspci, so it is not held to anything.
        functions = [lspci.PciFunction("0000:00:02.0", 5, "Root Port", 1, True, 16, 1),
                     lspci.PciFunction("0000:05:00.0", None, "Endpoint"),
                     lspci.PciFunction("0000:00:03.0", 6, "Root Port", 2, True, 8, 1)]
        self.assertEqual(self.failures(blocks, compare.lspci_view(self.board, functions)), [
            "port 2 (00:03.0), Slot 2: Data Bus Width lspci '0', published '1'",
            "port 3 (00:04.0), Slot 3: lspci shows no port at 00:04.0 with a link and a secondary "
            "bus, so its Current Usage, Bus Address, Data Bus Width are not checked"])


if __name__ == "__main__":
    unittest.main()
