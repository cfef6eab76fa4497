"""tools/soak-boards: boot a range of generated boards and report each seed.

    tools/soak-boards --seeds 1-40 [--shard K/N] [--list] [--out DIR] [--junit FILE]
                      [--os] [--from-shell] [--no-build] [--firmware RELEASE]
                      [--seed-timeout SECONDS]
    tools/soak-boards --merge DIR... [--out DIR] [--junit FILE]

Each seed is one `tools/boot-board --generate SEED` run, in a process of its
own, into build/soak/seed-SEED (its printed report beside it, as
seed-SEED.log). A seed passes only when its run exits 0: it FAILED (a check
of its run: the plan, Linux's records or lspci), was REFUSED (exit 2), was
INTERRUPTED (a signal ended it) or TIMED OUT (still running after
--seed-timeout, so stopped); its line says which. Exit status: 0 when every
seed passed, 1 when one did not (or the build failed), 2 for arguments it
cannot use, 130 and 143 when the soak itself was stopped by SIGINT or
SIGTERM, which it passes on to the seed's run and waits for.

--shard K/N runs every N-th seed of the range from the K-th, so N machines
share a range, each seed once; --list prints the seeds without booting.
Each soak writes soak.json (soak_report.py) into its folder, and with
--junit a JUnit file; --merge reads several shards' folders into one
summary and one JUnit file.
"""

import argparse
import signal
import json
import subprocess
import sys
import time
from pathlib import Path
from time import monotonic

from . import soak_report
from .common import SIGNAL_STATUS, Interrupted, positive
from .soak_report import SeedResult, SoakResultError
from ..base import paths, proc
from ..base.text import signal_name
from ..emulator.runner import RESULT_FILE
from ..supply import releases

SOAK_FOLDER = paths.ROOT / "build" / "soak"
BOOT_BOARD = paths.ROOT / "tools" / "boot-board"
MAX_SEEDS = 10000
# A whole seed's run: up to two boots at their own time-outs (420 s each
# with Linux), and Linux's download.
SEED_TIMEOUT_SECONDS = 1800
# How long a stopped run gets to stop QEMU and put its folders back before
# it is killed.
STOP_SECONDS = 30
# boot-board's status for a run its user cannot use.
REFUSED_STATUS = 2


def parse_seeds(text):
    """"1-40", "7" or "3,9-12" as a list of seeds, in order, each once."""
    seeds, seen = [], set()
    for part in text.split(","):
        first, dash, last = part.strip().partition("-")
        if not first.isdigit() or (dash and not last.isdigit()):
            raise ValueError(f"not a seed or a range of seeds: {part.strip()!r}")
        low, high = int(first), int(last) if dash else int(first)
        if high < low:
            raise ValueError(f"a range must run upwards: {part.strip()!r}")
        # Counted seed by seed: a huge range stops one past the limit, as
        # the repeats it walks over are at most the seeds already taken.
        for seed in range(low, high + 1):
            if seed not in seen:
                if len(seeds) == MAX_SEEDS:
                    raise ValueError(f"more than {MAX_SEEDS} seeds")
                seen.add(seed)
                seeds.append(seed)
    return seeds


def first_failure(out, output, since):
    """The first failure of a seed's run, from the results folder's
    result.json when the run wrote one (at or after since, a time.time()),
    else the last line the run printed (a run refused, stopped, or failed
    before its results folder was written)."""
    result = Path(out) / RESULT_FILE
    try:
        if result.stat().st_mtime >= since:
            failures = json.loads(result.read_text())["failures"]
            if failures:
                return failures[0]["text"]
    except (OSError, ValueError, KeyError, TypeError, IndexError):
        pass
    lines = [line for line in output.splitlines() if line.strip()]
    return lines[-1].strip() if lines else "(no output)"


class TimedOut(Exception):
    """A seed's run was still going at its time-out, and was stopped."""

    def __init__(self, output):
        super().__init__()
        self.output = output


