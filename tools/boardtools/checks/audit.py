"""A machine's System Slots (Type 9) records audited against the machine
itself, with no board file: each record, rule by rule, against the PCI
functions lspci shows (lspci.py), or against the other records alone.

The port of a record is decided as a firmware engineer reads a Bus Address:
when the function at the Bus Address is a bridge facing downstream (a root
or switch downstream port, or a bridge to a PCI bus), it is the port, and
the record describes the slot below it (the way an empty slot is
published); otherwise the Bus Address is a place on a bus, and the port is
the bridge whose secondary bus that is (the way an occupied slot names the
card in it). A switch's upstream port at the Bus Address is a card in the
slot, not the slot's port.

The rules, each a row per record (the port rule a row per port):
- placed: the Bus Address is a PCI place; segment FFFF, bus FF or
  device/function FF is SMBIOS's "no bus address" (a warning);
- address: the Bus Address names a function lspci shows, or a place on the
  secondary bus of a port lspci shows;
- usage: an In Use slot has a function behind its port (at the Bus
  Address's device when it names a place behind the port), an Available
  one none;
- ID: the Slot ID is the Physical Slot Number of the port's Slot
  Capabilities. SMBIOS makes a PCI-family slot's ID the value of ACPI's
  _SUN for the slot, and a board's _SUN is that number: a convention, and
  the report says so;
- port record: a port with Physical Slot Number N (not 0, which PCI
  Express keeps for devices on the board) has a record with ID N (a
  warning when none has), whose Bus Address names the port or a place
  behind it;
- hot-plug: Slot Characteristics 2's hot-plug bit is Slot Capabilities'
  Hot-Plug Capable;
- slot width: the Slot Data Bus Width is the port's Maximum Link Width;
- base width: the Data Bus Width (Base), a lane count, is the port's
  Negotiated or Maximum Link Width (SMBIOS calls it the electrical width);
- physical width: the Slot Physical Width is not narrower than the Slot
  Data Bus Width;
- unique ID, unique Designation: no other record has the same (a warning).

A width left at 0 states nothing (SMBIOS gives 0 no meaning): its rule is
not applicable, with a warning. Records in, rows out: nothing here touches
a file or a process.
"""

from dataclasses import dataclass

from ..base.text import table_text
from ..board import slotrules
from ..tables import lspci, type9

HOLDS, BROKEN, NOT_APPLICABLE, WARNING = "holds", "broken", "not applicable", "warning"

# Slot Characteristics 1 bit 0: the characteristics are unknown.
CHARACTERISTICS_UNKNOWN = 0x01
# The Bus Address fields' "none".
NO_SEGMENT, NO_BUS, NO_DEVFN = 0xFFFF, 0xFF, 0xFF
# Slot types whose Slot ID is ACPI's _SUN for the slot: PCI, PCI-66, AGP
# (1x, 2x, 4x), PCI-X, AGP 8x and the PCI Express types.
SUN_SLOT_TYPES = type9.PCIE_TYPES | {0x06, *range(0x0E, 0x14)}
# A record ends its SMBIOS 2.0 fields with Slot Characteristics 1.
FIELDS_2_0_END = type9.CHARACTERISTICS1 + 1
# Express types of a bridge facing downstream; None: no Express capability.
DOWNSTREAM = ("Root Port", "Downstream Port", "PCI-Express to PCI/PCI-X Bridge", None)

# (rule, its name in the report, whether it needs lspci), in report order.
RULES = (
    ("placed", "Bus Address is a PCI place", False),
    ("address", "Bus Address in lspci", True),
    ("usage", "Current Usage", True),
    ("id", "ID = Slot # (_SUN convention)", True),
    ("hotplug", "hot-plug = SltCap HotPlug", True),
    ("slot width", "slot width = LnkCap", True),
    ("base width", "Data Bus Width (Base) = LnkSta or LnkCap", True),
    ("physical width", "Slot Physical Width >= slot width", False),
    ("unique id", "ID unique", False),
    ("unique designation", "Designation unique", False),
    ("port record", "Slot # has a record", True),
)
RULE_NAMES = {rule: name for rule, name, _ in RULES}
LSPCI_RULES = tuple(rule for rule, _, needs in RULES if needs)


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


