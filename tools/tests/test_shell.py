"""The UEFI shell's side of a boot: the scripts of both ways, and the one
watcher of its console, fed as the pipe and the console hub feed it."""

import sys
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

from boardtools.base import paths
from boardtools.board.board import parse_board
from boardtools.emulator import qemu, shell

CLEAR = 'cmos_clear = [1, 0]\ncmos_clear_guid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301"\n'
# The shell's countdown and its first prompt as OVMF 2022.11 prints them on
# the serial console, colour codes and all (a boot's console.log).
COUNTDOWN = (Path(__file__).parent / "shell" / "countdown.bin").read_bytes()
PROMPT = b"\x1b[1m\x1b[33m\x1b[40mShell> \x1b[0m\x1b[37m\x1b[40m"
ECHOED = PROMPT + b"echo boot-board: steps done\r\n"


def startup_script(board, from_shell=False, bmc=False, then=None):
    return shell.startup_script(board, paths.shell_images(bmc), paths.PROBE_IMAGES, from_shell, then)


class ScriptTest(unittest.TestCase):
    def test_as_shipped_the_shell_only_lists_and_probes(self):
        self.assertEqual(startup_script(parse_board(CLEAR, "b.toml")),
                         "dh -p LoadedImage\r\nfs0:\\ExpanderProbe.efi\r\nfs0:\\SmbiosDump.efi\r\n"
                         "reset -s\r\n")

    def test_from_the_shell_it_sets_the_request_and_loads_in_order(self):
        self.assertEqual(
            startup_script(parse_board(CLEAR, "b.toml"), from_shell=True).split("\r\n"),
            ["setvar IpmiCmosClear -guid 3F2504E0-4F89-11D3-9A0C-0305E82C3301 -bs -rt =0100",
             "load fs0:\\BoardFixture.efi", "load fs0:\\SlotInventoryDriver.efi",
             "load fs0:\\CmosResetDriver.efi", "load fs0:\\ExpanderAccessDriver.efi",
             "fs0:\\ExpanderProbe.efi", "fs0:\\SmbiosDump.efi", "reset -s", ""])
        self.assertNotIn("setvar", startup_script(parse_board("", "b.toml"), from_shell=True))

    def test_with_a_bmc_the_boot_options_component_loads_before_the_clear_driver(self):
        lines = startup_script(parse_board("", "b.toml"), from_shell=True, bmc=True).split("\r\n")
        loads = [line for line in lines if line.startswith("load ")]
        self.assertEqual(loads, ["load fs0:\\BoardFixture.efi", "load fs0:\\IpmiBootOptionsDxe.efi",
                                 "load fs0:\\SlotInventoryDriver.efi", "load fs0:\\CmosResetDriver.efi",
                                 "load fs0:\\ExpanderAccessDriver.efi"])
        # As shipped the flash image holds it: the script is the same.
        self.assertEqual(startup_script(parse_board("", "b.toml"), bmc=True),
                         startup_script(parse_board("", "b.toml")))

    def test_the_clear_request_goes_to_the_non_volatile_store(self):
        self.assertEqual(shell.clear_request_script(parse_board(CLEAR, "b.toml")),
                         "setvar IpmiCmosClear -guid 3F2504E0-4F89-11D3-9A0C-0305E82C3301 -bs -rt -nv "
                         "=0100\r\nreset -s\r\n")


# (what the console shows, the events the watcher returns for it, in order)
CONSOLES = [
    ("the countdown", COUNTDOWN, [shell.PRESS_KEY]),
    ("the countdown twice: one key", COUNTDOWN + COUNTDOWN, [shell.PRESS_KEY]),
    ("the steps-done line after its echo", COUNTDOWN + ECHOED + b"boot-board: steps done\r\n" + PROMPT,
     [shell.PRESS_KEY, shell.DONE]),
    ("the echo alone is no marker", COUNTDOWN + ECHOED + PROMPT, [shell.PRESS_KEY]),
    ("a line that only ends in the marker", b"\r\nnot boot-board: steps done\r\n", []),
    ("the shell gives up on the script",
     COUNTDOWN + b"'fs0:\\Missing.efi' is not recognized\r\nScript Error Status: Not Found (line number 2)\r\n",
     [shell.PRESS_KEY, shell.ABORTED]),
    ("nothing the run acts on", b"BdsDxe: loading Boot0001\r\n" * 40, []),
]


