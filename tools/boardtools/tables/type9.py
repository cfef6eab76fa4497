"""The SMBIOS System Slots (Type 9) records of a dump, read from their bytes.

Every field is read only where the record's formatted length reaches it: a
record of SMBIOS 2.0 to 2.5 has no bus address, one of 2.6 to 3.1 ends after
it, 3.2 adds the base data bus width and the peer groups, 3.4 the slot
information, physical width and pitch after the groups, 3.5 the height.

Two ways to say a value: the *_text decoders give the SMBIOS meaning of a
code and, for a code outside its table, the number; a record's lines give
it in dmidecode 3.4's words ("<OUT OF SPEC>" and all), so that the files a
user reads next to dmidecode's own output read the same.
"""

import itertools
import struct
from dataclasses import dataclass

from . import smbios

# Offsets in the formatted area.
DESIGNATION, SLOT_TYPE, DATA_BUS_WIDTH, CURRENT_USAGE, SLOT_LENGTH = 0x04, 0x05, 0x06, 0x07, 0x08
SLOT_ID, CHARACTERISTICS1, CHARACTERISTICS2 = 0x09, 0x0B, 0x0C
SEGMENT, BUS, DEVFN = 0x0D, 0x0F, 0x10
DATA_BUS_WIDTH_BASE, PEER_COUNT, PEER_GROUPS = 0x11, 0x12, 0x13
PEER_GROUP = struct.Struct("<HBBB")      # segment, bus, device/function, width
assert PEER_GROUP.size == 5
# After the peer groups (offsets for no group).
SLOT_INFORMATION, SLOT_PHYSICAL_WIDTH, SLOT_PITCH, SLOT_HEIGHT = 0x13, 0x14, 0x15, 0x17

# Values the checks decide on.
AVAILABLE, IN_USE = 0x03, 0x04          # Current Usage
PROVIDES_3_3_V = 0x04                   # Slot Characteristics 1, bit 2
PME, HOT_PLUG = 0x01, 0x02              # Slot Characteristics 2, bits 0 and 1
# Slot data bus width codes that are a number of PCI Express lanes.
LANES = {0x08: 1, 0x09: 2, 0x0A: 4, 0x0B: 8, 0x0C: 12, 0x0D: 16, 0x0E: 32}

# The SMBIOS 2.0 record ends after characteristics 1; dmidecode prints the
# title alone for a shorter one.
SLOT_CHARACTERISTICS_END = 0x0C

TITLE = "System Slot Information"


# --- The SMBIOS meanings ---------------------------------------------------------

def _pcie(*names):
    """The slot types of each PCI Express generation named: the slot, then x1 to x16."""
    return [f"{name}{lanes}" for name in names for lanes in ("", " x1", " x2", " x4", " x8", " x16")]


