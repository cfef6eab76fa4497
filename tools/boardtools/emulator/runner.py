"""One run of a board, as a pipeline of stages, each taking what the one
before produced and returning what the next needs:

    prepare   the results folder's first files, the flash image, the card
              and boot disks, QEMU's command line          -> Prepared
    power     QEMU started directly (qemu.boot, watched by shell.Watcher),
              or by the BMC at each power-on (bmcrun.power) -> Powered
    collect   each boot's files read, the images read back (collect.py)
    check     the records held to the plan and Linux's view, inside collect

The direct run and the BMC-powered run differ only in the power stage.
A run writes into a working folder of its own beside its target (see
folders.py) and moves it into place when it reaches its report, passed or
failed, so an interrupted run leaves the previous results as they were.
Every path QEMU is given is relative to the run's folder, and QEMU runs
there, so the command line kept in scratch/qemu-command.txt still works
after the move.
"""

import contextlib
import json
import shutil
from dataclasses import dataclass
from pathlib import Path

from . import bmc, bmcrun, channels, collect, linux, power_on, qemu, results, shell, timings
from .failures import IMAGES, POWER, Failure, render, to_json
from .stages import Boot, Powered, Prepared
from ..base import folders, paths
from ..board import layout, plan
from ..board.board import I2C_SMBUS
from ..checks import i2c_checks
from ..firmware import firmware_volume, flash
from ..supply import releases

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
    accel: object = None            # accel.Accel: KVM or TCG, and why; TCG when None
    images: Path | None = None      # --images: the product images booted in place of the preset's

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
    def with_smbus(self):
        """The board's I2C master is the SMBus controller's: its image boots too."""
        return self.board.i2c_master == I2C_SMBUS

    @property
    def bmc_powered(self):
        """A BMC runs and owns the board's power: ipmi_sim starts QEMU."""
        return self.with_bmc and self.board.bmc.running

    def way_text(self):
        """way.txt: the way, the firmware release and the images it boots."""
        release = self.release
        images = ("the shipped images: the firmware preset's" if release.shipped
                  else "the emulator preset's, built for this release's window")
        if self.images is not None:
            images = f"{self.images} (--images), with the fixture and window of the {release.preset} preset's"
        return (self.way + f"firmware: OVMF {release.name}, {release.debian}'s ovmf "
                f"{self.firmware.version}\n"
                f"images: {images} (build/{release.preset}), window 0x{self.window:08X}\n"
                + (f"accelerator: {self.accel.reason}\n" if self.accel is not None else ""))

    @property
    def accel_name(self):
        return self.accel.name if self.accel is not None else "tcg"


def default_folder(root, name, from_shell=False, with_os=False, release=releases.DEFAULT):
    """build/boards/NAME, with the way and a release other than the default
    in the name, so one board's runs in different ways keep their own results."""
    return Path(root) / "build" / "boards" / (name + (".from-shell" if from_shell else "")
                                              + (".os" if with_os else "")
                                              + ("" if release == releases.DEFAULT else f".{release}"))


# --- Prepare ------------------------------------------------------------------------

def store_clear_request(board, folder, code, vars_file, timeout, accel="tcg"):
    """Boots the stock flash image once to put the board's clear request in
    the non-volatile variable store vars_file (relative to folder), as the
    component that asks for a clear would before the next power-on.
    Returns a Failure or None."""
    scratch = Path("scratch") / "clear-request"
    (folder / scratch).mkdir()
    (folder / scratch / "startup.nsh").write_text(shell.clear_request_script(board))
    qemu.fat_disk(scratch / "boot.img", [scratch / "startup.nsh"], qemu.BOOT_DISK_MB, cwd=folder)
    command = qemu.qemu_command(code, vars_file, scratch / "boot.img", {}, {}, [], accel=accel)
    qemu.write_command(folder / scratch / "qemu-command.txt", command)
    exit_code = qemu.boot(command, folder / scratch / "console.log",
                          folder / scratch / "qemu-stderr.txt", timeout, cwd=folder)
    failure = results.boot_failure(exit_code, timeout, "the boot that stores IpmiCmosClear",
                                   "scratch/clear-request/qemu-stderr.txt")
    if failure is None:
        failure = results.setvar_failure(
            results.console_text((folder / scratch / "console.log").read_bytes()),
            "store", "scratch/clear-request/console.log")
    return None if failure is None else Failure(failure, POWER)


