"""A machine's System Slots (Type 9) records audited against the machine
itself, with no board file: each record, rule by rule, against the PCI
functions lspci shows (lspci.py), or against the other records alone.

The port of a record is decided as a firmware engineer reads a Bus Address:
when the function at the Bus Address is a bridge facing downstream (a root
or switch downstream port, or a bridge to a PCI bus), it is the port, and
the record describes the slot below it (the way an empty slot is
published); otherwise the Bus Address is a place on a bus, and the port is
the bridge whose secondary bus that is (the way an occupied slot names the
card in it), or else the nearest bridge whose secondary-to-subordinate
range holds it. A switch's upstream port at the Bus Address is a card in
the slot, not the slot's port.

Two verdicts say something is wrong. Broken is kept for what the table
contradicts beyond doubt: the table against itself, or a record against
lspci through the record's own Bus Address. A rule that rests on a
convention warns: every rule that pairs a record with a port by its ID
(ACPI's _SUN, which boards set to the Physical Slot Number), a port that
may be hidden, an SMBIOS field read two ways. RULES says, for each rule,
its kind, the fields it reads and why; `check-slots --rules` prints it.

"No bus address" is one thing everywhere: segment FFFF, bus FF or
device/function FF, SMBIOS's values for none (no_address). A Slot ID or a
Physical Slot Number of 0 is no number (PCI Express keeps Slot #0 for
devices on the board). A width left at 0 states nothing: its rule is not
applicable, with a warning. Records in, rows out: nothing here touches a
file or a process.
"""

from dataclasses import dataclass

from ..board import slotrules
from ..tables import lspci, type9

HOLDS, BROKEN, NOT_APPLICABLE, WARNING = "holds", "broken", "not applicable", "warning"
# Worst first, for a record's verdict in the short report.
SEVERITY = (BROKEN, WARNING, HOLDS, NOT_APPLICABLE)

# Slot Characteristics 1 bit 0: the characteristics are unknown.
CHARACTERISTICS_UNKNOWN = 0x01
# The Bus Address fields' "none".
NO_SEGMENT, NO_BUS, NO_DEVFN = 0xFFFF, 0xFF, 0xFF
# Slots on a PCI bus, whose width is in bits: PCI, PCI-66, AGP (1x, 2x,
# 4x, 8x) and PCI-X.
PCI_BUS_TYPES = frozenset({0x06, *range(0x0E, 0x14)})
# Slots of PCI Express links, whose width is in lanes: every PCI Express
# type (U.2 and Mini included), M.2, OCP NIC and EDSFF.
LANE_TYPES = type9.PCIE_TYPES | {*range(0x14, 0x18), *range(0x26, 0x29), 0xC5, 0xC6}
# Slots a PCI function sits in, whose record should give its Bus Address.
PCI_FAMILY = PCI_BUS_TYPES | LANE_TYPES
# Slot types whose Slot ID is ACPI's _SUN for the slot: PCI, PCI-66, AGP,
# PCI-X and the PCI Express types.
SUN_SLOT_TYPES = type9.PCIE_TYPES | PCI_BUS_TYPES
# Slot Data Bus Width codes in bits (8 to 128) and in lanes (x1 to x32).
BIT_WIDTHS = frozenset(range(0x03, 0x08))
# The lane counts a link has: what Data Bus Width (Base) holds.
LANE_COUNTS = frozenset(type9.LANES.values())
# Slot Length codes of a drive bay: a U.2 bay is no PCI bus slot.
DRIVE_LENGTHS = frozenset({0x05, 0x06})
# A record ends its SMBIOS 2.0 fields with Slot Characteristics 1.
FIELDS_2_0_END = type9.CHARACTERISTICS1 + 1
# Express types of a bridge facing downstream; None: no Express capability.
DOWNSTREAM = ("Root Port", "Downstream Port", "PCI-Express to PCI/PCI-X Bridge", None)
HOST = "0000:00:00.0"


