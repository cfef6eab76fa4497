"""The plan of a board's slot table: against the expected folders written by
hand before either the plan or the boots existed, the slot rules case by
case, and stated designations."""

import unittest

from boardtools import compare, layout, plan, results
from boardtools.board import BoardError, parse_board, read_board
from tests.support import ROOT

EXPECTED = ROOT / "tests" / "emulator" / "expected"
BOARDS = {"example": ROOT / "boards" / "example.toml",
          "slot-rules": ROOT / "tests" / "emulator" / "boards" / "slot-rules.toml",
          "gate-closed": ROOT / "tests" / "emulator" / "boards" / "gate-closed.toml",
          "no-topology": ROOT / "tests" / "emulator" / "boards" / "no-topology.toml",
          "seed-10-hotplug": ROOT / "tests" / "emulator" / "boards" / "seed-10-hotplug.toml"}


def planned(text):
    board = parse_board(text, "b.toml")
    layout.plan_machine(board)
    return plan.plan_slots(board)


def one_port(port):
    return f"[[port]]\n{port}\n"


class ExpectedFoldersTest(unittest.TestCase):
    def test_the_plan_equals_every_expected_table(self):
        for name, path in BOARDS.items():
            with self.subTest(board=name):
                board = read_board(path)
                layout.plan_machine(board)
                slots = plan.plan_slots(board)
                expected = results.type9_records((EXPECTED / name / "type9.txt").read_text())
                self.assertEqual(compare.compare(slots, expected, board,
                                                 compare.planned_view(board, slots)), [])
                # plan-type9.txt reads back as the same records.
                self.assertEqual([record.lines for record in
                                  results.type9_records(plan.type9_text(slots))],
                                 [record.lines for record in expected])


# (port keys, the planned record's fields, or the reason it gets none)
RECORD = ("designation", "slot_id", "slot_width", "usage", "bus_address", "hotplug", "data_width")
RULES = [
    ("device = 2, slot = 0", "slot number 0 (Physical Slot Number 0): not listed"),
    ("device = 2, slot = 23", ("Slot 23", 23, "x16", "Available", "0000:00:02.0", True, 16)),
    ("device = 2, slot = 24", ("OCP0", 24, "x16", "Available", "0000:00:02.0", True, 16)),
    ("device = 2, slot = 25", ("Slot 25", 25, "x16", "Available", "0000:00:02.0", True, 16)),
    ("device = 2, slot = 49", ("Slot 49", 49, "x16", "Available", "0000:00:02.0", True, 16)),
    ("device = 2, slot = 50", ("HDDBAY 50", 50, "x16", "Available", "0000:00:02.0", True, 16)),
    ("device = 2, slot = 254", ("HDDBAY 254", 254, "x16", "Available", "0000:00:02.0", True, 16)),
    ("device = 2, slot = 255", "slot number 255 (Physical Slot Number 255) means no slot number"),
    ("device = 2, slot = 300", ("Slot 44", 44, "x16", "Available", "0000:00:02.0", True, 16)),
    ("device = 2, slot = 0x1FF", "slot number 255 (Physical Slot Number 511)"),
    ("device = 2, slot = 256", "slot number 0 (Physical Slot Number 256): not listed"),
    # Widths: the slot's from the maximum, the data bus's from what the
    # link negotiates: an empty port its maximum, a card x1.
    ("device = 2, slot = 1, width = 1", ("Slot 1", 1, None, "Available", "0000:00:02.0", True, 0)),
    ("device = 2, slot = 1, width = 2", ("Slot 1", 1, None, "Available", "0000:00:02.0", True, 0)),
    ("device = 2, slot = 1, width = 4", ("Slot 1", 1, "x4", "Available", "0000:00:02.0", True, 4)),
    ("device = 2, slot = 1, width = 8", ("Slot 1", 1, "x8", "Available", "0000:00:02.0", True, 8)),
    ("device = 2, slot = 1, width = 12", ("Slot 1", 1, None, "Available", "0000:00:02.0", True, 0)),
    ("device = 2, slot = 1, width = 32", ("Slot 1", 1, None, "Available", "0000:00:02.0", True, 0)),
    ("device = 2, slot = 1, hotplug = false",
     ("Slot 1", 1, "x16", "Available", "0000:00:02.0", False, 16)),
    ("device = 2, slot = 1, card = \"nvme\"", ("Slot 1", 1, "x16", "In Use", "0000:01:00.0", True, 0)),
    ("device = 2, slot = 1, width = 4, card = \"virtio-blk\"",
     ("Slot 1", 1, "x4", "In Use", "0000:01:00.0", True, 0)),
    ("device = 2, slot = 1, width = 8, card = \"nic\"",
     ("Slot 1", 1, "x8", "In Use", "0000:01:00.0", True, 0)),
    ("device = 2, slot = 1, in_topology = false", "the topology does not list the port"),
    ("device = 2, slot = 1, port_type = 2", "PortType 2, not 1: probed, not listed"),
    ("device = 2, slot = 1, present = false", "the machine lacks the port"),
    # 60:01.1 is listed with slot number 0 too, and dropped without the port.
    ("bus = 0x60, device = 1, slot = 3\n[[port]]\nbus = 0x60, device = 1, function = 1, slot = 0",
     ("Slot 0", 0, "x16", "Available", "0000:60:01.1", True, 16)),
    ("bus = 0x60, device = 1, function = 1, slot = 0, present = false",
     "listed, then dropped (Secondary Bus Number reads FF)"),
    # A root bus whose last port's secondary bus is FF: dropped.
    ("bus = 0xFE, device = 1, slot = 5", "its secondary bus is FF"),
]