def run_child(command, timeout=None, capture=False):
    """Runs command in a process group of its own, so that a stop reaches it
    once, from here: (its status, its output when captured). TimedOut after
    timeout seconds, and Interrupted when the soak is stopped, each once the
    child has been stopped the same way (SIGTERM, or the soak's signal)."""
    # Leaving the with block closes the pipe and waits for the child.
    with subprocess.Popen([str(part) for part in command], process_group=0, text=True,
                          stdout=subprocess.PIPE if capture else None,
                          stderr=subprocess.STDOUT if capture else None) as process:
        try:
            output = process.communicate(timeout=timeout)[0]
        except subprocess.TimeoutExpired:
            raise TimedOut(proc.stop(process, STOP_SECONDS)) from None
        except Interrupted as stop:
            proc.stop(process, STOP_SECONDS, stop.number)
            raise
        finally:
            # A second stop while the child was being stopped: it goes now.
            if process.poll() is None:
                process.kill()
    return process.returncode, output


def boot_seed(seed, options, timeout, folder=None):
    """(outcome, the run's printed report) of one generated board's run: its
    exit status, or None when it timed out. folder: the soak's folder."""
    folder = SOAK_FOLDER if folder is None else folder
    out = folder / f"seed-{seed}"
    command = [sys.executable, BOOT_BOARD, "--generate", seed, "--no-build", "--out", out, *options]
    try:
        status, output = run_child(command, timeout, capture=True)
    except TimedOut as stopped:
        status, output = None, stopped.output
    (folder / f"seed-{seed}.log").write_text(output)
    return status, output


def outcome(status, took, timeout):
    """A seed's word and what goes in its parentheses."""
    if status is None:
        return "TIMED OUT", f"stopped after {timeout:g} s"
    if status < 0:
        return "INTERRUPTED", f"killed by {signal_name(-status)}, {took:.0f} s"
    if status == 0:
        return "passed", f"{took:.0f} s"
    for number, code in SIGNAL_STATUS.items():
        if status == code:
            return "INTERRUPTED", f"{signal_name(number)}, exit {status}, {took:.0f} s"
    word = "REFUSED" if status == REFUSED_STATUS else "FAILED"
    return word, f"exit {status}, {took:.0f} s"


def _interrupt(number, _frame):
    raise Interrupted(number)


# What a soak's own folder may hold: what it makes.
def _soaks_own(path):
    name = path.name
    return (name in (soak_report.SUMMARY_FILE, soak_report.JUNIT_FILE)
            or (name.startswith("seed-") and name.removeprefix("seed-").removesuffix(".log").isdigit()))


def check_folder(folder):
    """None when the soak may write into folder, else why not."""
    if folder.exists() and not folder.is_dir():
        return f"{folder} is a file: give a folder for --out"
    strangers = sorted(path.name for path in folder.iterdir() if not _soaks_own(path)) if folder.exists() else []
    if strangers:
        return (f"{folder} holds {strangers[0]}, which soak-boards did not make: give a new folder "
                f"or one an earlier soak wrote")
    return None


def write_results(folder, results, wall, options, complete, junit):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / soak_report.SUMMARY_FILE).write_text(
        soak_report.summary_text(results, wall, options, complete))
    for path in junit:
        Path(path).write_text(soak_report.junit_text(results))


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="soak-boards",
                                     description="Boot a range of generated boards and report each seed.")
    parser.add_argument("--seeds", help="seeds to boot: 1-40, or 3,9-12")
    parser.add_argument("--shard", metavar="K/N",
                        help="run the K-th of N disjoint parts of the seeds (every N-th from the K-th)")
    parser.add_argument("--list", action="store_true",
                        help="print the seeds this soak would run, one a line, and stop")
    parser.add_argument("--out", metavar="DIR",
                        help=f"the soak's folder: each seed's results and report, {soak_report.SUMMARY_FILE} "
                             f"and {soak_report.JUNIT_FILE} (default build/soak, without the JUnit file)")
    parser.add_argument("--junit", metavar="FILE", help="write a JUnit XML file, one test case per seed")
    parser.add_argument("--merge", nargs="+", metavar="DIR",
                        help="merge the soak folders of several shards into one summary and JUnit file")
    parser.add_argument("--os", action="store_true", help="boot Linux after each board's probes")
    parser.add_argument("--from-shell", action="store_true",
                        help="load the drivers from the shell instead of the flash image")
    parser.add_argument("--firmware", choices=list(releases.RELEASES),
                        default=releases.DEFAULT, metavar="RELEASE",
                        help="the OVMF release each seed boots in: 2025.02 (default, the shipped "
                             "images) or 2022.11")
    parser.add_argument("--no-build", action="store_true",
                        help="use the images already built for that release")
    parser.add_argument("--seed-timeout", type=positive, default=SEED_TIMEOUT_SECONDS,
                        metavar="SECONDS",
                        help=f"stop a seed's run after this long (default {SEED_TIMEOUT_SECONDS})")
    arguments = parser.parse_args(argv)
    if arguments.merge is not None:
        if arguments.seeds or arguments.shard or arguments.list:
            parser.error("--merge reads finished shards: leave out --seeds, --shard and --list")
        arguments.seed_list = []
        return arguments
    if arguments.seeds is None:
        parser.error("the following arguments are required: --seeds (or --merge DIR...)")
    try:
        arguments.seed_list = parse_seeds(arguments.seeds)
        if arguments.shard:
            arguments.seed_list = soak_report.shard(arguments.seed_list,
                                                    *soak_report.parse_shard(arguments.shard))
    except ValueError as error:
        parser.error(f"--{'shard' if arguments.shard and 'shard' in str(error) else 'seeds'}: {error}")
    return arguments


