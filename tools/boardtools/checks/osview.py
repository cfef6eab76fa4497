"""What Linux saw, read from the text its /init printed (see linux.py), and
whether it agrees with the Type 9 records read from the firmware's dump:
Linux's own records (its table's bytes, read with the same reader; its
dmidecode text is kept beside them), the PCI functions it enumerated, and
lspci's decode of each record's port (lspci.py).

Everything here is a function of its text inputs; write_results puts the
results into the results folder.
"""
import dataclasses
import re
from dataclasses import dataclass
from pathlib import Path

from . import lspci_checks
from ..base.text import ANSI, table_text
from ..tables import lspci, smbios, type9
from ..tables.lspci import address_text

# What Linux's init (emulator/linux.py) prints around and between its parts.
BEGIN_MARKER = "=== os view begin ==="
END_MARKER = "=== os view end ==="
TYPE9_HEADER = "--- dmidecode -t 9"
# The table's bytes as `dmidecode --dump-bin` writes them, in hex (busybox
# od), so that the tools read Linux's records with their own reader.
TABLE_HEADER = "--- dmidecode --dump-bin, od -An -tx1 -v"
TABLE_FILE = "/tmp/smbios.bin"
PCI_HEADER = "--- pci functions"
SLOTS_HEADER = "--- pci slots"
LSPCI_HEADER = "--- lspci -vvv -nn -D"
# For a board with the SMBus master only: each module's insmod status, the
# adapter i2c-i801 names (its number, or none), then `ADDR REG VALUE` per
# register as i2cget printed it (0xa5), or none.
I2C_HEADER = "--- i2c: insmod, i2cget"
I2C_ADAPTER = "SMBus I801"    # i2c-i801's adapter name: "SMBus I801 adapter at 0700"
INSMOD_STATUS = re.compile(r"insmod (\S+) status (\d+)$")
I2C_ADAPTER_LINE = re.compile(r"adapter (\d+|none)$")
I2C_READ = re.compile(r"([0-9A-F]{2}) ([0-9A-F]{2}) (0x[0-9a-f]{2}|none)$")

# Why Linux's init never finished, as the console tells it: the kernel's
# panic, the EFI stub's error, or the shell's.
REASON = re.compile(r"Kernel panic - not syncing.*|EFI stub: ERROR: .*|Script Error Status: .*"
                    r"|'[^']*' is not recognized as an internal or external command")
PCI_LINE = re.compile(r"(?P<address>[0-9a-f]{4}:[0-9a-f]{2}:[0-9a-f]{2}\.[0-7]) "
                      r"class=0x(?P<class>[0-9a-f]{6}) vendor=0x(?P<vendor>[0-9a-f]{4}) "
                      r"device=0x(?P<device>[0-9a-f]{4})(?: secondary=(?P<secondary>[0-9a-f]{2}|none))?$")
DMIDECODE_STATUS = re.compile(r"dmidecode status (\d+)$")
DUMP_STATUS = re.compile(r"dump status (\d+)$")
LSPCI_STATUS = re.compile(r"lspci status (\d+)$")
HEX_LINE = re.compile(r"(\s*[0-9a-f]{2})*\s*")
HEADERS = (TYPE9_HEADER, TABLE_HEADER, PCI_HEADER, SLOTS_HEADER, LSPCI_HEADER)
PCI_BRIDGE_CLASS = 0x0604
# What write_results writes; a run that fails early leaves none of them.
RESULT_FILES = ("os-type9.txt", "os-smbios.bin", "os-pci.txt", "os-slots.txt", "os-lspci.txt",
                "os-i2c.txt")


class OsViewError(Exception):
    pass


@dataclass
class Function:
    address: str            # 0000:01:00.0, as Linux writes it
    class_code: int
    vendor: int
    device: int
    secondary: int = None   # bridges with a bus behind them only

    @property
    def bus(self):
        return int(self.address[5:7], 16)

    @property
    def is_bridge(self):
        return self.class_code >> 8 == PCI_BRIDGE_CLASS


@dataclass
class OsView:
    type9: str               # dmidecode's text, as Linux ran it
    dmidecode_status: int
    table: bytes             # the table as Linux's dmidecode --dump-bin wrote it
    dump_status: int
    functions: list          # Function, in Linux's order
    slots: list              # (address, name) from /sys/bus/pci/slots
    lspci: str               # lspci -vvv -nn -D, its messages included
    lspci_status: int
    i2c: list = None         # the I2C part's lines, None when the init had none


