"""The plan of a board's slot table: the SMBIOS System Slots (Type 9)
records the drivers will publish for a board in the emulator, each with the
reason for its designation and its usage, and the reason each port that gets
no record gets none.

This is a model written from the slot rules and from what QEMU does, not
from the drivers' code, so that a fault on either side shows as a
disagreement when a boot is held to its plan (compare.py). A board in, records
out: nothing here touches a file or a process.

The slot rules:
- The slot update walks the ports of the PCIe topology HOB in topology order
  (the board file's order). A port enters the slot list when its slot
  number (the low 8 bits of the Physical Slot Number in Slot Capabilities;
  a port without a PCI Express capability reads 0) is not 0, or the port is
  60:01.1; and its PortType is 1; and its bus is not FF.
- For each listed port, in list order, a record, except that a port whose
  Secondary Bus Number reads FF, or whose slot number is 255, is dropped.
- Designation: slot number 50 and above "HDDBAY n", 24 "OCP0", else "Slot n".
- Slot Data Bus Width from the Maximum Link Width (x16, x8, x4, else none);
  Data Bus Width from the Negotiated Link Width (16, 8, 4, else 0); hot-plug
  from Hot-Plug Capable; In Use when device 0 function 0 answers on the
  secondary bus, and then the Bus Address is that device, else the port.
"""

from dataclasses import dataclass

from .board import BoardError

# The port the drivers list even with slot number 0 (and without a PCI
# Express capability): bus 60, device 1, function 1.
ALWAYS_LISTED = (0x60, 1, 1)
NO_SLOT_NUMBER = 0xFF
DRIVE_BAY_FIRST = 50
OCP_SLOT = 24
SLOT_WIDTHS = {16: "x16", 8: "x8", 4: "x4"}   # Slot Data Bus Width codes that name a width
DATA_WIDTHS = (16, 8, 4)                     # Data Bus Width values the record holds

# What QEMU decides, which the plan models.
EMULATOR_NOTE = ("In QEMU every card (nvme, virtio-blk, nic) negotiates x1, and an empty port "
                 "reports its maximum width as negotiated; OVMF numbers each root bus's ports' "
                 "secondary buses upwards from the root bus, in device and function order.")

NAMING_RULE = "drive-bay names come from slot numbers 50 and above, and 24 is the OCP mezzanine"
LOW_BYTE_RULE = "only the low 8 bits of the Physical Slot Number name the slot"


@dataclass(frozen=True)
class PlannedRecord:
    port: object            # the board's Port
    designation: str
    slot_id: int
    slot_width: str | None  # "x16", "x8", "x4", or None (published as 0)
    in_use: bool
    bus: int                # the Bus Address
    device: int
    function: int
    hotplug: bool
    data_width: int
    designation_reason: str
    usage_reason: str

    @property
    def usage(self):
        return "In Use" if self.in_use else "Available"

    @property
    def bus_address(self):
        return f"0000:{self.bus:02x}:{self.device:02x}.{self.function}"

    def lines(self):
        """The record as `dmidecode -t 9` prints it, Handle line aside."""
        characteristics = ["3.3 V is provided", "PME signal is supported"]
        if self.hotplug:
            characteristics.append("Hot-plug devices are supported")
        return (["System Slot Information",
                 f"Designation: {self.designation}",
                 f"Type: {self.slot_width or '<OUT OF SPEC>'} PCI Express",
                 f"Current Usage: {self.usage}",
                 "Length: Long",
                 f"ID: {self.slot_id}",
                 "Characteristics:"]
                + characteristics
                + [f"Bus Address: {self.bus_address}",
                   f"Data Bus Width: {self.data_width}",
                   "Peer Devices: 0",
                   "Height: Not applicable"])


@dataclass(frozen=True)
class Unpublished:
    port: object     # the board's Port
    reason: str      # why it gets no record


@dataclass(frozen=True)
class SlotPlan:
    records: tuple       # PlannedRecord, in the order they are published
    unpublished: tuple   # Unpublished, in board order
    topology: bool       # False: no topology HOB, so no record at all


def slot_number(port):
    """The slot number the drivers take: the low 8 bits of the Physical Slot
    Number, read only from a port the machine has."""
    return port.slot & 0xFF if port.present else 0


def designation(number):
    if number >= DRIVE_BAY_FIRST:
        return f"HDDBAY {number}"
    if number == OCP_SLOT:
        return "OCP0"
    return f"Slot {number}"


def _designation_reason(port, number):
    if number >= DRIVE_BAY_FIRST:
        why = f"slot number {number} is {DRIVE_BAY_FIRST} or above: a drive bay"
    elif number == OCP_SLOT:
        why = f"slot number {OCP_SLOT}: the OCP mezzanine"
    else:
        why = f"slot number {number} (below {DRIVE_BAY_FIRST}, not {OCP_SLOT}): an add-in slot"
    if port.slot > 0xFF:
        why = f"Physical Slot Number {port.slot}, of which the low 8 bits name the slot; " + why
    return why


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


def _is_always_listed(port):
    return (port.bus, port.device, port.function) == ALWAYS_LISTED


