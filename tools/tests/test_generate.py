"""The board generator: the rules its drawing keeps beyond the layout's
(which generate_board checks itself), one seed writes one text in any
process, and the soaked seeds reach every rule (as features() names them,
itself checked on hand-written boards)."""

import os
import random
import subprocess
import sys
import unittest

from boardtools.board import generate, layout, plan
from boardtools.board.board import Board, parse_board

from .support import ROOT, many_ports, ports

# The seeds the soak boots.
SOAKED = range(1, 41)
# Seeds whose ports are drawn, without the text, to hold the drawing to its
# rules: enough that a broken rule shows (a tenth of them fill the HOB, a
# tenth take every bus number).
DRAWN = range(1000)

BASE = {"expander-buses-0", "gate-closed", "cmos-clear-absent", "i2c-master-model"}

# (board file text, the features it reaches beyond BASE, or in place of
# the ones BASE names)
FEATURE_CASES = [
    (ports("device = 2, slot = 24, width = 12, hotplug = false, card = \"nic\""),
     BASE | {"ports-1", "slot-24", "width-12", "hotplug-off", "card-nic"}),
    # Only a listed port's slot number is judged: another PortType, a port
    # the topology leaves out, one the machine lacks.
    (ports("device = 2, slot = 24, port_type = 2", "device = 3, slot = 50, in_topology = false",
           "device = 4, slot = 23, present = false"),
     BASE | {"port-type-other", "not-in-topology", "not-present"}),
    # The 8-bit cut: 0x1FF and 0x1FFF have no slot number, 0x200 is 0, so
    # none makes a record; 0x132 is HDDBAY 50.
    (ports("device = 2, slot = 511", "device = 3, slot = 0x1FFF", "device = 4, slot = 512",
           "device = 5, slot = 306, card = \"virtio-blk\", width = 32"),
     BASE | {"slot-above-255", "slot-low-byte-ff", "slot-max", "slot-low-byte-0-above-0",
             "width-32", "hotplug-on", "card-virtio-blk"}),
    # 60:01.1 makes a record with slot number byte 0; bus 0's two ports end
    # right below the expander bus 3.
    ("debug_gate = true\ncmos_clear = [1, 0]\ni2c_master = false\n"
     + ports("device = 2, slot = 1, function = 1", "device = 2, slot = 2, card = \"nvme\"",
             "bus = 0x60, device = 1, slot = 254, width = 1",
             "bus = 0x60, device = 1, function = 1, slot = 256, width = 8")
     + ports("bus = 3, device = 0, slot = 49, width = 2")
     + "[[expander]]\nop = \"read\"\naddress = 0x41\nregister = 0\nvalue = 0xF0\n",
     {"expander-buses-several", "gate-open", "cmos-clear-1-0", "i2c-master-off",
      "expander-operations", "expander-read-value", "function-above-0", "out-of-order", "slot-254", "slot-49",
      "slot-above-255", "slot-low-byte-0-above-0", "port-60-01-1", "port-60-01-1-slot-0",
      "bus-room-full", "width-1", "width-2", "width-8", "width-16", "hotplug-on", "card-nvme",
      "empty-slot"}),
    # The SMBus master, and an address where no device answers.
    ("i2c_master = \"smbus\"\n" + ports("device = 2, slot = 1")
     + "[[expander]]\nop = \"read\"\naddress = 0x30\nregister = 0\n",
     BASE - {"i2c-master-model"} | {"i2c-master-smbus", "expander-operations", "expander-no-device",
                                    "ports-1", "width-16", "hotplug-on", "empty-slot"}),
    # The limits: every bus number taken (bus 0 and bus 1 with 254 ports),
    # every device number of bus 0 taken (29 ports and one bridge), and a
    # topology HOB with no room for another port.
    (many_ports(254, 1), BASE - {"expander-buses-0"} | {
        "expander-buses-1", "ports-at-limit", "bus-room-full", "function-above-0", "slot-0"}),
    ("cmos_clear = [0]\n" + ports(*[f"device = {device}, present = false" for device in range(1, 0x1E)],
                                  "bus = 0x60, device = 0, slot = 25, width = 4"),
     BASE - {"expander-buses-0", "cmos-clear-absent"} | {
         "cmos-clear-0", "expander-buses-1", "not-present", "devices-full", "slot-25", "width-4",
         "hotplug-on", "empty-slot"}),
    (many_ports(428, 1, ", present = false"), BASE | {"not-present", "hob-full"}),
    # More hot-plug ports across root buses than OVMF enumerated when each
    # reserved an I/O window.
    (ports(*[f"device = {device}, slot = 1" for device in range(2, 11)], "bus = 0x20, device = 1"),
     BASE - {"expander-buses-0"} | {"expander-buses-1", "slot-0", "width-16", "hotplug-on",
                                    "empty-slot", "hotplug-across-root-buses"}),
    (many_ports(426, 1, ", present = false"), BASE | {"not-present"}),
    ("cmos_clear = [1]\ntopology = false\n" + ports("device = 2, slot = 0"),
     BASE - {"cmos-clear-absent"} | {"cmos-clear-1", "ports-1"}),
]