class RuleTest(unittest.TestCase):
    def test_each_rule(self):
        for port, want in RULES:
            with self.subTest(port=port):
                slots = planned(one_port(port.replace(", ", "\n")))
                if isinstance(want, str):
                    reasons = [item.reason for item in slots.unpublished]
                    self.assertTrue(any(want in reason for reason in reasons), reasons)
                    self.assertEqual(slots.records, ())
                else:
                    record = slots.records[-1]
                    self.assertEqual(tuple(getattr(record, name) for name in RECORD), want)

    def test_order_is_the_topologys_and_buses_follow_device_order(self):
        # The board lists 00:05 before 00:02: records come in board order,
        # but OVMF gives 00:02 the first secondary bus.
        slots = planned("[[port]]\ndevice = 5\nslot = 7\ncard = \"nvme\"\n"
                        "[[port]]\ndevice = 2\nslot = 6\ncard = \"nvme\"\n"
                        "[[port]]\nbus = 0x40\ndevice = 3\nslot = 9\ncard = \"nic\"\n")
        self.assertEqual([(record.designation, record.bus_address) for record in slots.records],
                         [("Slot 7", "0000:02:00.0"), ("Slot 6", "0000:01:00.0"),
                          ("Slot 9", "0000:41:00.0")])

    def test_no_topology_no_record(self):
        slots = planned("topology = false\n" + one_port("device = 2\nslot = 1"))
        self.assertEqual((slots.records, slots.topology), ((), False))

    def test_each_record_says_why(self):
        slots = planned(one_port("device = 2\nslot = 300\ncard = \"nvme\""))
        record = slots.records[0]
        self.assertEqual(record.designation_reason,
                         "Physical Slot Number 300, of which the low 8 bits name the slot; slot "
                         "number 44 (below 50, not 24): an add-in slot")
        self.assertEqual(record.usage_reason,
                         "a nvme card answers as device 0 function 0 on bus 01")
        text = plan.report(slots)
        self.assertIn(record.designation_reason, text)
        self.assertIn(plan.EMULATOR_NOTE, text)


DESIGNATIONS = [
    ("slot = 40, designation = \"HDDBAY 40\"",
     "designation \"HDDBAY 40\" is stated, but the drivers will publish \"Slot 40\": drive-bay "
     "names come from slot numbers 50 and above, and 24 is the OCP mezzanine"),
    ("slot = 24, designation = \"Slot 24\"",
     "designation \"Slot 24\" is stated, but the drivers will publish \"OCP0\": drive-bay names "
     "come from slot numbers 50 and above, and 24 is the OCP mezzanine"),
    ("slot = 300, designation = \"HDDBAY 300\"",
     "designation \"HDDBAY 300\" is stated, but the drivers will publish \"Slot 44\": only the low "
     "8 bits of the Physical Slot Number name the slot (300 names slot 44)"),
    ("slot = 255, designation = \"HDDBAY 255\"",
     "designation \"HDDBAY 255\" is stated, but the port gets no record: slot number 255 (Physical "
     "Slot Number 255) means no slot number: listed, then dropped"),
    ("slot = 0, designation = \"Slot 0\"",
     "designation \"Slot 0\" is stated, but the port gets no record: slot number 0 (Physical Slot "
     "Number 0): not listed (only 60:01.1 is listed with 0)"),
    ("slot = 3, port_type = 0, designation = \"Slot 3\"",
     "designation \"Slot 3\" is stated, but the port gets no record: PortType 0, not 1: probed, "
     "not listed"),
    ("slot = 3, in_topology = false, designation = \"Slot 3\"",
     "designation \"Slot 3\" is stated, but the port gets no record: the topology does not list "
     "the port: never probed"),
    ("slot = 3, present = false, designation = \"Slot 3\"",
     "designation \"Slot 3\" is stated, but the port gets no record: the machine lacks the port: "
     "no PCI Express capability, so slot number 0: not listed"),
]


class DesignationTest(unittest.TestCase):
    def test_a_stated_designation_must_be_published(self):
        for keys, message in DESIGNATIONS:
            with self.subTest(keys=keys):
                board = parse_board("[[port]]\ndevice = 3\n[[port]]\ndevice = 2\n"
                                    + keys.replace(", ", "\n"), "b.toml")
                with self.assertRaises(BoardError) as caught:
                    plan.check_designations(board, plan.plan_slots(board))
                self.assertEqual(str(caught.exception), f"b.toml: port 2: {message}")
                self.assertEqual(caught.exception.key, "designation")

    def test_designations_that_hold(self):
        board = parse_board(one_port("device = 2\nslot = 50\ndesignation = \"HDDBAY 50\"")
                            + one_port("device = 3\nslot = 280\ndesignation = \"OCP0\""), "b.toml")
        plan.check_designations(board, plan.plan_slots(board))


if __name__ == "__main__":
    unittest.main()
