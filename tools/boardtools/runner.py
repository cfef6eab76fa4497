"""One boot of a board: its options, its boot disk, the QEMU runs, and the
results folder they fill.

A run writes into a working folder of its own beside its target (see
folders.py) and moves it into place when it reaches its report, passed or
failed, so an interrupted run leaves the previous results as they were. Every path QEMU
is given is relative to the run's folder, and QEMU runs there, so the
command line kept in scratch/qemu-command.txt still works after the move.
"""

import contextlib
import hashlib
import shutil
from dataclasses import dataclass
from pathlib import Path

from . import (bmc, bmcrun, channels, compare, deps, firmware_volume, folders, layout, linux,
               osview, plan, qemu, releases, results, smbios)

WAY_DISPATCHED = "as shipped: the DXE core dispatched the drivers from the flash image\n"
WAY_FROM_SHELL = "from the shell: loaded after PCI enumeration, from the boot disk\n"


@dataclass(frozen=True)
class RunOptions:
    """Everything one boot depends on."""
    board: object           # the checked Board
    machine: object         # its layout.MachinePlan
    slots: object           # its plan.SlotPlan
    out: Path               # the results folder
    timeout: float
    firmware: object        # the releases.Ovmf it boots in
    window: int             # the PCI Express window the images were built for
    from_shell: bool = False
    with_os: bool = False
    board_text: str | None = None   # a generated board's file, kept as board.toml
    session: object = None          # bmcrun.Session: keep the BMC and the board up after the steps

    @property
    def way(self):
        return WAY_FROM_SHELL if self.from_shell else WAY_DISPATCHED

    @property
    def release(self):
        return self.firmware.release

    @property
    def with_bmc(self):
        """The board has a BMC: the boot-options component boots too."""
        return self.board.bmc is not None

    @property
    def bmc_powered(self):
        """A BMC runs and owns the board's power: ipmi_sim starts QEMU."""
        return self.with_bmc and self.board.bmc.running

    def way_text(self):
        """way.txt: the way, the firmware release and the images it boots."""
        release = self.release
        images = ("the shipped images: the firmware preset's" if release.shipped
                  else "the emulator preset's, built for this release's window")
        return (self.way + f"firmware: OVMF {release.name}, {release.debian}'s ovmf "
                f"{self.firmware.version}\n"
                f"images: {images} (build/{release.preset}), window 0x{self.window:08X}\n")


def default_folder(root, name, from_shell=False, with_os=False, release=releases.DEFAULT):
    """build/boards/NAME, with the way and a release other than the default
    in the name, so one board's runs in different ways keep their own results."""
    return Path(root) / "build" / "boards" / (name + (".from-shell" if from_shell else "")
                                              + (".os" if with_os else "")
                                              + ("" if release == releases.DEFAULT else f".{release}"))


# --- The boots -------------------------------------------------------------------

def _write_command(path, command):
    path.write_text(" ".join(map(str, command)) + "\n")


def store_clear_request(board, folder, code, vars_file, timeout):
    """Boots the stock flash image once to put the board's clear request in
    the non-volatile variable store vars_file (relative to folder), as the
    component that asks for a clear would before the next power-on.
    Returns a failure or None."""
    scratch = Path("scratch") / "clear-request"
    (folder / scratch).mkdir()
    (folder / scratch / "startup.nsh").write_text(qemu.clear_request_script(board))
    qemu.fat_disk(scratch / "boot.img", [scratch / "startup.nsh"], qemu.BOOT_DISK_MB, cwd=folder)
    command = qemu.qemu_command(code, vars_file, scratch / "boot.img", {}, {}, [])
    _write_command(folder / scratch / "qemu-command.txt", command)
    exit_code = qemu.boot(command, folder / scratch / "console.log",
                          folder / scratch / "qemu-stderr.txt", timeout, cwd=folder)
    failure = results.boot_failure(exit_code, timeout, "the boot that stores IpmiCmosClear",
                                   "scratch/clear-request/qemu-stderr.txt")
    if failure is None:
        failure = results.setvar_failure(
            results.console_text((folder / scratch / "console.log").read_bytes()),
            "store", "scratch/clear-request/console.log")
    return failure