def _lines(text):
    return text.replace("\r\n", "\n").replace("\r", "").split("\n")


def parse_init_output(text, console=""):
    """The init's three parts. A run counts only when both markers arrived:
    a kernel that panics also ends QEMU with status 0. console is the
    kernel's own port, searched for the reason when a marker is missing."""
    lines = _lines(text)
    found = REASON.search(ANSI.sub("", console.replace("\r", "")))
    reason = f" ({found.group(0).strip()})" if found else " (see the console)"
    if BEGIN_MARKER not in lines:
        raise OsViewError("Linux's init printed nothing: no start marker" + reason)
    lines = lines[lines.index(BEGIN_MARKER) + 1:]
    if END_MARKER not in lines:
        raise OsViewError("Linux's init stopped before its end marker" + reason)
    lines = lines[:lines.index(END_MARKER)]

    sections = {}
    current = None
    for line in lines:
        if line in HEADERS or line == I2C_HEADER:
            current = sections.setdefault(line, [])
        elif current is not None:
            current.append(line)
    for header in HEADERS:
        if header not in sections:
            raise OsViewError(f"the init's output has no '{header}' part")

    type9_lines, status = _with_status(sections[TYPE9_HEADER], DMIDECODE_STATUS)
    hex_lines, dump_status = _with_status(sections[TABLE_HEADER], DUMP_STATUS)
    lspci_lines, lspci_status = _with_status(sections[LSPCI_HEADER], LSPCI_STATUS)
    for line in hex_lines:
        if not HEX_LINE.fullmatch(line):
            raise OsViewError(f"unreadable line in the table's bytes: {line[:60]}")

    functions = []
    for line in filter(None, sections[PCI_HEADER]):
        match = PCI_LINE.match(line)
        if not match:
            raise OsViewError(f"unreadable PCI function line: {line!r}")
        secondary = match.group("secondary")
        functions.append(Function(match.group("address"), int(match.group("class"), 16),
                                  int(match.group("vendor"), 16), int(match.group("device"), 16),
                                  None if secondary in (None, "none") else int(secondary, 16)))
    slots = []
    for line in filter(None, sections[SLOTS_HEADER]):
        address, _, name = line.partition(" ")
        slots.append((address, name))
    return OsView(_text(type9_lines), status, bytes.fromhex(" ".join(hex_lines)), dump_status,
                  functions, slots, _text(lspci_lines), lspci_status, sections.get(I2C_HEADER))


def i2c_results(lines):
    """os-i2c.txt's text (`50 10 A5`, `30 00 none`) from the init's I2C
    part, and the failures of its steps: a module that did not load, no
    adapter of i2c-i801's, a line of no known form."""
    text, failures = "", []
    for line in filter(None, lines):
        if match := INSMOD_STATUS.match(line):
            if match.group(2) != "0":
                failures.append(f"insmod {match.group(1)} in Linux failed (status {match.group(2)}; "
                                f"see os-init.log)")
        elif match := I2C_ADAPTER_LINE.match(line):
            if match.group(1) == "none":
                failures.append(f"Linux has no {I2C_ADAPTER} adapter, so it read no register of "
                                f"the SMBus (see os-init.log)")
        elif match := I2C_READ.match(line):
            address, register, value = match.groups()
            text += f"{address} {register} {value if value == 'none' else value[2:].upper()}\n"
        else:
            failures.append(f"unreadable line in Linux's I2C part: {line[:60]!r} (see os-init.log)")
    return text, failures


def _with_status(lines, pattern):
    """A program's lines and the exit status the init printed after them (-1
    when that line is missing)."""
    if lines and (match := pattern.match(lines[-1])):
        return lines[:-1], int(match.group(1))
    return lines, -1


def _text(lines):
    return "\n".join(lines).strip("\n") + "\n"


