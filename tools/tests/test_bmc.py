"""The BMC launcher's pure parts: ipmi_sim's files, the command lines that
must never carry the password, QEMU's arguments, the reader of ipmitool's
boot flags (on ipmitool 1.8.19's own output), and the [bmc] table. The real
ipmi_sim and ipmitool run in the bmc.boot_options CTest test."""

import contextlib
import dataclasses
import os
import socket
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from boardtools.emulator import bmc
from boardtools.board.board import BmcSettings, parse_board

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

    def test_a_module_path_with_a_quote_is_refused(self):
        other = bmc.Bmc(self.results / "other", 1, 2)
        other.scratch.mkdir()
        with self.assertRaisesRegex(bmc.BmcError, "holds a quote, which ipmi_sim's loadlib line"):
            bmc.write_files(other, Path('/opt/"x"/libipmi_boot_options.so'))
        self.assertEqual(list(other.scratch.iterdir()), [])

    def test_files_it_did_not_make_are_left_alone(self):
        # A scratch folder that already holds the BMC's files is refused, not overwritten.
        with self.assertRaises(FileExistsError):
            bmc.write_files(self.bmc, MODULE)
        self.assertEqual(self.bmc.password_file.read_text(), self.password)


class PowerTest(unittest.TestCase):
    """The BMC that owns the board's power: its config lines, power_on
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
                     f"  startcmd \"'{sys.executable}' -m boardtools.emulator.power_on "
                     f"'{self.bmc.scratch}/power-on.json'\"",
                     "  poweroff_wait 1", "  kill_wait 2", "  startnow false"):
            with self.subTest(line):
                self.assertIn(line, text.splitlines())

    def test_each_power_on_is_a_boot_of_its_own(self):
        # A stand-in for QEMU; the run folder's name has a space.
        bmc.write_power_on(self.bmc, ["sh", "-c", "echo started in {boot}; echo oops >&2",
                                      "ignored"])
        bmc.write_files(self.bmc, MODULE)
        # As ipmi_sim runs it: sh -c "exec STARTCMD", from anywhere, in its environment.
        startcmd = next(line for line in (self.bmc.scratch / bmc.CONFIG_FILE).read_text().splitlines()
                        if line.startswith("  startcmd "))[len("  startcmd "):].strip('"')
        for number in (1, 2):
            done = subprocess.run(["sh", "-c", f"exec {startcmd}"], capture_output=True, text=True,
                                  cwd="/", env=bmc.startcmd_environment({"PATH": os.environ["PATH"]}))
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

    def test_only_the_two_flag_bits_count(self):
        # Every other bit of data 1 and 2 set: still no valid flags, no CMOS clear.
        text = (CAPTURED / "bootparam-5-unset.txt").read_text().replace("0000000000", "7f7f000000")
        flags = bmc.parse_boot_flags(text)
        self.assertEqual((flags.valid, flags.cmos_clear), (False, False))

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


class FakeToolsTest(unittest.TestCase):
    """ipmitool and ipmi_sim stand-ins first on PATH: each writes its
    arguments to calls.txt and does what the test's environment says."""

    SCRIPT = """#!/bin/sh
echo "${0##*/} $*" >> "$FAKE_FOLDER/calls.txt"
printf "$FAKE_OUT"
printf "$FAKE_ERR" >&2
[ -n "$FAKE_SLEEP" ] && exec /bin/sleep "$FAKE_SLEEP"
exit "${FAKE_EXIT:-0}"
"""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.tools = self.folder / "bin"
        self.tools.mkdir()
        for tool in ("ipmitool", "ipmi_sim"):
            (self.tools / tool).write_text(self.SCRIPT)
            (self.tools / tool).chmod(0o755)
        self.environ({"PATH": str(self.tools), "FAKE_FOLDER": str(self.folder)})
        (self.folder / "scratch").mkdir()
        self.bmc = bmc.Bmc(self.folder / "scratch", lan_port=623, serial_port=9002)

    def environ(self, values):
        patcher = mock.patch.dict(os.environ, values)
        patcher.start()
        self.addCleanup(patcher.stop)

    def calls(self):
        path = self.folder / "calls.txt"
        return path.read_text().splitlines() if path.exists() else []

    def test_ipmitool_failures_are_one_line(self):
        request = ("chassis", "power", "status")
        cases = [
            ({"FAKE_EXIT": "1", "FAKE_OUT": "out\\n", "FAKE_ERR": "Error: first\\nError: last\\n"},
             "ipmitool chassis power status failed (exit 1): Error: last"),
            ({"FAKE_EXIT": "2", "FAKE_OUT": "said on stdout\\n"},
             "ipmitool chassis power status failed (exit 2): said on stdout"),
            ({"FAKE_EXIT": "1"}, "ipmitool chassis power status failed (exit 1)"),
            ({"FAKE_SLEEP": "5"}, "ipmitool chassis power status: no answer within 0.3 s"),
            ({"PATH": str(self.folder / "scratch")},
             "ipmitool is not installed: it comes with Debian's ipmitool package "
             "(sudo apt-get install ipmitool, or tools/install-deps)"),
        ]
        for values, message in cases:
            with self.subTest(message), mock.patch.dict(os.environ, values):
                with self.assertRaises(bmc.BmcError) as caught:
                    bmc.run_ipmitool(self.bmc, request, timeout=0.3)
                self.assertEqual(str(caught.exception), message)

    def test_requests_and_their_answers(self):
        self.environ({"FAKE_OUT": "Chassis Power is on\\n"})
        self.assertEqual(bmc.power(self.bmc, "status"), "Chassis Power is on\n")
        self.assertEqual(bmc.read_boot_options(self.bmc), "Chassis Power is on\n" * 2)
        bmc.request_clear(self.bmc, self.folder)
        with self.assertRaises(ValueError):
            bmc.power(self.bmc, "explode")
        flags = "-I lanplus -C 3 -H 127.0.0.1 -p 623 -U admin -f " + str(self.bmc.password_file)
        self.assertEqual(self.calls(), [f"ipmitool {flags} chassis power status",
                                        f"ipmitool {flags} chassis bootparam get 5",
                                        f"ipmitool {flags} chassis bootparam get 4",
                                        f"ipmitool {flags} chassis bootdev none clear-cmos=yes"])

    def test_prepare_refuses_what_is_missing(self):
        module = self.folder / "module.so"
        for tool in ("ipmi_sim", "ipmitool"):
            with self.subTest(tool):
                (self.tools / tool).rename(self.folder / tool)
                with self.assertRaisesRegex(bmc.BmcError, f"^{tool} is not installed: it comes "
                                                          f"with Debian's {bmc.PACKAGES[tool]}"):
                    bmc.prepare(self.folder / "scratch", module)
                (self.folder / tool).rename(self.tools / tool)
        with self.assertRaisesRegex(bmc.BmcError, "module .* is not built: cmake --preset host"):
            bmc.prepare(self.folder / "scratch", module)
        module.write_bytes(b"")
        # Alone, it powers no board and serves no Serial over LAN.
        (self.folder / "alone").mkdir()
        alone = (bmc.prepare(self.folder / "alone", module).scratch / bmc.CONFIG_FILE).read_text()
        self.assertFalse([line for line in alone.splitlines()
                          if line.split()[0] in ("startcmd", "sol")])
        prepared = bmc.prepare(self.folder / "scratch", module, valid_timeout=7, sol_port=5,
                               powers_board=True)
        ports = (prepared.lan_port, prepared.serial_port)
        self.assertTrue(all(isinstance(port, int) and port > 1023 for port in ports), ports)
        self.assertEqual((prepared.sol_port, prepared.powers_board), (5, True))
        config = (prepared.scratch / bmc.CONFIG_FILE).read_text()
        self.assertIn(f'loadlib "{module}" "valid-timeout=7"', config)
        self.assertIn(f"    addr 127.0.0.1 {prepared.lan_port}", config)

    @contextlib.contextmanager
    def terminal(self):
        """This process's standard output and error (the user's terminal,
        for the tools it runs) into a file for the block: yields its path."""
        caught = self.folder / "terminal.txt"
        saved = [os.dup(1), os.dup(2)]
        try:
            with open(caught, "wb") as handle:
                os.dup2(handle.fileno(), 1)
                os.dup2(handle.fileno(), 2)
            yield caught
        finally:
            for number, copy in zip((1, 2), saved):
                os.dup2(copy, number)
                os.close(copy)

    def test_serving_it(self):
        log = self.folder / "bmc.log"
        log.write_text("an earlier start's line\n")
        self.environ({"FAKE_SLEEP": "30"})
        ipmi_sim = " ".join(bmc.ipmi_sim_command(self.bmc))
        # ipmi_sim starts slowly: the first probe fails, as ipmitool does
        # against a port nothing answers on yet, and the second answers.
        (self.tools / "ipmitool").write_text(
            '#!/bin/sh\necho probe >> "$FAKE_FOLDER/probes.txt"\necho " 00 01 51"\n'
            'test -e "$FAKE_FOLDER/probed" && exit 0\n: > "$FAKE_FOLDER/probed"\n'
            'echo "Error: Unable to establish IPMI v2 / RMCP+ session" >&2\nexit 1\n')
        with self.terminal() as terminal, bmc.served(self.bmc, log, timeout=1) as served:
            self.assertIsNone(bmc.stopped(served))
            process = served.process
            # Out of the terminal's process group: a Ctrl-C reaches the tool,
            # which stops it.
            self.assertNotEqual(os.getpgid(process.pid), os.getpgrp())
        self.assertEqual(bmc.stopped(served), "signal 15")
        self.assertEqual(self.calls(), [ipmi_sim])
        self.assertEqual((self.folder / "probes.txt").read_text(), "probe\nprobe\n")
        self.assertEqual(terminal.read_text(), "")
        self.assertEqual((self.bmc.scratch / bmc.IPMI_SIM_COMMAND_FILE).read_text(),
                         ipmi_sim + "\n")
        self.assertIsNotNone(process.poll())

    def test_an_ipmi_sim_that_does_not_start(self):
        log = self.folder / "bmc.log"
        log.write_text("an earlier start's line\n")
        cases = [
            ({"FAKE_EXIT": "1", "FAKE_OUT": "IPMI Simulator versionUnable to load x.so\\n1.0.13\\n"},
             r"^ipmi_sim exited \(1\) at start: Unable to load x.so \(see bmc.log\)$"),
            ({"FAKE_EXIT": "2", "FAKE_OUT": "IPMI Simulator version\\n1.0.13\\n\\nbad line 3\\n"},
             r"^ipmi_sim exited \(2\) at start: bad line 3 \(see bmc.log\)$"),
            ({"FAKE_EXIT": "3"}, r"^ipmi_sim exited \(3\) at start: it printed nothing"),
        ]
        (self.tools / "ipmitool").write_text("#!/bin/sh\n/bin/sleep 0.2\nexit 1\n")
        for values, message in cases:
            with self.subTest(message), mock.patch.dict(os.environ, values):
                with self.assertRaisesRegex(bmc.BmcError, message):
                    with bmc.served(self.bmc, log):
                        self.fail("served")
        # An ipmi_sim that runs and never answers: its probes fail, or one
        # hangs (it is cut at the deadline, and the start ends all the same).
        for probe in ("/bin/sleep 0.2\nexit 1", "exec /bin/sleep 5"):
            (self.tools / "ipmitool").write_text(f"#!/bin/sh\n{probe}\n")
            with self.subTest(probe), mock.patch.dict(os.environ, {"FAKE_SLEEP": "5"}):
                with self.assertRaisesRegex(bmc.BmcError, r"^ipmi_sim did not answer on 127.0.0.1:"
                                                          r"623 within 0.5 s \(see bmc.log\)"):
                    with bmc.served(self.bmc, log, timeout=0.5):
                        self.fail("served")

    def test_a_bmc_that_is_not_running(self):
        with bmc.not_running(self.folder / "scratch") as absent:
            self.assertFalse(absent.running)
            self.assertGreater(absent.serial_port, 1023)
            with self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", absent.serial_port), timeout=2).close()
        self.assertEqual(list((self.folder / "scratch").iterdir()), [])


class FakeProcess:
    """A served ipmi_sim stand-in: poll() answers returncode (None: running)."""

    def __init__(self, returncode=None, stubborn=False):
        self.returncode = returncode
        self.stubborn = stubborn
        self.calls = []

    def poll(self):
        return self.returncode

    def terminate(self):
        self.calls.append("terminate")
        if not self.stubborn:
            self.returncode = -15

    def wait(self, timeout=None):
        self.calls.append(("wait", timeout))
        if self.returncode is None:
            raise subprocess.TimeoutExpired("ipmi_sim", timeout)
        return self.returncode

    def kill(self):
        self.calls.append("kill")
        self.returncode = -9


class StopTest(unittest.TestCase):
    def test_how_a_served_ipmi_sim_ended(self):
        base = bmc.Bmc(Path("/r/scratch"), 1, 2)
        self.assertIsNone(bmc.stopped(base))
        for code, expected in [(None, None), (0, "exit status 0"), (1, "exit status 1"),
                               (-9, "signal 9")]:
            with self.subTest(code):
                served = dataclasses.replace(base, process=FakeProcess(code))
                self.assertEqual(bmc.stopped(served), expected)


if __name__ == "__main__":
    unittest.main()