def boot_disk(run, os_files):
    """What the boot disk holds: (startup.nsh's text, the files beside it,
    its size in MiB). With Linux, the shell starts the kernel after the
    probes in place of the power-off; when the BMC owns the power, the
    script says its steps are done and the board waits at the prompt."""
    files = list(deps.image_paths(run.from_shell, run.release, bmc=run.with_bmc))
    then = None
    size = qemu.BOOT_DISK_MB
    if os_files is not None:
        then = linux.startup_lines()
        files += list(os_files.values())
        size = linux.BOOT_DISK_MB
    elif run.bmc_powered:
        then = [bmcrun.STEPS_DONE_LINE]
    return qemu.startup_script(run.board, run.from_shell, then, bmc=run.with_bmc), files, size


def boot_board(run):
    """Boots the board of run, collects its results folder and moves it into
    place. Returns the failures (empty when the run is good) and the
    report's extra parts (the plan's comparison, the OS view)."""
    fresh = folders.open_fresh(run.out)
    try:
        failures, report = _boot(run, fresh)
        folders.publish(fresh, run.out, folders.RESULTS)
    except BaseException:
        folders.discard(fresh)
        raise
    return failures, report


def _boot(run, folder):
    """The run in folder: its files, the boot, then what it left."""
    scratch = Path("scratch")
    (folder / scratch).mkdir()
    (folder / "way.txt").write_text(run.way_text())
    (folder / "plan-type9.txt").write_text(plan.type9_text(run.slots))
    if run.board_text is not None:
        (folder / "board.toml").write_text(run.board_text)
    # First, so an archive that cannot be reached fails the run at once.
    os_files = None
    if run.with_os:
        (folder / scratch / "linux").mkdir()
        os_files = {name: path.relative_to(folder)
                    for name, path in linux.prepare(folder / scratch / "linux").items()}

    for disk in layout.card_disks(run.machine, folder / scratch).values():
        with open(disk, "wb") as handle:
            handle.truncate(layout.CARD_DISK_BYTES)

    # vars-before.fd is the store as the run finds it, kept for a rerun by
    # hand; the run itself writes to vars.fd.
    vars_before = scratch / "vars-before.fd"
    shutil.copyfile(run.firmware.vars, folder / vars_before)
    if run.from_shell:
        code = run.firmware.code
    else:
        code = scratch / "flash.fd"
        shutil.copyfile(deps.flash_image(run.release, bmc=run.with_bmc), folder / code)
        if run.board.cmos_clear is not None:
            failure = store_clear_request(run.board, folder, run.firmware.code, vars_before,
                                          run.timeout)
            if failure is not None:
                return [failure], ""
    vars_file = scratch / "vars.fd"
    shutil.copyfile(folder / vars_before, folder / vars_file)

    script, files, size = boot_disk(run, os_files)
    (folder / scratch / "startup.nsh").write_text(script)
    qemu.fat_disk(scratch / "boot.img", [scratch / "startup.nsh", *files], size, cwd=folder)

    extra = linux.qemu_arguments("os-init.log") if run.with_os else []
    def read_images():
        # The images are read back from what booted, after the boot.
        images_text, image_failures = images_report(run, folder, code)
        (folder / "images.txt").write_text(images_text)
        return images_text, image_failures

    if run.bmc_powered:
        return bmcrun.run_boots(run, folder, lambda console, bmc_arguments: _qemu_command(
            run, folder, code, vars_file, Path(bmc.BOOT_PLACEHOLDER), extra + bmc_arguments,
            console), read_images)

    with contextlib.ExitStack() as stack:
        extra_bmc = []
        if run.with_bmc:
            # A KCS interface with no BMC behind it ([bmc] running = false).
            the_bmc = stack.enter_context(bmc.not_running(folder / scratch))
            extra_bmc = bmc.qemu_arguments(the_bmc)
        command = _qemu_command(run, folder, code, vars_file, Path("."), extra + extra_bmc)
        _write_command(folder / scratch / "qemu-command.txt", command)
        exit_code = qemu.boot(command, folder / "console.log", folder / "qemu-stderr.txt",
                              run.timeout, cwd=folder)
    failures, report = _collect(run, folder, results.boot_failure(
        exit_code, run.timeout, "the board's boot", "qemu-stderr.txt"),
        results.BmcExpectation(running=False) if run.with_bmc else None)
    images_text, image_failures = read_images()
    return image_failures + failures, _images_part(images_text) + report


