"""The BMC launcher's pure parts: ipmi_sim's files, the command lines that
must never carry the password, QEMU's arguments, the reader of ipmitool's
boot flags (on ipmitool 1.8.19's own output), and the [bmc] table. The real
ipmi_sim and ipmitool run in the bmc.boot_options CTest test."""

import os
import stat
import subprocess
import tempfile
import unittest
from pathlib import Path

from boardtools import bmc
from boardtools.board import BmcSettings, parse_board

from .support import ROOT

CAPTURED = ROOT / "tools" / "tests" / "bmc"
MODULE = Path("/opt/module dir/libipmi_boot_options.so")


class FilesTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.results = Path(folder.name)
        (self.results / "scratch").mkdir()
        self.bmc = bmc.Bmc(self.results / "scratch", lan_port=40623, serial_port=40624)
        bmc.write_files(self.bmc, MODULE)
        self.password = self.bmc.password_file.read_text()

    def test_config_listens_on_loopback_only_and_loads_the_module(self):
        lines = [line.split() for line in
                 (self.bmc.scratch / bmc.CONFIG_FILE).read_text().splitlines()]
        listening = [line for line in lines if line[0] in ("addr", "serial")]
        self.assertEqual(listening, [["addr", "127.0.0.1", "40623"],
                                     ["serial", "15", "127.0.0.1", "40624", "codec", "VM"]])
        self.assertIn(f'loadlib "{MODULE}" "valid-timeout=60"',
                      (self.bmc.scratch / bmc.CONFIG_FILE).read_text().splitlines())
        # No IPMI 1.5 authentication type for the user or any privilege of the
        # channel: only RMCP+ sessions get in.
        self.assertIn(["user", "2", "true", '"admin"', f'"{self.password}"', "admin", "10"], lines)
        self.assertEqual([line for line in lines if line[0].startswith("allowed_auths")],
                         [["allowed_auths_callback"], ["allowed_auths_user"],
                          ["allowed_auths_operator"], ["allowed_auths_admin"]])
        # Not powering a board: no startcmd, no SOL.
        self.assertFalse([line for line in lines if line[0] in ("startcmd", "sol")])

    def test_the_password_is_fresh_private_and_on_no_command_line(self):
        self.assertRegex(self.password, r"^[0-9a-f]{16}$")
        for name in (bmc.PASSWORD_FILE, bmc.CONFIG_FILE):
            with self.subTest(name):
                mode = stat.S_IMODE(os.stat(self.bmc.scratch / name).st_mode)
                self.assertEqual(mode, 0o600)
        other = bmc.Bmc(self.results / "other", 1, 2)
        other.scratch.mkdir()
        bmc.write_files(other, MODULE)
        self.assertNotEqual(other.password_file.read_text(), self.password)

        saved = bmc.write_request_command(self.bmc, self.results).read_text()
        lines = [bmc.ipmitool_command(self.bmc, request)
                 for request in (bmc.CLEAR_REQUEST, bmc.GET_BOOT_FLAGS, bmc.PROBE)]
        lines += [bmc.ipmi_sim_command(self.bmc), bmc.qemu_arguments(self.bmc), [saved]]
        for line in lines:
            with self.subTest(line=line):
                self.assertNotIn(self.password, " ".join(line))
        self.assertEqual(saved, "ipmitool -I lanplus -C 3 -H 127.0.0.1 -p 40623 -U admin "
                                "-f scratch/bmc-password chassis bootdev none clear-cmos=yes\n")

    def test_files_it_did_not_make_are_left_alone(self):
        # A scratch folder that already holds the BMC's files is refused, not overwritten.
        with self.assertRaises(FileExistsError):
            bmc.write_files(self.bmc, MODULE)
        self.assertEqual(self.bmc.password_file.read_text(), self.password)


