"""tools/soak-boards: boot a range of generated boards and report each seed.

    tools/soak-boards --seeds 1-40 [--os] [--from-shell] [--no-build] [--firmware RELEASE]

Each seed is one `tools/boot-board --generate SEED` run, in a process of its
own, into build/soak/seed-SEED (its printed report beside it, as
seed-SEED.log). A seed fails when any check of its run fails: the plan,
Linux's records or lspci. Exit status: 0 when every seed passed, 1 when one
failed, 2 for arguments it cannot use, 130 when stopped by Ctrl-C.
"""

import argparse
import subprocess
import sys
import time

from . import deps, releases

SOAK_FOLDER = deps.ROOT / "build" / "soak"
BOOT_BOARD = deps.ROOT / "tools" / "boot-board"
MAX_SEEDS = 10000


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
        # Counted before the range is taken, so a huge one is refused at once.
        if high - low + 1 > MAX_SEEDS:
            raise ValueError(f"more than {MAX_SEEDS} seeds")
        for seed in range(low, high + 1):
            if seed not in seen:
                seen.add(seed)
                seeds.append(seed)
        if len(seeds) > MAX_SEEDS:
            raise ValueError(f"more than {MAX_SEEDS} seeds")
    return seeds


def first_failure(output):
    """The first line under FAILED: in a boot-board report, or its last line."""
    lines = output.splitlines()
    if "FAILED:" in lines:
        after = lines[lines.index("FAILED:") + 1:]
        if after:
            return after[0].strip()
    return lines[-1].strip() if lines else "(no output)"


def boot_seed(seed, options):
    """(exit status, printed report) of one generated board's run."""
    out = SOAK_FOLDER / f"seed-{seed}"
    command = [sys.executable, str(BOOT_BOARD), "--generate", str(seed), "--no-build",
               "--out", str(out), *options]
    run = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    (SOAK_FOLDER / f"seed-{seed}.log").write_text(run.stdout)
    return run.returncode, run.stdout


def _duration(seconds):
    minutes, seconds = divmod(round(seconds), 60)
    return f"{minutes} min {seconds} s" if minutes else f"{seconds} s"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="soak-boards",
                                     description="Boot a range of generated boards and report each seed.")
    parser.add_argument("--seeds", required=True, help="seeds to boot: 1-40, or 3,9-12")
    parser.add_argument("--os", action="store_true", help="boot Linux after each board's probes")
    parser.add_argument("--from-shell", action="store_true",
                        help="load the drivers from the shell instead of the flash image")
    parser.add_argument("--firmware", choices=sorted(releases.RELEASES, reverse=True),
                        default=releases.DEFAULT, metavar="RELEASE",
                        help="the OVMF release each seed boots in: 2025.02 (default, the shipped "
                             "images) or 2022.11")
    parser.add_argument("--no-build", action="store_true",
                        help="use the images already built for that release")
    arguments = parser.parse_args(sys.argv[1:] if argv is None else argv)
    try:
        seeds = parse_seeds(arguments.seeds)
    except ValueError as error:
        parser.error(f"--seeds: {error}")
    options = [option for option, wanted in (("--os", arguments.os),
                                             ("--from-shell", arguments.from_shell)) if wanted]
    options += ["--firmware", arguments.firmware]

    started = time.monotonic()
    failed, done = [], 0
    try:
        if not arguments.no_build:
            build = subprocess.run([sys.executable, str(BOOT_BOARD), "--build-only",
                                    "--firmware", arguments.firmware])
            if build.returncode != 0:
                print("soak-boards: the build failed", file=sys.stderr)
                return 1
        SOAK_FOLDER.mkdir(parents=True, exist_ok=True)
        for seed in seeds:
            seed_started = time.monotonic()
            status, output = boot_seed(seed, options)
            took = time.monotonic() - seed_started
            if status == 0:
                print(f"seed {seed}: passed ({took:.0f} s)", flush=True)
            else:
                failed.append(seed)
                print(f"seed {seed}: FAILED (exit {status}, {took:.0f} s): {first_failure(output)}\n"
                      f"  board: {SOAK_FOLDER / f'seed-{seed}' / 'board.toml'}\n"
                      f"  report: {SOAK_FOLDER / f'seed-{seed}.log'}", flush=True)
            done += 1
    except KeyboardInterrupt:
        print(f"soak-boards: stopped by SIGINT after {done} of {len(seeds)} seeds",
              file=sys.stderr)
        return 130
    ran = len(seeds)
    print(f"Seeds run: {ran}, passed: {ran - len(failed)}, failed: {len(failed)}"
          f"{' (' + ', '.join(map(str, failed)) + ')' if failed else ''}; "
          f"wall time {_duration(time.monotonic() - started)}")
    return 1 if failed else 0