SLOT_TYPES = {
    0x01: "Other", 0x02: "Unknown", 0x03: "ISA", 0x04: "MCA", 0x05: "EISA", 0x06: "PCI",
    0x07: "PC Card (PCMCIA)", 0x08: "VL-VESA", 0x09: "Proprietary", 0x0A: "Processor Card Slot",
    0x0B: "Proprietary Memory Card Slot", 0x0C: "I/O Riser Card Slot", 0x0D: "NuBus",
    0x0E: "PCI 66 MHz capable", 0x0F: "AGP", 0x10: "AGP 2X", 0x11: "AGP 4X", 0x12: "PCI-X",
    0x13: "AGP 8X", 0x14: "M.2 Socket 1-DP (Mechanical Key A)",
    0x15: "M.2 Socket 1-SD (Mechanical Key E)", 0x16: "M.2 Socket 2 (Mechanical Key B)",
    0x17: "M.2 Socket 3 (Mechanical Key M)", 0x18: "MXM Type I", 0x19: "MXM Type II",
    0x1A: "MXM Type III (standard connector)", 0x1B: "MXM Type III (HE connector)",
    0x1C: "MXM Type IV", 0x1D: "MXM 3.0 Type A", 0x1E: "MXM 3.0 Type B",
    0x1F: "PCI Express Gen 2 SFF-8639 (U.2)", 0x20: "PCI Express Gen 3 SFF-8639 (U.2)",
    0x21: "PCI Express Mini 52-pin with bottom-side keep-outs",
    0x22: "PCI Express Mini 52-pin without bottom-side keep-outs",
    0x23: "PCI Express Mini 76-pin", 0x24: "PCI Express Gen 4 SFF-8639 (U.2)",
    0x25: "PCI Express Gen 5 SFF-8639 (U.2)", 0x26: "OCP NIC 3.0 Small Form Factor (SFF)",
    0x27: "OCP NIC 3.0 Large Form Factor (LFF)", 0x28: "OCP NIC Prior to 3.0",
    0x30: "CXL Flexbus 1.0", 0xA0: "PC-98/C20", 0xA1: "PC-98/C24", 0xA2: "PC-98/E",
    0xA3: "PC-98/Local Bus", 0xA4: "PC-98/Card",
    **dict(zip(itertools.count(0xA5), _pcie("PCI Express", "PCI Express Gen 2", "PCI Express Gen 3"))),
    **dict(zip(itertools.count(0xB8), _pcie("PCI Express Gen 4", "PCI Express Gen 5"))),
    0xC4: "PCI Express Gen 6 and beyond", 0xC5: "EDSFF E1 (E1.S, E1.L)",
    0xC6: "EDSFF E3 (E3.S, E3.L)",
}
# The PCI Express slot types, whose Slot Information is the link generation.
PCIE_TYPES = frozenset(code for code, name in SLOT_TYPES.items() if name.startswith("PCI Express"))

WIDTHS = {0x01: "Other", 0x02: "Unknown", 0x03: "8 bit", 0x04: "16 bit", 0x05: "32 bit",
          0x06: "64 bit", 0x07: "128 bit", 0x08: "x1", 0x09: "x2", 0x0A: "x4", 0x0B: "x8",
          0x0C: "x12", 0x0D: "x16", 0x0E: "x32"}
USAGES = {0x01: "Other", 0x02: "Unknown", 0x03: "Available", 0x04: "In Use", 0x05: "Unavailable"}
LENGTHS = {0x01: "Other", 0x02: "Unknown", 0x03: "Short", 0x04: "Long",
           0x05: "2.5\" drive form factor", 0x06: "3.5\" drive form factor"}
CHARACTERISTICS1_NAMES = ("characteristics unknown", "5.0 V provided", "3.3 V provided",
                    "opening shared with another slot", "PC Card-16 supported",
                    "CardBus supported", "Zoom Video supported", "Modem Ring Resume supported")
CHARACTERISTICS2_NAMES = ("PME# signal supported", "hot-plug supported", "SMBus signal supported",
                    "PCIe slot bifurcation supported", "async/surprise removal supported",
                    "Flexbus slot, CXL 1.0 capable", "Flexbus slot, CXL 2.0 capable",
                    "Flexbus slot, CXL 3.0 capable")
HEIGHTS = {0x00: "not applicable", 0x01: "Other", 0x02: "Unknown", 0x03: "full height",
           0x04: "low-profile"}


def _known(table, code, what):
    return table.get(code, f"unknown {what} 0x{code:02X}")


def slot_type_text(code):
    return _known(SLOT_TYPES, code, "type")


def width_text(code):
    """A data bus width or slot physical width code."""
    return _known(WIDTHS, code, "width")


def usage_text(code):
    return _known(USAGES, code, "usage")


def length_text(code):
    return _known(LENGTHS, code, "length")


def characteristics_texts(c1, c2):
    """Each flag set in characteristics 1 and 2 (None: a record without
    that byte); "none" alone when no flag is set."""
    texts = [name for bit, name in enumerate(CHARACTERISTICS1_NAMES) if (c1 or 0) >> bit & 1]
    texts += [name for bit, name in enumerate(CHARACTERISTICS2_NAMES) if (c2 or 0) >> bit & 1]
    return texts or ["none"]


