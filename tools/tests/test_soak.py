"""The soak command's pieces that need no QEMU: seed ranges, the failure
line it shows per seed, seeds counted with a stand-in for boot-board, and
--generate's board file."""

import contextlib
import io
import json
import os
import signal
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from unittest import mock

from boardtools.base import folders

from boardtools.cli import boot_board as cli, soak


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
                              ("1-10001", "more than 10000 seeds"),
                              ("5-10004,1-5", "more than 10000 seeds"),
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
        with tempfile.TemporaryDirectory() as folder:
            out = Path(folder)
            report = "System slots:\n...\nFAILED:\n  not read\nResults in /x\n"
            # No result.json: the last line the run printed.
            self.assertEqual(soak.first_failure(out, "boot-board: the build failed\n", 0),
                             "boot-board: the build failed")
            (out / "result.json").write_text(json.dumps({"passed": False, "failures": [
                {"boot": None, "kind": "check", "text": "port 3 (00:04.0), Slot 3: ID planned '3', "
                                                        "published '4'"},
                {"boot": None, "kind": "check", "text": "another"}]}))
            self.assertEqual(soak.first_failure(out, report, 0),
                             "port 3 (00:04.0), Slot 3: ID planned '3', published '4'")
            # A result.json an earlier run left, or one that is not JSON: the printed line.
            self.assertEqual(soak.first_failure(out, report, time.time() + 60), "Results in /x")
            (out / "result.json").write_text("{")
            self.assertEqual(soak.first_failure(out, report, 0), "Results in /x")


# A stand-in for boot-board that records its command line (calls.txt beside
# it) and ends each seed's run another way. Stopped by SIGINT or SIGTERM, it
# says so and exits as boot-board does.
BOOT_BOARD = """import json, os, signal, sys, time
from pathlib import Path
here = Path(__file__).parent
arguments = sys.argv[1:]
with open(here / "calls.txt", "a") as calls:
    calls.write(" ".join(arguments) + "\\n")
def stopped(number, frame):
    (here / "stopped.txt").write_text(signal.Signals(number).name)
    print(f"boot-board: stopped by {signal.Signals(number).name}; QEMU is stopped and earlier "
          "results are left as they were", file=sys.stderr)
    sys.exit(128 + number)
signal.signal(signal.SIGINT, stopped)
signal.signal(signal.SIGTERM, stopped)
if "--build-only" in arguments:
    print("building", flush=True)
    sys.exit(int((here / "build-status.txt").read_text()))
seed = arguments[arguments.index("--generate") + 1]
out = Path(arguments[arguments.index("--out") + 1])
if seed in ("1", "2"):
    out.mkdir(parents=True, exist_ok=True)
    (out / "board.toml").write_text("# seed " + seed)
if seed == "1":
    print("System slots:\\nResults in " + str(out))
elif seed == "2":
    print("System slots:\\nFAILED:\\n  port 1 (00:02.0), Slot 1: ID planned '1', published '2'\\n"
          "  another\\nResults in " + str(out))
    (out / "result.json").write_text(json.dumps({"passed": False, "failures": [
        {"boot": None, "kind": "check", "text": "port 1 (00:02.0), Slot 1: ID planned '1', published '2'"}]}))
    sys.exit(1)
elif seed == "3":
    print("boot-board: " + str(out) + " holds notes.txt", file=sys.stderr)
    sys.exit(2)
elif seed == "4":
    os.kill(os.getpid(), signal.SIGINT)
elif seed == "5":
    os.kill(os.getpid(), signal.SIGKILL)
elif seed in ("6", "7"):
    if seed == "7":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    print("booting", flush=True)
    time.sleep(30)
elif seed == "8":
    os.kill(os.getppid(), signal.SIGTERM)
    time.sleep(30)
elif seed == "9":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    (here / "pid.txt").write_text(str(os.getpid()))
    os.kill(os.getppid(), signal.SIGTERM)
    time.sleep(0.5)
    os.kill(os.getppid(), signal.SIGTERM)
    time.sleep(30)
"""
STOPPED = "QEMU is stopped and earlier results are left as they were"


