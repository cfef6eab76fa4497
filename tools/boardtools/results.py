"""The results folder: what the shell reported, dmidecode's text of Type 9
records read back into records, and the report the tool prints."""

import re
import signal
from dataclasses import dataclass
from pathlib import Path

from . import bmc, channels, qemu
from .deps import FIXTURE_IMAGE, PRODUCT_IMAGES

# The shell's colour codes.
ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")

LOAD_REPORT = re.compile(r"Image '(?i:fs0:)\\([^']+)' (?:loaded at \S+ - |error in StartImage: )(.+)$")
LOAD_NO_FILE = re.compile(r"load: File not found - '(?i:fs0:)\\([^']+)'")

# The shell's dh lists each image by the name in its file's USER_INTERFACE
# section: "31: ImageDevicePath(..) LoadedImage(SlotInventoryDriver)".
LOADED_IMAGE = re.compile(r"\bLoadedImage\(([^)\s]+)\)")

TYPE9_TITLE = "System Slot Information"
DMIDECODE_HANDLE = re.compile(r"Handle 0x[0-9A-Fa-f]+, DMI type (\d+), (\d+) bytes")


def console_text(raw):
    """The serial console as text, without the shell's colour codes."""
    return ANSI.sub("", raw.decode(errors="replace"))


# The shell's word when it cannot store a variable.
SETVAR_FAILED = "setvar: Unable to set"
# What QEMU says on its standard error that is no fault of the run: a
# network card with no -netdev behind it.
# A NIC with no network behind it, and the KCS interface's BMC socket with
# no BMC listening ([bmc] running = false): both as the board asks.
EXPECTED_STDERR = re.compile(r"^qemu-system-x86_64: (warning: nic \S+ has no peer|"
                             r".*Unable to connect character device ipmi0: .*Connection refused)$")


def signal_name(number):
    """SIGKILL, or "signal 40" for one without a name."""
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def boot_failure(exit_code, timeout, what, stderr_name):
    """A failed QEMU run as a failure line, or None for a good one."""
    if exit_code == qemu.STOPPED:
        return f"{what}: the shell abandoned startup.nsh, so QEMU was stopped (see console.log)"
    if exit_code is None:
        return f"{what}: QEMU did not finish within {timeout:g} s and was stopped"
    if exit_code < 0:   # ended by a signal, as subprocess reports it
        return f"{what}: QEMU was killed by {signal_name(-exit_code)} (see {stderr_name})"
    if exit_code != 0:
        return f"{what}: QEMU exited with {exit_code} (see {stderr_name})"
    return None


def setvar_failure(console, verb, console_name):
    """A failure when the shell could not set "IpmiCmosClear", or None."""
    if SETVAR_FAILED in console:
        return f"the shell could not {verb} IpmiCmosClear (see {console_name})"
    return None


def keep_unexpected_stderr(path):
    """Drops QEMU's expected warnings from its standard error file, and the
    file when nothing else is in it."""
    path = Path(path)
    if not path.exists():
        return
    lines = [line for line in path.read_text(errors="replace").splitlines(keepends=True)
             if not EXPECTED_STDERR.match(line.rstrip("\n"))]
    if lines:
        path.write_text("".join(lines))
    else:
        path.unlink()


def load_report(console, images=(FIXTURE_IMAGE,) + PRODUCT_IMAGES):
    """From the shell: loads.txt's text, and a failure for each of images
    (the shell's, in load order) that did not load and start."""
    statuses = load_statuses(console)
    text, failures = "", []
    for image in images:
        status = statuses.get(image, "not loaded")
        text += f"{image}: {status}\n"
        if status != "Success":
            failures.append(f"{image}: {status}")
    return text, failures


def dispatch_report(console, images=(FIXTURE_IMAGE,) + PRODUCT_IMAGES):
    """As shipped: dispatched.txt's text, and a failure for each of images
    (the flash image's) that the DXE core did not start or that did not
    stay loaded."""
    names = [Path(image).stem for image in images]
    text = dispatch_lines(names, console)
    failures = [f"{name} was not dispatched from the flash image, or did not stay loaded "
                f"(dh -p LoadedImage does not list it)"
                for name, status in (line.split(": ", 1) for line in text.splitlines())
                if status == "not loaded"]
    return text, failures


def load_statuses(text):
    """The shell's report for each image it loaded, by file name."""
    statuses = {}
    for line in text.splitlines():
        if match := LOAD_REPORT.search(line):
            statuses[match.group(1)] = match.group(2).strip()
        elif match := LOAD_NO_FILE.search(line):
            statuses[match.group(1)] = "file not found"
    return statuses


def loaded_image_names(text):
    """The names that "dh -p LoadedImage" listed, in its order."""
    return [match.group(1) for match in LOADED_IMAGE.finditer(text)]


def dispatch_lines(images, text):
    """dispatched.txt: for each image, whether the DXE core started it and
    it is still loaded (a driver whose entry fails is unloaded again)."""
    loaded = set(loaded_image_names(text))
    return "".join(f"{image}: {'started, still loaded' if image in loaded else 'not loaded'}\n"
                   for image in images)


def cmos_lines(writes):
    """cmos-ports.txt from the bytes written to each extended-CMOS port."""
    return "".join(f"{port:02X}:" + "".join(f" {byte:02X}" for byte in writes[port]) + "\n"
                   for port in channels.CMOS_PORTS)


