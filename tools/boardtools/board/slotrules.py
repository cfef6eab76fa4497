"""The slot rules, written once: which ports of the PCIe topology get a
System Slots (Type 9) record, the name and widths the record carries. The
plan (plan.py), the generator (generate.py) and lspci's check (lspci.py)
take them from here; tests/slot-naming-cases.txt holds the naming cases that
the drivers' host tests and the board tools' tests both read.

- The slot update walks the topology's ports in topology order. A port
  enters the slot list when its slot number (the low 8 bits of the Physical
  Slot Number in Slot Capabilities; a port without a PCI Express capability
  reads 0) is not 0, or the port is 60:01.1; and its PortType is 1; and its
  bus is not FF.
- Each listed port gets a record, in list order, unless its Secondary Bus
  Number reads FF or its slot number is FF: then it is dropped.
- Name: slot number 50 and above "HDDBAY n", 24 "OCP0", every other "Slot n".
- Slot Data Bus Width from the Maximum Link Width, Data Bus Width from the
  Negotiated Link Width: x16, x8 and x4 are published, every other width 0.
"""

from dataclasses import dataclass

# The 13-bit Physical Slot Number of Slot Capabilities (bits 31..19); the
# drivers keep its low 8 bits as the slot number.
PHYSICAL_SLOT_MAX = 0x1FFF
SLOT_NUMBER_MASK = 0xFF
# The byte that means "none": slot number FF is no slot number, a port on
# bus FF is never listed, and a Secondary Bus Number of FF (no bus behind
# the port, or no port answering) drops the port.
NONE = 0xFF
# The port the drivers list with any slot number, 0 and no PCI Express
# capability included: bus 60, device 1, function 1.
ALWAYS_LISTED = (0x60, 1, 1)
PORT_TYPE_SLOT = 1
# The secondary bus of a real machine's present port: the machine numbers it,
# and the board file takes it to be a bus (not FF).
MACHINE_NUMBERED = "numbered by the machine"

OCP_SLOT = 24
DRIVE_BAY_FIRST = 50
# Slot numbers where the name changes.
NAMING_EDGES = (0, OCP_SLOT - 1, OCP_SLOT, OCP_SLOT + 1, DRIVE_BAY_FIRST - 1, DRIVE_BAY_FIRST,
                NONE - 1)

# The link widths a record names, as dmidecode prints the slot's width;
# every other width publishes 0 (dmidecode: "<OUT OF SPEC>").
SLOT_WIDTHS = {16: "x16", 8: "x8", 4: "x4"}
WIDTHS = tuple(SLOT_WIDTHS)


def slot_number(physical_slot_number):
    return physical_slot_number & SLOT_NUMBER_MASK


def designation(number):
    """The name of the record of slot number 0 to 254."""
    if number >= DRIVE_BAY_FIRST:
        return f"HDDBAY {number}"
    if number == OCP_SLOT:
        return "OCP0"
    return f"Slot {number}"


def naming_rule(number):
    """The rule that names slot number 0 to 254, and the name."""
    if number >= DRIVE_BAY_FIRST:
        return f"slot number {number} ({DRIVE_BAY_FIRST} or above) is a drive bay, \"HDDBAY {number}\""
    if number == OCP_SLOT:
        return f"slot number {OCP_SLOT} is the OCP mezzanine, \"OCP0\""
    return (f"slot number {number} (below {DRIVE_BAY_FIRST}, not {OCP_SLOT}) is an add-in slot, "
            f"\"Slot {number}\"")


def is_always_listed(port):
    return (port.bus, port.device, port.function) == ALWAYS_LISTED


def data_width(negotiated):
    """Data Bus Width of a link that negotiated that many lanes."""
    return negotiated if negotiated in WIDTHS else 0


@dataclass(frozen=True)
class NoRecord:
    reason: str   # why the port gets no record
    fix: str      # what in the board file would give it one


def no_record(port, secondary_bus):
    """Why a board port gets no record (a NoRecord), or None when it gets
    one. secondary_bus: the bus OVMF gives the port, MACHINE_NUMBERED on a
    real machine, None when the machine lacks the port."""
    if not port.in_topology:
        return NoRecord("the topology does not list the port: never probed",
                        "set in_topology = true")
    if port.port_type != PORT_TYPE_SLOT:
        return NoRecord(f"PortType {port.port_type}, not {PORT_TYPE_SLOT}: probed, not listed",
                        f"set port_type = {PORT_TYPE_SLOT}")
    if port.bus == NONE:
        return NoRecord("on bus FF: not listed", "move the port off bus FF")
    # A port the machine lacks has no PCI Express capability: slot number 0.
    number = slot_number(port.slot) if port.present else 0
    if number == 0 and not is_always_listed(port):
        if not port.present:
            return NoRecord("the machine lacks the port: no PCI Express capability, so slot "
                            "number 0: not listed", "set present = true")
        return NoRecord(f"slot number 0 (Physical Slot Number {port.slot}): not listed (only "
                        f"60:01.1 is listed with 0)",
                        "give it a slot whose low 8 bits are 1 to 254")
    if secondary_bus is None:
        return NoRecord("the machine lacks the port: listed, then dropped (Secondary Bus Number "
                        "reads FF)", "set present = true")
    if secondary_bus == NONE:
        return NoRecord("its secondary bus is FF: listed, then dropped",
                        "put fewer ports on its root bus, or start the root bus lower")
    if number == NONE:
        return NoRecord(f"slot number 255 (Physical Slot Number {port.slot}) means no slot "
                        f"number: listed, then dropped",
                        "give it a slot whose low 8 bits are 1 to 254")
    return None