class SoakFixture(unittest.TestCase):
    """The soak over the stand-in boot-board. Its clock moves 25 s at each
    reading."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.stand_in = self.folder / "boot-board"
        self.stand_in.write_text(BOOT_BOARD)
        (self.folder / "build-status.txt").write_text("0")
        self.soak_folder = self.folder / "build" / "soak"
        clock = iter(range(0, 100000, 25))
        for name, value in (("BOOT_BOARD", self.stand_in), ("SOAK_FOLDER", self.soak_folder),
                            ("STOP_SECONDS", 0.5), ("monotonic", lambda: next(clock))):
            patcher = mock.patch.object(soak, name, value)
            patcher.start()
            self.addCleanup(patcher.stop)

    def soak(self, *arguments):
        stdout, stderr = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            status = soak.main(list(arguments))
        return status, stdout.getvalue(), stderr.getvalue()

    def calls(self):
        path = self.folder / "calls.txt"
        return path.read_text().splitlines() if path.exists() else []


class SoakRunTest(SoakFixture):
    """Each seed's line, the summary and the exit status."""

    def test_each_way_a_seed_ends(self):
        soak_folder = self.soak_folder
        report = lambda seed: f"  report: {soak_folder}/seed-{seed}.log"
        board = lambda seed: f"  board: {soak_folder}/seed-{seed}/board.toml"
        cases = [  # (seeds, exit status, the seeds' lines)
            ("1", 0, ["seed 1: passed (25 s)"]),
            ("1,2", 1, ["seed 1: passed (25 s)",
                        "seed 2: FAILED (exit 1, 25 s): port 1 (00:02.0), Slot 1: ID planned '1', "
                        "published '2'", board(2), report(2)]),
            ("3", 1, [f"seed 3: REFUSED (exit 2, 25 s): boot-board: {soak_folder}/seed-3 holds notes.txt",
                      report(3)]),
            ("4", 1, [f"seed 4: INTERRUPTED (SIGINT, exit 130, 25 s): boot-board: stopped by SIGINT; {STOPPED}",
                      report(4)]),
            ("5", 1, ["seed 5: INTERRUPTED (killed by SIGKILL, 25 s): (no output)", report(5)]),
            # Stopped at its time-out as Ctrl-C would stop it, so that it
            # stops QEMU; killed when it does not end.
            # (Long enough for the stand-in to start under load.)
            ("6", 1, [f"seed 6: TIMED OUT (stopped after 2 s): boot-board: stopped by SIGTERM; {STOPPED}",
                      report(6)]),
            ("7", 1, ["seed 7: TIMED OUT (stopped after 2 s): booting", report(7)]),
        ]
        for seeds, status, lines in cases:
            with self.subTest(seeds=seeds):
                count = len(seeds.split(","))
                failed = [seed for seed in seeds.split(",") if seed != "1"]
                timeout = ["--seed-timeout", "2"] if seeds in ("6", "7") else []
                self.assertEqual(self.soak("--seeds", seeds, "--no-build", *timeout),
                                 (status, "\n".join(lines) + "\n"
                                  + f"Seeds run: {count}, passed: {count - len(failed)}, failed: "
                                    f"{len(failed)}{' (' + ', '.join(failed) + ')' if failed else ''}; "
                                    f"wall time {'2 min 5 s' if count == 2 else '1 min 15 s'}\n", ""))
                # Each seed's printed report is kept beside its folder.
                for seed in seeds.split(","):
                    self.assertTrue((soak_folder / f"seed-{seed}.log").exists())
        self.assertEqual((soak_folder / "seed-6.log").read_text(), f"booting\nboot-board: stopped by SIGTERM; {STOPPED}\n")

    def test_each_seeds_line_is_out_before_the_next_seed_runs(self):
        class Pipe(io.StringIO):
            """Standard output as a reader at the other end of a pipe sees it."""
            shown = ""

            def flush(self):
                self.shown = self.getvalue()
        stdout, shown = Pipe(), []
        boot_seed = soak.boot_seed
        def recording(*arguments):
            shown.append(stdout.shown)
            return boot_seed(*arguments)
        with mock.patch.object(soak, "boot_seed", recording), contextlib.redirect_stdout(stdout):
            soak.main(["--seeds", "2,1,3", "--no-build"])
        self.assertEqual([text.count("\nseed ") + text.startswith("seed ") for text in shown], [0, 1, 2])
        self.assertTrue(shown[2].endswith("seed 1: passed (25 s)\n"))

    def test_the_seeds_runs_and_the_build(self):
        # The build's output goes to the terminal as it comes, not into a report.
        with tempfile.TemporaryFile() as terminal:
            saved = os.dup(1)
            os.dup2(terminal.fileno(), 1)
            try:
                status = self.soak("--seeds", "1-2", "--os", "--from-shell", "--firmware", "2022.11")[0]
            finally:
                os.dup2(saved, 1)
                os.close(saved)
            terminal.seek(0)
            self.assertEqual((status, terminal.read()), (1, b"building\n"))
        self.assertEqual(self.calls(), ["--build-only --firmware 2022.11"] + [
            f"--generate {seed} --no-build --out {self.soak_folder}/seed-{seed} --os --from-shell "
            f"--firmware 2022.11" for seed in (1, 2)])
        (self.folder / "calls.txt").unlink()
        (self.folder / "build-status.txt").write_text("1")
        self.assertEqual(self.soak("--seeds", "1"), (1, "", "soak-boards: the build failed\n"))
        self.assertEqual(self.calls(), ["--build-only --firmware 2025.02"])

    def test_a_stopped_soak_stops_the_seeds_run_and_says_so(self):
        before = signal.getsignal(signal.SIGTERM)
        # Seed 8's run sends the soak SIGTERM, then waits to be stopped.
        self.assertEqual(self.soak("--seeds", "1,8,2", "--no-build"),
                         (143, "seed 1: passed (25 s)\n", "soak-boards: stopped by SIGTERM after 1 of 3 seeds\n"))
        self.assertEqual((self.folder / "stopped.txt").read_text(), "SIGTERM")
        self.assertEqual(len(self.calls()), 2)
        self.assertIs(signal.getsignal(signal.SIGTERM), before)

    def test_a_second_stop_kills_the_seeds_run(self):
        # Seed 9's run ignores SIGTERM and sends the soak a second one while
        # the soak waits for it: it is killed then, not left running.
        with mock.patch.object(soak, "STOP_SECONDS", 60):
            started = time.monotonic()
            status, _, stderr = self.soak("--seeds", "9", "--no-build")
        self.assertEqual((status, stderr), (143, "soak-boards: stopped by SIGTERM after 0 of 1 seeds\n"))
        self.assertLess(time.monotonic() - started, 30)
        pid = int((self.folder / "pid.txt").read_text())
        with self.assertRaises(ProcessLookupError):
            os.kill(pid, 0)

    def test_arguments_it_cannot_use(self):
        for arguments, message in (([], "the following arguments are required: --seeds"),
                                   (["--seeds", "x"], "--seeds: not a seed or a range of seeds"),
                                   (["--seeds", "1", "--seed-timeout", "0"], "above 0, not 0"),
                                   (["--seeds", "1", "--seed-timeout", "inf"], "above 0, not inf"),
                                   (["--seeds", "1", "--seed-timeout", "x"], "must be a number of seconds")):
            stderr = io.StringIO()
            with self.subTest(arguments=arguments), self.assertRaises(SystemExit) as caught, \
                    contextlib.redirect_stderr(stderr):
                soak.main(arguments)
            self.assertEqual(caught.exception.code, 2)
            self.assertIn(message, stderr.getvalue())
        self.assertEqual(self.calls(), [])