def _difference(ours, theirs):
    """The first difference of two records: a line in dmidecode's words, or
    else a field it does not print."""
    for a, b in zip(ours.lines + [""] * len(theirs.lines), theirs.lines + [""] * len(ours.lines)):
        if a != b:
            return f"'{a}'", f"'{b}'"
    for field in dataclasses.fields(type9.SlotRecord):
        if field.name not in type9.FIELD_NAMES or field.name == "handle":
            continue            # the handle is no difference; the bytes are held below
        a, b = getattr(ours, field.name), getattr(theirs, field.name)
        if a != b:
            return (f"{type9.FIELD_NAMES[field.name]} {type9.field_value_text(a)}",
                    type9.field_value_text(b))
    if _unhandled(ours.raw) != _unhandled(theirs.raw):
        if _unhandled(ours.raw)[:ours.length] == _unhandled(theirs.raw)[:theirs.length]:
            return f"the strings {_strings(ours)}", _strings(theirs)
        return f"the bytes {_unhandled(ours.raw).hex(' ')}", _unhandled(theirs.raw).hex(" ")
    return None


# A structure's handle, the word at offset 2: Linux's table may number them otherwise.
HANDLE = slice(2, 4)


def _unhandled(raw):
    """A structure's bytes with its handle zeroed."""
    data = bytearray(raw)
    data[HANDLE] = bytes(len(data[HANDLE]))
    return bytes(data)


def _strings(record):
    """A record's string set as the report names it."""
    strings = [text for text in record.raw[record.length:].split(b"\0") if text]
    return ", ".join(repr(text.decode(errors="replace")) for text in strings) or "(none)"


def compare_records(firmware, linux):
    """The OS's records against the firmware dump's, record for record (the
    handles aside: nothing here depends on them)."""
    failures = []
    for number, (ours, theirs) in enumerate(zip(firmware, linux), start=1):
        difference = _difference(ours, theirs)
        if difference is not None:
            failures.append(f"record {number}, {ours.name}: the firmware dump has "
                            f"{difference[0]}, Linux {difference[1]}")
    for number, record in enumerate(firmware[len(linux):], start=len(linux) + 1):
        failures.append(f"record {number}, {record.name}: missing from Linux's table")
    for number, record in enumerate(linux[len(firmware):], start=len(firmware) + 1):
        failures.append(f"record {number}, {record.name}: in Linux's table only")
    return failures


def linux_records(view):
    """(Linux's records read from its table's bytes, failures)."""
    try:
        table = smbios.read_dump(view.table)
    except smbios.DumpError as error:
        return [], [f"Linux's table (dmidecode --dump-bin): {error}"]
    return type9.read_records(view.table, table), []


def root_buses(functions):
    """Buses that no bridge Linux found leads to: the host bridges' buses."""
    behind = {function.secondary for function in functions if function.secondary is not None}
    return {function.bus for function in functions} - behind


def root_port_of(record, functions):
    """The root port a record describes: the bridge the occupied slot's device
    sits behind, or the named port itself for an empty slot."""
    address = record.bus_address
    if address is None:
        return None
    if record.current_usage == type9.IN_USE:
        return next((function for function in functions
                     if function.is_bridge and function.secondary == address[1]), None)
    return next((function for function in functions
                 if function.address == address_text(*address)), None)


def check_agreement(firmware_records, view):
    """Failures, each naming its record: the OS's records equal the firmware's,
    every Bus Address names a function Linux enumerated, and each record's
    root port is in Linux with the same bus numbers."""
    os_records, failures = linux_records(view)
    failures += compare_records(firmware_records, os_records)
    by_address = {function.address: function for function in view.functions}
    roots = root_buses(view.functions)
    for number, record in enumerate(firmware_records, start=1):
        where = f"record {number}, {record.name}"
        address = record.bus_address
        if address is None:
            failures.append(f"{where}: no Bus Address (its record is {record.length} bytes long)")
            continue
        text = address_text(*address)
        if text not in by_address:
            failures.append(f"{where}: Bus Address {text} is no function Linux enumerated")
        port = root_port_of(record, view.functions)
        in_use = record.current_usage == type9.IN_USE
        if port is None:
            if in_use:
                failures.append(f"{where}: no bridge in Linux has bus {address[1]:02x} behind it")
            continue
        if not port.is_bridge or port.secondary is None:
            failures.append(f"{where}: {port.address} is no bridge with a bus behind it in Linux")
            continue
        if port.bus not in roots:
            failures.append(f"{where}: {port.address} is not on a root bus in Linux, so it is no root port")
        behind = [function.address for function in view.functions if function.bus == port.secondary]
        if not in_use and behind:
            failures.append(f"{where}: Available, but Linux found {behind[0]} behind {port.address}")
    return failures