def information_text(slot_type, code):
    """Slot Information: for a PCI Express slot its generation, otherwise
    (and for 0) the number."""
    if slot_type in PCIE_TYPES and code:
        return f"PCI Express Gen {code}"
    return "not given" if code == 0 else f"0x{code:02X}"


def pitch_text(code):
    """The distance to the next slot, in 1/100 mm; 0 for not given."""
    return "not given" if code == 0 else f"{code // 100}.{code % 100:02d} mm"


def height_text(code):
    return _known(HEIGHTS, code, "height")


# --- dmidecode 3.4's words ---------------------------------------------------------

OUT_OF_SPEC = "<OUT OF SPEC>"

DMI_SLOT_TYPES = {
    0x01: "Other", 0x02: "Unknown", 0x03: "ISA", 0x04: "MCA", 0x05: "EISA", 0x06: "PCI",
    0x07: "PC Card (PCMCIA)", 0x08: "VLB", 0x09: "Proprietary", 0x0A: "Processor Card",
    0x0B: "Proprietary Memory Card", 0x0C: "I/O Riser Card", 0x0D: "NuBus", 0x0E: "PCI-66",
    0x0F: "AGP", 0x10: "AGP 2x", 0x11: "AGP 4x", 0x12: "PCI-X", 0x13: "AGP 8x",
    0x14: "M.2 Socket 1-DP", 0x15: "M.2 Socket 1-SD", 0x16: "M.2 Socket 2", 0x17: "M.2 Socket 3",
    0x18: "MXM Type I", 0x19: "MXM Type II", 0x1A: "MXM Type III", 0x1B: "MXM Type III-HE",
    0x1C: "MXM Type IV", 0x1D: "MXM 3.0 Type A", 0x1E: "MXM 3.0 Type B",
    0x1F: "PCI Express 2 SFF-8639 (U.2)", 0x20: "PCI Express 3 SFF-8639 (U.2)",
    0x21: "PCI Express Mini 52-pin with bottom-side keep-outs",
    0x22: "PCI Express Mini 52-pin without bottom-side keep-outs",
    0x23: "PCI Express Mini 76-pin", 0x24: "PCI Express 4 SFF-8639 (U.2)",
    0x25: "PCI Express 5 SFF-8639 (U.2)", 0x26: "OCP NIC 3.0 Small Form Factor (SFF)",
    0x27: "OCP NIC 3.0 Large Form Factor (LFF)", 0x28: "OCP NIC Prior to 3.0",
    0x30: "CXL FLexbus 1.0", 0xA0: "PC-98/C20", 0xA1: "PC-98/C24", 0xA2: "PC-98/E",
    0xA3: "PC-98/Local Bus", 0xA4: "PC-98/Card",
    **{code: name.replace(" Gen ", " ") for code, name in SLOT_TYPES.items()
       if 0xA5 <= code <= 0xC3},
    0xC4: "PCI Express 6+", 0xC5: "EDSFF E1", 0xC6: "EDSFF E3",
}
# dmidecode 3.4 puts the data bus width before the type: "x16 PCI Express".
DMI_TYPE_WIDTHS = {0x01: "", 0x02: "", 0x03: "8-bit ", 0x04: "16-bit ", 0x05: "32-bit ",
                   0x06: "64-bit ", 0x07: "128-bit ", 0x08: "x1 ", 0x09: "x2 ", 0x0A: "x4 ",
                   0x0B: "x8 ", 0x0C: "x12 ", 0x0D: "x16 ", 0x0E: "x32 "}
DMI_PHYSICAL_WIDTHS = {**{code: width.strip() for code, width in DMI_TYPE_WIDTHS.items()},
                       0x01: "Other", 0x02: "Unknown"}
DMI_USAGES = {0x01: "Other", 0x02: "Unknown", 0x03: "Available", 0x04: "In Use",
              0x05: "Unavailable"}
DMI_LENGTHS = {0x01: "Other", 0x02: "Unknown", 0x03: "Short", 0x04: "Long",
               0x05: "2.5\" drive form factor", 0x06: "3.5\" drive form factor"}