def _images_part(images_text):
    return "Images booted (images.txt):\n" + "".join(f"  {line}\n"
                                                     for line in images_text.splitlines())


def _qemu_command(run, folder, code, vars_file, boot, devices, console=None):
    """QEMU's command line for a boot whose files go in the folder boot
    (relative to the run's folder; "." for the run's own), its fw_cfg files
    written. console: the serial console's chardev, else standard output."""
    scratch = Path("scratch")
    debugcon = {port: boot / name for port, name in channels.DEBUGCON_FILES.items()}
    debugcon |= {port: boot / cmos_capture(port) for port in channels.CMOS_PORTS}
    if run.with_bmc:
        debugcon |= {port: boot / name for port, name in channels.BMC_DEBUGCON_FILES.items()}
    fw_cfg = {}
    for name, data in channels.fw_cfg_files(run.board, run.machine.topology_hob).items():
        path = scratch / f"fw_cfg-{name.rsplit('/', 1)[-1]}.bin"
        (folder / path).write_bytes(data)
        fw_cfg[name] = path
    return qemu.qemu_command(code, vars_file, scratch / "boot.img", debugcon, fw_cfg,
                             layout.device_arguments(run.machine, scratch) + devices,
                             memory_mb=linux.MEMORY_MB if run.with_os else qemu.MEMORY_MB,
                             cpus=linux.guest_cpus(len(run.machine.root_ports))
                             if run.with_os else 1,
                             console=console,
                             ordered=(channels.CMOS_PORTS, boot / CMOS_ORDER))


# Each extended-CMOS port's capture, and the log both append to, in order.
CMOS_ORDER = Path("scratch") / "cmos-order.bin"


def cmos_capture(port):
    return Path("scratch") / f"port-{port:02x}.bin"


def booted_images(run, folder, code):
    """(where they were read, the product images that booted by file name,
    why each one missing could not be read): read back after the boot from
    what the firmware ran, the PE32 sections in the run's flash image as
    shipped, the files on the boot disk from the shell."""
    if run.from_shell:
        images, problems = {}, {}
        for name in deps.PRODUCT_IMAGES:
            try:
                images[name] = qemu.fat_file(Path("scratch") / "boot.img", name, cwd=folder)
            except deps.CommandError as error:
                problems[name] = str(error)
        return "boot disk", images, problems
    try:
        drivers = firmware_volume.driver_images((folder / code).read_bytes())
    except (firmware_volume.FlashError, OSError) as error:
        reason = error.strerror if isinstance(error, OSError) else str(error)
        return "flash.fd", {}, {name: reason for name in deps.PRODUCT_IMAGES}
    return "flash.fd", {name + ".efi": image for name, image in drivers.items()}, {}


def images_report(run, folder, code):
    """images.txt: for each product image, the SHA-256 of the bytes that
    booted (booted_images) and of the firmware preset's build; when the
    release boots the shipped images, a failure for each that differs or
    could not be read back."""
    where, booted, problems = booted_images(run, folder, code)
    lines, failures = [], []
    for shipped in deps.shipped_images():
        name = shipped.name
        image = booted.get(name)
        mine = hashlib.sha256(image).hexdigest() if image is not None else "(not booted)"
        theirs = hashlib.sha256(shipped.read_bytes()).hexdigest() if shipped.exists() else "(not built)"
        same = image is not None and mine == theirs
        read = where + (f", not read back: {problems[name]}" if name in problems else "")
        lines.append(f"{name}  booted ({read}) {mine}  build/firmware/images {theirs}  "
                     f"{'same' if same else 'different'}")
        if run.release.shipped and not same:
            failures.append(f"{name}: the image booted is not build/firmware/images/{name} "
                            f"(SHA-256 {mine}, {theirs}): "
                            + (f"not read back ({where}: {problems[name]})"
                               if name in problems else "build again"))
    return "".join(line + "\n" for line in lines), failures


