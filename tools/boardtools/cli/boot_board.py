"""tools/boot-board: boot a described board in OVMF under QEMU and show what
the drivers did, held to the slot table planned from the board file.

    tools/boot-board BOARD.toml [--plan] [--out DIR] [--from-shell] [--os] [--firmware RELEASE]
                                [--bmc-session]

By default the board boots as shipped: the DXE core dispatches the fixture
and the drivers from the flash image of the firmware release (--firmware:
2025.02, fetched once, with the firmware preset's images, the shipped
ones; or 2022.11, installed, with the emulator preset's).
--from-shell loads them from the shell instead, after PCI enumeration.
--plan prints the slot table the drivers will publish, without a boot.
--bmc-session, for a board with a running [bmc], keeps the BMC and the
board up after the run's steps, prints the ipmitool command line that
reaches the BMC, and ends the session on Ctrl-C (or SIGTERM), keeping
every boot's results.

Exit status: 0 when the run is good, 1 when the boot, a load, the SMBIOS
dump or a check of the records failed (or a command the tool needs), 2 for
a board it cannot read or lay out, or a results folder it must not
replace; 130 and 143 when stopped by SIGINT or SIGTERM. tools/README.md
describes the board file and the results folder.
"""

import argparse
import signal
import subprocess
import sys
import time
from pathlib import Path

from .common import SIGNAL_STATUS, Interrupted, positive
from ..base import folders, paths
from ..base.folders import FolderError
from ..board import generate, layout, plan
from ..board.board import I2C_SMBUS, WHILE_RUNNING, BoardError, parse_board, read_board
from ..emulator import accel, bmcrun, linux, qemu, results, runner, timings
from ..emulator.runner import RunOptions, boot_board
from ..supply import archive, deps, releases

def _seed(text):
    if not text.isdigit():
        raise argparse.ArgumentTypeError(f"a seed is a whole number, not {text!r}")
    return int(text)


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="boot-board", description="Boot a described board in OVMF under QEMU, show what the "
                                       "drivers did, and hold their slot records to the board's plan.")
    parser.add_argument("board", nargs="?", help="board file (TOML)")
    parser.add_argument("--generate", type=_seed, metavar="SEED",
                        help="boot a board generated from SEED in place of a board file; it is "
                             "written into the results folder as board.toml")
    parser.add_argument("--plan", action="store_true",
                        help="print the slot table the drivers will publish and write "
                             "plan-type9.txt, without a build or a boot")
    parser.add_argument("--out", help="results folder (default build/boards/<board name>, with "
                                      ".from-shell and .os for those ways, .plan for --plan)")
    parser.add_argument("--firmware", choices=sorted(releases.RELEASES, reverse=True),
                        default=releases.DEFAULT, metavar="RELEASE",
                        help=f"the OVMF release to boot in: 2025.02 (default; Debian 13's ovmf, "
                             f"fetched once into a shared cache) with the firmware preset's images, "
                             f"the shipped ones; or 2022.11 (Debian 12's, installed, no download) "
                             f"with the emulator preset's, built for its window")
    parser.add_argument("--no-build", action="store_true",
                        help="use the images already built (build/firmware, or build/emulator "
                             "for 2022.11)")
    parser.add_argument("--build-only", action="store_true",
                        help="install what is missing, fetch the release and build its preset, "
                             "then stop (with a board, check it too)")
    parser.add_argument("--from-shell", action="store_true",
                        help="load the fixture and the drivers from the shell, after PCI "
                             "enumeration, instead of booting them from the flash image")
    parser.add_argument("--os", action="store_true",
                        help="after the probes, boot Linux and check that what it reads "
                             "(SMBIOS Type 9, PCI functions, slots, lspci's decode of each port) "
                             "agrees with the records")
    parser.add_argument("--timeout", type=positive,
                        help=f"seconds before QEMU is stopped (default {qemu.BOOT_TIMEOUT_SECONDS}, "
                             f"with --os {linux.BOOT_TIMEOUT_SECONDS})")
    parser.add_argument("--images", metavar="DIR",
                        help="boot the product images of DIR (each NAME.efi with the NAME.depex of "
                             "the build that made it, as build/edk2/images holds them) in place of "
                             "the preset's: the flash image is built again with them, and images.txt "
                             "holds the images booted to DIR's")
    parser.add_argument("--accel", choices=accel.CHOICES, default=accel.DEFAULT,
                        help="QEMU's accelerator: auto (default) tries KVM once per machine with a "
                             "short boot of the firmware, remembers the answer in the shared cache "
                             "and falls back to TCG; kvm fails the run where KVM does not work; tcg")
    parser.add_argument("--bmc-session", action="store_true",
                        help="with a running [bmc]: after the run's steps, keep the BMC and the "
                             "board up for an operator, print the ipmitool command that reaches "
                             "the BMC, and end on Ctrl-C, keeping every boot's results")
    arguments = parser.parse_args(argv)
    if arguments.board is not None and arguments.generate is not None:
        parser.error("give a board file or --generate SEED, not both")
    if arguments.board is None and arguments.generate is None and not arguments.build_only:
        parser.error("a board file (or --generate SEED) is required")
    if arguments.plan and arguments.build_only:
        parser.error("--plan builds nothing: leave out --build-only")
    if arguments.images is not None and (arguments.plan or arguments.build_only):
        parser.error("--images boots a board: leave out --plan and --build-only")
    if arguments.bmc_session and (arguments.plan or arguments.build_only or arguments.os):
        parser.error("--bmc-session keeps a booted board up: leave out --plan, --build-only "
                     "and --os")
    return arguments


