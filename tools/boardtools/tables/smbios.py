"""An SMBIOS table dump as `dmidecode --dump-bin` writes it (and as the
emulator's SmbiosDump probe writes smbios.bin): the entry point at offset 0,
its table address rewritten to 32, and the table there.

The dump is checked here, from its entry point (checksums as dmidecode
checks them) and the table's length: a file that holds no entry point, or a
dump cut short, is refused (dmidecode 3.4 exits 0 on both). Where real
firmware writes a table that dmidecode still reads, it is read the same way
with a warning: a 3.x table with no end-of-table structure before its
maximum size, a 2.x table that holds fewer structures than its entry point
counts, and a structure whose length is below 4 (the table ends before it,
as dmidecode's "DMI table is broken! Stop." ends it).

type9.py reads the System Slots records from the bytes; dmidecode.py runs
`dmidecode --from-dump FILE -t 9`, a decoder nobody here wrote, to hold our
reading to.
"""

import struct
from dataclasses import dataclass

from ..base.inputs import InputError, read_bounded

# SMBIOS 2.1 to 2.8 entry point, "_SM_" (32-bit table address). Its last 15
# bytes, from "_DMI_", are the intermediate entry point with its own checksum.
ENTRY_POINT_2 = struct.Struct("<4sBBBBHB5s5sBHIHB")
assert ENTRY_POINT_2.size == 0x1F
ENTRY_POINT_2_ANCHOR = b"_SM_"
INTERMEDIATE_OFFSET = 0x10
INTERMEDIATE_ANCHOR = b"_DMI_"
# The legacy DMI entry point, "_DMI_" alone: the intermediate one's layout.
LEGACY_ENTRY_POINT = struct.Struct("<5sBHIHB")
assert LEGACY_ENTRY_POINT.size == 0x0F
assert INTERMEDIATE_OFFSET + LEGACY_ENTRY_POINT.size == ENTRY_POINT_2.size
# SMBIOS 3.x entry point, "_SM3_" (64-bit table address; the length it
# gives is the table's maximum size, the table ends at its end-of-table
# structure).
ENTRY_POINT_3 = struct.Struct("<5sBBBBBBBIQ")
assert ENTRY_POINT_3.size == 0x18
ENTRY_POINT_3_ANCHOR = b"_SM3_"

# Every structure opens with its type, its formatted length and its handle,
# and ends with its string set, closed by two zero bytes.
STRUCTURE_HEADER = struct.Struct("<BBH")
assert STRUCTURE_HEADER.size == 4
END_OF_TABLE = 127
SYSTEM_SLOTS = 9

# The most an entry point may give as its own length (dmidecode's bound).
ENTRY_POINT_MAX = 0x20

HOW_TO_DUMP = "write one with dmidecode --dump-bin FILE"
WHAT_DUMP = "the file `dmidecode --dump-bin FILE` wrote"


class DumpError(Exception):
    """A file that is not a whole SMBIOS dump; the message says what was
    found, reason says it without the file's name."""

    def __init__(self, message, reason=None):
        super().__init__(message)
        self.reason = reason or message


@dataclass(frozen=True)
class Structure:
    type: int
    handle: int
    offset: int      # in the dump file
    length: int      # formatted area
    end: int         # after the string set's closing zeros


@dataclass(frozen=True)
class Dump:
    version: str     # "2.8", "3.0", ... ("DMI 2.0" for a legacy entry point)
    anchor: bytes
    table_offset: int
    table_length: int       # the bytes read: for 3.x up to and including the end-of-table structure
    structures: tuple       # Structure, in table order
    warnings: tuple = ()    # one line each: where the table departs from SMBIOS but is read on

    def of_type(self, number):
        return [structure for structure in self.structures if structure.type == number]


def _checksum(data):
    """The byte that would make data sum to zero with it left out as 0."""
    return -sum(data) & 0xFF


def _check_sum(data, checksum_offset, what):
    if sum(data) & 0xFF:
        found = data[checksum_offset]
        expected = _checksum(data[:checksum_offset] + b"\0" + data[checksum_offset + 1:])
        raise DumpError(f"{what} checksum {found:02X}h, expected {expected:02X}h")