class WatcherTest(unittest.TestCase):
    def events(self, pieces):
        watcher = shell.Watcher()
        return [event for piece in pieces for event in watcher.feed(piece)]

    def test_each_console_cut_at_every_byte(self):
        for name, console, expected in CONSOLES:
            with self.subTest(name):
                self.assertEqual(self.events([console]), expected)
                self.assertEqual(self.events([console[i:i + 1] for i in range(len(console))]), expected)
                for cut in range(1, len(console)):
                    self.assertEqual(self.events([console[:cut], console[cut:]]), expected, cut)

    def test_a_long_console_between_the_prompt_and_the_marker(self):
        # The tail kept between pieces is bounded, and still finds what the
        # last piece completes.
        watcher = shell.Watcher()
        self.assertEqual(watcher.feed(COUNTDOWN), [shell.PRESS_KEY])
        for _ in range(100):
            self.assertEqual(watcher.feed(b"x" * 1000 + b"\r\n"), [])
        self.assertLessEqual(len(watcher.tail), shell.TAIL_BYTES)
        self.assertEqual(watcher.feed(b"\nboot-board: steps do"), [])
        self.assertEqual(watcher.feed(b"ne\r\n"), [shell.DONE])


# A stand-in for QEMU on the pipe road: its "console" on standard output,
# the key read from standard input.
FAKE_QEMU = textwrap.dedent("""\
    import os, sys, time
    out = sys.stdout.buffer
    mode = sys.argv[1]
    countdown = open(sys.argv[2], "rb").read()
    if mode == "abort":
        out.write(b"Script Error Status: Not Found\\r\\n"); out.flush()
        time.sleep(30)
    if mode == "silent":
        time.sleep(30)
    # The countdown in two pieces, cut inside the prompt.
    out.write(countdown[:60]); out.flush(); time.sleep(0.1)
    out.write(countdown[60:]); out.flush()
    key = os.read(0, 1)
    out.write(b"key " + key + b"\\r\\n"); out.flush()
    sys.exit(3 if mode == "fails" else 0)
""")


class PipeRoadTest(unittest.TestCase):
    def boot(self, mode, timeout=20):
        folder = Path(self.enterContext(tempfile.TemporaryDirectory()))
        (folder / "fake-qemu.py").write_text(FAKE_QEMU)
        command = [sys.executable, folder / "fake-qemu.py", mode,
                   Path(__file__).parent / "shell" / "countdown.bin"]
        started = time.monotonic()
        code = qemu.boot(command, folder / "console.log", folder / "stderr.txt", timeout)
        return code, (folder / "console.log").read_bytes(), time.monotonic() - started

    def test_the_key_at_the_countdown_then_the_exit_code(self):
        for mode, expected in (("boots", 0), ("fails", 3)):
            with self.subTest(mode):
                code, console, _ = self.boot(mode)
                self.assertEqual(code, expected)
                self.assertEqual(console, COUNTDOWN + b"key \r\r\n")

    def test_an_abandoned_script_stops_qemu_at_once(self):
        code, console, took = self.boot("abort")
        self.assertEqual(code, qemu.STOPPED)
        self.assertLess(took, 10)

    def test_a_silent_qemu_is_stopped_at_the_timeout(self):
        code, console, took = self.boot("silent", timeout=1)
        self.assertIsNone(code)
        self.assertEqual(console, b"")
        self.assertLess(took, 10)


if __name__ == "__main__":
    unittest.main()