def write_plan(slots, out, board_text=None):
    """The plan folder out: plan-type9.txt (and a generated board's file),
    written as a results folder is, so only a folder of the tool's own is
    replaced."""
    fresh = folders.open_fresh(out)
    try:
        (fresh / "plan-type9.txt").write_text(plan.type9_text(slots))
        if board_text is not None:
            (fresh / "board.toml").write_text(board_text)
        folders.publish(fresh, out, folders.PLAN)
    except BaseException:
        folders.discard(fresh)
        raise
    return plan.report(slots) + f"Plan in {out / 'plan-type9.txt'}\n"


def read_or_generate(arguments):
    """(the checked board, the generated board file's text or None)."""
    if arguments.generate is None:
        return (read_board(arguments.board) if arguments.board else None), None
    text = generate.generate_board(arguments.generate)
    board = parse_board(text, "board.toml")
    board.name = f"seed-{arguments.generate}"
    return board, text


def _run(arguments):
    stopwatch = timings.Stopwatch()
    # The board is read, laid out and planned before anything is built, so
    # a bad board fails fast.
    board, board_text = read_or_generate(arguments)
    if board is not None:
        machine = layout.plan_machine(board)
        slots = plan.plan_slots(board)
        plan.check_designations(board, slots)
        if arguments.plan:
            out = Path(arguments.out) if arguments.out else \
                paths.ROOT / "build" / "boards" / f"{board.name}.plan"
        else:
            out = Path(arguments.out) if arguments.out else \
                runner.default_folder(paths.ROOT, board.name, arguments.from_shell, arguments.os,
                                      arguments.firmware)
        out = out.absolute()
        if arguments.bmc_session and (board.bmc is None or not board.bmc.running):
            raise BoardError("--bmc-session needs a BMC: add a [bmc] table (running = true)",
                             board.file)
        if arguments.os and board.bmc is not None and board.bmc.running and (
                board.bmc.clear_cmos == WHILE_RUNNING or board.bmc.persistent):
            raise BoardError("--os ends the boot with Linux's power-off, and this [bmc] "
                             "power-cycles a running board into more boots: run it without --os",
                             board.file)
        if (board.bmc is not None and board.i2c_master == I2C_SMBUS and not arguments.from_shell
                and not arguments.plan):
            raise BoardError("as shipped, a board boots flash-bmc.fd for its [bmc] or "
                             "flash-smbus.fd for i2c_master = \"smbus\", and no flash image "
                             "holds both: boot it with --from-shell, or choose another "
                             "i2c_master", board.file)
        folders.check_target(out)
        if arguments.images is not None:
            missing = paths.missing_images(arguments.images)
            if missing:
                raise FolderError(f"--images {arguments.images} lacks {', '.join(missing)}: give a "
                                  f"folder with each driver's image and its NAME.depex "
                                  f"(tools/build-edk2 writes build/edk2/images so)")
        if arguments.plan:
            print(write_plan(slots, out, board_text), end="")
            return 0
    stopwatch.lap("plan")
    release = releases.RELEASES[arguments.firmware]
    if not arguments.no_build:
        deps.ensure_dependencies()
    # --no-build asks no package archive when the release is in the cache.
    firmware = releases.ovmf(release, offline=arguments.no_build)
    if not arguments.no_build:
        deps.build_images(release, firmware.code if release.suite else None)
        if board is not None and board.bmc is not None and board.bmc.running:
            deps.build_bmc_module()
    if board is None or arguments.build_only:
        return 0
    window = releases.images_window(paths.cmake_cache(release))
    timeout = arguments.timeout or (linux.BOOT_TIMEOUT_SECONDS if arguments.os
                                    else qemu.BOOT_TIMEOUT_SECONDS)
    try:
        chosen = accel.choose(arguments.accel, firmware.code, firmware.vars)
    except accel.AccelError as error:
        print(f"boot-board: {error}", file=sys.stderr)
        return 2
    run = RunOptions(board=board, machine=machine, slots=slots, out=out,
                     timeout=timeout, firmware=firmware, window=window,
                     from_shell=arguments.from_shell,
                     with_os=arguments.os, board_text=board_text,
                     session=_session() if arguments.bmc_session else None, accel=chosen,
                     images=Path(arguments.images).absolute() if arguments.images else None)
    stopwatch.lap("build")
    failures, extra = boot_board(run, stopwatch)
    warnings = "".join(f"{warning}\n" for warning in slots.warnings)
    print(results.summary(out, failures, extra + warnings) + stopwatch.summary(), flush=True)
    return 1 if failures else 0


