"""tools/boot-board: boot a described board in OVMF under QEMU and show what
the drivers did.

    tools/boot-board BOARD.toml [--out DIR] [--from-shell]

By default the board boots as shipped: the DXE core dispatches the fixture
and the drivers from the flash image that the emulator build writes.
--from-shell loads them from the shell instead, after PCI enumeration.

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

from . import channels, deps, layout, linux, osview, qemu, results
from .board import BoardError, read_board

RESULT_FILES = ("type9.txt", "cmos-ports.txt", "console.log", "loads.txt", "dispatched.txt",
                "way.txt", "qemu-stderr.txt", "os-init.log", "os-type9.txt", "os-pci.txt",
                "os-slots.txt")

WAY_DISPATCHED = "as shipped: the DXE core dispatched the drivers from the flash image\n"
WAY_FROM_SHELL = "from the shell: loaded after PCI enumeration, from the boot disk\n"


# A 2 MiB FAT disk holds startup.nsh, the images and the probes.
BOOT_DISK_MFORMAT = ["-C", "-t", "32", "-h", "2", "-s", "32"]


def _fat_disk(path, files, geometry=BOOT_DISK_MFORMAT):
    deps.run(["mformat", "-i", path, *geometry, "::"])
    deps.run(["mcopy", "-i", path, *files, "::"])


def _failed_boot(exit_code, timeout, what, stderr_name):
    if exit_code == qemu.STOPPED:
        return f"{what}: the shell abandoned startup.nsh, so QEMU was stopped (see console.log)"
    if exit_code is None:
        return f"{what}: QEMU did not finish within {timeout} s and was stopped"
    if exit_code != 0:
        return f"{what}: QEMU exited with {exit_code} (see {stderr_name})"
    return None


def store_clear_request(board, scratch, vars_file, timeout):
    """Boots the stock flash image once to put the board's clear request in
    the non-volatile variable store in vars_file, as the component that asks
    for a clear would before the next power-on. Returns a failure or None."""
    folder = scratch / "clear-request"
    folder.mkdir()
    (folder / "startup.nsh").write_text(qemu.clear_request_script(board))
    _fat_disk(folder / "boot.img", [folder / "startup.nsh"])
    command = qemu.qemu_command(deps.OVMF_CODE, vars_file, folder / "boot.img", {}, {}, [])
    (folder / "qemu-command.txt").write_text(" ".join(map(str, command)) + "\n")
    exit_code = qemu.boot(command, folder / "console.log", folder / "qemu-stderr.txt", timeout)
    failure = _failed_boot(exit_code, timeout, "the boot that stores IpmiCmosClear",
                           "scratch/clear-request/qemu-stderr.txt")
    if failure is None and "setvar: Unable to set" in results.console_text(
            (folder / "console.log").read_bytes()):
        failure = "the shell could not store IpmiCmosClear (see scratch/clear-request/console.log)"
    return failure


def boot_board(board, plan, out, timeout, from_shell=False, with_os=False):
    """Boots board laid out as plan, as shipped (the drivers in the flash
    image) or from the shell, and collects the results folder out. With
    with_os the shell then starts Linux, whose view is checked against the
    firmware's records. Returns the failures (empty when the run is good)
    and the OS report."""
    out.mkdir(parents=True, exist_ok=True)
    scratch = out / "scratch"
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir()
    for name in list(channels.DEBUGCON_FILES.values()) + list(RESULT_FILES):
        (out / name).unlink(missing_ok=True)
    (out / "way.txt").write_text(WAY_FROM_SHELL if from_shell else WAY_DISPATCHED)
    # First, so an archive that cannot be reached fails the run at once.
    os_files = None
    if with_os:
        (scratch / "linux").mkdir()
        os_files = linux.prepare(scratch / "linux")

    for disk in layout.card_disks(plan, scratch).values():
        with open(disk, "wb") as handle:
            handle.truncate(layout.CARD_DISK_BYTES)

    failures = []
    # vars-before.fd is the store as the run finds it, kept for a rerun by
    # hand; the run itself writes to vars.fd.
    vars_before = scratch / "vars-before.fd"
    shutil.copyfile(deps.OVMF_VARS, vars_before)
    if from_shell:
        code = deps.OVMF_CODE
    else:
        code = scratch / "flash.fd"
        shutil.copyfile(deps.flash_image(), code)
        if board.cmos_clear is not None:
            failure = store_clear_request(board, scratch, vars_before, timeout)
            if failure is not None:
                return [failure], ""
    vars_file = scratch / "vars.fd"
    shutil.copyfile(vars_before, vars_file)

    boot_disk = scratch / "boot.img"
    script = qemu.startup_script(board, from_shell)
    disk_files = [scratch / "startup.nsh", *deps.image_paths(from_shell)]
    geometry = BOOT_DISK_MFORMAT
    if os_files is not None:
        # Linux after the probes, in place of the power-off.
        script = script.removesuffix("reset -s\r\n")
        script += "".join(line + "\r\n" for line in linux.startup_lines())
        disk_files += list(os_files.values())
        geometry = linux.BOOT_DISK_MFORMAT
    (scratch / "startup.nsh").write_text(script)
    _fat_disk(boot_disk, disk_files, geometry)

    debugcon = {port: out / name for port, name in channels.DEBUGCON_FILES.items()}
    debugcon |= {port: scratch / f"port-{port:02x}.bin" for port in channels.CMOS_PORTS}
    fw_cfg = {}
    for name, data in channels.fw_cfg_files(board, plan.topology_hob).items():
        path = scratch / f"fw_cfg-{name.rsplit('/', 1)[-1]}.bin"
        path.write_bytes(data)
        fw_cfg[name] = path
    command = qemu.qemu_command(code, vars_file, boot_disk, debugcon, fw_cfg,
                                layout.device_arguments(plan, scratch))
    if os_files is not None:
        command += linux.qemu_arguments(out / "os-init.log")
    (scratch / "qemu-command.txt").write_text(" ".join(map(str, command)) + "\n")

    exit_code = qemu.boot(command, out / "console.log", out / "qemu-stderr.txt", timeout)
    failure = _failed_boot(exit_code, timeout, "the board's boot", "qemu-stderr.txt")
    if failure is not None:
        failures.append(failure)
    if (out / "qemu-stderr.txt").stat().st_size == 0:
        (out / "qemu-stderr.txt").unlink()

    console = results.console_text((out / "console.log").read_bytes())
    images = (deps.FIXTURE_IMAGE,) + deps.PRODUCT_IMAGES
    if from_shell:
        statuses = results.load_statuses(console)
        load_text = ""
        for image in images:
            status = statuses.get(image, "not loaded")
            load_text += f"{image}: {status}\n"
            if status != "Success":
                failures.append(f"{image}: {status}")
        (out / "loads.txt").write_text(load_text)
        if "setvar: Unable to set" in console:
            failures.append("the shell could not set IpmiCmosClear (see console.log)")
    else:
        names = [Path(image).stem for image in images]
        dispatched = results.dispatch_lines(names, console)
        (out / "dispatched.txt").write_text(dispatched)
        for line in dispatched.splitlines():
            name, status = line.split(": ", 1)
            if status == "not loaded":
                failures.append(f"{name} was not dispatched from the flash image, or did not stay "
                                f"loaded (dh -p LoadedImage does not list it)")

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

    report = ""
    if os_files is not None:
        (out / "os-init.log").touch()
        report, os_failures = osview.write_results(out, out / "os-init.log", out / "console.log",
                                                   out / "type9.txt")
        failures += os_failures
    return failures, report


def parse_arguments(argv):
    parser = argparse.ArgumentParser(prog="boot-board", description=__doc__.splitlines()[0])
    parser.add_argument("board", nargs="?", help="board file (TOML)")
    parser.add_argument("--out", help="results folder (default build/boards/<board name>)")
    parser.add_argument("--no-build", action="store_true",
                        help="use the images already built in build/emulator")
    parser.add_argument("--build-only", action="store_true",
                        help="install what is missing and build the emulator preset, then stop "
                             "(with a board, check it too)")
    parser.add_argument("--from-shell", action="store_true",
                        help="load the fixture and the drivers from the shell, after PCI "
                             "enumeration, instead of booting them from the flash image")
    parser.add_argument("--os", action="store_true",
                        help="after the probes, boot Linux and check that what it reads "
                             "(SMBIOS Type 9, PCI functions, slots) agrees with the records")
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
        failures, os_report = boot_board(board, plan, out, arguments.timeout, arguments.from_shell,
                                         arguments.os)
    except BoardError as error:
        print(f"boot-board: {error}", file=sys.stderr)
        return 2
    except (RuntimeError, OSError, subprocess.CalledProcessError, linux.LinuxError) as error:
        print(f"boot-board: {error}", file=sys.stderr)
        return 1
    print(results.summary(out, failures, os_report), end="")
    return 1 if failures else 0
