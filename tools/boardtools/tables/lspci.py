"""lspci's decode of the PCI functions Linux found, read back: each
function's address, bridge buses, Express type and slot fields, and the
port a Type 9 record names. checks/lspci_checks.py holds the records to it.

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

from . import type9

# A function's address: the domain (PCI segment) is four hex digits, or
# five and more where a Volume Management Device puts its own domains above
# FFFF (10000:e1:00.0); lspci without -D leaves it out for domain 0000.
ADDRESS = re.compile(r"(?:(?P<segment>[0-9a-f]{4,}):)?(?P<bus>[0-9a-f]{2}):(?P<device>[0-9a-f]{2})"
                     r"\.(?P<function>[0-7])")
FUNCTION_LINE = re.compile(rf"(?P<address>{ADDRESS.pattern}) ")
# -nn puts the class code in brackets after its name: "Host bridge [0600]:".
CLASS = re.compile(r" \[(?P<class>[0-9a-f]{4})\]: ")
# lspci's own messages ("lspci: Unable to load libkmod resources: error -2"
# without the module files) come on stderr, which the init sends to the
# same port, so they can land between two functions.
MESSAGE_PREFIX = "lspci: "
# "Name:" at the start of a line one or two tabs deep opens a field (Bus,
# SltCap, LnkCap, ...); lines deeper than that continue it.
FIELD_LINE = re.compile(r"(\t{1,2})(?P<name>[A-Za-z][\w /-]*):(?:[\t ]|$)(?P<text>.*)")
BUS = re.compile(r"primary=[0-9a-f]{2}, secondary=(?P<secondary>[0-9a-f]{2})"
                 r"(?:, subordinate=(?P<subordinate>[0-9a-f]{2}))?")
# What lspci prints for the capabilities when it may not read them (not root).
DENIED = "Capabilities: <access denied>"
HOST_BRIDGE = 0x0600
EXPRESS = re.compile(r"Express \(v\d+\) (?P<type>[A-Za-z][A-Za-z /-]*?)(?: \(Slot[+-]\))?,")
SLOT_NUMBER = re.compile(r"\bSlot #(\d+)")
HOTPLUG = re.compile(r"\bHotPlug([+-])")
WIDTH = re.compile(r"\bWidth x(\d+)")

ROOT_PORT = "Root Port"
# The ports a slot sits behind on a real machine: a root port, or a switch's
# downstream port.
SLOT_PORTS = (ROOT_PORT, "Downstream Port")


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
    subordinate: int = None       # "Bus: ..., subordinate=..": the last bus behind a bridge
    class_code: int = None        # the "[0600]" of -nn: base class and subclass

    @property
    def location(self):
        """(segment, bus, device, function)."""
        return parse_address(self.address)

    @property
    def segment(self):
        return self.location[0]

    @property
    def buses(self):
        """The buses behind a bridge, secondary to subordinate (the
        secondary alone when lspci shows no subordinate); empty for none."""
        if self.secondary is None:
            return range(0)
        last = self.subordinate if self.subordinate is not None else self.secondary
        return range(self.secondary, max(last, self.secondary) + 1)

    def behind(self, segment, bus):
        """Whether that bus of that segment is behind the bridge."""
        return segment == self.segment and bus in self.buses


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


def _function(address, fields, express_type, class_code=None):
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
                       int(width) if width is not None else None,
                       int(bus.group("subordinate"), 16) if bus and bus.group("subordinate") else None,
                       class_code)


def parse_lspci(text):
    """The functions in `lspci -vvv -nn -D` text, in lspci's order."""
    functions = []
    address = None
    fields, express_type, field, class_code = {}, None, None, None
    for line in text.replace("\r", "").split("\n"):
        if not line.strip() or line.startswith(MESSAGE_PREFIX):
            continue
        if not line.startswith("\t"):
            match = FUNCTION_LINE.match(line)
            if not match:
                raise LspciError(f"unreadable lspci line: {line!r}")
            if address is not None:
                functions.append(_function(address, fields, express_type, class_code))
            address = address_text(*parse_address(match.group("address")))
            fields, express_type, field = {}, None, None
            named = CLASS.search(line)
            class_code = int(named.group("class"), 16) if named else None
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
        functions.append(_function(address, fields, express_type, class_code))
    return functions


def capabilities_denied(text):
    """Whether lspci could not read the capabilities (run without root)."""
    return any(line.strip() == DENIED for line in text.splitlines())


# --- The port a record names ------------------------------------------------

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