def _interrupt(number, _frame):
    raise Interrupted(number)


def _announce(command):
    print(f"boot-board: the board is up behind its BMC; reach it with (Ctrl-C ends the "
          f"session):\n{command}", flush=True)


# How often a session looks at its BMC and board.
WATCH_SECONDS = 0.25


def _wait_for_the_operator(ended):
    """Until SIGINT or SIGTERM, the session's normal end (None), or until
    ended() says why the session cannot go on (its text)."""
    try:
        while (why := ended()) is None:
            time.sleep(WATCH_SECONDS)
    except Interrupted as stop:
        print(f"boot-board: session ended by {stop}; stopping the board and the BMC",
              file=sys.stderr, flush=True)
        return None
    print(f"boot-board: session ended: {why}; stopping the board and the BMC",
          file=sys.stderr, flush=True)
    return why


def _session():
    return bmcrun.Session(announce=_announce, wait=_wait_for_the_operator)


def main(argv=None):
    arguments = parse_arguments(sys.argv[1:] if argv is None else argv)
    # Both unwind through the run's cleanup: QEMU is stopped and the fresh
    # results folder removed, the previous results left as they were.
    previous = {number: signal.signal(number, _interrupt) for number in SIGNAL_STATUS}
    try:
        return _run(arguments)
    except (BoardError, FolderError) as error:
        print(f"boot-board: {error}", file=sys.stderr)
        return 2
    except (RuntimeError, OSError, subprocess.CalledProcessError,
            archive.FetchError) as error:
        print(f"boot-board: {error}", file=sys.stderr)
        return 1
    except Interrupted as stop:
        print(f"boot-board: stopped by {stop}; QEMU is stopped and earlier results are "
              f"left as they were", file=sys.stderr)
        return SIGNAL_STATUS[stop.number]
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