@dataclass(frozen=True)
class Rule:
    key: str
    name: str           # its name in the report
    needs: str          # "the record", "the records", "lspci" or "a capability"
    kinds: str          # what it gives when it does not hold
    reads: str          # the fields it reads
    why: str


RULES = (
    Rule("placed", "Bus Address given", "the record", WARNING,
         "Slot Type, Segment Group, Bus, Device/Function; with lspci, Slot ID and each port's Slot #",
         "a PCI-family slot (PCI, PCI-X, AGP, PCI Express, M.2, U.2, OCP, EDSFF) holds a PCI "
         "function, and its record should say where; segment FFFF, bus FF or device/function FF "
         "is SMBIOS's \"no bus address\". With lspci, a port whose Slot # is the record's ID is "
         "named: by the _SUN convention the firmware knew where the slot is and did not say"),
    Rule("host bridge", "Bus Address is no host bridge", "the record", f"{BROKEN} or {WARNING}",
         "Bus Address, Current Usage; with lspci, the class at the address",
         "a slot sits behind a port, never at a host bridge or root complex (class 0600). With "
         "lspci: broken for an In Use slot (its device is behind some port, which the record "
         "should name), a warning otherwise (firmware often names the root complex for a slot "
         "whose port is hidden while empty). Without lspci: a warning for 0000:00:00.0, the host "
         "bridge of every x86 machine"),
    Rule("unique address", "Bus Address unique", "the records", WARNING,
         "Bus Address of every record (not the \"no bus address\" ones)",
         "two slots are two places; records sharing one address name at most one of them rightly"),
    Rule("address", "Bus Address in lspci", "lspci", f"{BROKEN} or {WARNING}",
         "Bus Address, Current Usage; lspci's functions and bridges' bus ranges",
         "the address names a function lspci shows, or a place behind a bridge lspci shows. "
         "An Available slot whose port lspci does not show warns: firmware may hide a port while "
         "its slot is empty"),
    Rule("usage", "Current Usage", "lspci", BROKEN,
         "Current Usage, Bus Address; the functions behind the port",
         "In Use: a function behind the port; Available: none. A conventional PCI slot's Bus "
         "Address is its own device number on a bus it shares with on-board chips behind the "
         "same bridge: its presence is that device number's, not the whole bus's"),
    Rule("id", "ID = Slot # (_SUN convention)", "a capability", WARNING,
         "Slot ID (the whole word), Slot Type; the port's SltCap Slot #",
         "SMBIOS makes a PCI-family slot's ID ACPI's _SUN, and boards set _SUN to the Physical "
         "Slot Number; SMBIOS leaves room to number slots otherwise, so a warning. Slot #0 (and "
         "ID 0) is no number"),
    Rule("hotplug", "hot-plug = SltCap HotPlug", "a capability", BROKEN,
         "Slot Characteristics 2 bit 1; the port's SltCap HotPlug",
         "the slot's hot-plug support is the port's Hot-Plug Capable bit"),
    Rule("slot width", "slot width = LnkCap", "a capability", BROKEN,
         "Slot Data Bus Width (a lane width); the port's LnkCap Width",
         "the slot's width is the port's Maximum Link Width"),
    Rule("base width", "Data Bus Width (Base) = LnkSta or LnkCap", "a capability", f"{BROKEN} or {WARNING}",
         "Data Bus Width (Base) as a lane count; the port's LnkSta and LnkCap Width",
         "SMBIOS calls it the electrical width: the negotiated or the maximum one. A value that "
         "is no lane count is not compared; one whose width-code reading is the port's width warns"),
    Rule("base lanes", "Data Bus Width (Base) is lanes within the slot", "the record", f"{BROKEN} or {WARNING}",
         "Data Bus Width (Base), Slot Data Bus Width",
         "it is a lane count (1, 2, 4, 8, 12, 16, 32); firmware that writes the Slot Data Bus "
         "Width code (13 for x16, 11 for x8, 10 for x4, 8 for x1) warns with both readings. A lane "
         "count wider than the slot is broken, but where its code reading is the slot's own width "
         "(8 on an x1 slot) it warns"),
    Rule("type width", "Type and width agree", "the record", WARNING,
         "Slot Type, Slot Data Bus Width, Slot Length",
         "a lane-based type (PCI Express, M.2, U.2, OCP, EDSFF) has a lane width, a PCI, PCI-X or "
         "AGP type a bit width; a drive bay is no PCI bus slot. SMBIOS does not forbid a mix, so "
         "a warning naming both"),
    Rule("physical width", "Slot Physical Width >= slot width", "the record", BROKEN,
         "Slot Physical Width, Slot Data Bus Width",
         "a connector is never narrower than the link it carries"),
    Rule("unique id", "ID unique", "the records", WARNING,
         "Slot ID and Slot Type of every record",
         "two slots of the _SUN types with one ID cannot both be _SUN; ID 0 is no number"),
    Rule("unique designation", "Designation unique", "the records", WARNING,
         "Slot Designation of every record", "a board engineer tells slots apart by name"),
    Rule("port record", "Slot # has a record", "a capability", WARNING,
         "each port's SltCap Slot # and bus range; every record's ID and Bus Address",
         "by the _SUN convention a port with Slot #N (not 0) has a record with ID N naming the "
         "port or a place behind it (within its secondary-to-subordinate buses)"),
)
RULE_NAMES = {rule.key: rule.name for rule in RULES}
LSPCI_RULES = tuple(rule.key for rule in RULES if rule.needs in ("lspci", "a capability"))
# The rules that read a port's Express capability, which lspci shows only to root.
CAPABILITY_RULES = tuple(rule.key for rule in RULES if rule.needs == "a capability")