def _entry_point(data):
    """(version, anchor, table address, table length, structure count) from
    the entry point at offset 0. The count is None for a 3.x entry point,
    whose length is the table's maximum size; 0 counts nothing."""
    if data.startswith(ENTRY_POINT_3_ANCHOR):
        if len(data) < ENTRY_POINT_3.size:
            raise DumpError(f"cut short: {len(data)} bytes, less than the "
                            f"{ENTRY_POINT_3.size}-byte _SM3_ entry point")
        (_, _, length, major, minor, _, _, _, maximum, address) = ENTRY_POINT_3.unpack_from(data)
        if not ENTRY_POINT_3.size <= length <= min(len(data), ENTRY_POINT_MAX):
            raise DumpError(f"the _SM3_ entry point gives its length as {length}")
        _check_sum(data[:length], 5, "_SM3_ entry point")
        return f"{major}.{minor}", ENTRY_POINT_3_ANCHOR, address, maximum, None
    if data.startswith(ENTRY_POINT_2_ANCHOR):
        if len(data) < ENTRY_POINT_2.size:
            raise DumpError(f"cut short: {len(data)} bytes, less than the "
                            f"{ENTRY_POINT_2.size}-byte _SM_ entry point")
        (_, _, length, major, minor, _, _, _, anchor, _, table_length, address, count,
         _) = ENTRY_POINT_2.unpack_from(data)
        # SMBIOS 2.1 gave 0x1E here for the same 31 bytes.
        if length not in (ENTRY_POINT_2.size, ENTRY_POINT_2.size - 1):
            raise DumpError(f"the _SM_ entry point gives its length as {length}, "
                            f"not {ENTRY_POINT_2.size}")
        _check_sum(data[:length], 4, "_SM_ entry point")
        if anchor != INTERMEDIATE_ANCHOR:
            raise DumpError(f"the _SM_ entry point has {anchor.hex(' ')} at offset "
                            f"{INTERMEDIATE_OFFSET}, not {INTERMEDIATE_ANCHOR.hex(' ')} (_DMI_)")
        _check_sum(data[INTERMEDIATE_OFFSET:ENTRY_POINT_2.size], 5, "intermediate _DMI_ entry point")
        return f"{major}.{minor}", ENTRY_POINT_2_ANCHOR, address, table_length, count
    if data.startswith(INTERMEDIATE_ANCHOR):
        if len(data) < LEGACY_ENTRY_POINT.size:
            raise DumpError(f"cut short: {len(data)} bytes, less than the "
                            f"{LEGACY_ENTRY_POINT.size}-byte _DMI_ entry point")
        (_, _, table_length, address, count, revision) = LEGACY_ENTRY_POINT.unpack_from(data)
        _check_sum(data[:LEGACY_ENTRY_POINT.size], 5, "_DMI_ entry point")
        return f"DMI {revision >> 4}.{revision & 0xF}", INTERMEDIATE_ANCHOR, address, table_length, count
    raise DumpError(f"not an SMBIOS dump: it starts with {data[:5].hex(' ') or 'nothing'}, "
                    f"not an entry point (_SM_, _SM3_ or _DMI_)")