DMI_CHARACTERISTICS1 = ("5.0 V is provided", "3.3 V is provided", "Opening is shared",
                        "PC Card-16 is supported", "Cardbus is supported",
                        "Zoom Video is supported", "Modem ring resume is supported")
# dmidecode 3.4 knows bits 0 to 6 of characteristics 2, but calls the
# characteristics "None" when only bits 3 to 7 are set.
DMI_CHARACTERISTICS2 = ("PME signal is supported", "Hot-plug devices are supported",
                        "SMBus signal is supported", "PCIe slot bifurcation is supported",
                        "Async/surprise removal is supported", "Flexbus slot, CXL 1.0 capable",
                        "Flexbus slot, CXL 2.0 capable")
DMI_HEIGHTS = {0x00: "Not applicable", 0x01: "Other", 0x02: "Unknown", 0x03: "Full height",
               0x04: "Low-profile"}
# The slot types dmidecode 3.4 takes for PCI Express (not the U.2 ones of
# generations 4 and 5), and those whose ID it prints as the slot number.
DMI_PCIE = frozenset([*range(0x1F, 0x24), *range(0xA5, 0xB7), *range(0xB8, 0xC5)])
DMI_NUMBERED = DMI_PCIE | {0x04, 0x05, 0x06, *range(0x0E, 0x14)}
PCMCIA = 0x07


# Each field by its SMBIOS name, for messages about a field dmidecode does
# not print.
FIELD_NAMES = {
    "handle": "Handle", "length": "Length", "designation": "Slot Designation",
    "designation_number": "Slot Designation string number", "slot_type": "Slot Type",
    "data_bus_width": "Slot Data Bus Width", "current_usage": "Current Usage",
    "slot_length": "Slot Length", "slot_id": "Slot ID", "characteristics1": "Slot Characteristics 1",
    "characteristics2": "Slot Characteristics 2", "segment": "Segment Group Number",
    "bus": "Bus Number", "devfn": "Device/Function Number",
    "data_bus_width_base": "Data Bus Width (Base)", "peer_groups": "Peer Groups",
    "slot_information": "Slot Information", "slot_physical_width": "Slot Physical Width",
    "slot_pitch": "Slot Pitch", "slot_height": "Slot Height",
    "peer_count": "Peer (S/B/D/F/Width) grouping count",
}


def field_value_text(value):
    """A field's value for messages: numbers in hex, "none" for an absent
    field, a peer group as its address and width."""
    if value is None:
        return "none"
    if isinstance(value, int):
        return f"{value:#04x}"
    if isinstance(value, str):
        return f"'{value}'"
    return ", ".join(f"{group.segment:04x}:{group.bus:02x}:{group.devfn >> 3:02x}.{group.devfn & 7} "
                     f"width {group.width}" for group in value) or "none"


def _dmi_string(text):
    """dmidecode's form of a string: each byte outside printable ASCII a dot
    (a byte that was not UTF-8 is one dot per byte of its replacement)."""
    return "".join(chr(byte) if 32 <= byte < 127 else "." for byte in text.encode())


@dataclass(frozen=True)
class PeerGroup:
    segment: int
    bus: int
    devfn: int
    width: int