class FeaturesTest(unittest.TestCase):
    def test_each_board_reaches_what_it_holds(self):
        for text, expected in FEATURE_CASES:
            with self.subTest(board=text[:80]):
                board = parse_board(text, "board.toml")
                layout.plan_machine(board)   # a board the tool accepts
                found = generate.features(board)
                self.assertEqual(sorted(found), sorted(expected))
                self.assertLessEqual(found, set(generate.FEATURES))


class DrawingRulesTest(unittest.TestCase):
    """What the layout accepts but the generator must not draw."""

    @classmethod
    def setUpClass(cls):
        # generate_board draws the ports first, from the same generator.
        cls.boards = {seed: Board(f"seed-{seed}", ports=generate._ports(random.Random(seed)))
                      for seed in DRAWN}

    def test_absent_ports_only_where_nothing_answers(self):
        # Not on a bus a present port takes as its secondary bus: a card
        # answers there at 00.0, and the machine would not lack the port.
        found = []
        for seed, board in self.boards.items():
            secondary = set(plan.secondary_buses(board).values())
            found += [(seed, port.address) for port in board.ports
                      if not port.present and port.bus in secondary]
        self.assertEqual(found, [])

    def test_a_board_keeps_at_most_max_cards(self):
        cards = [sum(port.card is not None for port in board.ports)
                 for board in self.boards.values()]
        self.assertEqual(max(cards), generate.MAX_CARDS)


class GeneratedBoardsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.texts = {seed: generate.generate_board(seed) for seed in SOAKED}

    def test_the_soaked_seeds_reach_every_rule(self):
        reached = set()
        for text in self.texts.values():
            reached |= generate.features(parse_board(text, "board.toml"))
        self.assertEqual([name for name in generate.FEATURES if name not in reached], [])

    def test_most_boards_are_modest(self):
        present = sorted(sum(port.present for port in parse_board(text, "board.toml").ports)
                         for text in self.texts.values())
        self.assertTrue(8 <= present[len(present) // 2] <= 24, present)

    def test_one_seed_writes_one_text_in_any_process(self):
        self.assertEqual(generate.generate_board(17), self.texts[17])
        # Other hash seeds in new processes: no set or dict order leaks in.
        code = ("import sys; from boardtools.board.generate import generate_board; "
                f"sys.stdout.write(''.join(generate_board(s) for s in range({SOAKED.start}, "
                f"{SOAKED.stop})))")
        for hash_seed in ("1", "2"):
            result = subprocess.run([sys.executable, "-c", code], cwd=ROOT / "tools",
                                    env=dict(os.environ, PYTHONHASHSEED=hash_seed),
                                    capture_output=True, text=True, check=True)
            self.assertEqual(result.stdout, "".join(self.texts.values()))

    def test_the_text_names_its_seed_and_seeds_differ(self):
        bodies = set()
        for seed, text in self.texts.items():
            header, _, body = text.partition("\n")
            self.assertEqual(header, f"# Generated from seed {seed}: tools/boot-board --generate {seed}")
            bodies.add(body)
        self.assertEqual(len(bodies), len(self.texts))

    def test_a_seed_is_an_integer_from_0(self):
        for seed in (-1, 1.0, "1", True):
            with self.subTest(seed=seed):
                self.assertRaises(ValueError, generate.generate_board, seed)


if __name__ == "__main__":
    unittest.main()