class ShardTest(SoakFixture):
    """Soaks spread over machines: shards, their lists, their results and
    the merge of them, on the stand-in."""

    def test_the_shards_of_a_range_cover_each_seed_once(self):
        for parts in (1, 3, 7, 40, 50):
            with self.subTest(parts=parts):
                listed = []
                for part in range(1, parts + 1):
                    status, stdout, _ = self.soak("--seeds", "1-40", "--shard", f"{part}/{parts}", "--list")
                    self.assertEqual(status, 0)
                    listed += [int(line) for line in stdout.splitlines()]
                self.assertEqual(sorted(listed), list(range(1, 41)))
        self.assertEqual(self.soak("--seeds", "1-40", "--shard", "2/3", "--list")[1].split()[:3], ["2", "5", "8"])
        self.assertEqual(self.calls(), [])   # --list boots nothing

    def test_shards_merged_equal_one_soak(self):
        whole = self.folder / "whole"
        status, stdout, _ = self.soak("--seeds", "1,2,1", "--no-build", "--out", str(whole))
        self.assertEqual(status, 1)
        shards = [self.folder / f"shard-{part}" for part in (1, 2)]
        for part, shard in enumerate(shards, start=1):
            self.soak("--seeds", "1,2", "--shard", f"{part}/2", "--no-build", "--out", str(shard))
        junit = self.folder / "merged.xml"
        status, merged, _ = self.soak("--merge", *map(str, shards), "--junit", str(junit))
        self.assertEqual(status, 1)
        # The same summary but for the wall time, which adds up the shards'.
        self.assertEqual(merged.splitlines()[-1].split("; wall")[0], stdout.splitlines()[-1].split("; wall")[0])
        self.assertIn("seed 2: FAILED (exit 1, 25 s): port 1 (00:02.0), Slot 1: ID planned '1', published '2'",
                      merged)
        for path in (junit, whole / "junit.xml"):
            suite = ElementTree.parse(path).getroot()
            cases = suite.findall("testcase")
            self.assertEqual([case.get("name") for case in cases], ["seed 1", "seed 2"])
            self.assertEqual([case.find("failure") is not None for case in cases], [False, True])
            self.assertEqual(cases[1].find("failure").text,
                             "port 1 (00:02.0), Slot 1: ID planned '1', published '2'")
            self.assertEqual(suite.get("failures"), "1")
        summary = json.loads((whole / "soak.json").read_text())
        self.assertEqual((summary["version"], summary["complete"], [seed["seed"] for seed in summary["seeds"]]),
                         (1, True, [1, 2]))
        # Only passing shards: exit 0.
        self.assertEqual(self.soak("--merge", str(shards[0]))[0], 0)

    def test_what_it_refuses(self):
        (self.folder / "mine").mkdir()
        (self.folder / "mine" / "notes.txt").write_text("keep")
        (self.folder / "a-file").write_text("keep")
        for arguments, message in (
                (["--seeds", "1", "--shard", "3/2"], "--shard: a shard K/N needs 1 <= K <= N, not 3/2"),
                (["--seeds", "1", "--shard", "x"], "--shard: a shard is K/N, as 2/5, not 'x'"),
                (["--merge", "a", "--seeds", "1"], "--merge reads finished shards")):
            stderr = io.StringIO()
            with self.subTest(arguments), self.assertRaises(SystemExit) as caught, \
                    contextlib.redirect_stderr(stderr):
                soak.main(arguments)
            self.assertEqual(caught.exception.code, 2)
            self.assertIn(message, stderr.getvalue())
        for arguments, message in (
                (["--seeds", "1", "--no-build", "--out", str(self.folder / "mine")],
                 f"soak-boards: {self.folder}/mine holds notes.txt, which soak-boards did not make: "
                 f"give a new folder or one an earlier soak wrote\n"),
                (["--seeds", "1", "--no-build", "--out", str(self.folder / "a-file")],
                 f"soak-boards: {self.folder}/a-file is a file: give a folder for --out\n"),
                (["--merge", str(self.folder / "mine")],
                 f"soak-boards: {self.folder}/mine/soak.json: No such file or directory: give the --out "
                 f"folder of each shard\n")):
            with self.subTest(arguments):
                self.assertEqual(self.soak(*arguments), (2, "", message))
        self.assertEqual((self.folder / "mine" / "notes.txt").read_text(), "keep")
        self.assertEqual(self.calls(), [])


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
