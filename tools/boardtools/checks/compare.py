"""A published slot table held to the plan, record by record, each record
paired with its port.

The board file decides which ports get a record, their order, each one's
Designation, ID, the slot's width in Type and hot-plug; these are held to
the plan. The machine decides Current Usage, Bus Address and Data Bus
Width (what answers behind the port, the bus numbers, the negotiated
link); these are held to a view of the machine: the plan's own model of
the emulator in a boot, lspci's decode of each port for a machine's table
(check-slots --lspci), or nothing (shown, not checked).

A published record is paired with the port its Bus Address names: the
port's own address, or an address on the port's secondary bus (the device
behind it). A record that names no port with a planned record left is
paired by Designation and ID among the planned records left; its Bus
Address then differs. Every difference is one line naming the port.

The records are read from the dump's bytes (type9.py) and compared in
dmidecode 3.4's words, field by field, over the fields both the planned
record and the published one have: a firmware whose records end after the
Bus Address (SMBIOS 2.6 to 3.1) is held to the plan up to there. A boot of
our drivers also holds each record's length to the drivers' 28 bytes.
"""

from dataclasses import dataclass

from . import dmidecode, lspci_checks
from ..board.plan import RECORD_LENGTH, port_name, secondary_buses
from ..tables import lspci, type9

# The fields the machine decides; every other field of a record is the
# board file's (or the drivers' constant) and is held to the plan.
MACHINE_FIELDS = ("Current Usage", "Bus Address", "Data Bus Width")


@dataclass(frozen=True)
class PortView:
    """One port as a machine shows it."""
    secondary: int | None       # its secondary bus, None when it has none
    fields: dict | None         # MACHINE_FIELDS' values a record of it must hold


@dataclass(frozen=True)
class MachineView:
    source: str                 # how a difference names the expected value: "planned", "lspci"
    ports: dict                 # port number -> PortView; a port the machine lacks is absent
    checked: bool = True        # False: MACHINE_FIELDS are shown, not checked


def _machine_fields(in_use, bus_address, width):
    return {"Current Usage": "In Use" if in_use else "Available", "Bus Address": bus_address,
            "Data Bus Width": str(width)}


def planned_view(board, slot_plan):
    """The emulator as the plan models it: OVMF's bus numbering, and each
    planned record's usage, Bus Address and Data Bus Width."""
    records = {record.port.number: record for record in slot_plan.records}
    ports = {}
    for number, secondary in secondary_buses(board).items():
        record = records.get(number)
        ports[number] = PortView(secondary, record and _machine_fields(
            record.in_use, record.bus_address, record.data_width))
    return MachineView("planned", ports)


def lspci_view(board, functions):
    """The machine as lspci decodes it: each board port's secondary bus and
    what a record of it must hold."""
    by_address = {function.address: function for function in functions}
    ports = {}
    for port in board.ports:
        function = by_address.get(lspci.address_text(0, port.bus, port.device, port.function))
        if function is None:
            continue
        behind = lspci.function_behind(function, functions)
        width = function.width if function.width in lspci_checks.RECORD_WIDTHS else 0
        fields = None
        if function.secondary is not None and function.width is not None:
            fields = _machine_fields(behind is not None, behind or function.address, width)
        ports[port.number] = PortView(function.secondary, fields)
    return MachineView("lspci", ports)


def unchecked_view(board):
    """No view of the machine: a record pairs by its port's own address, or
    by Designation and ID."""
    return MachineView("", {port.number: PortView(None, None) for port in board.ports}, False)


def _ports_by_address(board):
    return {(port.bus, port.device, port.function): port.number for port in board.ports}


def _port_at(address, ports_by_address, view):
    """The board port a Bus Address names, or None."""
    if address is None:
        return None
    segment, bus, device, function = address
    if (bus, device, function) in ports_by_address:
        return ports_by_address[(bus, device, function)]
    return next((number for number, port in view.ports.items() if port.secondary == bus), None)


def pair(slot_plan, published, board, view):
    """{published index: planned index}, and the published indexes paired
    by Designation and ID."""
    ports_by_address = _ports_by_address(board)
    planned_at = {record.port.number: index for index, record in enumerate(slot_plan.records)}
    pairs, by_name = {}, set()
    for index, record in enumerate(published):
        planned = planned_at.get(_port_at(record.bus_address, ports_by_address, view))
        if planned is not None and planned not in pairs.values():
            pairs[index] = planned
    for index, record in enumerate(published):
        if index in pairs:
            continue
        planned = next((candidate for candidate, want in enumerate(slot_plan.records)
                        if candidate not in pairs.values()
                        and want.designation == record.designation
                        and record.slot_id is not None
                        and want.slot_id == record.slot_id & lspci_checks.SLOT_ID_MASK), None)
        if planned is not None:
            pairs[index] = planned
            by_name.add(index)
    return pairs, by_name


def address_text(record):
    """A record's Bus Address for messages, "none" for a record without one."""
    address = record.bus_address
    return "none" if address is None else lspci.address_text(*address)


