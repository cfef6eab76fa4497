"""tools/boot-board: boot a described board in OVMF under QEMU and show what
the drivers did.

    tools/boot-board BOARD.toml [--out DIR]

Exit status: 0 when the run is good, 1 when the boot, a load or the SMBIOS
dump failed (or a command the tool needs), 2 for a board it cannot read or
lay out. tools/README.md describes the board file and the results folder.
"""

import argparse
import shutil
import signal
import subprocess
import sys
from pathlib import Path

from . import channels, deps, layout, qemu, results
from .board import BoardError, read_board

RESULT_FILES = ("type9.txt", "cmos-ports.txt", "console.log", "loads.txt", "qemu-stderr.txt")


def boot_board(board, plan, out, timeout):
    """Boots board laid out as plan, collects the results folder out;
    returns the list of failures (empty when the run is good)."""
    out.mkdir(parents=True, exist_ok=True)
    scratch = out / "scratch"
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir()
    for name in list(channels.DEBUGCON_FILES.values()) + list(RESULT_FILES):
        (out / name).unlink(missing_ok=True)

    for disk in layout.card_disks(plan, scratch).values():
        with open(disk, "wb") as handle:
            handle.truncate(layout.CARD_DISK_BYTES)

    boot_disk = scratch / "boot.img"
    (scratch / "startup.nsh").write_text(qemu.startup_script(board))
    deps.run(["mformat", "-i", boot_disk, "-C", "-t", "32", "-h", "2", "-s", "32", "::"])
    deps.run(["mcopy", "-i", boot_disk, scratch / "startup.nsh", *deps.image_paths(), "::"])
    vars_copy = scratch / "vars.fd"
    shutil.copyfile(deps.OVMF_VARS, vars_copy)

    debugcon = {port: out / name for port, name in channels.DEBUGCON_FILES.items()}
    debugcon |= {port: scratch / f"port-{port:02x}.bin" for port in channels.CMOS_PORTS}
    fw_cfg = {}
    for name, data in channels.fw_cfg_files(board, plan.topology_hob).items():
        path = scratch / f"fw_cfg-{name.rsplit('/', 1)[-1]}.bin"
        path.write_bytes(data)
        fw_cfg[name] = path
    command = qemu.qemu_command(deps.OVMF_CODE, vars_copy, boot_disk, debugcon, fw_cfg,
                                layout.device_arguments(plan, scratch))
    (scratch / "qemu-command.txt").write_text(" ".join(map(str, command)) + "\n")

    failures = []
    exit_code = qemu.boot(command, out / "console.log", out / "qemu-stderr.txt", timeout)
    if exit_code is None:
        failures.append(f"QEMU did not finish within {timeout} s and was stopped")
    elif exit_code != 0:
        failures.append(f"QEMU exited with {exit_code} (see qemu-stderr.txt)")
    if (out / "qemu-stderr.txt").stat().st_size == 0:
        (out / "qemu-stderr.txt").unlink()

    console = results.console_text((out / "console.log").read_bytes())
    statuses = results.load_statuses(console)
    load_text = ""
    for image in (deps.FIXTURE_IMAGE,) + deps.PRODUCT_IMAGES:
        status = statuses.get(image, "not loaded")
        load_text += f"{image}: {status}\n"
        if status != "Success":
            failures.append(f"{image}: {status}")
    (out / "loads.txt").write_text(load_text)

    if "setvar: Unable to set" in console:
        failures.append("the shell could not set IpmiCmosClear (see console.log)")

    # QEMU creates a channel's file only when it starts.
    for path in debugcon.values():
        path.touch()
    (out / "cmos-ports.txt").write_text(results.cmos_lines(
        {port: debugcon[port].read_bytes() for port in channels.CMOS_PORTS}))

    if (out / "smbios.bin").stat().st_size == 0:
        failures.append("no SMBIOS table was dumped")
        (out / "type9.txt").write_text("")
    else:
        decode = subprocess.run(["dmidecode", "--from-dump", str(out / "smbios.bin"), "-t", "9"],
                                capture_output=True, text=True)
        (out / "type9.txt").write_text(decode.stdout)
        if decode.returncode != 0:
            failures.append(f"dmidecode failed: {decode.stderr.strip()}")
    return failures


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="boot-board", description=__doc__.splitlines()[0])
    parser.add_argument("board", nargs="?", help="board file (TOML)")
    parser.add_argument("--out", help="results folder (default build/boards/<board name>)")
    parser.add_argument("--no-build", action="store_true",
                        help="use the images already built in build/emulator")
    parser.add_argument("--build-only", action="store_true",
                        help="install what is missing and build the emulator preset, then stop "
                             "(with a board, check it too)")
    parser.add_argument("--timeout", type=float, default=qemu.BOOT_TIMEOUT_SECONDS,
                        help=f"seconds before QEMU is stopped (default {qemu.BOOT_TIMEOUT_SECONDS})")
    arguments = parser.parse_args(argv)
    if arguments.board is None and not arguments.build_only:
        parser.error("a board file is required")
    return arguments


def main(argv=None):
    arguments = parse_arguments(sys.argv[1:] if argv is None else argv)
    # A test runner's SIGTERM must still reach the cleanup in qemu.boot.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    try:
        # The board is read and laid out before anything is built, so a bad
        # board fails fast.
        board = read_board(arguments.board) if arguments.board else None
        plan = layout.plan_machine(board) if board else None
        if not arguments.no_build:
            deps.ensure_dependencies()
            deps.build_images()
        if board is None or arguments.build_only:
            return 0
        out = Path(arguments.out) if arguments.out else deps.ROOT / "build" / "boards" / board.name
        out = out.resolve()
        failures = boot_board(board, plan, out, arguments.timeout)
    except BoardError as error:
        print(f"boot-board: {error}", file=sys.stderr)
        return 2
    except (RuntimeError, OSError, subprocess.CalledProcessError) as error:
        print(f"boot-board: {error}", file=sys.stderr)
        return 1
    print(results.summary(out, failures), end="")
    return 1 if failures else 0