def slot_names(port, slots):
    """Linux's slot names at a root port: a slot's address is the segment and
    bus (and device) behind the port."""
    if port is None or port.secondary is None:
        return []
    prefix = f"{port.address[:4]}:{port.secondary:02x}"
    return [name for address, name in slots if address == prefix or address.startswith(prefix + ":")]


def slot_report(firmware_records, view):
    rows = [("Record", "ID", "Usage", "Bus Address", "Root port", "Bus", "Linux slot")]
    for record in firmware_records:
        port = root_port_of(record, view.functions)
        names = slot_names(port, view.slots)
        rows.append((record.field("Designation") or "?", record.field("ID") or "?",
                     record.field("Current Usage") or "?", record.field("Bus Address") or "-",
                     port.address if port else "-",
                     f"{port.secondary:02x}" if port and port.secondary is not None else "-",
                     ", ".join(names) or "-"))
    return table_text(rows)


def pci_text(view):
    lines = []
    for function in view.functions:
        line = (f"{function.address} class {function.class_code:06x} vendor {function.vendor:04x} "
                f"device {function.device:04x}")
        if function.is_bridge:
            line += f" secondary {function.secondary:02x}" if function.secondary is not None else " secondary none"
        lines.append(line + "\n")
    return "".join(lines)


def slots_text(view):
    return "".join(f"{name} {address}\n" for address, name in view.slots)


def lspci_part(firmware_records, view):
    """(report, failures) of the records held to lspci's decode of their ports."""
    failures = []
    if view.lspci_status != 0:
        failures.append(f"lspci in Linux failed (status {view.lspci_status})")
    try:
        functions = lspci.parse_lspci(view.lspci)
    except lspci.LspciError as error:
        failures.append(f"lspci's output: {error}")
        return f"Agreement with lspci: {len(failures)} check(s) failed\n", failures
    failures += lspci_checks.check_records(firmware_records, functions)
    return lspci_checks.report(firmware_records, functions, failures), failures


def evaluate(init_text, console_text, firmware_records):
    """(results by file name, report text, failures) for one run, given the
    SlotRecords of the firmware's dump. Every check runs and reports,
    whatever an earlier one found."""
    try:
        view = parse_init_output(init_text, console_text)
    except OsViewError as error:
        return {}, "", [str(error)]
    failures = []
    if view.dmidecode_status != 0:
        failures.append(f"dmidecode in Linux failed (status {view.dmidecode_status})")
    if view.dump_status != 0:
        failures.append(f"dmidecode --dump-bin in Linux failed (status {view.dump_status})")
    failures += check_agreement(firmware_records, view)
    results = {"os-type9.txt": view.type9, "os-smbios.bin": view.table, "os-pci.txt": pci_text(view),
               "os-slots.txt": slots_text(view), "os-lspci.txt": view.lspci}
    if view.i2c is not None:
        results["os-i2c.txt"], i2c_failures = i2c_results(view.i2c)
        failures += i2c_failures
    report = "Slots as Linux sees them:\n" + (slot_report(firmware_records, view) if firmware_records
                                               else "  (no Type 9 record)\n")
    if failures:
        report += f"Agreement with the firmware's records: {len(failures)} check(s) failed\n"
    else:
        report += (f"Agreement with the firmware's records: Linux's {len(firmware_records)} Type 9 "
                   f"record(s) equal the firmware dump's; every Bus Address is a function Linux "
                   f"enumerated; every root port is in Linux with the same bus numbers\n")
    lspci_report, lspci_failures = lspci_part(firmware_records, view)
    return results, report + lspci_report, failures + lspci_failures


def write_results(out, init_output, console, firmware_records):
    """Reads a run's files, writes RESULT_FILES into out, and returns
    (report, failures)."""
    out = Path(out)
    read = lambda path: Path(path).read_text(errors="replace") if Path(path).exists() else ""
    results, report, failures = evaluate(read(init_output), read(console), firmware_records)
    for name in RESULT_FILES:
        (out / name).unlink(missing_ok=True)
    for name, content in results.items():
        if isinstance(content, bytes):
            (out / name).write_bytes(content)
        else:
            (out / name).write_text(content)
    return report, failures