@dataclass(frozen=True)
class Row:
    subject: str         # "record 2, Slot 2 (ID 2)" or "port 0000:00:02.0"
    rule: str            # a key of RULE_NAMES
    verdict: str         # HOLDS, BROKEN, NOT_APPLICABLE or WARNING
    detail: str
    warns: bool = False  # a row that is not applicable and warns too

    @property
    def line(self):
        return f"{self.subject}: {RULE_NAMES[self.rule]}: {self.detail}"

    @property
    def worst(self):
        """The verdict the row counts as: a warning for one that warns."""
        return WARNING if self.warns else self.verdict


def _subject(number, record):
    return f"record {number}, {record.name}"


def no_address(segment, bus, devfn):
    """What of a Bus Address is SMBIOS's "none", or "" for a PCI place."""
    parts = [f"segment {segment:04X}" if segment == NO_SEGMENT else "",
             f"bus {bus:02X}" if bus == NO_BUS else "",
             f"device/function {devfn:02X}" if devfn == NO_DEVFN else ""]
    return ", ".join(part for part in parts if part)


def address_of(record):
    """The record's (segment, bus, device, function), or None when it has
    none or holds SMBIOS's "none"."""
    if record.segment is None or no_address(record.segment, record.bus, record.devfn):
        return None
    return record.bus_address


def _written(record):
    return lspci.address_text(*record.bus_address)


def is_port(function):
    return function.secondary is not None and function.express_type in DOWNSTREAM


def port_of(address, functions):
    """(the port of a record with that Bus Address, whether the Bus Address
    names the port itself), or (None, False). A place is behind the
    nearest downstream bridge whose bus range holds it; a switch's upstream
    port on the way is a card's, not a slot's port."""
    text = lspci.address_text(*address)
    at = next((function for function in functions if function.address == text), None)
    if at is not None and is_port(at):
        return at, True
    segment, bus = address[:2]
    holding = [function for function in functions if is_port(function) and function.behind(segment, bus)]
    return min(holding, key=lambda function: len(function.buses), default=None), False


def _behind(port, address, names_port, functions):
    """The functions lspci shows in the slot: on the port's secondary bus
    when the Bus Address is the port, else at the Bus Address's device (PCI
    slots sharing a bus are told apart by it)."""
    bus, device = (port.secondary, None) if names_port else address[1:3]
    return [function.address for function in functions
            if function.segment == port.segment and function.location[1] == bus
            and (names_port or function.location[2] == device)]