@dataclass(frozen=True)
class SlotRecord:
    """One record. A field the formatted length does not reach is None (the
    2.0 fields too, in a record shorter than the 12 bytes of SMBIOS 2.0)."""
    handle: int
    length: int                     # formatted length; decides which fields exist
    designation: str | None         # None for string number 0 or a number past the set
    designation_number: int         # the raw string number
    slot_type: int                  # 0x05  (2.0)
    data_bus_width: int             # 0x06  the slot's data bus width code (2.0)
    current_usage: int              # 0x07
    slot_length: int                # 0x08
    slot_id: int                    # 0x09 word
    characteristics1: int           # 0x0B
    characteristics2: int | None    # 0x0C (2.1)
    segment: int | None             # 0x0D word (2.6)
    bus: int | None                 # 0x0F (2.6)
    devfn: int | None               # 0x10 (2.6)
    data_bus_width_base: int | None # 0x11 (3.2)
    peer_groups: tuple | None       # PeerGroup from 0x13, the whole ones the length holds (3.2);
                                    # None when the length does not reach the count at 0x12
    slot_information: int | None    # 0x13 + 5n (3.4)
    slot_physical_width: int | None # 0x14 + 5n (3.4)
    slot_pitch: int | None          # 0x15 + 5n word, 1/100 mm (3.4)
    slot_height: int | None         # 0x17 + 5n (3.5)
    peer_count: int | None = None   # 0x12 as written (None: as many as peer_groups holds)
    raw: bytes = b""                # the structure, strings included

    def cut(self, length):
        """The record as a formatted length of length bytes shows it: the
        fields past it absent (itself for a length at or past its own)."""
        return read_structure(self.raw, length)

    @property
    def bus_address(self):
        """(segment, bus, device, function), or None for a record without one."""
        if self.segment is None:
            return None
        return self.segment, self.bus, self.devfn >> 3, self.devfn & 7

    @property
    def name(self):
        """How messages name the record."""
        slot_id = self.field("ID") or ("none" if self.slot_id is None else self.slot_id)
        return f"{self.designation or 'none'} (ID {slot_id})"

    @property
    def lines(self):
        """The record as dmidecode 3.4 prints it, stripped, Handle line aside."""
        return [TITLE] + [line.strip() for line in self._dmi_lines()]

    @property
    def text(self):
        """The record with dmidecode's indentation."""
        return "\n".join([TITLE] + self._dmi_lines())

    def field(self, name):
        """The value of one of dmidecode's lines, or None without that line."""
        prefix = f"{name}: "
        for line in self.lines:
            if line.startswith(prefix):
                return line[len(prefix):]
        if name + ":" in self.lines:
            return ""
        return None

    def _dmi_lines(self):
        def attribute(name, value):
            lines.append(f"\t{name}: {value}")

        lines = []
        if self.length < SLOT_CHARACTERISTICS_END:
            return lines
        if self.designation is not None:
            designation = _dmi_string(self.designation)
        else:
            designation = "Not Specified" if self.designation_number == 0 else "<BAD INDEX>"
        attribute("Designation", designation)
        attribute("Type", DMI_TYPE_WIDTHS.get(self.data_bus_width, OUT_OF_SPEC + " ")
                  + DMI_SLOT_TYPES.get(self.slot_type, OUT_OF_SPEC))
        attribute("Current Usage", DMI_USAGES.get(self.current_usage, OUT_OF_SPEC))
        attribute("Length", DMI_LENGTHS.get(self.slot_length, OUT_OF_SPEC))
        if self.slot_type in DMI_NUMBERED:
            attribute("ID", self.slot_id & 0xFF)
        elif self.slot_type == PCMCIA:
            attribute("ID", f"Adapter {self.slot_id & 0xFF}, Socket {self.slot_id >> 8}")
        c1, c2 = self.characteristics1, self.characteristics2 or 0
        if c1 & 1:
            attribute("Characteristics", "Unknown")
        elif not c1 and not c2 & 0x07:
            attribute("Characteristics", "None")
        else:
            lines.append("\tCharacteristics:")
            lines += [f"\t\t{name}" for bit, name in enumerate(DMI_CHARACTERISTICS1, start=1)
                      if c1 >> bit & 1]
            lines += [f"\t\t{name}" for bit, name in enumerate(DMI_CHARACTERISTICS2)
                      if c2 >> bit & 1]
        if self.length <= DEVFN:
            return lines
        if (self.segment, self.bus, self.devfn) != (0xFFFF, 0xFF, 0xFF):
            attribute("Bus Address", "%04x:%02x:%02x.%x" % self.bus_address)
        if self.length <= PEER_COUNT:
            return lines
        count = self.peer_count if self.peer_count is not None else len(self.peer_groups)
        attribute("Data Bus Width", self.data_bus_width_base)
        attribute("Peer Devices", count)
        if self.length - PEER_GROUPS >= count * PEER_GROUP.size:
            for number, peer in enumerate(self.peer_groups, start=1):
                attribute(f"Peer Device {number}", "%04x:%02x:%02x.%x (Width %u)" % (
                    peer.segment, peer.bus, peer.devfn >> 3, peer.devfn & 7, peer.width))
        if self.slot_pitch is None:
            return lines
        if self.slot_type in DMI_PCIE and self.slot_information:
            attribute("PCI Express Generation", self.slot_information)
        if self.slot_physical_width:
            attribute("Slot Physical Width",
                      DMI_PHYSICAL_WIDTHS.get(self.slot_physical_width, OUT_OF_SPEC))
        if self.slot_pitch:
            attribute("Pitch", pitch_text(self.slot_pitch))
        if self.slot_height is not None:
            attribute("Height", DMI_HEIGHTS.get(self.slot_height, OUT_OF_SPEC))
        return lines


