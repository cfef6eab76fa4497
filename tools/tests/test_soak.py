"""The soak command's pieces that need no QEMU: seed ranges, the failure
line it shows per seed, seeds counted with a stand-in for boot-board, and
--generate's board file."""

import contextlib
import io
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from boardtools import cli, folders, soak


class SeedsTest(unittest.TestCase):
    def test_ranges_and_lists(self):
        self.assertEqual(soak.parse_seeds("1-4"), [1, 2, 3, 4])
        self.assertEqual(soak.parse_seeds("7"), [7])
        self.assertEqual(soak.parse_seeds("3, 9-11,3"), [3, 9, 10, 11])
        self.assertEqual(len(soak.parse_seeds("1-10000,1-10000")), 10000)

    def test_refusals(self):
        for text, message in (("4-1", "a range must run upwards: '4-1'"),
                              ("x", "not a seed or a range of seeds: 'x'"),
                              ("1-", "not a seed or a range of seeds: '1-'"),
                              ("-3", "not a seed or a range of seeds: '-3'"),
                              ("0-20000", "more than 10000 seeds"),
                              ("1-10000,20000-20001", "more than 10000 seeds"),
                              ("1-10000000", "more than 10000 seeds")):
            with self.subTest(text=text), self.assertRaises(ValueError) as caught:
                started = time.monotonic()
                soak.parse_seeds(text)
            self.assertEqual(str(caught.exception), message)
            # Refused from the range's size, before any list of seeds is
            # built (ten million of them took seconds).
            self.assertLess(time.monotonic() - started, 0.5)

    def test_the_failure_shown_for_a_seed(self):
        report = "System slots:\n...\nFAILED:\n  port 3 (00:04.0), Slot 3: ID planned '3', published '4'\n" \
                 "  another\nResults in /x\n"
        self.assertEqual(soak.first_failure(report),
                         "port 3 (00:04.0), Slot 3: ID planned '3', published '4'")
        self.assertEqual(soak.first_failure("boot-board: the build failed\n"),
                         "boot-board: the build failed")


# A stand-in for boot-board: seed 2 fails with a report, seed 3 with a
# refusal on its standard error (exit 2), the others pass.
BOOT_BOARD = """import sys
seed = sys.argv[sys.argv.index("--generate") + 1]
if seed == "2":
    print("System slots:\\nFAILED:\\n  port 1 (00:02.0), Slot 1: ID planned '1', published '2'")
    sys.exit(1)
if seed == "3":
    print("boot-board: bad", file=sys.stderr)
    sys.exit(2)
print("Results in x")
"""


class SoakCountTest(unittest.TestCase):
    def test_a_failing_seed_counts_as_failed(self):
        with tempfile.TemporaryDirectory() as folder:
            stand_in = Path(folder) / "boot-board"
            stand_in.write_text(BOOT_BOARD)
            stdout = io.StringIO()
            with mock.patch.object(soak, "BOOT_BOARD", stand_in), \
                    mock.patch.object(soak, "SOAK_FOLDER", Path(folder) / "soak"), \
                    contextlib.redirect_stdout(stdout):
                status = soak.main(["--seeds", "1-4", "--no-build"])
            lines = stdout.getvalue().splitlines()
        self.assertEqual(status, 1)
        self.assertEqual([line.split(" (")[0] for line in lines if line.startswith("seed ")],
                         ["seed 1: passed", "seed 2: FAILED", "seed 3: FAILED", "seed 4: passed"])
        self.assertIn("seed 2: FAILED (exit 1, ", stdout.getvalue())
        self.assertIn("port 1 (00:02.0), Slot 1: ID planned '1', published '2'", stdout.getvalue())
        self.assertTrue(lines[-1].startswith("Seeds run: 4, passed: 2, failed: 2 (2, 3); wall time"))


class GeneratedBoardTest(unittest.TestCase):
    def test_plan_of_a_seed_writes_its_board_file_and_plan(self):
        with tempfile.TemporaryDirectory() as folder:
            outputs = []
            for name in ("one", "two"):
                with contextlib.redirect_stdout(io.StringIO()):
                    status = cli.main(["--generate", "11", "--plan", "--out", f"{folder}/{name}"])
                self.assertEqual(status, 0)
                outputs.append({path.name: path.read_text()
                                for path in sorted(Path(folder, name).iterdir())})
            self.assertEqual(sorted(outputs[0]), [folders.MARK_NAME, "board.toml", "plan-type9.txt"])
            self.assertEqual(outputs[0], outputs[1])
            # The kept file boots as the same board.
            with contextlib.redirect_stdout(io.StringIO()):
                cli.main([f"{folder}/one/board.toml", "--plan", "--out", f"{folder}/replay"])
            self.assertEqual(Path(folder, "replay", "plan-type9.txt").read_text(),
                             outputs[0]["plan-type9.txt"])

    def test_a_board_file_and_a_seed_do_not_go_together(self):
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr), self.assertRaises(SystemExit) as caught:
            cli.main(["b.toml", "--generate", "3"])
        self.assertEqual(caught.exception.code, 2)
        self.assertIn("give a board file or --generate SEED, not both", stderr.getvalue())


if __name__ == "__main__":
    unittest.main()
