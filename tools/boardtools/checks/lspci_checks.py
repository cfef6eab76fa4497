"""Type 9 records held to lspci's decode of their ports.

pciutils' lspci reads the very registers the slot driver reads (Slot
Capabilities' Physical Slot Number and Hot-Plug Capable, Link Capabilities'
Maximum Link Width, Link Status' Negotiated Link Width, the bridge's
secondary bus, the function behind a port) with code written apart from
ours; tables/lspci.py reads its text. Everything here is a function of its
inputs.
"""

from ..base.text import table_text
from ..board import slotrules
from ..tables import type9
from ..tables.lspci import ROOT_PORT, address_text, function_behind, port_of

# The record's ID is one byte: the driver keeps the low 8 bits of the 13-bit
# Physical Slot Number.
SLOT_ID_MASK = slotrules.SLOT_NUMBER_MASK
# The link widths SMBIOS names in a slot record; any other publishes 0.
RECORD_WIDTHS = slotrules.WIDTHS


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