def flash_with_images(run, out):
    """out: the preset's flash image with the product images of --images
    in place of its own (the same files and GUIDs, DIR's images and
    dependency expressions); a Failure when it cannot be built."""
    images = {Path(name).stem: flash.load_driver(run.images / name, "", run.images / f"{Path(name).stem}.depex")
              for name in paths.PRODUCT_IMAGES}
    try:
        flash.reflash(run.firmware.code,
                      paths.flash_image(run.release, bmc=run.with_bmc, smbus=run.with_smbus), out,
                      images)
    except firmware_volume.FlashError as error:
        return Failure(f"the flash image with the images of {run.images}: {error}", IMAGES)
    return None


def boot_disk(run, os_files):
    """What the boot disk holds: (startup.nsh's text, the files beside it,
    its size in MiB). With Linux, the shell starts the kernel after the
    probes in place of the power-off; when the BMC owns the power, the
    script says its steps are done and the board waits at the prompt."""
    files = list(paths.image_paths(run.from_shell, run.release, bmc=run.with_bmc, images=run.images,
                                   smbus=run.with_smbus))
    then = None
    size = qemu.BOOT_DISK_MB
    if os_files is not None:
        then = linux.startup_lines()
        files += list(os_files.values())
        size = linux.BOOT_DISK_MB
    elif run.bmc_powered:
        then = [shell.STEPS_DONE_LINE]
    script = shell.startup_script(run.board, paths.shell_images(run.with_bmc, run.with_smbus),
                                  paths.PROBE_IMAGES,
                                  run.from_shell, then)
    return script, files, size


def prepare(run, folder, stopwatch):
    """The run's first files, its flash image, disks and variable store in
    folder: a Prepared, or the Failure of the boot that stores the clear
    request. Its laps: linux-files, disks, flash-image, and clear-request
    for the boot that stores the board's clear request."""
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
                    for name, path in linux.prepare(
                        folder / scratch / "linux",
                        i2c_checks.os_register_lines(run.board) if run.with_smbus else None).items()}
        stopwatch.lap("linux-files")

    for disk in layout.card_disks(run.machine, folder / scratch).values():
        with open(disk, "wb") as handle:
            handle.truncate(layout.CARD_DISK_BYTES)

    # vars-before.fd is the store as the run finds it, kept for a rerun by
    # hand; the run itself writes to vars.fd.
    vars_before = scratch / "vars-before.fd"
    shutil.copyfile(run.firmware.vars, folder / vars_before)
    stopwatch.lap("disks")
    if run.from_shell:
        code = run.firmware.code
    else:
        code = scratch / "flash.fd"
        if run.images is None:
            shutil.copyfile(paths.flash_image(run.release, bmc=run.with_bmc, smbus=run.with_smbus),
                            folder / code)
        else:
            failure = flash_with_images(run, folder / code)
            if failure is not None:
                return failure
        if run.board.cmos_clear is not None:
            stopwatch.lap("flash-image")
            failure = store_clear_request(run.board, folder, run.firmware.code, vars_before,
                                          run.timeout, run.accel_name)
            if failure is not None:
                return failure
            stopwatch.lap("clear-request")
    stopwatch.lap("flash-image")
    vars_file = scratch / "vars.fd"
    shutil.copyfile(folder / vars_before, folder / vars_file)

    script, files, size = boot_disk(run, os_files)
    (folder / scratch / "startup.nsh").write_text(script)
    qemu.fat_disk(scratch / "boot.img", [scratch / "startup.nsh", *files], size, cwd=folder)
    extra = linux.qemu_arguments("os-init.log") if run.with_os else []
    stopwatch.lap("disks")
    return Prepared(code, vars_file, extra)


def qemu_command_for(run, folder, prepared, boot, devices, console=None):
    """QEMU's command line for a boot whose files go in the folder boot
    (relative to the run's folder; "." for the run's own), its fw_cfg files
    written. console: the serial console's chardev, else standard output."""
    scratch = Path("scratch")
    debugcon = {port: boot / name for port, name in channels.DEBUGCON_FILES.items()}
    debugcon |= {port: boot / collect.cmos_capture(port) for port in channels.CMOS_PORTS}
    if run.with_bmc:
        debugcon |= {port: boot / name for port, name in channels.BMC_DEBUGCON_FILES.items()}
    fw_cfg = {}
    for name, data in channels.fw_cfg_files(run.board, run.machine.topology_hob).items():
        path = scratch / f"fw_cfg-{name.rsplit('/', 1)[-1]}.bin"
        (folder / path).write_bytes(data)
        fw_cfg[name] = path
    return qemu.qemu_command(prepared.code, prepared.vars_file, scratch / "boot.img", debugcon, fw_cfg,
                             layout.device_arguments(run.machine, scratch) + prepared.extra + devices,
                             memory_mb=linux.MEMORY_MB if run.with_os else qemu.MEMORY_MB,
                             cpus=linux.guest_cpus(len(run.machine.root_ports))
                             if run.with_os else 1,
                             console=console,
                             ordered=(channels.CMOS_PORTS, boot / collect.CMOS_ORDER),
                             accel=run.accel_name)


