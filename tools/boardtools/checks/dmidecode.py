"""dmidecode as a second reader of a dump's System Slots (Type 9) records:
`dmidecode --from-dump DUMP -t 9` decodes the dump, and every field it
prints must say what our reader's record says (type9.py), in that release's
words. Records count and order must agree too; a field dmidecode prints
that this check cannot map is a failure of its own.

The dmidecode that runs is the user's, the first on PATH. Two releases are
tested: 3.4 (Debian 12's, which tools/install-deps installs) and 3.6
(Debian 13's, fetched into the shared cache with archive.py's private apt
configuration, never installed: supply/dmidecode_release.py; `python3 -m
boardtools.cli.dmidecode_check --fetch` prints its path). How they print Type 9, checked on every code:

- 3.4 puts the slot's data bus width before the type ("Type: x16 PCI
  Express") and prints SMBIOS 3.2's base width as "Data Bus Width: 16";
  3.6 prints the type alone, the slot's width on its own line ("Data Bus
  Width: 16x or x16") and the base width as "Data Bus Width (Base): 16".
  Slot Physical Width takes each release's words for a width ("x8", "8x or
  x8"). Which way a record is printed is read from the record: the base
  width is a number, the slot's width never is.
- 3.6 names bit 7 of characteristics 2 (CXL 3.0) and prints "None" only for
  no flag at all; 3.4 leaves bit 7 out and prints "None" when
  characteristics 1 has no flag and characteristics 2 none of bits 0 to 2.
  A release before 3.6 is read as 3.4.
- The names of types, usages, lengths, heights and the other flags, the
  fields after the peer groups and the slot types that print an ID or a
  PCI Express generation are the same. Older releases (3.2, 3.3) print
  fewer fields; what they print must still agree.
"""

import re
import shutil
import subprocess
from pathlib import Path

from ..tables import lspci, smbios, type9

PROGRAM = "dmidecode"
INSTALL = "tools/install-deps installs Debian's dmidecode package"
TIMEOUT = 60

OUT_OF_SPEC = type9.OUT_OF_SPEC
# From 3.5 on, a width on its own line ("Data Bus Width", "Slot Physical
# Width") in the SMBIOS words.
SLOT_WIDTHS = {0x01: "Other", 0x02: "Unknown", 0x03: "8 bit", 0x04: "16 bit", 0x05: "32 bit",
               0x06: "64 bit", 0x07: "128 bit",
               **{code: f"{lanes}x or x{lanes}" for code, lanes in type9.LANES.items()}}
CXL_3 = "Flexbus slot, CXL 3.0 capable"
HANDLE_LINE = re.compile(r"Handle 0x([0-9A-Fa-f]{4}), DMI type (\d+), (\d+) bytes")


class DmidecodeError(Exception):
    """dmidecode cannot be run, or fails on the dump; the message says why."""


# --- Running it --------------------------------------------------------------------

def _run(command, cwd=None):
    try:
        # errors= opens the pipes as text.
        return subprocess.run(command, capture_output=True, errors="replace", timeout=TIMEOUT, cwd=cwd)
    except subprocess.TimeoutExpired:
        raise DmidecodeError(f"{' '.join(command)} did not finish within {TIMEOUT} s") from None
    except OSError as error:
        raise DmidecodeError(f"{command[0]}: {error.strerror}") from None


def version():
    """(the release `dmidecode --version` prints, the program's path)."""
    path = shutil.which(PROGRAM)
    if path is None:
        raise DmidecodeError(f"{PROGRAM} is not on PATH ({INSTALL})")
    result = _run([path, "--version"])
    words = result.stdout.split()
    if result.returncode != 0 or not words or not re.fullmatch(r"\d+\.\d+(\.\d+)?", words[0]):
        printed = f"'{result.stdout.strip()}'" if result.stdout.strip() else "nothing"
        raise DmidecodeError(f"{path} --version printed {printed}, not a release "
                             f"(exit {result.returncode})")
    return words[0], path


