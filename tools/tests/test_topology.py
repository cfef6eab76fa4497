"""The topology HOB writer against the hand-written fixture that the
driver's reader and the host simulation's builder are held to as well."""

import struct
import unittest

from boardtools.board import layout, topology
from boardtools.base.guid import guid_text
from boardtools.board.board import read_board

from .support import ROOT, BoardFiles, read_hex_fixture

GOLDEN = ROOT / "tests" / "host" / "slot-inventory" / "topology-golden.hex"
GOLDEN_BOARD = ROOT / "tools" / "tests" / "golden-board.toml"


class TopologyTest(unittest.TestCase):
    def test_the_golden_board_gives_the_hand_written_bytes(self):
        golden = read_hex_fixture(GOLDEN)
        self.assertEqual(len(golden), 714)
        hob = layout.plan_machine(read_board(GOLDEN_BOARD)).topology_hob
        # EFI_HOB_GUID_TYPE: type 4, the whole length rounded up to 8, the
        # name in the GUID's memory order.
        self.assertEqual(struct.unpack_from("<HHI", hob), (0x0004, 744, 0))
        self.assertEqual(hob[8:24], bytes.fromhex("901DEB0314CED840A6BA103A8D7BD32D"))
        self.assertEqual(guid_text(hob[8:24]), topology.PCIE_TOPOLOGY_HOB_GUID)
        self.assertEqual(hob[24:24 + 714], golden)
        self.assertEqual(hob[24 + 714:], bytes(6))

    def test_no_ports_gives_a_root_without_child(self):
        self.assertEqual(topology.topology_bytes([]), bytes(16))

    def test_the_fixture_notation(self):
        path = self.hex_file("# a comment\n00*3 ff  # more\n\n1A\n")
        self.assertEqual(read_hex_fixture(path), b"\0\0\0\xff\x1a")
        for bad in ("0*3\n", "00*\n", "00*x\n", "zz\n"):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                read_hex_fixture(self.hex_file(bad))

    def hex_file(self, text):
        files = BoardFiles()
        self.addCleanup(files.close)
        return files.write(text, "fixture.hex")


if __name__ == "__main__":
    unittest.main()
