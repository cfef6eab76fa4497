"""The plan of a board's slot table: against the expected folders written by
hand before either the plan or the boots existed, the naming cases the
drivers' host tests read too, the slot rules case by case, stated
designations, duplicate slot IDs, and a boot's records held to the plan."""

import shutil
import tempfile
import unittest
from pathlib import Path

from boardtools.board import layout, plan

from boardtools.emulator import qemu, results
from boardtools.board.board import BoardError, parse_board, read_board
from tests.support import ROOT, naming_cases, ports
from tests.test_runner import RunFixture, qemu_that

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
                self.assertEqual([record.lines() for record in slots.records],
                                 [record.lines for record in expected])
                # plan-type9.txt reads back as the same records.
                self.assertEqual([record.lines for record in
                                  results.type9_records(plan.type9_text(slots))],
                                 [record.lines for record in expected])


# (port keys, the planned record's fields, or the reason it gets none)
RECORD = ("designation", "slot_id", "slot_width", "usage", "bus_address", "hotplug", "data_width")
# The names are the shared naming cases' (NamingCasesTest); here the reasons.
RULES = [
    ("device = 2, slot = 0", "slot number 0 (Physical Slot Number 0): not listed"),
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


class RecordBytesTest(unittest.TestCase):
    def test_the_bytes_the_drivers_write(self):
        # An x16 port with hot-plug and a card (x1: Data Bus Width 0, the Bus
        # Address the card's), and an empty x8 port without hot-plug.
        slots = planned(ports('device = 2, slot = 1, card = "nvme"',
                              "device = 3, slot = 60, width = 8, hotplug = false"))
        self.assertEqual([record.structure().hex(" ") for record in slots.records], [
            "09 1c 00 00 01 a5 0d 04 04 01 00 04 03 00 00 01 00 00 00" + " 00" * 9
            + " 53 6c 6f 74 20 31 00 00",
            "09 1c 00 00 01 a5 0b 03 04 3c 00 04 01 00 00 00 18 08 00" + " 00" * 9
            + " 48 44 44 42 41 59 20 36 30 00 00"])
        # A shorter record's view of the same bytes: the fields up to there.
        self.assertEqual(slots.records[0].record(0x11).lines[-1], "Bus Address: 0000:01:00.0")


class NamingCasesTest(unittest.TestCase):
    def test_the_naming_cases_the_drivers_are_held_to(self):
        cases = naming_cases()
        self.assertIn((0x1FF, None), cases)   # the file reads as the table it is
        for slot, name in cases:
            with self.subTest(slot=slot):
                slots = planned(one_port(f"device = 2\nslot = {slot}"))
                self.assertEqual([record.designation for record in slots.records],
                                 [name] if name else [])
                if name:
                    self.assertEqual(slots.records[0].slot_id, slot & 0xFF)

    def test_a_malformed_case_is_refused(self):
        for line in ("24", "x24 OCP0"):
            with self.subTest(line=line), tempfile.TemporaryDirectory() as folder:
                path = Path(folder) / "cases.txt"
                path.write_text(f"# cases\n{line}\n")
                with self.assertRaisesRegex(ValueError, f"cases.txt:2: not a slot number"):
                    naming_cases(path)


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
        slots = planned(one_port("device = 2\nslot = 300\ncard = \"nvme\"")
                        + one_port("device = 3\nslot = 50\nwidth = 8")
                        + one_port("device = 4\nslot = 24\nwidth = 2"))
        self.assertEqual([(record.designation_reason, record.usage_reason, record.width_reason)
                          for record in slots.records], [
            ("Physical Slot Number 300, of which the low 8 bits name the slot; slot number 44 "
             "(below 50, not 24) is an add-in slot, \"Slot 44\"",
             "a nvme card answers as device 0 function 0 on bus 01",
             "x16 maximum, slot width x16; x1 negotiated (a card negotiates x1), published as 0"),
            ("slot number 50 (50 or above) is a drive bay, \"HDDBAY 50\"",
             "nothing answers on bus 02 behind the port",
             "x8 maximum, slot width x8; x8 negotiated (an empty port reports its maximum), "
             "Data Bus Width 8"),
            ("slot number 24 is the OCP mezzanine, \"OCP0\"",
             "nothing answers on bus 03 behind the port",
             "x2 maximum, not x16, x8 or x4: slot width published as 0; x2 negotiated (an empty "
             "port reports its maximum), published as 0"),
        ])
        lines = plan.report(slots).splitlines()
        self.assertEqual(lines[:3], [
            "Planned slot table:",
            "  Record     ID  Slot width  Usage      Bus Address   Data Bus Width  Hot-plug  Port",
            "  Slot 44    44  x16         In Use     0000:01:00.0  0               yes       "
            "port 1 (00:02.0)"])
        for record in slots.records:
            row = lines.index(next(line for line in lines if line.endswith(plan.port_name(record.port))))
            self.assertEqual(lines[row + 1:row + 4], [
                f"      designation: {record.designation_reason}",
                f"      usage: {record.usage_reason}", f"      widths: {record.width_reason}"])
        self.assertIn(f"Modelled: {plan.EMULATOR_NOTE}", lines)


NAME_FOLLOWS = "or remove the key; the name follows from slot"
# (the port's keys, the message after "b.toml: port 2 (00:02.0): "): only the
# rule that decides, and what to change.
DESIGNATIONS = [
    ("slot = 40, designation = \"HDDBAY 40\"",
     "designation \"HDDBAY 40\" is stated, but the drivers will publish \"Slot 40\": slot number "
     "40 (below 50, not 24) is an add-in slot, \"Slot 40\": set designation = \"Slot 40\", "
     + NAME_FOLLOWS),
    # Only decimal without leading zeros: the naming rule, not the drive bays'.
    ("slot = 3, designation = \"Slot 03\"",
     "designation \"Slot 03\" is stated, but the drivers will publish \"Slot 3\": slot number 3 "
     "(below 50, not 24) is an add-in slot, \"Slot 3\": set designation = \"Slot 3\", "
     + NAME_FOLLOWS),
    ("slot = 24, designation = \"Slot 24\"",
     "designation \"Slot 24\" is stated, but the drivers will publish \"OCP0\": slot number 24 is "
     "the OCP mezzanine, \"OCP0\": set designation = \"OCP0\", " + NAME_FOLLOWS),
    # A name some slot number gives: that slot number is the other fix.
    ("slot = 51, designation = \"HDDBAY 50\"",
     "designation \"HDDBAY 50\" is stated, but the drivers will publish \"HDDBAY 51\": slot "
     "number 51 (50 or above) is a drive bay, \"HDDBAY 51\": set designation = \"HDDBAY 51\" or "
     "slot = 50 for \"HDDBAY 50\", " + NAME_FOLLOWS),
    ("slot = 300, designation = \"HDDBAY 300\"",
     "designation \"HDDBAY 300\" is stated, but the drivers will publish \"Slot 44\": only the low "
     "8 bits of the Physical Slot Number name the slot: slot = 300 names slot 44, and slot number "
     "44 (below 50, not 24) is an add-in slot, \"Slot 44\": set designation = \"Slot 44\", "
     + NAME_FOLLOWS),
    ("slot = 255, designation = \"HDDBAY 255\"",
     "designation \"HDDBAY 255\" is stated, but the port gets no record: slot number 255 (Physical "
     "Slot Number 255) means no slot number: listed, then dropped: give it a slot whose low 8 bits "
     "are 1 to 254, or remove the key"),
    ("slot = 0, designation = \"Slot 0\"",
     "designation \"Slot 0\" is stated, but the port gets no record: slot number 0 (Physical Slot "
     "Number 0): not listed (only 60:01.1 is listed with 0): give it a slot whose low 8 bits are 1 "
     "to 254, or remove the key"),
    ("slot = 3, port_type = 0, designation = \"Slot 3\"",
     "designation \"Slot 3\" is stated, but the port gets no record: PortType 0, not 1: probed, "
     "not listed: set port_type = 1, or remove the key"),
    ("slot = 3, in_topology = false, designation = \"Slot 3\"",
     "designation \"Slot 3\" is stated, but the port gets no record: the topology does not list "
     "the port: never probed: set in_topology = true, or remove the key"),
    ("slot = 3, present = false, designation = \"Slot 3\"",
     "designation \"Slot 3\" is stated, but the port gets no record: the machine lacks the port: "
     "no PCI Express capability, so slot number 0: not listed: set present = true, or remove the "
     "key"),
]


class DesignationTest(unittest.TestCase):
    def test_a_stated_designation_must_be_published(self):
        for keys, message in DESIGNATIONS:
            with self.subTest(keys=keys):
                board = parse_board("[[port]]\ndevice = 3\n[[port]]\ndevice = 2\n"
                                    + keys.replace(", ", "\n"), "b.toml")
                with self.assertRaises(BoardError) as caught:
                    plan.check_designations(board, plan.plan_slots(board))
                self.assertEqual(str(caught.exception), f"b.toml: port 2 (00:02.0): {message}")
                self.assertEqual(caught.exception.key, "designation")

    def test_designations_that_hold(self):
        board = parse_board(one_port("device = 2\nslot = 50\ndesignation = \"HDDBAY 50\"")
                            + one_port("device = 3\nslot = 280\ndesignation = \"OCP0\""), "b.toml")
        plan.check_designations(board, plan.plan_slots(board))


# (ports, the warning lines)
DUPLICATES = [
    (("device = 2, slot = 51", "device = 3, slot = 51"),
     ["warning: port 1 (00:02.0) and port 2 (00:03.0) both publish ID 51, \"HDDBAY 51\": give "
      "each port a slot number of its own"]),
    (("device = 2, slot = 24", "device = 3, slot = 5", "device = 4, slot = 280"),
     ["warning: port 1 (00:02.0) and port 3 (00:04.0) both publish ID 24, \"OCP0\" (slot = 24 "
      "and slot = 280: only the low 8 bits of the Physical Slot Number name the slot): give each "
      "port a slot number of its own"]),
    (("device = 2, slot = 7", "device = 3, slot = 7", "device = 4, slot = 7", "device = 5, slot = 8",
      "device = 6, slot = 8"),
     ["warning: port 1 (00:02.0), port 2 (00:03.0) and port 3 (00:04.0) all publish ID 7, "
      "\"Slot 7\": give each port a slot number of its own",
      "warning: port 4 (00:05.0) and port 5 (00:06.0) both publish ID 8, \"Slot 8\": give each "
      "port a slot number of its own"]),
    # Only records count: ports without one share nothing.
    (("device = 2, slot = 9", "device = 3, slot = 9, port_type = 2", "device = 4, slot = 255",
      "device = 5, slot = 511", "device = 6, slot = 256", "device = 7, slot = 10"), []),
]


class DuplicateIdTest(unittest.TestCase):
    def test_records_that_share_an_id_are_named(self):
        for lines, warnings in DUPLICATES:
            with self.subTest(ports=lines):
                slots = planned("".join(one_port(line.replace(", ", "\n")) for line in lines))
                self.assertEqual(list(slots.warnings), warnings)
                report = plan.report(slots).splitlines()
                for warning in warnings:
                    self.assertIn(warning, report)



class DuplicateIdRunTest(RunFixture):
    def test_plan_and_boot_print_the_warning(self):
        self.board.write_text(one_port("device = 2\nslot = 51") + one_port("device = 3\nslot = 51"))
        shutil.rmtree(self.out)
        warning = DUPLICATES[0][1][0]
        status, stdout, _ = self.run_tool("--plan")
        self.assertEqual(status, 0)
        self.assertIn(warning + "\n", stdout)
        self.patch(qemu, "boot", qemu_that(lambda folder: None))   # a boot that timed out
        status, stdout, _ = self.run_tool("--timeout", "1")
        self.assertEqual(status, 1)   # the boot's failure, not the warning's
        self.assertIn(warning + "\n", stdout)
        self.assertLess(stdout.index(warning), stdout.index("FAILED:"))


if __name__ == "__main__":
    unittest.main()