def decode(dump, program):
    """dmidecode's text of the dump's System Slots records."""
    dump = Path(dump)
    result = _run([program, "--from-dump", dump.name, "-t", str(smbios.SYSTEM_SLOTS)],
                  cwd=dump.parent)
    if result.returncode != 0:
        message = "; ".join(line.strip() for line in result.stderr.splitlines() if line.strip())
        raise DmidecodeError(f"{program} --from-dump {dump} -t {smbios.SYSTEM_SLOTS} failed "
                             f"(exit {result.returncode}): {message or 'no message'}")
    return result.stdout


# --- Reading its text ----------------------------------------------------------------

def printed(value):
    """A value as both sides are compared: without the spaces around it,
    which a line of dmidecode's text cannot show apart from the line's own
    (a designation "SLOT1  " ends its line in two spaces)."""
    return value.strip()


def parse(text):
    """dmidecode's Type 9 records in order, each (Handle line, [(field,
    value)]); a list field (Characteristics) has its items joined by ", "."""
    records = []
    fields = None
    for line in text.replace("\r\n", "\n").split("\n"):
        handle = HANDLE_LINE.match(line)
        if handle and handle.group(2) == str(smbios.SYSTEM_SLOTS):
            fields = []
            records.append((line.strip(), fields))
        elif handle:
            fields = None
        elif fields is None or not line.strip() or line.strip() == type9.TITLE:
            continue
        elif line.startswith("\t\t") and fields and fields[-1][2]:
            name, value, _ = fields[-1]
            fields[-1] = (name, f"{value}, {line.strip()}" if value else line.strip(), True)
        elif line.startswith("\t"):
            name, colon, value = line.strip().partition(":")
            fields.append((name, printed(value), bool(colon) and not printed(value)))
        else:
            fields = None           # a line of its own ends the record
    return [(handle, [(name, value) for name, value, _ in fields]) for handle, fields in records]


def _release(text):
    return tuple(int(part) for part in text.split("."))


# --- Our reader's record in a release's words ----------------------------------------------

def _address(segment, bus, devfn):
    return lspci.address_text(segment, bus, devfn >> 3, devfn & 7)


def _characteristics(record, release):
    c1, c2 = record.characteristics1, record.characteristics2 or 0
    if c1 is None:
        return None
    newer = release >= (3, 6)
    if c1 & 1:
        return "Unknown"
    if not c1 and not c2 & (0xFF if newer else 0x07):
        return "None"
    names = list(type9.DMI_CHARACTERISTICS2) + ([CXL_3] if newer else [])
    return ", ".join([name for bit, name in enumerate(type9.DMI_CHARACTERISTICS1, start=1)
                      if c1 >> bit & 1] + [name for bit, name in enumerate(names) if c2 >> bit & 1])


def _designation(record):
    if record.designation is not None:
        return type9._dmi_string(record.designation)
    return "Not Specified" if record.designation_number == 0 else "<BAD INDEX>"


def _peer(record, number):
    groups = record.peer_groups or ()
    if not 1 <= number <= len(groups):
        return None
    peer = groups[number - 1]
    return f"{_address(peer.segment, peer.bus, peer.devfn)} (Width {peer.width})"


def _text(value):
    return None if value is None else str(value)


def _slot_id(record):
    if record.slot_id is None:
        return None
    if record.slot_type == type9.PCMCIA:
        return f"Adapter {record.slot_id & 0xFF}, Socket {record.slot_id >> 8}"
    return str(record.slot_id & 0xFF)


def _pitch(record):
    pitch = record.slot_pitch
    return None if pitch is None else f"{pitch // 100}.{pitch % 100:02d} mm"