def _read_if_there(path):
    return path.read_text(errors="replace") if path.exists() else None


def _collect(run, folder, boot_failure, expectation, cut_short=False):
    """What the boot in folder left: the load or dispatch report, the CMOS
    writes, the records held to the plan and, with Linux, its view.
    boot_failure: the boot's failure line, or None; cut_short: the board
    lost its power before its steps were done, which boot_failure names,
    so nothing the boot did not reach is reported. expectation: the
    BmcExpectation for a board with a BMC. Returns the failures and the
    report's extra parts."""
    qemu_paths = [folder / name for name in channels.DEBUGCON_FILES.values()]
    qemu_paths += [folder / cmos_capture(port) for port in channels.CMOS_PORTS]
    qemu_paths += [folder / CMOS_ORDER, folder / "console.log"]
    if run.with_bmc:
        qemu_paths += [folder / name for name in channels.BMC_DEBUGCON_FILES.values()]
    # QEMU creates a channel's file only when it starts.
    for path in qemu_paths:
        path.touch()
    results.keep_unexpected_stderr(folder / "qemu-stderr.txt")
    failures = [] if boot_failure is None else [boot_failure]
    cmos_writes = {port: (folder / cmos_capture(port)).read_bytes() for port in channels.CMOS_PORTS}
    (folder / "cmos-ports.txt").write_text(results.cmos_lines(cmos_writes))
    ordered = results.cmos_write_order(cmos_writes, (folder / CMOS_ORDER).read_bytes())
    (folder / "cmos-writes.txt").write_text(results.cmos_writes_text(ordered))
    if cut_short:
        return failures, ""

    console = results.console_text((folder / "console.log").read_bytes())
    # With a BMC, the boot-options component is loaded or dispatched too.
    images = deps.shell_images(bmc=run.with_bmc)
    if run.from_shell:
        load_text, load_failures = results.load_report(console, images)
        (folder / "loads.txt").write_text(load_text)
        failures += load_failures
    else:
        dispatched, dispatch_failures = results.dispatch_report(console, images)
        (folder / "dispatched.txt").write_text(dispatched)
        failures += dispatch_failures
    setvar = results.setvar_failure(console, "set", "console.log")
    if setvar is not None:
        failures.append(setvar)
    if run.with_bmc and boot_failure is None:
        bmc_line, bmc_failures = results.bmc_report(
            expectation, (folder / channels.BOOT_OPTIONS_FILE).read_text(errors="replace"),
            ordered, _read_if_there(folder / "bmc-after.txt"))
        (folder / "bmc.txt").write_text(bmc_line + "\n")
        failures += bmc_failures

    # The records count only from a boot that finished: a dump cut short
    # would show fewer records than the drivers published.
    if boot_failure is not None:
        return failures, ""
    # Images built for another window than the firmware's find no function
    # where they look, and every record is wrong for that one reason: it is
    # said first, in one line.
    window = releases.window_failure(run.window, (folder / "mcfg.txt").read_text(errors="replace"))
    if window is not None:
        failures.insert(0, window)
    try:
        type9_text, records, table_failures, report = compare.check_dump(
            run.board, run.slots, folder / "smbios.bin", compare.planned_view(run.board, run.slots),
            plan.RECORD_LENGTH)
    except smbios.DumpError as error:
        failures.append(f"smbios.bin, the SMBIOS table the probe dumped: {error.reason}")
        return failures, ""
    (folder / "type9.txt").write_text(type9_text)
    failures += table_failures
    if run.with_os:
        (folder / "os-init.log").touch()
        os_report, os_failures = osview.write_results(folder, folder / "os-init.log",
                                                      folder / "console.log", records)
        report += os_report
        failures += os_failures
    return failures, report