@dataclass
class Type9Record:
    handle: str | None   # dmidecode's "Handle ..." line; the firmware assigns it
    lines: list          # the record's lines, stripped, from "System Slot Information" on
    text: str            # the record as dmidecode printed it

    def field(self, name):
        prefix = f"{name}: "
        for line in self.lines:
            if line.startswith(prefix):
                return line[len(prefix):]
        return None

    @property
    def name(self):
        """How messages name the record."""
        return f"{self.field('Designation')} (ID {self.field('ID')})"

    @property
    def bus_address(self):
        """(segment, bus, device, function), or None without a readable one."""
        match = re.fullmatch(r"([0-9a-f]{4}):([0-9a-f]{2}):([0-9a-f]{2})\.([0-7])",
                             (self.field("Bus Address") or "").lower())
        return tuple(int(part, 16) for part in match.groups()) if match else None


def type9_records(text):
    """The System Slots records in dmidecode's text (with or without its
    header and Handle lines), in order."""
    records = []
    for block in re.split(r"\n[ \t]*\n", text.replace("\r\n", "\n")):
        lines = [line for line in block.splitlines() if line.strip()]
        handle = None
        if lines and DMIDECODE_HANDLE.match(lines[0]):
            handle, lines = lines[0], lines[1:]
        if not lines or lines[0].strip() != TYPE9_TITLE:
            continue
        records.append(Type9Record(handle, [line.strip() for line in lines], block.strip("\n")))
    return records


def table_text(rows):
    """rows of text cells as aligned columns, each line indented by two spaces."""
    widths = [max(len(row[column]) for row in rows) for column in range(len(rows[0]))]
    return "".join("  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() + "\n"
                   for row in rows)


def records_text(type9):
    """type9.txt's records as the report prints them."""
    if not type9.strip():
        return "  (no Type 9 record)\n"
    return type9.strip("\n") + "\n"


# What CmosResetDriver writes for a clear: indexes 06h and 07h to port 72h,
# a zero for each to port 73h.
CMOS_CLEAR_WRITES = {0x72: b"\x06\x07", 0x73: b"\x00\x00"}


def bmc_report(settings, outcome_text, cmos_writes, flags_after_text):
    """The BMC's line for the report and its failures: what the operator
    asked through the BMC, what the board's boot-options component found
    (boot-options.txt), whether the firmware cleared the two locations, and
    whether the BMC's boot flags still ask for a clear after the boot
    (flags_after_text: ipmitool's bootparam get 5, None with no BMC running)."""
    failures = []
    asked = settings.running and settings.clear_cmos
    outcome, line = channels.boot_options_outcome(outcome_text)
    cleared = {port: bytes(cmos_writes.get(port, b"")) for port in channels.CMOS_PORTS} \
        == CMOS_CLEAR_WRITES
    touched = any(cmos_writes.get(port) for port in channels.CMOS_PORTS)

    if not settings.running:
        what = "no BMC running behind the KCS interface"
    elif asked:
        what = "a CMOS clear asked through ipmitool"
    else:
        what = "no CMOS clear asked"
    if outcome is None:
        found = (f"the boot-options component said {line!r}" if line
                 else "the boot-options component wrote nothing")
        failures.append(f"{channels.BOOT_OPTIONS_FILE}: {found}")
    elif outcome == "no answer":
        found = f"the BMC did not answer ({line})"
    else:
        found = f"the component found {line}"
    if cleared:
        done = "the firmware cleared 0x06 and 0x07"
    elif touched:
        done = "the firmware wrote extended CMOS, but not the clear"
    else:
        done = "nothing written to 0x72/0x73"

    if asked and not cleared:
        failures.append(f"a CMOS clear was asked through the BMC, but the firmware did not clear "
                        f"0x06 and 0x07 (cmos-ports.txt; {found})")
    if not asked and touched:
        failures.append(f"the firmware wrote extended CMOS, but no clear was asked "
                        f"(cmos-ports.txt; {found})")
    after = "no BMC to ask afterwards"
    if flags_after_text is not None:
        try:
            flags = bmc.parse_boot_flags(flags_after_text)
        except bmc.BmcError as error:
            failures.append(f"bmc-after.txt: {error}")
            after = "the BMC's flags afterwards unreadable"
        else:
            if flags.asks_for_clear:
                failures.append("the BMC's boot flags still ask for a CMOS clear after the boot "
                                "(bmc-after.txt)")
                after = "the BMC's flags still ask for a clear"
            else:
                after = "the BMC's flags no longer ask for a clear"
    elif settings.running:
        failures.append("the BMC's boot flags were not read after the boot")
    return f"{what}; {found}; {done} (cmos-ports.txt); {after}", failures


def summary(out, failures, extra=""):
    """The report printed after a run: the slot table, then each channel."""
    def read(name):
        # A run that failed early leaves some files unwritten.
        path = out / name
        return path.read_text(errors="replace") if path.exists() else ""

    def section(title, name):
        body = "".join(f"  {line}\n" for line in read(name).splitlines()) or "  (nothing)\n"
        return f"{title} ({name}):\n{body}"

    text = "System slots (type9.txt):\n"
    if not (out / "type9.txt").exists():
        text += "  (not read: the run failed before the records were read)\n"
    else:
        text += records_text(read("type9.txt"))
    text += section("The way the drivers ran", "way.txt")
    if (out / "loads.txt").exists():
        text += section("Image loads", "loads.txt")
    if (out / "dispatched.txt").exists():
        text += section("Dispatched from the flash image", "dispatched.txt")
    text += section("Debug messages", "debug.log")
    text += section("Extended CMOS writes", "cmos-ports.txt")
    if (out / "bmc.txt").exists():
        text += section("CMOS clear through the BMC", "bmc.txt")
    text += section("Expander operations", "expander.txt")
    text += section("I2C requests", "i2c.log")
    text += extra
    if failures:
        text += "FAILED:\n" + "".join(f"  {failure}\n" for failure in failures)
    text += f"Results in {out}\n"
    return text