def _strings(data, structure):
    """The structure's string set, string 1 first."""
    area = data[structure.offset + structure.length:structure.end - 2]
    return area.split(b"\0") if area else []


def read_record(data, structure):
    """The SlotRecord of one Type 9 structure of a dump's bytes."""
    length = structure.length
    record = data[structure.offset:structure.offset + length]

    def byte(offset):
        return record[offset] if offset < length else None

    def word(offset):
        return int.from_bytes(record[offset:offset + 2], "little") if offset + 2 <= length else None

    strings = _strings(data, structure)
    number = byte(DESIGNATION) or 0
    designation = None
    if 0 < number <= len(strings):
        designation = strings[number - 1].decode("utf-8", "replace")
    count, groups = byte(PEER_COUNT), None
    if count is not None:
        whole = min(count, (length - PEER_GROUPS) // PEER_GROUP.size)
        groups = tuple(PeerGroup(*PEER_GROUP.unpack_from(record, PEER_GROUPS + index * PEER_GROUP.size))
                       for index in range(whole))
    after = PEER_GROUP.size * (count or 0)
    return SlotRecord(
        handle=structure.handle, length=length, designation=designation,
        designation_number=number, slot_type=byte(SLOT_TYPE),
        data_bus_width=byte(DATA_BUS_WIDTH), current_usage=byte(CURRENT_USAGE),
        slot_length=byte(SLOT_LENGTH), slot_id=word(SLOT_ID),
        characteristics1=byte(CHARACTERISTICS1), characteristics2=byte(CHARACTERISTICS2),
        segment=word(SEGMENT) if length > DEVFN else None,
        bus=byte(BUS) if length > DEVFN else None, devfn=byte(DEVFN),
        data_bus_width_base=byte(DATA_BUS_WIDTH_BASE), peer_groups=groups,
        slot_information=byte(SLOT_INFORMATION + after),
        slot_physical_width=byte(SLOT_PHYSICAL_WIDTH + after),
        slot_pitch=word(SLOT_PITCH + after), slot_height=byte(SLOT_HEIGHT + after),
        peer_count=count, raw=bytes(data[structure.offset:structure.end]))


def read_structure(data, length=None):
    """The SlotRecord of one structure's bytes (header, formatted area,
    string set); length reads it as if its formatted length were shorter."""
    formatted = data[1]
    if length is not None and length < formatted:
        data = data[:1] + bytes([length]) + data[2:length] + data[formatted:]
        formatted = length
    end = data.find(b"\0\0", formatted) + 2
    handle = int.from_bytes(data[2:4], "little")
    return read_record(data, smbios.Structure(data[0], handle, 0, formatted, end))


def read_records(data, dump):
    """The Type 9 records of a read dump, in table order."""
    return [read_record(data, structure) for structure in dump.of_type(smbios.SYSTEM_SLOTS)]


def read_file(path):
    """(the Dump, its Type 9 records) of a dump file; DumpError as
    smbios.load_dump_file raises it."""
    data, dump = smbios.load_dump_file(path)
    return dump, read_records(data, dump)


def records_text(records):
    """type9.txt: the records as `dmidecode -t 9` prints them, each after its
    Handle line, a blank line after each."""
    return "".join(f"Handle 0x{record.handle:04X}, DMI type {smbios.SYSTEM_SLOTS}, "
                   f"{record.length} bytes\n{record.text}\n\n" for record in records)