def _merge(arguments):
    try:
        results, wall, complete = soak_report.merge(Path(folder) / soak_report.SUMMARY_FILE
                                                    for folder in arguments.merge)
    except SoakResultError as error:
        print(f"soak-boards: {error}", file=sys.stderr)
        return 2
    for result in results:
        if not result.passed:
            print(f"seed {result.seed}: {result.outcome} ({result.detail}): {result.failure}")
    if arguments.out:
        write_results(Path(arguments.out).absolute(), results, wall, [], complete,
                      [Path(arguments.out) / soak_report.JUNIT_FILE])
    if arguments.junit:
        Path(arguments.junit).write_text(soak_report.junit_text(results))
    print(soak_report.summary_line(results, len(results), wall)
          + ("" if complete else " (a shard was stopped before its last seed)"))
    return 1 if any(not result.passed for result in results) or not complete else 0


def main(argv=None):
    arguments = parse_arguments(argv)
    if arguments.merge is not None:
        return _merge(arguments)
    seeds = arguments.seed_list
    if arguments.list:
        print("".join(f"{seed}\n" for seed in seeds), end="")
        return 0
    folder = Path(arguments.out).absolute() if arguments.out else SOAK_FOLDER
    problem = check_folder(folder)
    if problem is not None:
        print(f"soak-boards: {problem}", file=sys.stderr)
        return 2
    junit = [path for path in (arguments.junit and Path(arguments.junit).absolute(),
                               arguments.out and folder / soak_report.JUNIT_FILE) if path]
    options = [option for option, wanted in (("--os", arguments.os),
                                             ("--from-shell", arguments.from_shell)) if wanted]
    options += ["--firmware", arguments.firmware]

    started = monotonic()
    results = []
    previous = {number: signal.signal(number, _interrupt) for number in SIGNAL_STATUS}
    try:
        if not arguments.no_build:
            status, _ = run_child([sys.executable, BOOT_BOARD, "--build-only",
                                   "--firmware", arguments.firmware])
            if status != 0:
                print("soak-boards: the build failed", file=sys.stderr)
                return 1
        folder.mkdir(parents=True, exist_ok=True)
        for seed in seeds:
            seed_started, seed_clock = monotonic(), time.time()
            status, output = boot_seed(seed, options, arguments.seed_timeout, folder)
            took = monotonic() - seed_started
            word, detail = outcome(status, took, arguments.seed_timeout)
            board = folder / f"seed-{seed}" / "board.toml"
            failure = None if status == 0 else first_failure(folder / f"seed-{seed}", output, seed_clock)
            results.append(SeedResult(seed, word, detail, status, round(took, 1), failure,
                                      str(board) if board.exists() else None,
                                      str(folder / f"seed-{seed}.log")))
            if status == 0:
                print(f"seed {seed}: {word} ({detail})", flush=True)
                continue
            print(f"seed {seed}: {word} ({detail}): {failure}\n"
                  + (f"  board: {board}\n" if board.exists() else "")
                  + f"  report: {folder / f'seed-{seed}.log'}", flush=True)
    except Interrupted as stop:
        print(f"soak-boards: stopped by {stop} after {len(results)} of {len(seeds)} seeds",
              file=sys.stderr)
        write_results(folder, results, monotonic() - started, options, False, junit)
        return SIGNAL_STATUS[stop.number]
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
    wall = monotonic() - started
    write_results(folder, results, wall, options, True, junit)
    print(soak_report.summary_line(results, len(seeds), wall))
    return 1 if any(not result.passed for result in results) else 0