def _subject(number, record):
    return f"record {number}, {record.name}"


def _address(record):
    """The record's (segment, bus, device, function), or None when it has
    none or holds SMBIOS's "none"."""
    if record.segment is None or _unplaced(record):
        return None
    return record.bus_address


def _unplaced(record):
    """What of the Bus Address is SMBIOS's "none", or ""."""
    parts = [f"segment {record.segment:04X}" if record.segment == NO_SEGMENT else "",
             f"bus {record.bus:02X}" if record.bus == NO_BUS else "",
             f"device/function {record.devfn:02X}" if record.devfn == NO_DEVFN else ""]
    return ", ".join(part for part in parts if part)


def _written(record):
    return lspci.address_text(*record.bus_address)


def is_port(function):
    return function.secondary is not None and function.express_type in DOWNSTREAM


def port_of(address, functions):
    """(the port of a record with that Bus Address, whether the Bus Address
    names the port itself), or (None, False)."""
    text = lspci.address_text(*address)
    at = next((function for function in functions if function.address == text), None)
    if at is not None and is_port(at):
        return at, True
    segment, bus = address[:2]
    above = next((function for function in functions
                  if function.segment == segment and function.secondary == bus), None)
    return above, False


def _behind(port, address, names_port, functions):
    """The functions lspci shows in the slot: on the port's secondary bus,
    at the Bus Address's device when it names a place there."""
    return [function.address for function in functions
            if function.segment == port.segment and function.location[1] == port.secondary
            and (names_port or function.location[2] == address[2])]


def _lanes(code, what):
    """(lanes, None), or (None, why the width states no lane count)."""
    if code == 0:
        return None, f"{what} is 0: not stated"
    if code not in type9.LANES:
        return None, f"{what} is {type9.width_text(code)}, no lane count"
    return type9.LANES[code], None


def _not_applicable(subject, rule, why, warns=False):
    return Row(subject, rule, NOT_APPLICABLE, why, warns)


def _placed(subject, record):
    if record.segment is None:
        return _not_applicable(subject, "placed", f"the record's {record.length} bytes hold no Bus "
                                                  f"Address (an SMBIOS 2.6 field)")
    if unplaced := _unplaced(record):
        return Row(subject, "placed", WARNING, f"{_written(record)} holds {unplaced}, SMBIOS's "
                                               f"\"no bus address\": no PCI place")
    return Row(subject, "placed", HOLDS, _written(record))


def _record_rows(subject, record, functions):
    """The rows of one record's rules that need lspci."""
    address = _address(record)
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
        rows.append(Row(subject, "address", BROKEN, f"{text}, but lspci shows no function there "
                                                    f"and no bridge with bus {address[1]:02x} behind it"))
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
    compared = f"ID {record.slot_id}, port {port.address} Slot #{port.slot_number}"
    if record.slot_id == port.slot_number:
        return Row(subject, "id", HOLDS, compared)
    if record.slot_id == port.slot_number & slotrules.SLOT_NUMBER_MASK:
        # What a firmware that keeps one byte of the 13-bit number publishes.
        compared += " (the ID is its low byte)"
    return Row(subject, "id", BROKEN, compared)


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
        return _not_applicable(subject, "base width", "Data Bus Width (Base) is 0: not stated", True)
    if port.width is None and port.max_width is None:
        return _not_applicable(subject, "base width", f"port {port.address} shows no link width")
    shown = " and ".join(f"{name} Width x{width}" for name, width
                         in (("LnkSta", port.width), ("LnkCap", port.max_width)) if width is not None)
    compared = f"{base} lanes, port {port.address} {shown}"
    return Row(subject, "base width", HOLDS if base in (port.width, port.max_width) else BROKEN,
               compared)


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
    address = _address(record)
    return address is not None and address[0] == port.segment and (
        lspci.address_text(*address) == port.address or address[1] == port.secondary)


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
        placed = [(name, record) for name, record in having if _address(record) is not None]
        if not having:
            rows.append(Row(subject, "port record", WARNING, f"Slot #{number}, but no record has ID {number}"))
        elif found:
            rows.append(Row(subject, "port record", HOLDS, f"Slot #{number}: {found}"))
        elif placed:
            named = "; ".join(f"{name} at {_written(record)}" for name, record in placed)
            behind = f" (bus {port.secondary:02x} behind it)" if port.secondary is not None else ""
            rows.append(Row(subject, "port record", BROKEN,
                            f"Slot #{number}: {named}, neither the port nor behind it{behind}"))
        else:
            rows.append(_not_applicable(subject, "port record", f"Slot #{number}: "
                                        + "; ".join(name for name, _ in having) + ", no PCI place"))
    return rows