def compare(slot_plan, published, board, view, record_length=None):
    """Failures, one line each: a planned record not published, a published
    one not planned, the records out of order, and each field that differs
    (naming the port, the field, the expected and the published value).
    published: the SlotRecord list of the table; record_length: the
    formatted length every published record must have (in a boot of our
    drivers), or None."""
    pairs, _ = pair(slot_plan, published, board, view)
    ports_by_address = _ports_by_address(board)
    ports = {port.number: port for port in board.ports}
    failures = []
    for index, record in enumerate(slot_plan.records):
        if index not in pairs.values():
            failures.append(f"{port_name(record.port)}, {record.designation}: planned, "
                            f"but not published")
    for index, found in enumerate(published):
        if index not in pairs:
            at = _port_at(found.bus_address, ports_by_address, view)
            where = f", the Bus Address of {port_name(ports[at])}" if at is not None else ""
            failures.append(f"published record {index + 1}, {found.name}, Bus Address "
                            f"{address_text(found)}{where}: not in the plan")
    order = [pairs[index] for index in sorted(pairs)]
    for earlier, later in zip(order, order[1:]):
        if later < earlier:
            first, second = slot_plan.records[earlier], slot_plan.records[later]
            failures.append(f"record order: {port_name(first.port)}, {first.designation} is "
                            f"published before {port_name(second.port)}, {second.designation}; "
                            f"the board file puts it after")
            break
    for index, planned_index in sorted(pairs.items(), key=lambda item: item[1]):
        failures += _field_differences(slot_plan.records[planned_index], published[index], view,
                                       record_length)
    return failures


def record_fields(lines):
    """(field, value) pairs of a record's lines (type9's, title first), the
    characteristics joined into one field."""
    fields = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if line == "Characteristics:":
            fields.append((name, []))
        elif colon:
            fields.append((name, value.strip()))
        else:
            # dmidecode's only lines without a colon: one characteristic each,
            # under "Characteristics:" ("Characteristics: None" has its value).
            fields[-1][1].append(line)
    return [(name, ", ".join(value) if isinstance(value, list) else value) for name, value in fields]


def _field_differences(record, found, view, record_length):
    where = f"{port_name(record.port)}, {record.designation}"
    failures = []
    if record_length is not None and found.length != record_length:
        failures.append(f"{where}: record length planned {record_length} bytes, published "
                        f"{found.length}")
    # The fields both records have: each cut to the shorter length.
    common = min(RECORD_LENGTH, found.length)
    planned = dict(record_fields(record.record(common).lines))
    have = dict(record_fields(found.cut(common).lines))
    port = view.ports.get(record.port.number)
    # Whatever the machine, the drivers reach segment 0 only.
    segment, colon, _ = have.get("Bus Address", "").partition(":")
    if not view.checked and colon and segment != "0000":
        failures.append(f"{where}: Bus Address segment planned '0000', published '{segment}' "
                        f"(the drivers reach segment 0 only)")
    if view.checked and (port is None or port.fields is None):
        failures.append(f"{where}: {view.source} shows no port at {record.port.address} with a "
                        f"link and a secondary bus, so its {', '.join(MACHINE_FIELDS)} are not checked")
    for name in list(planned) + [name for name in have if name not in planned]:
        if name in MACHINE_FIELDS:
            if not view.checked or port is None or port.fields is None or name not in planned:
                continue
            want, source = port.fields[name], view.source
        else:
            want, source = planned.get(name), "planned"
        if want != have.get(name):
            failures.append(f"{where}: {name} {source} '{want if want is not None else '(none)'}', "
                            f"published '{have.get(name, '(none)')}'")
    return failures


def agreement(failures, records, view):
    """The report's line on the table's agreement with the plan."""
    if failures:
        text = f"Agreement with the plan: {len(failures)} difference(s)\n"
    else:
        text = (f"Agreement with the plan: the {records} published record(s) are the planned "
                f"ports' records, in the planned order, field for field\n")
    if not view.checked:
        text += (f"  {', '.join(MACHINE_FIELDS)} are shown, not checked: the machine decides them "
                 f"(give --lspci to hold them to lspci's decode of each record's port)\n")
    elif view.source == "lspci":
        text += f"  {', '.join(MACHINE_FIELDS)} held to lspci's decode of each record's port\n"
    return text


def check_dump(board, slot_plan, dump, view, record_length=None):
    """A dump's System Slots records held to the plan, and dmidecode's
    reading of the dump to ours: (type9.txt's text, the SlotRecords, the
    failures, the report's lines: the dump's warnings, the agreement and
    dmidecode's line). DumpError for a file that is not a whole dump."""
    table, records = type9.read_file(dump)
    differences = compare(slot_plan, records, board, view, record_length)
    warnings = "".join(f"warning: {dump}: {warning}\n" for warning in table.warnings)
    dmidecode_line, dmidecode_failures = dmidecode.check(dump, records)
    return (type9.records_text(records), records, differences + dmidecode_failures,
            warnings + agreement(differences, len(records), view) + dmidecode_line)
