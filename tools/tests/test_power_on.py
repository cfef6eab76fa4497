"""ipmi_sim's startcmd: QEMU's command read from scratch/power-on.json, each
power-on in the first boot folder QEMU has not run in."""

import io
import contextlib
import tempfile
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


if __name__ == "__main__":
    unittest.main()