def audit(records, functions=None):
    """The rows: per record, its rules in RULES' order, then one row per
    port with a slot number. functions: lspci's, or None to run only the
    rules that need none."""
    subjects = [_subject(number, record) for number, record in enumerate(records, start=1)]
    rows = []
    for subject, record in zip(subjects, records):
        if record.length < FIELDS_2_0_END:
            why = f"the record's {record.length} bytes end before its SMBIOS 2.0 fields do"
            rows += [_not_applicable(subject, rule, why) for rule, _, needs in RULES
                     if rule != "port record" and (functions is not None or not needs)]
            continue
        rows.append(_placed(subject, record))
        if functions is not None:
            rows += _record_rows(subject, record, functions)
        rows.append(_physical_width(subject, record))
        id_means = record.slot_type in SUN_SLOT_TYPES
        rows.append(_unique(subject, "unique id", "ID", record.slot_id if id_means else None,
                            [other for other, second in zip(subjects, records) if second is not record
                             and second.slot_type in SUN_SLOT_TYPES and second.slot_id == record.slot_id])
                    if id_means else _not_applicable(subject, "unique id",
                                                     f"slot type {type9.slot_type_text(record.slot_type)}: "
                                                     f"its ID is no _SUN"))
        rows.append(_unique(subject, "unique designation", "Designation",
                            f"\"{record.designation}\"" if record.designation is not None else None,
                            [other for other, second in zip(subjects, records) if second is not record
                             and record.designation is not None
                             and second.designation == record.designation]))
    if functions is not None:
        rows += _port_rows(records, functions)
    return rows


def broken(rows):
    return [row.line for row in rows if row.verdict == BROKEN]


def warnings(rows):
    return [row.line for row in rows if row.verdict == WARNING or row.warns]


def report(rows, source):
    """The audit's table, its warnings and its summary line. source: where
    lspci's text came from, or None when it was not given."""
    against = f"lspci's decode ({source})" if source else "each other (no lspci given)"
    text = f"Audit of the System Slots records against {against}:\n"
    table = [("Record or port", "Rule", "Verdict", "Detail")]
    table += [(row.subject, RULE_NAMES[row.rule], row.verdict, row.detail) for row in rows]
    text += table_text(table) if rows else "  (no Type 9 record)\n"
    if source is None:
        text += ("  Skipped without --lspci: "
                 + ", ".join(RULE_NAMES[rule] for rule in LSPCI_RULES) + "\n")
    found = warnings(rows)
    if found:
        text += "Warnings:\n" + "".join(f"  {line}\n" for line in found)
    failed = broken(rows)
    text += (f"Audit: {len(failed)} rule(s) broken, {len(found)} warning(s)\n" if failed
             else f"Audit: no rule broken, {len(found)} warning(s)\n")
    return text