# --- Power -------------------------------------------------------------------------

def power_directly(run, folder, prepared, stopwatch):
    """QEMU started by the tool, its console on a pipe: one boot, its time
    cut where the console shows each stage begin."""
    with contextlib.ExitStack() as stack:
        extra_bmc = []
        if run.with_bmc:
            # A KCS interface with no BMC behind it ([bmc] running = false).
            the_bmc = stack.enter_context(bmc.not_running(folder / "scratch"))
            extra_bmc = bmc.qemu_arguments(the_bmc)
        command = qemu_command_for(run, folder, prepared, Path("."), extra_bmc)
        qemu.write_command(folder / "scratch" / "qemu-command.txt", command)
        milestones = timings.Milestones()
        started = stopwatch.clock()
        exit_code = qemu.boot(command, folder / "console.log", folder / "qemu-stderr.txt",
                              run.timeout, cwd=folder, milestones=milestones)
        stopwatch.laps_at(timings.boot_stages(started, stopwatch.clock(), milestones))
    failure = results.boot_failure(exit_code, run.timeout, "the board's boot", "qemu-stderr.txt")
    return Powered([Boot(folder, None if failure is None else Failure(failure, POWER),
                         results.BmcExpectation(running=False) if run.with_bmc else None)], [])


def power(run, folder, prepared, stopwatch):
    """The power stage: through the BMC when it owns the board's power (its
    boots timed as one lap, boots)."""
    if run.bmc_powered:
        powered = bmcrun.power(run, folder, lambda console, bmc_arguments: qemu_command_for(
            run, folder, prepared, Path(power_on.BOOT_PLACEHOLDER), bmc_arguments, console))
        stopwatch.lap("boots")
        return powered
    return power_directly(run, folder, prepared, stopwatch)


# --- The run ---------------------------------------------------------------------------

RESULT_FILE = "result.json"


def boot_board(run, stopwatch=None):
    """Boots the board of run, collects its results folder and moves it into
    place. Returns the failures (lines, empty when the run is good) and
    the report's extra parts (the plan's comparison, the OS view).
    stopwatch: the run's timings.Stopwatch, with the laps before the boot
    (the plan, the build)."""
    stopwatch = stopwatch or timings.Stopwatch()
    fresh = folders.open_fresh(run.out)
    try:
        failures, report, several = _run(run, fresh, stopwatch)
        lines = render(failures, several)
        stopwatch.lap("collection")
        (fresh / timings.TIMINGS_FILE).write_text(stopwatch.text())
        (fresh / RESULT_FILE).write_text(json.dumps(
            {"passed": not failures, "failures": to_json(failures, several),
             "timings": stopwatch.as_json()}, indent=1) + "\n")
        folders.publish(fresh, run.out, folders.RESULTS)
    except BaseException:
        folders.discard(fresh)
        raise
    return lines, report


def _run(run, folder, stopwatch):
    """The stages in folder: (the failures as values, the report's extra
    parts, whether the run had several boots)."""
    prepared = prepare(run, folder, stopwatch)
    if isinstance(prepared, Failure):
        return [prepared], "", False
    powered = power(run, folder, prepared, stopwatch)
    if not powered.boots:
        return powered.failures, "", False   # the BMC did not start: nothing booted
    failures, report = list(powered.failures), ""
    for boot in powered.boots:
        boot_failures, boot_report = collect.collect(run, boot.folder, boot.failure, boot.expectation,
                                                     boot.cut_short, boot.number, stopwatch)
        failures += boot_failures
        report = boot_report or report
    # The images are read back from what booted, after the boots.
    images_text, image_failures = collect.read_images(run, folder, prepared.code)
    return image_failures + failures, collect.images_part(images_text) + report, len(powered.boots) > 1