def _not_listed(port, number):
    """Why the slot-list pass leaves a topology port out, or None."""
    if port.port_type != 1:
        return f"PortType {port.port_type}, not 1: probed, not listed"
    if port.bus == 0xFF:
        return "on bus FF: not listed"
    if number == 0 and not _is_always_listed(port):
        if not port.present:
            return "the machine lacks the port: no PCI Express capability, so slot number 0: not listed"
        return (f"slot number 0 (Physical Slot Number {port.slot}): not listed "
                f"(only 60:01.1 is listed with 0)")
    return None


def plan_slots(board):
    """The SlotPlan of a checked board (one that plan_machine accepts)."""
    if not board.topology:
        return SlotPlan((), tuple(Unpublished(port, "no topology HOB: the slot update publishes "
                                                    "no record") for port in board.ports), False)
    secondary = secondary_buses(board)
    records, unpublished = [], {}
    for port in board.ports:
        if not port.in_topology:
            unpublished[port.number] = "the topology does not list the port: never probed"
            continue
        number = slot_number(port)
        reason = _not_listed(port, number)
        if reason is None and not port.present:
            # Only 60:01.1 is listed without the port: it does not answer,
            # so its Secondary Bus Number reads FF.
            reason = "the machine lacks the port: listed, then dropped (Secondary Bus Number reads FF)"
        elif reason is None and secondary[port.number] == 0xFF:
            reason = "its secondary bus is FF: listed, then dropped"
        elif reason is None and number == NO_SLOT_NUMBER:
            reason = (f"slot number 255 (Physical Slot Number {port.slot}) means no slot number: "
                      f"listed, then dropped")
        if reason is not None:
            unpublished[port.number] = reason
            continue
        records.append(_record(port, number, secondary[port.number]))
    return SlotPlan(tuple(records),
                    tuple(Unpublished(port, unpublished[port.number])
                          for port in board.ports if port.number in unpublished), True)


def _record(port, number, bus):
    in_use = port.card is not None
    if in_use:
        address = (bus, 0, 0)
        usage_reason = f"a {port.card} card answers as device 0 function 0 on bus {bus:02X}"
        negotiated = 1
    else:
        address = (port.bus, port.device, port.function)
        usage_reason = f"nothing answers on bus {bus:02X} behind the port"
        negotiated = port.width
    return PlannedRecord(port=port, designation=designation(number), slot_id=number,
                         slot_width=SLOT_WIDTHS.get(port.width), in_use=in_use,
                         bus=address[0], device=address[1], function=address[2],
                         hotplug=port.hotplug,
                         data_width=negotiated if negotiated in DATA_WIDTHS else 0,
                         designation_reason=_designation_reason(port, number),
                         usage_reason=usage_reason)


# --- Stated designations -------------------------------------------------------

def check_designations(board, slot_plan):
    """BoardError for the first port whose stated designation is not the one
    the drivers will publish, or that gets no record at all."""
    planned = {record.port.number: record for record in slot_plan.records}
    reasons = {item.port.number: item.reason for item in slot_plan.unpublished}
    for port in board.ports:
        if port.designation is None:
            continue
        record = planned.get(port.number)
        if record is None:
            raise BoardError(f"designation \"{port.designation}\" is stated, but the port gets no "
                             f"record: {reasons[port.number]}",
                             board.file, "port", port.number, "designation")
        if record.designation != port.designation:
            rules = []
            if port.slot > 0xFF:
                rules.append(f"{LOW_BYTE_RULE} ({port.slot} names slot {record.slot_id})")
            if port.designation != designation(port.slot):
                rules.append(NAMING_RULE)
            raise BoardError(f"designation \"{port.designation}\" is stated, but the drivers will "
                             f"publish \"{record.designation}\": {'; '.join(rules)}",
                             board.file, "port", port.number, "designation")


# --- Text forms ----------------------------------------------------------------

def type9_text(slot_plan):
    """plan-type9.txt: the planned records in the form `dmidecode -t 9`
    prints, without its header and Handle lines."""
    blocks = []
    for record in slot_plan.records:
        lines = record.lines()
        blocks.append(lines[0] + "\n" + "".join(
            ("\t\t" if _under_characteristics(lines, index) else "\t") + line + "\n"
            for index, line in enumerate(lines[1:], start=1)))
    return "\n".join(blocks)


def _under_characteristics(lines, index):
    start = lines.index("Characteristics:")
    return start < index and ":" not in lines[index]


def port_name(port):
    return f"port {port.number} ({port.address})"


def report(slot_plan):
    """The printed plan: one line per record with its reasons, then the
    ports without a record."""
    text = "Planned slot table:\n"
    if not slot_plan.records:
        text += "  (no record)\n"
    for record in slot_plan.records:
        text += (f"  {record.designation:<10}  ID {record.slot_id:<3}  "
                 f"{(record.slot_width or '-'):<3}  {record.usage:<9}  {record.bus_address}  "
                 f"width {record.data_width:<2}  hot-plug {'yes' if record.hotplug else 'no':<3}  "
                 f"{port_name(record.port)}\n"
                 f"      designation: {record.designation_reason}\n"
                 f"      usage: {record.usage_reason}\n")
    if slot_plan.unpublished:
        text += "Ports without a record:\n" + "".join(
            f"  {port_name(item.port)}: {item.reason}\n" for item in slot_plan.unpublished)
    text += f"Modelled: {EMULATOR_NOTE}\n"
    return text
