"""The plan of a board's slot table: the SMBIOS System Slots (Type 9)
records the drivers will publish for a board in the emulator, each with the
reason for its designation, its usage and its widths, the reason each port
that gets no record gets none, and a warning for two records with one ID.
For a real machine (check-slots) the plan holds what the board file decides
and leaves usage, Bus Address and Data Bus Width to the machine: no model of
the emulator's bus numbering or cards takes part.

This is a model written from the slot rules (slotrules.py) and from what
QEMU does, not from the drivers' code, so that a fault on either side shows
as a disagreement when a boot is held to its plan (compare.py). A board in,
records out: nothing here touches a file or a process.
"""

import struct
from dataclasses import dataclass

from . import slotrules
from .board import BoardError
from ..base.text import table_text
from ..tables import smbios, type9

# What QEMU decides, which the plan models.
EMULATOR_NOTE = ("In QEMU every card (nvme, virtio-blk, nic) negotiates x1, and an empty port "
                 "reports its maximum width as negotiated; OVMF numbers each root bus's ports' "
                 "secondary buses upwards from the root bus, in device and function order.")
CARD_LANES = 1
# What a real machine's record shows where the machine decides.
MACHINE_DECIDES = "(the machine's)"

# The record the drivers write: a 28-byte formatted area (the fields up to
# the peer count, then nine zero bytes where later SMBIOS versions put Slot
# Information, Physical Width, Pitch and Height), then the designation.
RECORD = struct.Struct("<BBHBBBBBHBBHBBBB9x")
RECORD_LENGTH = RECORD.size
assert RECORD_LENGTH == 0x1C
PCI_EXPRESS = 0xA5
SLOT_WIDTH_CODES = {"x16": 0x0D, "x8": 0x0B, "x4": 0x0A}    # any other width: 0
LONG = 4

LOW_BYTE_RULE = "only the low 8 bits of the Physical Slot Number name the slot"
NAME_FOLLOWS = "the name follows from slot"


@dataclass(frozen=True)
class PlannedRecord:
    port: object            # the board's Port
    designation: str
    slot_id: int
    slot_width: str | None  # "x16", "x8", "x4", or None (published as 0)
    in_use: bool | None     # None, with bus, device, function and data_width: the machine's
    bus: int | None         # the Bus Address
    device: int | None
    function: int | None
    hotplug: bool
    data_width: int | None
    designation_reason: str
    usage_reason: str
    width_reason: str = ""

    @property
    def usage(self):
        if self.in_use is None:
            return MACHINE_DECIDES
        return "In Use" if self.in_use else "Available"

    @property
    def bus_address(self):
        if self.bus is None:
            return MACHINE_DECIDES
        return f"0000:{self.bus:02x}:{self.device:02x}.{self.function}"

    def structure(self):
        """The Type 9 structure the drivers add for this record (handle 0:
        the SMBIOS protocol assigns it)."""
        return RECORD.pack(
            smbios.SYSTEM_SLOTS, RECORD_LENGTH, 0, 1, PCI_EXPRESS,
            SLOT_WIDTH_CODES.get(self.slot_width, 0), type9.IN_USE if self.in_use else type9.AVAILABLE,
            LONG, self.slot_id, type9.PROVIDES_3_3_V,
            type9.PME | (type9.HOT_PLUG if self.hotplug else 0), 0, self.bus or 0,
            (self.device or 0) << 3 | (self.function or 0), self.data_width or 0, 0) + self.designation.encode() + b"\0\0"

    def record(self, length=RECORD_LENGTH):
        """The record as type9 reads it; length: as a shorter record of the
        same bytes has it."""
        return type9.read_structure(self.structure(), length)

    def lines(self):
        """The record as `dmidecode -t 9` prints it, Handle line aside."""
        lines = self.record().lines
        if self.bus is None:
            # A real machine's plan: what answers behind the port, the bus
            # numbers and the negotiated link are the machine's.
            machine = ("Current Usage: ", "Bus Address: ", "Data Bus Width: ")
            lines = [next((prefix + MACHINE_DECIDES for prefix in machine if line.startswith(prefix)),
                          line) for line in lines]
        return lines


@dataclass(frozen=True)
class Unpublished:
    port: object     # the board's Port
    reason: str      # why it gets no record
    fix: str = ""    # what in the board file would give it one