def _lanes(code, what):
    """(lanes, None), or (None, why the width states no lane count)."""
    if code == 0:
        return None, f"{what} is 0: not stated"
    if code not in type9.LANES:
        return None, f"{what} is {type9.width_text(code)}, no lane count"
    return type9.LANES[code], None


def _not_applicable(subject, rule, why, warns=False):
    return Row(subject, rule, NOT_APPLICABLE, why, warns)


def _numbered_ports(functions, number):
    return [function for function in functions or () if number and function.slot_number == number]


def _placed(subject, record, functions):
    if record.segment is None:
        return _not_applicable(subject, "placed", f"the record's {record.length} bytes hold no Bus "
                                                  f"Address (an SMBIOS 2.6 field)")
    none = no_address(record.segment, record.bus, record.devfn)
    if not none:
        return Row(subject, "placed", HOLDS, _written(record))
    if record.slot_type not in PCI_FAMILY:
        return _not_applicable(subject, "placed", f"slot type {type9.slot_type_text(record.slot_type)}: "
                                                  f"no PCI function, no bus address needed")
    detail = f"{_written(record)} holds {none}, SMBIOS's \"no bus address\""
    ports = _numbered_ports(functions, record.slot_id) if record.slot_type in SUN_SLOT_TYPES else []
    if ports:
        detail += ("; lspci shows " + ", ".join(f"port {port.address} with Slot #{port.slot_number}"
                                               for port in ports)
                   + ": by the _SUN convention the firmware knew the slot's port")
    return Row(subject, "placed", WARNING, detail)


def _host_bridge(subject, record, functions):
    address = address_of(record)
    if address is None:
        return _not_applicable(subject, "host bridge", "no PCI place")
    text = lspci.address_text(*address)
    if functions is None:
        if text == HOST:
            return Row(subject, "host bridge", WARNING, f"{text}, the host bridge of every x86 machine")
        return Row(subject, "host bridge", HOLDS, text)
    at = next((function for function in functions if function.address == text), None)
    if at is None or at.class_code != lspci.HOST_BRIDGE:
        return Row(subject, "host bridge", HOLDS, f"{text} is no host bridge in lspci")
    usage = type9.usage_text(record.current_usage)
    detail = f"{usage}, at {text}, a host bridge (class 0600) in lspci"
    return Row(subject, "host bridge", BROKEN if record.current_usage == type9.IN_USE else WARNING, detail)


def _record_rows(subject, record, functions):
    """The rows of one record's rules that need lspci."""
    address = address_of(record)
    if address is None:
        why = "no PCI place (see the first rule)"
        return [_not_applicable(subject, rule, why) for rule in LSPCI_RULES if rule != "port record"]
    text = lspci.address_text(*address)
    port, names_port = port_of(address, functions)
    rows = []
    at = next((function for function in functions if function.address == text), None)
    if at is not None:
        rows.append(Row(subject, "address", HOLDS, f"lspci shows {text}"
                        + (f" ({at.express_type})" if at.express_type else "")))
    elif port is not None:
        rows.append(Row(subject, "address", HOLDS, f"{text} is on bus {address[1]:02x} behind "
                                                   f"port {port.address}"))
    else:
        shown = f"{text}, but lspci shows no function there and no bridge with bus {address[1]:02x} behind it"
        if record.current_usage == type9.AVAILABLE:
            rows.append(Row(subject, "address", WARNING,
                            f"Available at {shown}: the port may be hidden while the slot is empty"))
        else:
            rows.append(Row(subject, "address", BROKEN, shown))
    if port is None:
        why = f"no port: lspci shows no downstream bridge at {text} or above bus {address[1]:02x}"
        return rows + [_not_applicable(subject, rule, why)
                       for rule in LSPCI_RULES if rule not in ("address", "port record")]
    rows += [_usage(subject, record, port, _behind(port, address, names_port, functions)),
             _slot_id(subject, record, port), _hotplug(subject, record, port),
             _slot_width(subject, record, port), _base_width(subject, record, port)]
    return rows


