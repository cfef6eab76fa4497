"""lspci's decode of the PCI functions Linux found, and the Type 9 records
held to it.

pciutils' lspci reads the very registers the slot driver reads (Slot
Capabilities' Physical Slot Number and Hot-Plug Capable, Link Capabilities'
Maximum Link Width, Link Status' Negotiated Link Width, the bridge's
secondary bus, the function behind a port) with code written apart from
ours. The input is `lspci -vvv -nn -D` as Linux's init printed it (see
linux.py), or `lspci -vvv -nn` from a machine, which leaves out domain 0000
when every function is in it; everything here is a function of its inputs.
"""
import re
from dataclasses import dataclass

from . import slotrules, type9
from .results import table_text

# A function's address: the domain (PCI segment) is four hex digits, or
# five and more where a Volume Management Device puts its own domains above
# FFFF (10000:e1:00.0); lspci without -D leaves it out for domain 0000.
ADDRESS = re.compile(r"(?:(?P<segment>[0-9a-f]{4,}):)?(?P<bus>[0-9a-f]{2}):(?P<device>[0-9a-f]{2})"
                     r"\.(?P<function>[0-7])")
FUNCTION_LINE = re.compile(rf"(?P<address>{ADDRESS.pattern}) ")
# lspci's own messages ("lspci: Unable to load libkmod resources: error -2"
# without the module files) come on stderr, which the init sends to the
# same port, so they can land between two functions.
MESSAGE_PREFIX = "lspci: "
# "Name:" at the start of a line one or two tabs deep opens a field (Bus,
# SltCap, LnkCap, ...); lines deeper than that continue it.
FIELD_LINE = re.compile(r"(\t{1,2})(?P<name>[A-Za-z][\w /-]*):(?:[\t ]|$)(?P<text>.*)")
BUS = re.compile(r"primary=[0-9a-f]{2}, secondary=(?P<secondary>[0-9a-f]{2})")
EXPRESS = re.compile(r"Express \(v\d+\) (?P<type>[A-Za-z][A-Za-z /-]*?)(?: \(Slot[+-]\))?,")
SLOT_NUMBER = re.compile(r"\bSlot #(\d+)")
HOTPLUG = re.compile(r"\bHotPlug([+-])")
WIDTH = re.compile(r"\bWidth x(\d+)")

ROOT_PORT = "Root Port"
# The ports a slot sits behind on a real machine: a root port, or a switch's
# downstream port.
SLOT_PORTS = (ROOT_PORT, "Downstream Port")
# The record's ID is one byte: the driver keeps the low 8 bits of the 13-bit
# Physical Slot Number.
SLOT_ID_MASK = slotrules.SLOT_NUMBER_MASK
# The link widths SMBIOS names in a slot record; any other publishes 0.
RECORD_WIDTHS = slotrules.WIDTHS


class LspciError(Exception):
    """lspci's text cannot be read; the message quotes the line."""


@dataclass(frozen=True)
class PciFunction:
    """One function as lspci decodes it; None where lspci shows no such field."""
    address: str                  # 0000:00:02.0, as address_text writes it
    secondary: int = None         # "Bus: primary=.., secondary=.." (bridges)
    express_type: str = None      # "Root Port", "Endpoint", ...
    slot_number: int = None       # SltCap "Slot #N": all 13 bits of the Physical Slot Number
    hotplug: bool = None          # SltCap "HotPlug+" / "HotPlug-": Hot-Plug Capable
    max_width: int = None         # LnkCap "Width xN": Maximum Link Width
    width: int = None             # LnkSta "Width xN": Negotiated Link Width

    @property
    def location(self):
        """(segment, bus, device, function)."""
        return parse_address(self.address)

    @property
    def segment(self):
        return self.location[0]


def address_text(segment, bus, device, function):
    """A PCI function's address as lspci -D and dmidecode print it."""
    return f"{segment:04x}:{bus:02x}:{device:02x}.{function}"


def parse_address(text):
    """(segment, bus, device, function) of an address as lspci prints it,
    with or without its domain; None for anything else."""
    match = ADDRESS.fullmatch(text)
    if not match:
        return None
    return (int(match.group("segment") or "0", 16), int(match.group("bus"), 16),
            int(match.group("device"), 16), int(match.group("function")))


