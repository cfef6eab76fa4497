"""Boards against the QEMU device arguments their plan gives."""

import unittest
from pathlib import Path

from boardtools.board import layout
from boardtools.board.board import parse_board

from .support import ports

DISKS = Path("/scratch")


def arguments(text):
    return layout.device_arguments(layout.plan_machine(parse_board(text, "b.toml")), DISKS)


def devices(text):
    """The -device values only, in order."""
    found = arguments(text)
    return [found[index + 1] for index, part in enumerate(found) if part == "-device"]


class LayoutTest(unittest.TestCase):
    def test_one_port_takes_every_property_from_the_board(self):
        self.assertEqual(
            arguments(ports("device = 3, slot = 7, width = 8, hotplug = false")),
            ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,slot=7,addr=0x3.0,x-width=8,"
                        "hotplug=off,io-reserve=0"])

    def test_function_zero_is_multifunction_only_when_its_device_has_more(self):
        self.assertEqual(devices(ports("device = 2", "device = 2, function = 1", "device = 4")), [
            "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,slot=0,addr=0x2.0,x-width=16,hotplug=on,"
            "io-reserve=0,multifunction=on",
            "pcie-root-port,id=rp2,bus=pcie.0,chassis=2,slot=0,addr=0x2.1,x-width=16,hotplug=on,"
            "io-reserve=0",
            "pcie-root-port,id=rp3,bus=pcie.0,chassis=3,slot=0,addr=0x4.0,x-width=16,hotplug=on,"
            "io-reserve=0",
        ])

    def test_expander_bridges_take_free_devices_from_the_top(self):
        # 0x1E is a port's, so the bridges of buses 0x40 and 0x60 (in bus
        # order, whatever the board's order) take 0x1D and 0x1C.
        found = devices(ports("bus = 0x60, device = 1", "device = 0x1E",
                              "bus = 0x40, device = 0, function = 0"))
        self.assertEqual(found[:2], ["pxb-pcie,id=pxb40,bus_nr=64,bus=pcie.0,addr=0x1d",
                                     "pxb-pcie,id=pxb60,bus_nr=96,bus=pcie.0,addr=0x1c"])
        self.assertEqual([part.split(",")[2] for part in found[2:]],
                         ["bus=pxb60", "bus=pcie.0", "bus=pxb40"])

    def test_ports_that_are_not_present_get_no_device_and_no_chassis(self):
        found = devices(ports("device = 2, present = false", "device = 3", "device = 4, in_topology = false"))
        self.assertEqual([part.split(",")[1:4] for part in found],
                         [["id=rp2", "bus=pcie.0", "chassis=1"], ["id=rp3", "bus=pcie.0", "chassis=2"]])

    def test_cards_sit_on_their_port(self):
        found = arguments(ports("device = 2, card = \"nvme\"", "device = 3, card = \"virtio-blk\"",
                                "device = 4, card = \"nic\""))
        self.assertEqual(found[2:4], ["-device", "nvme,bus=rp1,serial=board-card-1"])
        self.assertEqual(found[6:10], ["-drive", "if=none,id=card2,format=raw,file=/scratch/card2.img",
                                       "-device", "virtio-blk-pci,bus=rp2,drive=card2"])
        # romfile= empty: no option ROM, so no PXE time-outs in OVMF.
        self.assertEqual(found[12:], ["-device", "e1000e,bus=rp3,romfile="])
        plan = layout.plan_machine(parse_board(ports("device = 3, card = \"virtio-blk\""), "b.toml"))
        self.assertEqual(layout.card_disks(plan, DISKS), {1: DISKS / "card1.img"})

    def test_the_topology_lists_what_the_board_lists(self):
        board = parse_board(ports("device = 2, in_topology = false", "device = 3, present = false"),
                            "b.toml")
        plan = layout.plan_machine(board)
        self.assertEqual(len(plan.topology_hob), 24 + 16 + 16 + 22 + 150 + 4)   # one port, padded
        board.topology = False
        self.assertIsNone(layout.plan_machine(board).topology_hob)


if __name__ == "__main__":
    unittest.main()
