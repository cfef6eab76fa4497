"""What the board tools' tests share: the tree's paths, board files written
to a temporary folder and their [[port]] tables, the hex fixture notation
and the slot naming cases."""

import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
# The naming cases the drivers' host tests read too.
NAMING_CASES = ROOT / "tests" / "slot-naming-cases.txt"
NO_RECORD = "no record"


class BoardFiles:
    """Board files in a temporary folder, for one test case."""

    def __init__(self):
        self._folder = tempfile.TemporaryDirectory()
        self.folder = Path(self._folder.name)

    def write(self, text, name="board.toml"):
        path = self.folder / name
        path.write_text(text)
        return path

    def close(self):
        self._folder.cleanup()


def ports(*lines):
    """[[port]] tables, one per line of "key = value, key = value"."""
    return "".join("[[port]]\n" + line.replace(", ", "\n") + "\n" for line in lines)


def many_ports(count, bus_from, extra=""):
    """count ports at distinct addresses from bus bus_from on, every
    function of every device."""
    tables = []
    for index in range(count):
        bus, rest = divmod(index, 256)
        tables.append(f"bus = {bus_from + bus}, device = {rest // 8}, function = {rest % 8}{extra}")
    return ports(*tables)


def read_hex_fixture(path):
    """Bytes in hex separated by white space, "HH*N" for N bytes of HH, "#"
    to the end of the line a comment."""
    data = bytearray()
    for number, line in enumerate(Path(path).read_text().splitlines(), start=1):
        for token in line.split("#", 1)[0].split():
            byte, star, count = token.partition("*")
            if len(byte) != 2 or (star and not count.isdigit()):
                raise ValueError(f"{path}:{number}: not a byte: {token}")
            data += bytes([int(byte, 16)]) * (int(count) if star else 1)
    return bytes(data)


def naming_cases(path=NAMING_CASES):
    """(Physical Slot Number, designation or None for "no record") of each
    case line: the number in decimal or 0x hex, then the designation; "#"
    to the end of the line a comment."""
    cases = []
    for number, line in enumerate(Path(path).read_text().splitlines(), start=1):
        text = line.split("#", 1)[0].strip()
        if not text:
            continue
        fields = text.split(None, 1)
        try:
            slot = int(fields[0], 0)
        except ValueError:
            slot = None
        if slot is None or len(fields) < 2:
            raise ValueError(f"{path}:{number}: not a slot number and a designation: {line}")
        cases.append((slot, None if fields[1] == NO_RECORD else fields[1]))
    return cases


# --- SMBIOS dumps made for one case --------------------------------------------

def structure(kind, handle, formatted=b"", strings=()):
    """One SMBIOS structure: header, the formatted bytes after it, and the
    string set (two zeros for none)."""
    header = bytes([kind, 4 + len(formatted)]) + handle.to_bytes(2, "little")
    text = b"".join(string + b"\0" for string in strings) or b"\0"
    return header + formatted + text + b"\0"


END_OF_TABLE = structure(127, 0xFEFF)


def dump(structures, anchor=b"_SM_", version=(2, 8), count=None, length=None):
    """A dump as `dmidecode --dump-bin` writes it: the entry point with
    good checksums, its table address 32, the table there. count and length
    override the entry point's structure count and table length (for _SM3_
    the maximum size)."""
    table = b"".join(structures)
    length = len(table) if length is None else length
    count = len(structures) if count is None else count
    if anchor == b"_SM3_":
        entry = bytearray(b"_SM3_" + bytes([0, 0x18, *version, 0, 1, 0])
                          + length.to_bytes(4, "little") + (32).to_bytes(8, "little"))
        entry[5] = -sum(entry) & 0xFF
    elif anchor == b"_SM_":
        entry = bytearray(b"_SM_" + bytes([0, 0x1F, *version]) + (0x100).to_bytes(2, "little")
                          + bytes(6) + b"_DMI_" + bytes(1) + length.to_bytes(2, "little")
                          + (32).to_bytes(4, "little") + count.to_bytes(2, "little")
                          + bytes([version[0] << 4 | version[1]]))
        entry[0x15] = -sum(entry[0x10:]) & 0xFF
        entry[4] = -sum(entry) & 0xFF
    else:
        entry = bytearray(b"_DMI_" + bytes(1) + length.to_bytes(2, "little")
                          + (32).to_bytes(4, "little") + count.to_bytes(2, "little")
                          + bytes([version[0] << 4 | version[1]]))
        entry[5] = -sum(entry) & 0xFF
    return bytes(entry).ljust(32, b"\0") + table


def type9_fixture(path):
    """The Type 9 records of a hex fixture holding their structures one
    after another."""
    from boardtools.tables import type9
    data, records, offset = read_hex_fixture(path), [], 0
    while offset < len(data):
        end = data.index(b"\0\0", offset + data[offset + 1]) + 2
        records.append(type9.read_structure(data[offset:end]))
        offset = end
    return records


def edit_record(records, designation, *changes, length=None):
    """records with one record's bytes changed: (offset, value) pairs in its
    formatted area; length cuts its formatted area."""
    from boardtools.tables import type9
    edited = []
    for record in records:
        if record.designation == designation:
            raw = bytearray(record.raw)
            for offset, value in changes:
                raw[offset] = value
            record = type9.read_structure(bytes(raw), length)
        edited.append(record)
    assert edited != records or not changes, designation
    return edited