class PowerTest(unittest.TestCase):
    """The BMC that owns the board's power: its config lines, power-on.py
    run as ipmi_sim runs it, and the operator's command line."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.results = Path(folder.name) / "run folder"
        (self.results / "scratch").mkdir(parents=True)
        self.bmc = bmc.Bmc(self.results / "scratch", lan_port=40623, serial_port=40624,
                           sol_port=40625, powers_board=True)

    def test_config_starts_power_on_and_serves_sol(self):
        bmc.write_files(self.bmc, MODULE)
        text = (self.bmc.scratch / bmc.CONFIG_FILE).read_text()
        for line in ('  sol "tcp:127.0.0.1:40625" 115200',
                     f"  startcmd \"python3 '{self.bmc.scratch}/power-on.py'\"",
                     "  poweroff_wait 1", "  kill_wait 2", "  startnow false"):
            with self.subTest(line):
                self.assertIn(line, text.splitlines())

    def test_each_power_on_is_a_boot_of_its_own(self):
        # A stand-in for QEMU; the run folder's name has a space.
        bmc.write_power_on(self.bmc, ["sh", "-c", "echo started in {boot}; echo oops >&2",
                                      "ignored"])
        for number in (1, 2):
            done = subprocess.run(["sh", "-c", f"exec python3 '{self.bmc.scratch}/power-on.py'"],
                                  capture_output=True, text=True, cwd="/")
            self.assertEqual((done.returncode, done.stdout, done.stderr), (0, "", ""))
            self.assertEqual((self.results / f"boot-{number}" / "qemu-stderr.txt").read_text(),
                             "oops\n")
            self.assertTrue((self.results / f"boot-{number}" / "scratch").is_dir())

    def test_a_folder_with_a_quote_is_refused(self):
        quoted = bmc.Bmc(self.results.parent / "it's" / "scratch", 1, 2, powers_board=True)
        with self.assertRaisesRegex(bmc.BmcError, "holds a quote, which ipmi_sim's startcmd line "
                                                  "cannot carry: give another --out"):
            bmc.write_files(quoted, MODULE)

    def test_the_operators_command_line(self):
        self.assertEqual(bmc.session_command(self.bmc),
                         f"ipmitool -I lanplus -C 3 -H 127.0.0.1 -p 40623 -U admin -f "
                         f"'{self.results}/scratch/bmc-password'")

    def test_the_chassis_controls_in_the_log(self):
        log = ("IPMI Simulator version 1.0.13\nboot options: chassis control: power up\n"
               "some other line\nboot options: chassis control: hard reset\n")
        self.assertEqual(bmc.chassis_controls(log), ["power up", "hard reset"])
        self.assertEqual(bmc.parse_boot_info_acknowledge("Boot parameter data: 0001\n"), b"\x00\x01")
        self.assertIsNone(bmc.parse_boot_info_acknowledge("nothing\n"))


class CommandsTest(unittest.TestCase):
    def test_command_lines(self):
        machine_bmc = bmc.Bmc(Path("/r/scratch"), lan_port=623, serial_port=9002)
        base = ["ipmitool", "-I", "lanplus", "-C", "3", "-H", "127.0.0.1", "-p", "623",
                "-U", "admin", "-f", "/r/scratch/bmc-password"]
        cases = [
            (bmc.ipmitool_command(machine_bmc, bmc.CLEAR_REQUEST),
             base + ["chassis", "bootdev", "none", "clear-cmos=yes"]),
            (bmc.ipmitool_command(machine_bmc, bmc.GET_BOOT_FLAGS),
             base + ["chassis", "bootparam", "get", "5"]),
            (bmc.qemu_arguments(machine_bmc),
             ["-chardev", "socket,id=ipmi0,host=127.0.0.1,port=9002,reconnect=10",
              "-device", "ipmi-bmc-extern,id=bmc0,chardev=ipmi0",
              "-device", "isa-ipmi-kcs,bmc=bmc0"]),
            # No BMC behind the port: the same interface, so QEMU answers 0xD2.
            (bmc.qemu_arguments(bmc.Bmc(Path("/r/scratch"), 0, 9002, running=False)),
             bmc.qemu_arguments(machine_bmc)),
        ]
        for command, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(command, expected)

    def test_no_request_reaches_a_bmc_that_is_not_running(self):
        absent = bmc.Bmc(Path("/nonexistent/scratch"), 0, 9002, running=False)
        for call in (lambda: bmc.request_clear(absent, Path("/nonexistent")),
                     lambda: bmc.read_boot_flags(absent)):
            with self.assertRaisesRegex(bmc.BmcError, r"^the BMC is not running"):
                call()


class BootFlagsTest(unittest.TestCase):
    def test_ipmitools_own_output(self):
        # (captured file, data, valid, CMOS clear, asks for a clear)
        cases = [
            ("bootparam-5-unset.txt", "0000000000", False, False, False),
            ("bootparam-5-clear-cmos.txt", "8080000000", True, True, True),
            ("bootparam-5-pxe.txt", "8004000000", True, False, False),
            ("bootparam-5-cleared-invalid.txt", "0080000000", False, True, False),
        ]
        for name, data, valid, cmos_clear, asks in cases:
            with self.subTest(name):
                flags = bmc.parse_boot_flags((CAPTURED / name).read_text())
                self.assertEqual((flags.data.hex(), flags.valid, flags.cmos_clear,
                                  flags.asks_for_clear), (data, valid, cmos_clear, asks))

    def test_answers_it_refuses(self):
        request = (CAPTURED / "bootparam-5-clear-cmos.txt").read_text()
        cases = [
            ("Get Chassis Boot Parameter 5 failed: Invalid data field in request\n",
             "no 5-byte \"Boot parameter data\" line"),
            (request.replace("8080000000", "80800000"), "no 5-byte"),
            (request.replace("   - Boot Flag Valid\n", ""), "neither \"Boot Flag Valid\""),
            (request.replace("8080000000", "0080000000"),
             "disagrees with its own data 0080000000: valid True, CMOS clear True"),
            (request.replace("   - CMOS Clear\n", ""),
             "disagrees with its own data 8080000000: valid True, CMOS clear False"),
        ]
        for text, message in cases:
            with self.subTest(message):
                with self.assertRaisesRegex(bmc.BmcError, "^ipmitool's answer .*" + message):
                    bmc.parse_boot_flags(text)


class BoardTableTest(unittest.TestCase):
    def test_the_bmc_table(self):
        cases = [
            ("", None),
            ("[bmc]\n", BmcSettings(clear_cmos=None, running=True)),
            ("[bmc]\nclear_cmos = false\n", BmcSettings(clear_cmos=None)),
            # true keeps its meaning: asked before the power-on.
            ("[bmc]\nclear_cmos = true\n", BmcSettings(clear_cmos="before-power-on")),
            ("[bmc]\nclear_cmos = \"before-power-on\"\n", BmcSettings(clear_cmos="before-power-on")),
            ("[bmc]\nclear_cmos = \"while-running\"\npersistent = true\n",
             BmcSettings(clear_cmos="while-running", persistent=True)),
            ("[bmc]\nrunning = false\n", BmcSettings(clear_cmos=None, running=False)),
        ]
        for text, expected in cases:
            with self.subTest(text):
                self.assertEqual(parse_board(text, "b.toml").bmc, expected)


if __name__ == "__main__":
    unittest.main()