def _usage(subject, record, port, behind):
    usage = type9.usage_text(record.current_usage)
    if record.current_usage not in (type9.AVAILABLE, type9.IN_USE):
        return _not_applicable(subject, "usage", f"Current Usage {usage}")
    shown = f"{behind[0]} behind port {port.address}" if behind else \
        f"nothing behind port {port.address}"
    if (record.current_usage == type9.IN_USE) == bool(behind):
        return Row(subject, "usage", HOLDS, f"{usage}, lspci shows {shown}")
    return Row(subject, "usage", BROKEN, f"{usage}, but lspci shows {shown}")


def _slot_id(subject, record, port):
    if record.slot_type not in SUN_SLOT_TYPES:
        return _not_applicable(subject, "id", f"slot type {type9.slot_type_text(record.slot_type)}: its ID "
                                              f"is no _SUN")
    if port.slot_number is None:
        return _not_applicable(subject, "id", f"port {port.address} shows no slot (no SltCap Slot #)")
    if port.slot_number == 0:
        return _not_applicable(subject, "id", f"port {port.address} Slot #0: no Physical Slot Number")
    if record.slot_id == 0:
        return _not_applicable(subject, "id", f"ID 0: no slot number (port {port.address} "
                                              f"Slot #{port.slot_number})")
    compared = f"ID {record.slot_id}, port {port.address} Slot #{port.slot_number}"
    if record.slot_id == port.slot_number:
        return Row(subject, "id", HOLDS, compared)
    if record.slot_id == port.slot_number & slotrules.SLOT_NUMBER_MASK:
        # What a firmware that keeps one byte of the 13-bit number publishes.
        compared += " (the ID is its low byte)"
    return Row(subject, "id", WARNING, compared)


def _hotplug(subject, record, port):
    if record.characteristics2 is None:
        return _not_applicable(subject, "hotplug", f"the record's {record.length} bytes hold no "
                                                   f"Slot Characteristics 2")
    if record.characteristics1 & CHARACTERISTICS_UNKNOWN:
        return _not_applicable(subject, "hotplug", "the record says its characteristics are unknown")
    if port.hotplug is None:
        return _not_applicable(subject, "hotplug", f"port {port.address} shows no SltCap HotPlug")
    ours = bool(record.characteristics2 & type9.HOT_PLUG)
    compared = (f"hot-plug {'set' if ours else 'not set'}, port {port.address} "
                f"HotPlug{'+' if port.hotplug else '-'}")
    return Row(subject, "hotplug", HOLDS if ours == port.hotplug else BROKEN, compared)


def _slot_width(subject, record, port):
    lanes, why = _lanes(record.data_bus_width, "Slot Data Bus Width")
    if lanes is None:
        return _not_applicable(subject, "slot width", why, record.data_bus_width == 0)
    if port.max_width is None:
        return _not_applicable(subject, "slot width", f"port {port.address} shows no LnkCap Width")
    compared = f"x{lanes}, port {port.address} LnkCap Width x{port.max_width}"
    return Row(subject, "slot width", HOLDS if lanes == port.max_width else BROKEN, compared)


def _base_width(subject, record, port):
    base = record.data_bus_width_base
    if base is None:
        return _not_applicable(subject, "base width", f"the record's {record.length} bytes hold no "
                                                      f"Data Bus Width (Base) (an SMBIOS 3.2 field)")
    if base == 0:
        # Its own rule warns of it.
        return _not_applicable(subject, "base width", "Data Bus Width (Base) is 0: not stated")
    if base not in LANE_COUNTS:
        return _not_applicable(subject, "base width", f"Data Bus Width (Base) {base} is no lane count "
                                                      f"(see its own rule)")
    if port.width is None and port.max_width is None:
        return _not_applicable(subject, "base width", f"port {port.address} shows no link width")
    shown = " and ".join(f"{name} Width x{width}" for name, width
                         in (("LnkSta", port.width), ("LnkCap", port.max_width)) if width is not None)
    compared = f"{base} lanes, port {port.address} {shown}"
    if base in (port.width, port.max_width):
        return Row(subject, "base width", HOLDS, compared)
    if type9.LANES.get(base) in (port.width, port.max_width):
        return Row(subject, "base width", WARNING,
                   f"{compared}; as a width code {base} is x{type9.LANES[base]}")
    return Row(subject, "base width", BROKEN, compared)