@dataclass(frozen=True)
class SlotPlan:
    records: tuple       # PlannedRecord, in the order they are published
    unpublished: tuple   # Unpublished, in board order
    topology: bool       # False: no topology HOB, so no record at all
    warnings: tuple = () # one line each: records that share an ID


def _designation_reason(port, number):
    why = slotrules.naming_rule(number)
    if port.slot > slotrules.SLOT_NUMBER_MASK:
        why = f"Physical Slot Number {port.slot}, of which the low 8 bits name the slot; " + why
    return why


def _slot_width_reason(port):
    if port.width in slotrules.SLOT_WIDTHS:
        return f"x{port.width} maximum, slot width {slotrules.SLOT_WIDTHS[port.width]}"
    return f"x{port.width} maximum, not x16, x8 or x4: slot width published as 0"


def _width_reason(port, negotiated, in_use):
    slot = _slot_width_reason(port)
    why = "a card negotiates x1" if in_use else "an empty port reports its maximum"
    if negotiated in slotrules.WIDTHS:
        return f"{slot}; x{negotiated} negotiated ({why}), Data Bus Width {negotiated}"
    return f"{slot}; x{negotiated} negotiated ({why}), published as 0"


def secondary_buses(board):
    """The secondary bus OVMF gives each present port, by port number. Each
    root bus numbers its ports' buses upwards from its own, in device and
    function order; nothing behind a root port is a bridge."""
    buses = {}
    by_root = {}
    for port in board.ports:
        if port.present:
            by_root.setdefault(port.bus, []).append(port)
    for root, ports in by_root.items():
        for offset, port in enumerate(sorted(ports, key=lambda p: (p.device, p.function)), start=1):
            buses[port.number] = root + offset
    return buses


def plan_slots(board, emulator=True):
    """The SlotPlan of a checked board. emulator: the board in the emulator
    (one that plan_machine accepts), every field planned from OVMF's bus
    numbering and the board's cards; False: a real machine, whose present
    ports each have a secondary bus the machine numbers (so none is dropped
    for one of FF), and whose records' usage, Bus Address and Data Bus
    Width are left to the machine."""
    if not board.topology:
        return SlotPlan((), tuple(Unpublished(port, "no topology HOB: the slot update publishes "
                                                    "no record", "set topology = true")
                                  for port in board.ports), False)
    if emulator:
        secondary = secondary_buses(board)
    else:
        secondary = {port.number: slotrules.MACHINE_NUMBERED for port in board.ports
                     if port.present}
    records, unpublished = [], []
    for port in board.ports:
        verdict = slotrules.no_record(port, secondary.get(port.number))
        if verdict is not None:
            unpublished.append(Unpublished(port, verdict.reason, verdict.fix))
        elif emulator:
            records.append(_record(port, slotrules.slot_number(port.slot), secondary[port.number]))
        else:
            records.append(_machine_record(port, slotrules.slot_number(port.slot)))
    return SlotPlan(tuple(records), tuple(unpublished), True, duplicate_ids(records))


def _machine_record(port, number):
    """A real machine's record: the board file's fields; the rest the
    machine's."""
    return PlannedRecord(port=port, designation=slotrules.designation(number), slot_id=number,
                         slot_width=slotrules.SLOT_WIDTHS.get(port.width), in_use=None, bus=None,
                         device=None, function=None, hotplug=port.hotplug, data_width=None,
                         designation_reason=_designation_reason(port, number),
                         usage_reason="what answers behind the port: the machine's",
                         width_reason=f"{_slot_width_reason(port)}; the negotiated width: the machine's")


def _record(port, number, bus):
    in_use = port.card is not None
    if in_use:
        address = (bus, 0, 0)
        usage_reason = f"a {port.card} card answers as device 0 function 0 on bus {bus:02X}"
        negotiated = CARD_LANES
    else:
        address = (port.bus, port.device, port.function)
        usage_reason = f"nothing answers on bus {bus:02X} behind the port"
        negotiated = port.width
    return PlannedRecord(port=port, designation=slotrules.designation(number), slot_id=number,
                         slot_width=slotrules.SLOT_WIDTHS.get(port.width), in_use=in_use,
                         bus=address[0], device=address[1], function=address[2],
                         hotplug=port.hotplug, data_width=slotrules.data_width(negotiated),
                         designation_reason=_designation_reason(port, number),
                         usage_reason=usage_reason,
                         width_reason=_width_reason(port, negotiated, in_use))