def _function(address, fields, express_type):
    def search(pattern, name):
        found = pattern.search(fields.get(name, ""))
        return found.group(1) if found else None

    bus = BUS.search(fields.get("Bus", ""))
    slot = search(SLOT_NUMBER, "SltCap")
    hotplug = search(HOTPLUG, "SltCap")
    max_width = search(WIDTH, "LnkCap")
    width = search(WIDTH, "LnkSta")
    return PciFunction(address,
                       int(bus.group("secondary"), 16) if bus else None,
                       express_type,
                       int(slot) if slot is not None else None,
                       hotplug == "+" if hotplug is not None else None,
                       int(max_width) if max_width is not None else None,
                       int(width) if width is not None else None)


def parse_lspci(text):
    """The functions in `lspci -vvv -nn -D` text, in lspci's order."""
    functions = []
    address = None
    fields, express_type, field = {}, None, None
    for line in text.replace("\r", "").split("\n"):
        if not line.strip() or line.startswith(MESSAGE_PREFIX):
            continue
        if not line.startswith("\t"):
            match = FUNCTION_LINE.match(line)
            if not match:
                raise LspciError(f"unreadable lspci line: {line!r}")
            if address is not None:
                functions.append(_function(address, fields, express_type))
            address = address_text(*parse_address(match.group("address")))
            fields, express_type, field = {}, None, None
        elif address is None:
            raise LspciError(f"lspci line before any function: {line!r}")
        elif match := FIELD_LINE.fullmatch(line):
            # A name that comes again in a later capability (Capabilities,
            # RootSta in the error reporting) keeps its first text; the
            # Express capability's fields come once.
            field = match.group("name") if match.group("name") not in fields else None
            if field is not None:
                fields[field] = match.group("text")
            if express_type is None and (express := EXPRESS.search(line)):
                express_type = express.group("type")
        elif field is not None:
            fields[field] += " " + line.strip()
    if address is not None:
        functions.append(_function(address, fields, express_type))
    return functions


# --- The records held to lspci's decode -------------------------------------

def port_of(record, functions):
    """The root port a record describes, among lspci's functions: the Bus
    Address itself for an Available slot, the bridge with the Bus Address's
    bus behind it for an In Use one. None when lspci shows no such function."""
    address = record.bus_address
    if address is None:
        return None
    segment, bus, device, function = address
    if record.current_usage == type9.IN_USE:
        return next((candidate for candidate in functions
                     if candidate.segment == segment and candidate.secondary == bus), None)
    text = address_text(segment, bus, device, function)
    return next((candidate for candidate in functions if candidate.address == text), None)


def function_behind(port, functions):
    """Device 0 function 0 on the port's secondary bus, as lspci lists it, or None."""
    if port.secondary is None:
        return None
    address = address_text(port.segment, port.secondary, 0, 0)
    return next((function.address for function in functions if function.address == address), None)


def slot_data_bus_width(record):
    """The slot's data bus width in dmidecode's words ("x16", "<OUT OF SPEC>"
    for 0), None for a record without one."""
    if record.data_bus_width is None:
        return None
    return type9.DMI_PHYSICAL_WIDTHS.get(record.data_bus_width, type9.OUT_OF_SPEC)


def _width(value):
    return f"x{value}" if value is not None else None


# The value lspci's decode implies for a Slot Data Bus Width that is none of
# the record widths: any value but x16, x8 and x4 agrees with it.
OTHER_WIDTH = "none of " + ", ".join(f"x{width}" for width in RECORD_WIDTHS)


def record_values(record):
    """The checked fields as the record has them (None for a field it lacks)."""
    def text(value, show=str):
        return None if value is None else show(value)

    return {"Slot ID": text(record.slot_id, lambda slot_id: str(slot_id & SLOT_ID_MASK)),
            "hot-plug characteristic": "set" if _hotplug(record) else "not set",
            "Slot Data Bus Width": slot_data_bus_width(record),
            "Data Bus Width": text(record.data_bus_width_base),
            "Current Usage": text(record.current_usage, type9.usage_text)}


def _hotplug(record):
    return bool((record.characteristics2 or 0) & type9.HOT_PLUG)


