"""The results folder: what the shell reported, dmidecode's text of Type 9
records read back into records, and the report the tool prints."""

import re
from dataclasses import dataclass
from pathlib import Path

from . import bmc, channels, qemu
from ..base.paths import FIXTURE_IMAGE, PRODUCT_IMAGES
from ..base.text import ANSI, records_text, signal_name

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
# A NIC with no network behind it, the KCS interface's BMC socket with
# no BMC listening ([bmc] running = false): both as the board asks; and
# ipmi_sim's SIGTERM at a power-off through the BMC (boots.txt names who
# asked for it).
EXPECTED_STDERR = re.compile(r"^qemu-system-x86_64: (warning: nic \S+ has no peer|"
                             r".*Unable to connect character device ipmi0: .*Connection refused|"
                             r"terminating on signal 15 from pid \d+ \(ipmi_sim\))$")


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
    stay loaded (a driver whose entry fails is unloaded again)."""
    loaded = set(loaded_image_names(console))
    text, failures = "", []
    for name in (Path(image).stem for image in images):
        if name in loaded:
            text += f"{name}: started, still loaded\n"
        else:
            text += f"{name}: not loaded\n"
            failures.append(f"{name} was not dispatched from the flash image, or did not stay "
                            f"loaded (dh -p LoadedImage does not list it)")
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


# What CmosResetDriver writes for a clear, in order: index 06h to port 72h
# and a zero to port 73h, then the same for 07h.
CMOS_CLEAR_SEQUENCE = ((0x72, 0x06), (0x73, 0x00), (0x72, 0x07), (0x73, 0x00))


def cmos_write_order(writes, order):
    """The extended-CMOS writes in the order made, as (port, byte): writes
    holds each port's bytes (its own capture), order every byte in the
    order written to either (one log both captures append to). Where both
    ports took the same byte back to back, the log cannot tell them apart:
    the index port is taken first. None when the two captures disagree."""
    index, data = bytes(writes.get(0x72, b"")), bytes(writes.get(0x73, b""))
    order = bytes(order)
    if len(order) != len(index) + len(data):
        return None
    # fits[i, j]: order[i + j:] is a merge of index[i:] and data[j:].
    fits = {}
    for i in range(len(index), -1, -1):
        for j in range(len(data), -1, -1):
            at = i + j
            fits[i, j] = at == len(order) or (
                (i < len(index) and index[i] == order[at] and fits[i + 1, j]) or
                (j < len(data) and data[j] == order[at] and fits[i, j + 1]))
    if not fits[0, 0]:
        return None
    merged, i, j = [], 0, 0
    while i + j < len(order):
        if i < len(index) and index[i] == order[i + j] and fits[i + 1, j]:
            merged.append((0x72, index[i]))
            i += 1
        else:
            merged.append((0x73, data[j]))
            j += 1
    return merged


def cmos_writes_text(writes):
    """cmos-writes.txt: a line for each write, the port and the byte in hex."""
    if writes is None:
        return "the two ports' captures disagree with the log of both (see cmos-ports.txt)\n"
    return "".join(f"{port:02X} {byte:02X}\n" for port, byte in writes)


def _writes_words(writes):
    return ", ".join(f"{port:02X} {byte:02X}" for port, byte in writes) or "none"


@dataclass
class BmcExpectation:
    """What one boot's BMC part should show. running: a BMC behind the KCS
    interface; asked: a clear asked through ipmitool before this boot;
    persistent: asked for every boot; take: this boot should take it (a
    persistent request whose BIOS/POST bit is 0 is not taken again)."""
    running: bool = True
    asked: bool = False
    persistent: bool = False
    take: bool = False


def bmc_report(expected, outcome_text, cmos_writes, after_text):
    """The BMC's line for one boot and its failures: what was asked, what
    the boot-options component found (boot-options.txt), the extended-CMOS
    writes in order (cmos-writes.txt, as (port, byte); None when unreadable),
    and the boot flags and boot info acknowledge after the boot (after_text:
    ipmitool's bootparam get 5 and get 4, None with no BMC running).
    expected None: an operator's boot in a session, reported, not held."""
    failures = []
    outcome, line = channels.boot_options_outcome(outcome_text)
    writes = list(cmos_writes) if cmos_writes is not None else None
    cleared = writes == list(CMOS_CLEAR_SEQUENCE)

    if expected is None:
        what = "the operator's boot"
    elif not expected.running:
        what = "no BMC running behind the KCS interface"
    elif expected.asked:
        kind = "a persistent CMOS clear" if expected.persistent else "a CMOS clear"
        what = f"{kind} asked through ipmitool" + ("" if expected.take else
                                                   ", already handled by an earlier boot")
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
    if writes is None:
        done = "the extended-CMOS writes unreadable"
        failures.append("cmos-writes.txt: the two ports' captures disagree with the log of both")
    elif cleared:
        done = "the firmware cleared 0x06 and 0x07"
    elif writes:
        done = f"the firmware wrote extended CMOS, but not the clear: {_writes_words(writes)}"
    else:
        done = "nothing written to 0x72/0x73"

    take = expected is not None and expected.running and expected.take
    if expected is not None and outcome is not None:
        if take and outcome != "clear acknowledged":
            failures.append(f"a CMOS clear was asked through the BMC, but {found} "
                            f"({channels.BOOT_OPTIONS_FILE})")
        if not take and outcome == "clear acknowledged":
            failures.append(f"{what}, but {found} ({channels.BOOT_OPTIONS_FILE})")
    if expected is not None and writes is not None:
        if take and not cleared:
            failures.append(f"a CMOS clear was asked through the BMC, but the firmware's "
                            f"extended-CMOS writes are {_writes_words(writes)}, not the clear's "
                            f"{_writes_words(CMOS_CLEAR_SEQUENCE)} (cmos-writes.txt)")
        if not take and writes:
            failures.append(f"the firmware wrote extended CMOS ({_writes_words(writes)}), but "
                            f"{what} (cmos-writes.txt)")

    after = ("no BMC to ask afterwards" if expected is not None and not expected.running
             else "the BMC's flags not read after this boot")
    if after_text is not None:
        after, after_failures = _after(expected, after_text)
        failures += after_failures
    elif expected is not None and expected.running:
        failures.append("the BMC's boot flags were not read after the boot")
    return f"{what}; {found}; {done} (cmos-writes.txt); {after}", failures


def _after(expected, text):
    """The words and failures for bmc-after.txt."""
    try:
        flags = bmc.parse_boot_flags(text)
    except bmc.BmcError as error:
        return "the BMC's flags afterwards unreadable", [f"bmc-after.txt: {error}"]
    acknowledge = bmc.parse_boot_info_acknowledge(text)
    failures = []
    if flags.asks_for_clear:
        words = "the BMC's flags still ask for a clear"
    elif expected is None:
        words = "the BMC's flags do not ask for a clear"
    elif expected.asked:
        words = "the BMC's flags no longer ask for a clear"
    else:
        words = "the BMC's flags ask for no clear"
    if acknowledge is None:
        words += "; parameter 4 unread"
        if expected is not None:
            failures.append("bmc-after.txt holds no boot info acknowledge (bootparam get 4)")
    else:
        words += f"; parameter 4's BIOS/POST bit {acknowledge[1] & bmc.BIOS_POST_BIT}"
    if expected is None:
        return words, failures
    if expected.asked and expected.persistent:
        if not flags.asks_for_clear:
            failures.append("the persistent CMOS clear no longer stands after the boot "
                            "(bmc-after.txt): a persistent request keeps its valid and CMOS "
                            "clear bits")
    elif flags.asks_for_clear:
        failures.append("the BMC's boot flags still ask for a CMOS clear after the boot "
                        "(bmc-after.txt)")
    if expected.take and acknowledge is not None and acknowledge[1] & bmc.BIOS_POST_BIT:
        failures.append("the firmware took the clear but did not acknowledge it: parameter 4's "
                        "BIOS/POST bit is still 1 (bmc-after.txt)")
    return words, failures


def summary(out, failures, extra=""):
    """The report printed after a run: the slot table, then each channel."""
    boots = sorted((path for path in out.glob("boot-*") if path.name[5:].isdigit()),
                   key=lambda path: int(path.name[5:]))
    # Several boots: the files of the last one that reached its records (the
    # one the records' checks are of; a boot cut off before them has none,
    # boots.txt says why), each boot's BMC line.
    reached = [boot for boot in boots if (boot / "type9.txt").exists()]
    shown = reached[-1] if reached else boots[-1] if boots else out
    prefix = f"{shown.name}/" if boots else ""

    def read(name):
        # A run that failed early leaves some files unwritten.
        path = shown / name if (shown / name).exists() else out / name
        return path.read_text(errors="replace") if path.exists() else ""

    def section(title, name):
        body = "".join(f"  {line}\n" for line in read(name).splitlines()) or "  (nothing)\n"
        where = prefix + name if (shown / name).exists() else name
        return f"{title} ({where}):\n{body}"

    text = f"System slots ({prefix}type9.txt):\n"
    if not (shown / "type9.txt").exists():
        text += "  (not read: the run failed before the records were read)\n"
    else:
        text += records_text(read("type9.txt"))
    text += section("The way the drivers ran", "way.txt")
    if (shown / "loads.txt").exists():
        text += section("Image loads", "loads.txt")
    if (shown / "dispatched.txt").exists():
        text += section("Dispatched from the flash image", "dispatched.txt")
    text += section("Debug messages", "debug.log")
    text += section("Extended CMOS writes", "cmos-ports.txt")
    text += section("Extended CMOS writes in order", "cmos-writes.txt")
    if (out / "boots.txt").exists():
        text += f"Boots and the BMC (boots.txt):\n" + "".join(
            f"  {line}\n" for line in (out / "boots.txt").read_text().splitlines())
    for boot in boots:
        if boot != shown and (boot / "bmc.txt").exists():
            text += f"CMOS clear through the BMC, {boot.name} ({boot.name}/bmc.txt):\n" + "".join(
                f"  {line}\n" for line in (boot / "bmc.txt").read_text().splitlines())
    if (shown / "bmc.txt").exists():
        text += section("CMOS clear through the BMC" + (f", {shown.name}" if boots else ""),
                        "bmc.txt")
    text += section("Expander operations", "expander.txt")
    text += section("I2C requests", "i2c.log")
    if (shown / "os-i2c.txt").exists():
        text += section("The SMBus registers as Linux reads them", "os-i2c.txt")
    text += extra
    if failures:
        text += "FAILED:\n" + "".join(f"  {failure}\n" for failure in failures)
    text += f"Results in {out}\n"
    return text
