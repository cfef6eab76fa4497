"""Every rule that rejects a board: the exact message, and exit status 2
before anything is built or booted. The rules on what a board file cannot
say, which check-slots applies too, are test_check_slots_board's."""

import contextlib
import io
import unittest
from unittest import mock

from boardtools.cli import boot_board as cli

from boardtools.supply import deps

from .support import BoardFiles, ports


# (board file text, message after "boot-board: FILE: ")
CASES = [
    # The file itself.
    ("debug_gate = ", "Invalid value (at end of document)"),
    ("colour = 1\n", "unknown key colour (known: debug_gate, cmos_clear, cmos_clear_guid, "
                     "i2c_master, topology, port, expander, bmc)"),
    ("debug_gate = 1\n", "debug_gate must be true or false, not 1"),
    ("i2c_master = \"yes\"\n",
     "i2c_master must be \"smbus\" (the master over q35's SMBus controller), \"model\" (the "
     "fixture's, with the expander model; true says the same) or false (none), not 'yes'"),
    ("i2c_master = 1\n",
     "i2c_master must be \"smbus\" (the master over q35's SMBus controller), \"model\" (the "
     "fixture's, with the expander model; true says the same) or false (none), not 1"),
    ("topology = 0\n", "topology must be true or false, not 0"),
    ("cmos_clear = []\n", "cmos_clear must be a list of one or more bytes, not []"),
    ("cmos_clear = 1\n", "cmos_clear must be a list of one or more bytes, not 1"),
    ("cmos_clear = [1, 256]\n", "cmos_clear must be an integer from 0 to 0xff, not 256"),
    ("cmos_clear_guid = \"675B8766\"\n", "cmos_clear_guid is not a GUID: '675B8766'"),
    ("port = 3\n", "port must be an array of tables ([[port]])"),
    # The BMC.
    ("bmc = true\n", "bmc: expected a table"),
    ("[[bmc]]\n", "bmc: expected a table"),
    ("[bmc]\nclear = true\n", "bmc: unknown key clear: did you mean clear_cmos?"),
    ("[bmc]\nclear_cmos = 1\n", "bmc: clear_cmos must be true, false, \"before-power-on\" or "
                                "\"while-running\", not 1"),
    ("[bmc]\nclear_cmos = \"at-night\"\n", "bmc: clear_cmos must be true, false, "
                                          "\"before-power-on\" or \"while-running\", not 'at-night'"),
    ("[bmc]\nclear_cmos = true\nrunning = false\n",
     "bmc: clear_cmos asks through the BMC, and running = false starts none: remove clear_cmos, "
     "or running = false"),
    ("[bmc]\npersistent = true\n", "bmc: persistent = true makes the clear request persistent, "
                                   "and no clear is asked: add clear_cmos, or remove persistent"),
    ("[bmc]\nclear_cmos = true\npersistent = 1\n", "bmc: persistent must be true or false, not 1"),
    ("clear_cmos = true\n", "clear_cmos belongs under [bmc] (the operator's request through the "
                            "BMC); cmos_clear is the request stored in IpmiCmosClear"),
    ("[bmc]\nrunning = \"no\"\n", "bmc: running must be true or false, not 'no'"),
    ("cmos_clear = [1]\n[bmc]\nclear_cmos = true\n",
     "[bmc] and cmos_clear are two ways to ask for the same CMOS clear: keep one "
     "([bmc] clear_cmos = true, or cmos_clear)"),
    ("cmos_clear = [0]\n[bmc]\n",
     "[bmc] and cmos_clear are two ways to ask for the same CMOS clear: keep one "
     "([bmc] clear_cmos = true, or cmos_clear)"),
    # Ports.
    ("port = [3]\n", "port 1: expected a table"),
    (ports("bus = 1"), "port 1: device is required"),
    ("debug_gat = true\n", "unknown key debug_gat: did you mean debug_gate?"),
    (ports("device = 2, speed = 8"), "port 1 (00:02.0): unknown key speed (known: segment, bus, device, "
                                     "function, slot, width, hotplug, card, port_type, in_topology, "
                                     "present, designation)"),
    (ports("device = 2, desigation = \"Slot 1\""),
     "port 1 (00:02.0): unknown key desigation: did you mean designation?"),
    (ports("device = 2, slot = -1"), "port 1 (00:02.0): slot must be an integer from 0 to 0x1fff, not -1"),
    (ports("device = 2, width = 3"), "port 1 (00:02.0): width must be one of [1, 2, 4, 8, 12, 16, 32], not 3"),
    (ports("device = 2, width = true"),
     "port 1 (00:02.0): width must be one of [1, 2, 4, 8, 12, 16, 32], not True"),
    (ports("device = 2, hotplug = 1"), "port 1 (00:02.0): hotplug must be true or false, not 1"),
    (ports("device = 2, card = \"sata\""),
     "port 1 (00:02.0): card must be one of ['nic', 'nvme', 'virtio-blk'], not 'sata'"),
    (ports("device = 2, designation = 5"), "port 1 (00:02.0): designation must be a string, not 5"),
    (ports("device = 2, port_type = 256"),
     "port 1 (00:02.0): port_type must be an integer from 0 to 0xff, not 256"),
    (ports("device = 2, in_topology = \"no\""), "port 1 (00:02.0): in_topology must be true or false, not 'no'"),
    (ports("device = 2, present = 0"), "port 1 (00:02.0): present must be true or false, not 0"),
    # Expander operations.
    ("[[expander]]\nop = \"read\"\naddress = 0x41\n", "expander 1: register is required"),
    ("[[expander]]\nop = \"poke\"\naddress = 0x41\nregister = 0\n",
     "expander 1: op must be \"write\" or \"read\", not 'poke'"),
    ("[[expander]]\nop = \"write\"\naddress = 0x41\nregister = 1\n", "expander 1: a write needs a value"),
    ("[[expander]]\nop = \"read\"\naddress = 0x41\nregister = 1\nvalue = 0x100\n",
     "expander 1: value must be an integer from 0 to 0xff, not 256"),
    ("[[expander]]\nop = \"write\"\naddress = 0x41\nregister = 1\nvalue = 256\n",
     "expander 1: value must be an integer from 0 to 0xff, not 256"),
    ("[[expander]]\nop = \"read\"\naddress = 0x100000000\nregister = 1\n",
     "expander 1: address must be an integer from 0 to 0xffffffff, not 4294967296"),
    ("[[expander]]\nop = \"read\"\naddress = 0x41\nregister = 1\nbus = 2\n",
     "expander 1: unknown key bus (known: op, address, register, value)"),
    # The machine (the ports' addresses, each key's range: test_check_slots_board).
    (ports("device = 0"),
     "port 1 (00:00.0): device 00 of bus 00 is held by the q35 machine: use a device from 01 to 1E"),
    (ports("device = 0x1F, function = 2, present = false"),
     "port 1 (00:1F.2): device 1F of bus 00 is held by the q35 machine: use a device from 01 to 1E"),
    (ports("device = 2, card = \"nvme\", present = false"),
     "port 1 (00:02.0): a card needs a port that is present: remove the card key or "
     "present = false"),
    (ports("device = 2, function = 1"),
     "port 1 (00:02.1): QEMU has function 1 of 00:02 only beside a present function 0: add a port "
     "at 00:02.0"),
    (ports("device = 2, present = false", "device = 2, function = 1"),
     "port 2 (00:02.1): QEMU has function 1 of 00:02 only beside a present function 0: add a port "
     "at 00:02.0"),
    # The nvme card behind 00:02.0 answers at 01:00.0: no port is missing
    # there. (Behind the empty 00:03.0, on bus 02, nothing answers.)
    (ports("device = 2, card = \"nvme\"", "device = 3", "bus = 2, device = 0, present = false",
           "bus = 1, device = 0, present = false"),
     "port 4 (01:00.0): present = false, but the nvme card behind port 1 (00:02.0) answers at "
     "01:00.0 (OVMF gives that port bus 01): remove this port, or move it where nothing answers"),
    (ports(*[f"device = {device}" for device in range(1, 0x1F)]) + ports("bus = 0x60, device = 1"),
     "no free device number on bus 00 for the expander bridge of bus 60 (each expander bus takes "
     "one): free a device number of bus 00 (a port there takes one, present or not), or use fewer "
     "root buses"),
    (ports("device = 2", "device = 3", "bus = 2, device = 1"),
     "bus 00: its 2 present port(s) take the next 2 bus number(s) as secondary buses, which runs "
     "into bus 02 of an expander bridge: move the ports of bus 02 to bus 03 or above, or put fewer "
     "present ports on bus 00"),
    (ports("bus = 0xFE, device = 1", "bus = 0xFE, device = 2"),
     "bus FE: its 2 present port(s) take the next 2 bus number(s) as secondary buses, which runs "
     "past bus FF: move the ports of bus FE to bus FD or below, or put fewer present ports on "
     "bus FE"),
]


