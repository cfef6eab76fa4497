"""A real machine's board file, held by check-slots to the board file's own
rules only: every port layout the drivers accept (device 00:00, a function
without function 0, ports behind a switch, bus numbers OVMF's numbering has
no room for) passes on a dump of the records the drivers publish there, and
boot-board --plan still refuses each with the emulator's rule. What a board
file cannot say is refused by both, naming it and the nearest thing it can
say; with lspci, a port that lspci shows otherwise than the board file
says. A record of another segment is a difference even without lspci."""

import contextlib
import io
import struct
import tempfile
import unittest
from pathlib import Path

from boardtools.cli import check_slots, boot_board as cli

from boardtools.tables import smbios
from tests.support import many_ports, ports
from tests.test_finished_boot import FIXTURE, with_table

REAL_BOARDS = Path(__file__).resolve().parent / "real-boards"
REAL_MACHINES = Path(__file__).resolve().parent / "real-machines"

# Slot Data Bus Width codes; Current Usage codes.
X16, X8, X4 = 0x0D, 0x0B, 0x0A
AVAILABLE, IN_USE = 3, 4


def record(designation, slot_id, bus, device, function, width=X16, usage=AVAILABLE,
           data_width=16, segment=0):
    """A System Slots record as the drivers publish it: 28 bytes, hot-plug,
    the designation its only string."""
    formatted = struct.pack("<BBHBBBBBHBBHBBBB9s", smbios.SYSTEM_SLOTS, 0x1C, 0, 1, 0xA5, width,
                            usage, 4, slot_id, 0x04, 0x03, segment, bus, device << 3 | function,
                            data_width, 0, b"")
    return formatted + designation.encode() + b"\0\0"


def dump_with(*records):
    """The finished boot's dump with records in place of its System Slots
    records, each given a handle of its own."""
    data = (FIXTURE / "smbios.bin").read_bytes()
    dump = smbios.read_dump(data)
    kept = [data[s.offset:s.end] for s in dump.structures
            if s.type not in (smbios.SYSTEM_SLOTS, smbios.END_OF_TABLE)]
    end = next(s for s in dump.structures if s.type == smbios.END_OF_TABLE)
    slots = [item[:2] + (0x0A00 + index).to_bytes(2, "little") + item[4:]
             for index, item in enumerate(records)]
    return with_table(data, b"".join(kept + slots) + data[end.offset:end.end])


def lspci_port(address, kind, secondary, slot, max_width, width):
    """One port's block of `lspci -vvv -nn -D`, the lines the reader uses."""
    return (f"{address} Class [0604]: Device [8086:0000]\n"
            f"\tBus: primary=00, secondary={secondary:02x}, subordinate={secondary:02x}, sec-latency=0\n"
            f"\tCapabilities: [40] Express (v2) {kind} (Slot+), MSI 00\n"
            f"\t\tLnkCap:\tPort #0, Speed 8GT/s, Width x{max_width}, ASPM L1\n"
            f"\t\tLnkSta:\tSpeed 8GT/s, Width x{width}\n"
            f"\t\tSltCap:\tAttnBtn- PwrCtrl- MRL- AttnInd- PwrInd- HotPlug+ Surprise-\n"
            f"\t\t\tSlot #{slot}, PowerLimit 25W; Interlock- NoCompl-\n\n")


def lspci_endpoint(address):
    return (f"{address} Class [0108]: Device [144d:a808]\n"
            f"\tCapabilities: [70] Express (v2) Endpoint, MSI 00\n\n")


# A slot behind a switch: root port 00:01.0 (no slot) leads to the switch's
# upstream port 01:00.0, whose bus 02 holds the downstream port 02:01.0,
# Slot 3, with a card at 03:00.0. Beside it, the empty root port 00:03.0.
SWITCH = ports("device = 1", "device = 3, slot = 1", "bus = 2, device = 1, slot = 3, width = 8")
SWITCH_LSPCI = (lspci_port("0000:00:01.0", "Root Port", 0x01, 0, 16, 8)
                + lspci_port("0000:00:03.0", "Root Port", 0x04, 1, 16, 16)
                + lspci_port("0000:01:00.0", "Upstream Port", 0x02, 0, 8, 8)
                + lspci_port("0000:02:01.0", "Downstream Port", 0x03, 3, 8, 4)
                + lspci_endpoint("0000:03:00.0"))
SWITCH_RECORDS = (record("Slot 1", 1, 0, 3, 0),
                  record("Slot 3", 3, 3, 0, 0, width=X8, usage=IN_USE, data_width=4))

