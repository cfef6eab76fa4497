"""The soak command's pieces that need no QEMU: seed ranges, the failure
line it shows per seed, and --generate's board file."""

import contextlib
import io
import tempfile
import time
import unittest
from pathlib import Path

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