def _base_lanes(subject, record):
    base = record.data_bus_width_base
    if base is None:
        return _not_applicable(subject, "base lanes", f"the record's {record.length} bytes hold no "
                                                      f"Data Bus Width (Base) (an SMBIOS 3.2 field)")
    if base == 0:
        return _not_applicable(subject, "base lanes", "Data Bus Width (Base) is 0: not stated", True)
    code = type9.LANES.get(base)
    reading = f"; as a width code it is x{code}" if code is not None else ", nor a width code"
    if base not in LANE_COUNTS:
        return Row(subject, "base lanes", WARNING, f"{base}: not a lane count{reading}")
    slot, why = _lanes(record.data_bus_width, "Slot Data Bus Width")
    if slot is None:
        return _not_applicable(subject, "base lanes", why)
    compared = f"{base} lanes, slot x{slot}"
    if base <= slot:
        return Row(subject, "base lanes", HOLDS, compared)
    if code == slot:
        return Row(subject, "base lanes", WARNING, f"{compared}; as a width code {base} is x{code}, "
                                                   f"the slot's own width")
    return Row(subject, "base lanes", BROKEN, compared)


def _type_width(subject, record):
    kind, width = record.slot_type, record.data_bus_width
    named = f"{type9.width_text(width)} {type9.slot_type_text(kind)}"
    if kind in LANE_TYPES:
        if width in BIT_WIDTHS:
            return Row(subject, "type width", WARNING, f"{named}: a lane-based type with a bit width")
        return Row(subject, "type width", HOLDS, named)
    if kind in PCI_BUS_TYPES:
        if width in type9.LANES:
            return Row(subject, "type width", WARNING, f"{named}: a PCI bus type with a lane width")
        if record.slot_length in DRIVE_LENGTHS:
            return Row(subject, "type width", WARNING, f"{named} of length "
                                                       f"{type9.length_text(record.slot_length)}: a drive "
                                                       f"bay typed as a PCI bus slot")
        return Row(subject, "type width", HOLDS, named)
    return _not_applicable(subject, "type width", f"slot type {type9.slot_type_text(kind)}: no PCI width")


def _physical_width(subject, record):
    physical = record.slot_physical_width
    if physical is None:
        return _not_applicable(subject, "physical width", f"the record's {record.length} bytes hold "
                                                          f"no Slot Physical Width (an SMBIOS 3.4 field)")
    lanes, why = _lanes(physical, "Slot Physical Width")
    if lanes is None:
        return _not_applicable(subject, "physical width", why, physical == 0)
    slot, why = _lanes(record.data_bus_width, "Slot Data Bus Width")
    if slot is None:
        return _not_applicable(subject, "physical width", why, record.data_bus_width == 0)
    compared = f"physical x{lanes}, slot x{slot}"
    return Row(subject, "physical width", HOLDS if lanes >= slot else BROKEN, compared)


def _unique(subject, rule, what, value, others):
    """others: the subjects of the other records with that value."""
    if value is None:
        return _not_applicable(subject, rule, f"no {what}")
    if others:
        return Row(subject, rule, WARNING, f"{what} {value} is also {', '.join(others)}'s")
    return Row(subject, rule, HOLDS, f"{what} {value}")


def _names_port(record, port):
    """Whether the record's Bus Address is the port or a place behind it."""
    address = address_of(record)
    return address is not None and (lspci.address_text(*address) == port.address
                                    or port.behind(address[0], address[1]))