def duplicate_ids(records):
    """One warning line for each ID that more than one record publishes:
    the drivers publish them as the board asks, so it is not a refusal."""
    by_id = {}
    for record in records:
        by_id.setdefault(record.slot_id, []).append(record)
    warnings = []
    for slot_id, same in by_id.items():
        if len(same) < 2:
            continue
        names = [port_name(record.port) for record in same]
        slots = [f"slot = {record.port.slot}" for record in same]
        why = (f" ({_and(slots)}: {LOW_BYTE_RULE})"
               if len({record.port.slot for record in same}) > 1 else "")
        warnings.append(f"warning: {_and(names)} {'both' if len(same) == 2 else 'all'} publish "
                        f"ID {slot_id}, \"{same[0].designation}\"{why}: give each port a slot "
                        f"number of its own")
    return tuple(warnings)


def _and(items):
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


# --- Stated designations -------------------------------------------------------

def check_designations(board, slot_plan):
    """BoardError for the first port whose stated designation is not the one
    the drivers will publish, or that gets no record at all: the rule that
    decides, and what to change."""
    planned = {record.port.number: record for record in slot_plan.records}
    unpublished = {item.port.number: item for item in slot_plan.unpublished}
    for port in board.ports:
        if port.designation is None:
            continue
        record = planned.get(port.number)
        if record is None:
            item = unpublished[port.number]
            raise BoardError(f"designation \"{port.designation}\" is stated, but the port gets no "
                             f"record: {item.reason}: {item.fix}, or remove the key",
                             board.file, "port", port.number, "designation", port.address)
        if record.designation != port.designation:
            if port.slot > slotrules.SLOT_NUMBER_MASK:
                rule = (f"{LOW_BYTE_RULE}: slot = {port.slot} names slot {record.slot_id}, and "
                        + slotrules.naming_rule(record.slot_id))
            else:
                rule = slotrules.naming_rule(record.slot_id)
            fixes = [f"set designation = \"{record.designation}\""]
            wanted = _slot_named(port.designation)
            if wanted is not None:
                fixes.append(f"slot = {wanted} for \"{port.designation}\"")
            raise BoardError(f"designation \"{port.designation}\" is stated, but the drivers will "
                             f"publish \"{record.designation}\": {rule}: {' or '.join(fixes)}, "
                             f"or remove the key; {NAME_FOLLOWS}",
                             board.file, "port", port.number, "designation", port.address)


def _slot_named(name):
    """The slot number from 1 to 254 whose record carries name, or None."""
    for number in range(1, slotrules.NONE):
        if slotrules.designation(number) == name:
            return number
    return None


# --- Text forms ----------------------------------------------------------------

def type9_text(slot_plan):
    """plan-type9.txt: the planned records in the form `dmidecode -t 9`
    prints, without its header and Handle lines."""
    return "\n".join(record.record().text + "\n" for record in slot_plan.records)


def port_name(port):
    return f"port {port.number} ({port.address})"


HEADINGS = ("Record", "ID", "Slot width", "Usage", "Bus Address", "Data Bus Width", "Hot-plug",
            "Port")


def report(slot_plan):
    """The printed plan: a table of the records, each row followed by the
    reasons for its name, usage and widths; then the warnings and the ports
    without a record."""
    text = "Planned slot table:\n"
    if not slot_plan.records:
        text += "  (no record)\n"
    else:
        rows = [HEADINGS] + [
            (record.designation, str(record.slot_id), record.slot_width or "0", record.usage,
             record.bus_address, str(record.data_width), "yes" if record.hotplug else "no",
             port_name(record.port)) for record in slot_plan.records]
        lines = table_text(rows).splitlines(keepends=True)
        text += lines[0]
        for line, record in zip(lines[1:], slot_plan.records):
            text += (line
                     + f"      designation: {record.designation_reason}\n"
                     + f"      usage: {record.usage_reason}\n"
                     + f"      widths: {record.width_reason}\n")
    text += "".join(f"{warning}\n" for warning in slot_plan.warnings)
    if slot_plan.unpublished:
        text += "Ports without a record:\n" + "".join(
            f"  {port_name(item.port)}: {item.reason}\n" for item in slot_plan.unpublished)
    text += f"Modelled: {EMULATOR_NOTE}\n"
    return text
