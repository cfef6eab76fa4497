"""ipmi_sim's startcmd: QEMU's command read from scratch/power-on.json, each
power-on in the first boot folder QEMU has not run in."""

import io
import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

from boardtools.emulator import power_on


class PowerOnTest(unittest.TestCase):
    def test_the_next_boot_and_its_command(self):
        with tempfile.TemporaryDirectory() as folder:
            results = Path(folder)
            self.assertEqual(power_on.next_boot(results), 1)
            (results / "boot-1").mkdir()
            # A folder made for a boot whose QEMU never ran is that boot's still.
            self.assertEqual(power_on.next_boot(results), 1)
            (results / "boot-1" / "qemu-stderr.txt").touch()
            self.assertEqual(power_on.next_boot(results), 2)
        self.assertEqual(power_on.boot_command(["qemu", "file,path={boot}/debug.log", "{boot}"], "boot-2"),
                         ["qemu", "file,path=boot-2/debug.log", "boot-2"])
        self.assertEqual(power_on.inputs_text([Path("a b"), 1]), '{\n "command": [\n  "a b",\n  "1"\n ]\n}\n')

    def test_what_it_refuses_before_starting_anything(self):
        with tempfile.TemporaryDirectory() as folder:
            scratch = Path(folder) / "scratch"
            scratch.mkdir()
            cases = [
                ([], "usage: python3 -m boardtools.emulator.power_on RESULTS/scratch/power-on.json"),
                ([str(scratch / "power-on.json")], "does not hold QEMU's command"),
            ]
            (scratch / "not-json.json").write_text("{")
            cases.append(([str(scratch / "not-json.json")], "does not hold QEMU's command"))
            for arguments, message in cases:
                with self.subTest(arguments), contextlib.redirect_stderr(io.StringIO()) as stderr:
                    self.assertEqual(power_on.main(arguments), 2)
                    self.assertIn(message, stderr.getvalue())
            self.assertEqual(sorted(path.name for path in Path(folder).iterdir()), ["scratch"])

    def test_how_qemu_ended_is_kept_in_its_boot_folder(self):
        # (stand-in for QEMU, signal sent to power_on once it runs, power_on's
        # exit status, qemu-exit.txt)
        cases = [
            (["sh", "-c", "echo said >&2; exit 0"], None, 0, "exit status 0\n"),
            (["sh", "-c", "echo said >&2; exit 3"], None, 3, "exit status 3\n"),
            # ipmi_sim's SIGTERM is passed on; a kill of QEMU itself is its own.
            (["sh", "-c", "echo said >&2; exec sleep 30"], signal.SIGTERM, 128 + 15, "signal 15\n"),
            (["sh", "-c", "echo said >&2; kill -9 $$"], None, 128 + 9, "signal 9\n"),
        ]
        tools = Path(__file__).resolve().parents[1]
        for command, sent, status, exit_text in cases:
            with self.subTest(command=command[-1], sent=sent), \
                    tempfile.TemporaryDirectory() as folder:
                scratch = Path(folder) / "scratch"
                scratch.mkdir()
                (scratch / "power-on.json").write_text(power_on.inputs_text(command))
                child = subprocess.Popen([sys.executable, "-m", power_on.__name__,
                                          str(scratch / "power-on.json")], cwd=tools,
                                         env=dict(os.environ, PYTHONPATH=str(tools)))
                stderr = Path(folder) / "boot-1" / "qemu-stderr.txt"
                if sent is not None:
                    deadline = time.monotonic() + 10
                    while not (stderr.exists() and stderr.read_text()) and time.monotonic() < deadline:
                        time.sleep(0.05)
                    child.send_signal(sent)
                self.assertEqual(child.wait(timeout=10), status)
                self.assertEqual(stderr.read_text(), "said\n")
                self.assertEqual((Path(folder) / "boot-1" / power_on.EXIT_FILE).read_text(), exit_text)


if __name__ == "__main__":
    unittest.main()