def lspci_values(port, functions):
    """For each checked field, (the value lspci's decode of port implies, or
    None where lspci shows nothing to imply one; what lspci shows)."""
    slot, hotplug, max_width, width = port.slot_number, port.hotplug, port.max_width, port.width
    behind = function_behind(port, functions)
    if port.secondary is None:
        usage = (None, "no secondary bus")
    elif behind:
        usage = ("In Use", f"{behind} behind the port")
    else:
        usage = ("Available", f"nothing at {address_text(port.segment, port.secondary, 0, 0)} behind the port")
    return {
        "Slot ID": (str(slot & SLOT_ID_MASK), f"Slot #{slot} (low 8 bits {slot & SLOT_ID_MASK})")
        if slot is not None else (None, "no Slot #"),
        "hot-plug characteristic": ("set" if hotplug else "not set", "HotPlug+" if hotplug else "HotPlug-")
        if hotplug is not None else (None, "no SltCap HotPlug"),
        "Slot Data Bus Width": (_width(max_width) if max_width in RECORD_WIDTHS else OTHER_WIDTH,
                                f"LnkCap Width x{max_width}")
        if max_width is not None else (None, "no LnkCap Width"),
        "Data Bus Width": (str(width if width in RECORD_WIDTHS else 0), f"LnkSta Width x{width}")
        if width is not None else (None, "no LnkSta Width"),
        "Current Usage": usage,
    }


def _agrees(ours, theirs):
    if theirs == OTHER_WIDTH:
        return ours not in [_width(width) for width in RECORD_WIDTHS]
    return theirs is not None and ours == theirs


def check_records(records, functions, port_types=(ROOT_PORT,)):
    """Failures, each naming the record, the field, the record's value and
    lspci's, for every record held to its port as lspci decodes it.
    port_types: the Express types a record's port may have."""
    failures = []
    for number, record in enumerate(records, start=1):
        where = f"record {number}, {record.name}"
        address = record.bus_address
        if address is None:
            failures.append(f"{where}: no Bus Address (its record is {record.length} bytes long), "
                            f"so no port to hold it to")
            continue
        port = port_of(record, functions)
        if port is None:
            if record.current_usage == type9.IN_USE:
                failures.append(f"{where}: no port in lspci's output has bus {address[1]:02x} behind it")
            else:
                failures.append(f"{where}: its port {address_text(*address)} is not in lspci's output")
            continue
        if port.express_type not in port_types:
            kinds = " or ".join(kind.lower() for kind in port_types)
            failures.append(f"{where}: {port.address} is no {kinds} by lspci "
                            f"({'Express ' + port.express_type if port.express_type else 'no Express capability'})")
        ours = record_values(record)
        for field, (theirs, shown) in lspci_values(port, functions).items():
            if not _agrees(ours[field], theirs):
                value = ours[field] if ours[field] is not None else "absent"
                failures.append(f"{where}: {field} is {value}, but lspci shows {shown} at {port.address}")
    return failures


def report(records, functions, failures):
    """Each record's fields beside lspci's decode of its port, then whether
    they agree. failures: check_records' result."""
    rows = [("Record", "Port", "ID", "Slot #", "Hot-plug", "SltCap", "Width", "LnkCap",
             "Data width", "LnkSta", "Usage", "Behind the port")]
    for record in records:
        port = port_of(record, functions)
        show = lambda value, text=str: "-" if value is None else text(value)
        rows.append((record.field("Designation") or "?", port.address if port else "-",
                     record.field("ID") or "?", show(port and port.slot_number),
                     "yes" if _hotplug(record) else "no",
                     show(port and port.hotplug, lambda on: "HotPlug+" if on else "HotPlug-"),
                     slot_data_bus_width(record) or "?", show(port and port.max_width, _width),
                     record.field("Data Bus Width") or "?", show(port and port.width, _width),
                     record.field("Current Usage") or "?",
                     (function_behind(port, functions) or "-") if port else "-"))
    text = "Slots against lspci (each record's fields, then lspci's decode of its port):\n"
    text += table_text(rows) if records else "  (no Type 9 record)\n"
    if failures:
        return text + f"Agreement with lspci: {len(failures)} check(s) failed\n"
    return text + (f"Agreement with lspci: the Slot ID, hot-plug characteristic, Slot Data Bus "
                   f"Width, Data Bus Width and Current Usage of each of the {len(records)} record(s) "
                   f"agree with lspci's decode of its port\n")
