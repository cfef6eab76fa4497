"""Collection: what a boot left in its folder, read into the results
folder's files, its failures and the report's parts; and the images that
booted, read back and held to the shipped ones.

The stage after the power stage: it takes what that stage left (each
boot's folder, its failure, what the BMC was asked) and returns failures
as values (failures.py) and the report's parts; it calls the checks, and
nothing of the stages before it.
"""

import hashlib
from pathlib import Path

from . import channels, qemu, results
from .failures import CHECK, IMAGES, WINDOW, Failure, as_values
from ..base import paths, proc
from ..board import plan
from ..checks import compare, i2c_checks, osview
from ..firmware import firmware_volume
from ..supply import releases
from ..tables import smbios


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
        for name in paths.PRODUCT_IMAGES:
            try:
                images[name] = qemu.fat_file(Path("scratch") / "boot.img", name, cwd=folder)
            except proc.CommandError as error:
                problems[name] = str(error)
        return "boot disk", images, problems
    try:
        drivers = firmware_volume.driver_images((folder / code).read_bytes())
    except (firmware_volume.FlashError, OSError) as error:
        reason = error.strerror if isinstance(error, OSError) else str(error)
        return "flash.fd", {}, {name: reason for name in paths.PRODUCT_IMAGES}
    return "flash.fd", {name + ".efi": image for name, image in drivers.items()}, {}


def images_report(run, folder, code):
    """images.txt: for each product image, the SHA-256 of the bytes that
    booted (booted_images) and of the firmware preset's build, or of the
    folder --images named; when the release boots the shipped images, or
    the run boots a folder's, a Failure for each that differs or could not
    be read back."""
    where, booted, problems = booted_images(run, folder, code)
    lines, failures = [], []
    # With --images, the images booted are held to that folder's.
    reference = str(run.images) if run.images is not None else "build/firmware/images"
    for shipped in paths.shipped_images(run.images):
        name = shipped.name
        image = booted.get(name)
        mine = hashlib.sha256(image).hexdigest() if image is not None else "(not booted)"
        theirs = hashlib.sha256(shipped.read_bytes()).hexdigest() if shipped.exists() else "(not built)"
        same = image is not None and mine == theirs
        read = where + (f", not read back: {problems[name]}" if name in problems else "")
        lines.append(f"{name}  booted ({read}) {mine}  {reference} {theirs}  "
                     f"{'same' if same else 'different'}")
        if (run.release.shipped or run.images is not None) and not same:
            failures.append(Failure(f"{name}: the image booted is not {reference}/{name} "
                                    f"(SHA-256 {mine}, {theirs}): "
                                    + (f"not read back ({where}: {problems[name]})"
                                       if name in problems else "build again"), IMAGES))
    return "".join(line + "\n" for line in lines), failures


def _read_if_there(path):
    return path.read_text(errors="replace") if path.exists() else None


def read_images(run, folder, code):
    """images.txt written from what booted; its text and failures."""
    images_text, image_failures = images_report(run, folder, code)
    (folder / "images.txt").write_text(images_text)
    return images_text, image_failures


def images_part(images_text):
    return "Images booted (images.txt):\n" + "".join(f"  {line}\n" for line in images_text.splitlines())


def collect(run, folder, boot_failure, expectation, cut_short=False, boot=None, stopwatch=None):
    """What the boot in folder left: the load or dispatch report, the CMOS
    writes, the records held to the plan and, with Linux, its view.
    boot_failure: the boot's Failure, or None; cut_short: the board lost
    its power before its steps were done, which a failure names, so
    nothing the boot did not reach is reported. expectation: the
    BmcExpectation for a board with a BMC; boot: the boot's number, None
    for the run's one boot; stopwatch: the run's, lapped at the checks
    (collection before them, checks after). Returns the failures and the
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

    def found(texts, kind=CHECK):
        failures.extend(as_values(texts, kind, boot))

    cmos_writes = {port: (folder / cmos_capture(port)).read_bytes() for port in channels.CMOS_PORTS}
    (folder / "cmos-ports.txt").write_text(results.cmos_lines(cmos_writes))
    ordered = results.cmos_write_order(cmos_writes, (folder / CMOS_ORDER).read_bytes())
    (folder / "cmos-writes.txt").write_text(results.cmos_writes_text(ordered))
    if cut_short:
        return failures, ""

    console = results.console_text((folder / "console.log").read_bytes())
    # With a BMC, the boot-options component is loaded or dispatched too.
    images = paths.shell_images(bmc=run.with_bmc, smbus=run.with_smbus)
    if run.from_shell:
        load_text, load_failures = results.load_report(console, images)
        (folder / "loads.txt").write_text(load_text)
        found(load_failures)
    else:
        dispatched, dispatch_failures = results.dispatch_report(console, images)
        (folder / "dispatched.txt").write_text(dispatched)
        found(dispatch_failures)
    setvar = results.setvar_failure(console, "set", "console.log")
    if setvar is not None:
        found([setvar])
    if run.with_bmc and boot_failure is None:
        bmc_line, bmc_failures = results.bmc_report(
            expectation, (folder / channels.BOOT_OPTIONS_FILE).read_text(errors="replace"),
            ordered, _read_if_there(folder / "bmc-after.txt"))
        (folder / "bmc.txt").write_text(bmc_line + "\n")
        found(bmc_failures)

    # The expander's results count only from a boot that finished too: the
    # probe runs after the drivers.
    if boot_failure is None:
        found(i2c_checks.check_expander(run.board, (folder / "expander.txt").read_text(
            errors="replace")))

    # The records count only from a boot that finished: a dump cut short
    # would show fewer records than the drivers published.
    if boot_failure is not None:
        return failures, ""
    # Images built for another window than the firmware's find no function
    # where they look, and every record is wrong for that one reason: it is
    # said first, in one line.
    window = releases.window_failure(run.window, (folder / "mcfg.txt").read_text(errors="replace"))
    if window is not None:
        found([window], WINDOW)
    if stopwatch is not None:
        stopwatch.lap("collection")
    try:
        type9_text, records, table_failures, report = compare.check_dump(
            run.board, run.slots, folder / "smbios.bin", compare.planned_view(run.board, run.slots),
            plan.RECORD_LENGTH)
    except smbios.DumpError as error:
        found([f"smbios.bin, the SMBIOS table the probe dumped: {error.reason}"])
        return failures, ""
    (folder / "type9.txt").write_text(type9_text)
    found(table_failures)
    if run.with_os:
        (folder / "os-init.log").touch()
        os_report, os_failures = osview.write_results(folder, folder / "os-init.log",
                                                      folder / "console.log", records)
        report += os_report
        found(os_failures)
        if run.with_smbus:
            os_i2c = folder / "os-i2c.txt"
            if os_i2c.exists():
                found(i2c_checks.check_os_i2c(run.board, os_i2c.read_text(errors="replace")))
            elif not os_failures:
                found(["Linux's init printed no I2C part, so no register of the SMBus was read "
                       "(see os-init.log)"])
    if stopwatch is not None:
        stopwatch.lap("checks")
    return failures, report