def read_dump(data):
    """The Dump of a dump file's bytes; DumpError for anything that is not a
    whole dump."""
    if not data:
        raise DumpError(f"empty: no SMBIOS table ({HOW_TO_DUMP})")
    version, anchor, address, length, count = _entry_point(data)
    maximum = count is None
    # A dump holds its table after the entry point (dmidecode --dump-bin and
    # the probe put it at 32, past the longest one).
    if not ENTRY_POINT_MAX <= address < len(data):
        raise DumpError(f"the table address {address:X}h is not in the {len(data)}-byte file after "
                        f"the entry point: an entry point read from memory, not a dump ({HOW_TO_DUMP})")
    end = address + length
    if end > len(data) and not maximum:
        raise DumpError(f"cut short: the entry point gives a {length}-byte table at offset "
                        f"{address}, but the file ends {end - len(data)} bytes before its end")
    cut = end > len(data)       # a 3.x file that ends before the table's maximum size
    end = min(end, len(data))
    structures, warnings = [], []
    offset = address
    # A 2.x table ends at its end-of-table structure or after the number of
    # structures its entry point counts; a 3.x table at its end-of-table
    # structure, which must come before its maximum size.
    while not count or len(structures) < count:
        number = len(structures) + 1
        if offset + STRUCTURE_HEADER.size > end:
            if cut:
                raise DumpError(f"cut short: the table ends inside structure {number}, at offset "
                                f"{offset} (no end-of-table structure before offset {end})")
            if maximum:
                warnings.append(f"no end-of-table structure within the table's maximum size of "
                                f"{length} bytes: read the {len(structures)} structures before it")
            elif count:
                warnings.append(f"the entry point counts {count} structures, but its {length}-byte "
                                f"table holds {len(structures)}: read those")
            break
        kind, formatted, handle = STRUCTURE_HEADER.unpack_from(data, offset)
        if formatted < STRUCTURE_HEADER.size:
            warnings.append(f"structure {number} (type {kind} at offset {offset}) gives its length "
                            f"as {formatted}: the table is broken there, read up to the structure "
                            f"before it")
            break
        strings = data.find(b"\0\0", offset + formatted, end)
        if strings == -1:
            raise DumpError(f"cut short: structure {number} (type {kind} at offset "
                            f"{offset}) runs past the table's end at offset {end}")
        structures.append(Structure(kind, handle, offset, formatted, strings + 2))
        offset = strings + 2
        if kind == END_OF_TABLE:
            break
    return Dump(version, anchor, address, offset - address, tuple(structures), tuple(warnings))


def load_dump_file(path):
    """(the file's bytes, their Dump); DumpError names the file, also for
    one that cannot be read."""
    try:
        data = read_bounded(path, WHAT_DUMP)
        return data, read_dump(data)
    except InputError as error:
        raise DumpError(str(error), error.reason) from None
    except DumpError as error:
        raise DumpError(f"{path}: {error}", str(error)) from None



# --- The running machine's table, as Linux gives it --------------------------------

# Where Linux puts the entry point and the table (dmidecode reads them there).
SYSFS_TABLES = "sys/firmware/dmi/tables"
SYSFS_ENTRY_POINT, SYSFS_TABLE = "smbios_entry_point", "DMI"
# dmidecode --dump-bin puts the table here, after the entry point.
DUMP_TABLE_OFFSET = 0x20


def dump_of_sysfs(entry, table):
    """The `dmidecode --dump-bin` form of Linux's pair: the entry point at 0
    with its table address set to 32 and its checksums made again, the
    table's bytes untouched at 32. DumpError for an entry point it does not
    know."""
    entry = bytearray(entry)
    if entry.startswith(ENTRY_POINT_3_ANCHOR) and len(entry) >= ENTRY_POINT_3.size:
        entry = entry[:ENTRY_POINT_3.size]
        entry[0x10:0x18] = DUMP_TABLE_OFFSET.to_bytes(8, "little")
        entry[5] = 0
        entry[5] = _checksum(entry)
    elif entry.startswith(ENTRY_POINT_2_ANCHOR) and len(entry) >= ENTRY_POINT_2.size:
        entry = entry[:ENTRY_POINT_2.size]
        entry[0x18:0x1C] = DUMP_TABLE_OFFSET.to_bytes(4, "little")
        entry[0x15] = 0
        entry[0x15] = _checksum(entry[INTERMEDIATE_OFFSET:])
        entry[4] = 0
        entry[4] = _checksum(entry[:entry[5]])
    elif entry.startswith(INTERMEDIATE_ANCHOR) and len(entry) >= LEGACY_ENTRY_POINT.size:
        entry = entry[:LEGACY_ENTRY_POINT.size]
        entry[0x08:0x0C] = DUMP_TABLE_OFFSET.to_bytes(4, "little")
        entry[5] = 0
        entry[5] = _checksum(entry)
    else:
        raise DumpError(f"{SYSFS_ENTRY_POINT}: no SMBIOS entry point: it starts with "
                        f"{bytes(entry[:5]).hex(' ')}")
    return bytes(entry).ljust(DUMP_TABLE_OFFSET, b"\0") + bytes(table)