# (name, board, the records the drivers publish on such a machine, the
# emulator's refusal after "boot-board: FILE: ")
ACCEPTED = [
    ("device 00 of bus 00", ports("device = 0, slot = 1"), [record("Slot 1", 1, 0, 0, 0)],
     "port 1 (00:00.0): device 00 of bus 00 is held by the q35 machine: use a device from 01 to 1E"),
    ("a function without function 0", ports("device = 0x1C, function = 3, slot = 2, width = 4"),
     [record("Slot 2", 2, 0, 0x1C, 3, width=X4, data_width=4)],
     "port 1 (00:1C.3): QEMU has function 3 of 00:1C only beside a present function 0: add a port "
     "at 00:1C.0"),
    ("a port behind a switch", SWITCH, SWITCH_RECORDS,
     "bus 00: its 2 present port(s) take the next 2 bus number(s) as secondary buses, which runs "
     "into bus 02 of an expander bridge: move the ports of bus 02 to bus 03 or above, or put fewer "
     "present ports on bus 00"),
    # OVMF's numbering would give 00:FE.1 bus FF; the machine numbers its own.
    ("two ports on bus FE", ports("bus = 0xFE, device = 0, slot = 4", "bus = 0xFE, device = 1, slot = 5"),
     [record("Slot 4", 4, 0xFE, 0, 0), record("Slot 5", 5, 0xFE, 1, 0)],
     "bus FE: its 2 present port(s) take the next 2 bus number(s) as secondary buses, which runs "
     "past bus FF: move the ports of bus FE to bus FD or below, or put fewer present ports on "
     "bus FE"),
]

UNNAMED = ("the topology's PciAddress holds bus 0 to FF, device 0 to 1F and function 0 to 7 of "
           "segment 0 only, so the drivers are never told of such a port: leave it out of the "
           "board file")

# (board, the refusal after "check-slots: FILE: " and "boot-board: FILE: ")
REFUSED = [
    (ports("device = 2, segment = 1"),
     "port 1 (00:02.0): segment = 1: the drivers reach PCI segment 0 only (neither the topology's "
     "PciAddress nor their configuration addresses have a segment), so a port of another segment "
     "gets no record: leave it out, or remove the key for a port the platform's topology lists at "
     "this bus, device and function, which the drivers then probe in segment 0"),
    (ports("device = 2", "bus = 256, device = 2"),
     f"port 2: bus must be an integer from 0 to 0xff, not 256: {UNNAMED}"),
    (ports("device = 32"), f"port 1: device must be an integer from 0 to 0x1f, not 32: {UNNAMED}"),
    # An ARI function.
    (ports("device = 0, function = 8"),
     f"port 1: function must be an integer from 0 to 0x7, not 8: {UNNAMED}"),
    (ports("device = 2, slot = 8200"),
     "port 1 (00:02.0): slot must be an integer from 0 to 0x1fff, not 8200: the Physical Slot "
     "Number is 13 bits of Slot Capabilities, so no port reads 8200; the drivers keep its low 8 "
     "bits, so slot = 8 says to them what 8200 would"),
    (ports("device = 2", "device = 2"),
     "port 2 (00:02.0): port 1 is already at 00:02.0: the board file lists each port once (a "
     "topology naming a port twice gets two equal records, which it cannot say): give each port "
     "an address of its own"),
    # 24 + 16 (root) + 2 units * 16 + 55 groups * 22 + 437 ports * 150 bytes.
    (many_ports(437, 1, ", present = false"),
     "the topology does not fit in one HOB (437 ports take 66832 bytes, at most 65528), so no "
     "platform's topology lists them all: list fewer ports (in_topology = false for those it does "
     "not list, or remove ports with present = false)"),
]


def failed_lines(output):
    lines = output.splitlines()
    return [line.strip() for line in lines[lines.index("FAILED:") + 1:]] if "FAILED:" in lines else []


class RealBoardTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)

    def files(self, board, dump=b"", lspci=None):
        (self.folder / "board.toml").write_text(board)
        (self.folder / "smbios.bin").write_bytes(dump)
        if lspci is not None:
            (self.folder / "lspci.txt").write_text(lspci)
        return self.folder / "board.toml"

    def run_main(self, main, arguments):
        stdout, stderr = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            status = main([str(argument) for argument in arguments])
        return status, stdout.getvalue(), stderr.getvalue()

    def check_slots(self, *extra):
        return self.run_main(check_slots.main, [self.folder / "board.toml", "--smbios",
                                                self.folder / "smbios.bin", *extra])

    def plan(self):
        return self.run_main(cli.main, [self.folder / "board.toml", "--plan", "--out",
                                        self.folder / "plan"])

    def test_check_slots_takes_what_the_drivers_take_and_boots_do_not(self):
        for name, board, records, refusal in ACCEPTED:
            with self.subTest(name):
                path = self.files(board, dump_with(*records))
                status, stdout, stderr = self.check_slots()
                self.assertEqual(status, 0, stdout + stderr)
                self.assertIn(f"Agreement with the plan: the {len(records)} published record(s) "
                              f"are the planned ports' records", stdout)
                self.assertEqual(self.plan(), (2, "", f"boot-board: {path}: {refusal}\n"))

    def test_a_slot_behind_a_switch_pairs_through_lspcis_secondary_bus(self):
        # The card's record renamed: by its Bus Address, 03:00.0 behind
        # 02:01.0 by lspci, it is still port 3's.
        renamed = record("Slot 9", 3, 3, 0, 0, width=X8, usage=IN_USE, data_width=4)
        self.files(SWITCH, dump_with(SWITCH_RECORDS[0], renamed), SWITCH_LSPCI)
        status, stdout, _ = self.check_slots("--lspci", self.folder / "lspci.txt")
        self.assertEqual((status, failed_lines(stdout)), (1, [
            "port 3 (02:01.0), Slot 3: Designation planned 'Slot 3', published 'Slot 9'"]))
        # Without lspci the secondary bus is unknown: the record names no
        # port, and its name no planned record.
        status, stdout, _ = self.check_slots()
        self.assertEqual((status, failed_lines(stdout)), (1, [
            "port 3 (02:01.0), Slot 3: planned, but not published",
            "published record 2, Slot 9 (ID 3), Bus Address 0000:03:00.0: not in the plan"]))
        # The switch's downstream port is a slot's port to lspci's check too.
        self.files(SWITCH, dump_with(*SWITCH_RECORDS), SWITCH_LSPCI)
        status, stdout, _ = self.check_slots("--lspci", self.folder / "lspci.txt")
        self.assertEqual(status, 0, stdout)
        self.assertIn("Current Usage, Bus Address, Data Bus Width held to lspci's decode", stdout)

    def test_lspci_showing_a_port_other_than_the_board_file_says(self):
        no_bus = SWITCH_LSPCI.replace("secondary=04", "secondary=ff")
        absent = SWITCH.replace("slot = 1\n", "slot = 1\npresent = false\n")
        cases = [
            # The drivers drop the record of a port with no secondary bus.
            ("a present port without a bus", SWITCH, no_bus, SWITCH_RECORDS[1:], [
                "port 2 (00:03.0), Slot 1: planned, but not published",
                "port 2 (00:03.0): lspci shows secondary bus ff at 0000:00:03.0, so the drivers drop "
                "its record; a board file cannot say a present port without a secondary bus: "
                "present = false gives the same table"]),
            ("an absent port that answers", absent, SWITCH_LSPCI, SWITCH_RECORDS, [
                "published record 1, Slot 1 (ID 1), Bus Address 0000:00:03.0, the Bus Address of "
                "port 2 (00:03.0): not in the plan",
                "port 2 (00:03.0): present = false, but lspci shows a Root Port at 0000:00:03.0 with "
                "bus 04 behind it: set present = true, with slot, width and hotplug as its "
                "registers hold them (Slot #1, LnkCap x16, HotPlug+)"]),
            # An absent port lspci does not show either: as the board file says.
            ("an absent port lspci lacks", SWITCH + ports("device = 5, present = false"),
             SWITCH_LSPCI, SWITCH_RECORDS, []),
        ]
        for name, board, text, records, want in cases:
            with self.subTest(name):
                self.files(board, dump_with(*records), text)
                status, stdout, _ = self.check_slots("--lspci", self.folder / "lspci.txt")
                self.assertEqual((status, failed_lines(stdout)), (1 if want else 0, want))

    def test_what_a_board_file_cannot_say_is_refused_by_both_commands(self):
        for board, message in REFUSED:
            with self.subTest(message):
                path = self.files(board, dump_with(record("Slot 1", 1, 0, 2, 0)))
                self.assertEqual(self.check_slots(), (2, "", f"check-slots: {path}: {message}\n"))
                self.assertEqual(self.plan(), (2, "", f"boot-board: {path}: {message}\n"))

    def test_a_record_of_another_segment_differs_even_unchecked(self):
        board = ports("device = 2, slot = 1")
        for segment, want in ((0, []), (1, [
                "port 1 (00:02.0), Slot 1: Bus Address segment planned '0000', published '0001' "
                "(the drivers reach segment 0 only)"])):
            with self.subTest(segment=segment):
                self.files(board, dump_with(record("Slot 1", 1, 0, 2, 0, segment=segment)))
                status, stdout, _ = self.check_slots()
                self.assertEqual((status, failed_lines(stdout)), (1 if want else 0, want))


class WorkedExampleTest(unittest.TestCase):
    def test_a_real_machines_table_pairs_port_by_port(self):
        """tools/README.md's example: another firmware's table on the board it
        describes pairs every record with its port and reports fields."""
        stdout = io.StringIO()
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(io.StringIO()):
            status = check_slots.main([str(REAL_BOARDS / "GigaByte-X399.toml"), "--smbios",
                                       str(REAL_MACHINES / "GigaByte-X399.bin")])
        found = failed_lines(stdout.getvalue())
        self.assertEqual(status, 1)
        self.assertEqual([line for line in found if line.endswith(("not in the plan",
                                                                   "planned, but not published"))], [])
        # Each of the ten ports' records, by its own address: the firmware's names.
        self.assertEqual(len([line for line in found if ": Designation planned" in line]), 10)
        self.assertIn("port 4 (02:03.0), Slot 3: Designation planned 'Slot 3', published 'PCIE4'",
                      found)


if __name__ == "__main__":
    unittest.main()