def _port_rows(records, functions):
    """One row per port lspci shows with a Physical Slot Number but 0."""
    rows = []
    numbered = [(_subject(number, record), record) for number, record in enumerate(records, start=1)
                if record.slot_type in SUN_SLOT_TYPES and record.length >= FIELDS_2_0_END]
    for port in functions:
        if not port.slot_number:
            continue
        subject, number = f"port {port.address}", port.slot_number
        having = [(name, record) for name, record in numbered if record.slot_id == number]
        found = next((name for name, record in having if _names_port(record, port)), None)
        placed = [(name, record) for name, record in having if address_of(record) is not None]
        if not having:
            rows.append(Row(subject, "port record", WARNING, f"Slot #{number}, but no record has ID {number}"))
        elif found:
            rows.append(Row(subject, "port record", HOLDS, f"Slot #{number}: {found}"))
        elif placed:
            named = "; ".join(f"{name} at {_written(record)}" for name, record in placed)
            behind = ""
            if len(port.buses) == 1:
                behind = f" (bus {port.secondary:02x} behind it)"
            elif port.buses:
                behind = f" (buses {port.buses[0]:02x}-{port.buses[-1]:02x} behind it)"
            rows.append(Row(subject, "port record", WARNING,
                            f"Slot #{number}: {named}, neither the port nor behind it{behind}"))
        else:
            rows.append(_not_applicable(subject, "port record", f"Slot #{number}: "
                                        + "; ".join(name for name, _ in having) + ", no PCI place"))
    return rows


def _shared_addresses(subjects, records):
    """For each record, the subjects of the other records with its Bus Address."""
    addresses = [address_of(record) for record in records]
    return [[other for other, second in zip(subjects, addresses) if second == address and other != subject]
            if address is not None else None for subject, address in zip(subjects, addresses)]


def audit(records, functions=None, capabilities=True):
    """The rows: per record, its rules in RULES' order, then one row per
    port with a slot number. functions: lspci's, or None to run only the
    rules that need none; capabilities: whether lspci could read the ports'
    capabilities (False: the rules that need one are left out)."""
    subjects = [_subject(number, record) for number, record in enumerate(records, start=1)]
    shared = _shared_addresses(subjects, records)
    rows = []
    for subject, record, sharing in zip(subjects, records, shared):
        if record.length < FIELDS_2_0_END:
            why = f"the record's {record.length} bytes end before its SMBIOS 2.0 fields do"
            rows += [_not_applicable(subject, rule.key, why) for rule in RULES
                     if rule.key != "port record" and (functions is not None or rule.key not in LSPCI_RULES)]
            continue
        rows += [_placed(subject, record, functions), _host_bridge(subject, record, functions)]
        rows.append(_unique(subject, "unique address", "Bus Address",
                            None if sharing is None else _written(record), sharing))
        if functions is not None:
            rows += _record_rows(subject, record, functions)
        rows += [_base_lanes(subject, record), _type_width(subject, record), _physical_width(subject, record)]
        id_means = record.slot_type in SUN_SLOT_TYPES and record.slot_id != 0
        rows.append(_unique(subject, "unique id", "ID", record.slot_id,
                            [other for other, second in zip(subjects, records) if second is not record
                             and second.slot_type in SUN_SLOT_TYPES and second.slot_id == record.slot_id])
                    if id_means else _not_applicable(
                        subject, "unique id", "ID 0: no slot number" if record.slot_id == 0 else
                        f"slot type {type9.slot_type_text(record.slot_type)}: its ID is no _SUN"))
        rows.append(_unique(subject, "unique designation", "Designation",
                            f"\"{record.designation}\"" if record.designation is not None else None,
                            [other for other, second in zip(subjects, records) if second is not record
                             and record.designation is not None
                             and second.designation == record.designation]))
    if functions is not None:
        rows += _port_rows(records, functions)
    if not capabilities:
        rows = [row for row in rows if row.rule not in CAPABILITY_RULES]
    return rows


def broken(rows):
    return [row.line for row in rows if row.verdict == BROKEN]


def warnings(rows):
    return [row.line for row in rows if row.verdict == WARNING or row.warns]