class RejectionTest(unittest.TestCase):
    def setUp(self):
        self.files = BoardFiles()
        self.addCleanup(self.files.close)
        # A board that passes by mistake must not build or boot anything.
        for name in ("ensure_dependencies", "build_images"):
            patcher = mock.patch.object(deps, name, side_effect=AssertionError(f"{name} called"))
            patcher.start()
            self.addCleanup(patcher.stop)
        patcher = mock.patch.object(cli, "boot_board", side_effect=AssertionError("booted"))
        patcher.start()
        self.addCleanup(patcher.stop)

    def run_tool(self, *arguments):
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            status = cli.main(list(arguments))
        return status, stderr.getvalue()

    def test_each_rule_names_the_fault_and_exits_2(self):
        for text, message in CASES:
            with self.subTest(message=message):
                path = self.files.write(text)
                for arguments in ((str(path),), (str(path), "--build-only")):
                    self.assertEqual(self.run_tool(*arguments),
                                     (2, f"boot-board: {path}: {message}\n"))

    def test_a_time_out_must_be_a_finite_number_of_seconds(self):
        path = self.files.write(ports("device = 2"))
        for value, message in (("inf", "must be a number of seconds above 0, not inf"),
                               ("nan", "must be a number of seconds above 0, not nan"),
                               ("1e999", "must be a number of seconds above 0, not 1e999"),
                               ("0", "must be a number of seconds above 0, not 0"),
                               ("soon", "must be a number of seconds, not 'soon'")):
            stderr = io.StringIO()
            with self.subTest(value=value), self.assertRaises(SystemExit) as caught, \
                    contextlib.redirect_stderr(stderr):
                cli.main([str(path), "--timeout", value])
            self.assertEqual(caught.exception.code, 2)
            self.assertIn(f"argument --timeout: {message}\n", stderr.getvalue())

    def test_options_a_board_behind_its_bmc_needs_or_refuses(self):
        cases = [  # (board text, option, message)
            (ports("device = 2"), "--bmc-session",
             "--bmc-session needs a BMC: add a [bmc] table (running = true)"),
            ("[bmc]\nrunning = false\n" + ports("device = 2"), "--bmc-session",
             "--bmc-session needs a BMC: add a [bmc] table (running = true)"),
            ("[bmc]\nclear_cmos = \"while-running\"\n" + ports("device = 2"), "--os",
             "--os ends the boot with Linux's power-off, and this [bmc] power-cycles a running "
             "board into more boots: run it without --os"),
            ("[bmc]\nclear_cmos = true\npersistent = true\n" + ports("device = 2"), "--os",
             "--os ends the boot with Linux's power-off, and this [bmc] power-cycles a running "
             "board into more boots: run it without --os"),
            ("i2c_master = \"smbus\"\n[bmc]\n" + ports("device = 2"), "--no-build",
             "as shipped, a board boots flash-bmc.fd for its [bmc] or flash-smbus.fd for "
             "i2c_master = \"smbus\", and no flash image holds both: boot it with --from-shell, "
             "or choose another i2c_master"),
        ]
        for text, option, message in cases:
            with self.subTest(message=message, text=text):
                path = self.files.write(text)
                self.assertEqual(self.run_tool(str(path), option),
                                 (2, f"boot-board: {path}: {message}\n"))

    def test_a_missing_file(self):
        path = self.files.folder / "absent.toml"
        self.assertEqual(self.run_tool(str(path)),
                         (2, f"boot-board: {path}: No such file or directory\n"))

    def test_a_file_that_is_not_utf8(self):
        path = self.files.folder / "latin.toml"
        path.write_bytes(b"# caf\xe9\n")
        status, message = self.run_tool(str(path))
        self.assertEqual(status, 2)
        self.assertTrue(message.startswith(f"boot-board: {path}: not UTF-8 text"), message)

    def test_the_error_says_where(self):
        from boardtools.board.board import BoardError, parse_board
        with self.assertRaises(BoardError) as caught:
            parse_board(ports("device = 2", "device = 3, width = 5"), "b.toml")
        error = caught.exception
        self.assertEqual((error.file, error.table, error.index, error.key, error.address),
                         ("b.toml", "port", 2, "width", "00:03.0"))


if __name__ == "__main__":
    unittest.main()