def expected(record, name, release, own_line):
    """What our reader's record says for the field dmidecode names, in the
    words of that release; own_line: the record prints the slot's width on
    a line of its own (3.5 on). None: our record has no such field. KeyError:
    a field this check does not know."""
    widths = SLOT_WIDTHS if own_line else type9.DMI_PHYSICAL_WIDTHS
    fields = {
        "Designation": lambda: _designation(record),
        "Type": lambda: ("" if own_line else type9.DMI_TYPE_WIDTHS.get(record.data_bus_width,
                                                                       OUT_OF_SPEC + " "))
        + type9.DMI_SLOT_TYPES.get(record.slot_type, OUT_OF_SPEC),
        "Data Bus Width": lambda: widths.get(record.data_bus_width, OUT_OF_SPEC) if own_line
        else _text(record.data_bus_width_base),
        "Data Bus Width (Base)": lambda: _text(record.data_bus_width_base),
        "Current Usage": lambda: type9.DMI_USAGES.get(record.current_usage, OUT_OF_SPEC),
        "Length": lambda: type9.DMI_LENGTHS.get(record.slot_length, OUT_OF_SPEC),
        "ID": lambda: _slot_id(record),
        "Characteristics": lambda: _characteristics(record, release),
        "Bus Address": lambda: None if record.segment is None
        else _address(record.segment, record.bus, record.devfn),
        "Peer Devices": lambda: _text(record.peer_count),
        "PCI Express Generation": lambda: _text(record.slot_information),
        "Slot Physical Width": lambda: None if record.slot_physical_width is None
        else widths.get(record.slot_physical_width, OUT_OF_SPEC),
        "Pitch": lambda: _pitch(record),
        "Height": lambda: None if record.slot_height is None
        else type9.DMI_HEIGHTS.get(record.slot_height, OUT_OF_SPEC),
    }
    peer = re.fullmatch(r"Peer Device (\d+)", name)
    if peer:
        return _peer(record, int(peer.group(1)))
    return fields[name]()


def _handle_line(record):
    return f"Handle 0x{record.handle:04X}, DMI type {smbios.SYSTEM_SLOTS}, {record.length} bytes"


def _ordinal(number):
    suffix = "th" if number % 100 in (11, 12, 13) else {1: "st", 2: "nd", 3: "rd"}.get(number % 10, "th")
    return f"{number}{suffix}"


def compare(text, records, release):
    """Failures, one line each, where dmidecode's text (of that release,
    "3.6") and our reader's records disagree: a record one of them lacks,
    and each field dmidecode prints that our record says otherwise, or that
    this check cannot map."""
    who = f"dmidecode {release}"
    decoded = parse(text)
    numbers = _release(release)
    failures = []
    if len(decoded) != len(records):
        failures.append(f"{who} prints {len(decoded)} System Slots record(s), our reader reads "
                        f"{len(records)}")
    for index, record in enumerate(records[len(decoded):], start=len(decoded) + 1):
        failures.append(f"record {index}, {record.name}: our reader reads it, {who} prints no "
                        f"{_ordinal(index)} record")
    for index, (handle, _) in enumerate(decoded[len(records):], start=len(records) + 1):
        failures.append(f"record {index}, {handle}: {who} prints it, our reader reads no "
                        f"{_ordinal(index)} record")
    for index, ((handle, fields), record) in enumerate(zip(decoded, records), start=1):
        where = f"record {index}, {record.name}"
        ours = _handle_line(record)
        if handle != ours:
            failures.append(f"{where}: {who} prints '{handle}', our reader '{ours}'")
        own_line = any(name == "Data Bus Width (Base)" or name == "Data Bus Width"
                       and not value.isdigit() for name, value in fields)
        for name, value in fields:
            try:
                want = expected(record, name, numbers, own_line)
            except KeyError:
                failures.append(f"{where}: {who} prints '{name}: {value}', a field this check "
                                f"cannot hold our reader to")
                continue
            if want is not None:
                want = printed(want)
            if want != value:
                ours = "none" if want is None else f"'{want}'"
                failures.append(f"{where}: {name}: {who} prints '{value}', our reader {ours}")
    return failures


def cross_read(dump, records):
    """dmidecode's reading of the dump held to our reader's records: the
    release and program that read it (None when it could not be run), the
    report's line and one failure per difference."""
    try:
        release, path = version()
        text = decode(dump, path)
    except DmidecodeError as error:
        return {"release": None, "path": None, "line": f"dmidecode: not checked ({error})\n",
                "differences": [f"dmidecode: {error}"]}
    failures = compare(text, records, release)
    if failures:
        line = (f"dmidecode {release} ({path}) reads the records otherwise than our reader: "
                f"{len(failures)} difference(s)\n")
    else:
        line = f"dmidecode {release} ({path}) reads the {len(records)} record(s) as our reader does\n"
    return {"release": release, "path": path, "line": line, "differences": failures}


def check(dump, records):
    """(the report's line, failures): the dump decoded by the dmidecode on
    PATH, held to our reader's records of it."""
    read = cross_read(dump, records)
    return read["line"], read["differences"]
