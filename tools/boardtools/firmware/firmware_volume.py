"""The platform flash image: firmware volumes, firmware files and sections as
the PI firmware-volume and firmware-file formats lay them out, and a builder
that puts driver images into the DXE volume the way the board ships them.

The platform image (OVMF's, for the emulator) holds a volume whose one
firmware-volume-image file carries an LZMA-compressed GUID-defined section;
decompressed, that is a series of sections, one of them the volume holding
the DXE core. The builder appends one DXE driver file per image after the
last file there, recompresses, and rebuilds the file around the new stream.
Every fault in the input is a FlashError, raised before anything is written.
"""
import lzma
import struct
from dataclasses import dataclass

from ..base.guid import GuidError, guid_bytes, guid_text

# Layouts of the PI firmware-volume and firmware-file formats, each header
# declared once with its size. Multi-byte fields are little-endian.

# EFI_FIRMWARE_VOLUME_HEADER up to its block map: ZeroVector, FileSystemGuid,
# FvLength, Signature, Attributes, HeaderLength, Checksum, ExtHeaderOffset,
# Reserved, Revision. The block map follows, ended by a zero entry.
FV_HEADER = struct.Struct("<16s16sQ4sIHHHBB")
assert FV_HEADER.size == 56
# EFI_FV_BLOCK_MAP_ENTRY: NumBlocks, Length.
FV_BLOCK_MAP_ENTRY = struct.Struct("<II")
assert FV_BLOCK_MAP_ENTRY.size == 8
# The shortest header: one block map entry and the zero entry ending the map.
FV_HEADER_MIN_LENGTH = FV_HEADER.size + 2 * FV_BLOCK_MAP_ENTRY.size
# EFI_FIRMWARE_VOLUME_EXT_HEADER: FvName, ExtHeaderSize.
FV_EXT_HEADER = struct.Struct("<16sI")
assert FV_EXT_HEADER.size == 20
# The volume header's checksum makes its 16-bit words sum to zero.
FV_CHECKSUM_WORD = struct.Struct("<H")

FV_SIGNATURE = b"_FVH"
# File systems whose files this reader knows (FFS2, and FFS3 with large files).
FILE_SYSTEM_GUIDS = {
    guid_bytes("8C8CE578-8A3D-4F1C-9935-896185C32DD3"),
    guid_bytes("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A"),
}
LZMA_SECTION_GUID = guid_bytes("EE4E5898-3914-4259-9D6E-DC7BD79403CF")

EFI_FVB2_ERASE_POLARITY = 0x00000800

# EFI_FFS_FILE_HEADER: Name, IntegrityCheck (header checksum, file
# checksum), Type, Attributes, 24-bit Size, State. EFI_FFS_FILE_HEADER2 of
# a large file adds the 64-bit ExtendedSize.
FFS_HEADER = struct.Struct("<16sBBBB3sB")
assert FFS_HEADER.size == 24
FFS_HEADER2 = struct.Struct("<16sBBBB3sBQ")
assert FFS_HEADER2.size == 32
FFS_ATTRIB_LARGE_FILE = 0x01
FFS_ATTRIB_CHECKSUM = 0x40
FFS_FIXED_CHECKSUM = 0xAA
FFS_ALIGNMENT = 8
FFS_MAX_SIZE = 0xFFFFFF         # the 24-bit Size; larger files need the large-file header

EFI_FILE_HEADER_CONSTRUCTION = 0x01
EFI_FILE_HEADER_VALID = 0x02
EFI_FILE_DATA_VALID = 0x04

EFI_FV_FILETYPE_DXE_CORE = 0x05
EFI_FV_FILETYPE_DRIVER = 0x07
EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE = 0x0B
EFI_FV_FILETYPE_FFS_PAD = 0xF0

# EFI_COMMON_SECTION_HEADER: 24-bit Size, Type. EFI_COMMON_SECTION_HEADER2
# has 0xFFFFFF in Size and the real size in ExtendedSize.
SECTION_HEADER = struct.Struct("<3sB")
assert SECTION_HEADER.size == 4
SECTION_HEADER2 = struct.Struct("<3sBI")
assert SECTION_HEADER2.size == 8
SECTION_SIZE_EXTENDED = 0xFFFFFF
# EFI_GUID_DEFINED_SECTION after its common header: SectionDefinitionGuid,
# DataOffset (from the start of the section), Attributes.
GUID_DEFINED_SECTION = struct.Struct("<16sHH")
assert GUID_DEFINED_SECTION.size == 20

EFI_SECTION_GUID_DEFINED = 0x02
EFI_SECTION_PE32 = 0x10
EFI_SECTION_DXE_DEPEX = 0x13
EFI_SECTION_USER_INTERFACE = 0x15
EFI_SECTION_FIRMWARE_VOLUME_IMAGE = 0x17
SECTION_ALIGNMENT = 4

# The LZMA stream's own header: properties (lc, lp, pb), dictionary size,
# uncompressed size.
LZMA_HEADER = struct.Struct("<BIQ")
assert LZMA_HEADER.size == 13

# What the DXE core loads as a boot-service driver (PE/COFF): e_lfanew in
# the DOS header points at the PE signature, the COFF file header follows
# it (Machine first), then the optional header (Magic first, Subsystem at 68).
DOS_E_LFANEW_OFFSET = 0x3C
PE_SIGNATURE = b"PE\0\0"
COFF_FILE_HEADER = struct.Struct("<HHIIIHH")
assert COFF_FILE_HEADER.size == 20
OPTIONAL_HEADER_SUBSYSTEM_OFFSET = 68
IMAGE_FILE_MACHINE_X64 = 0x8664
PE32_PLUS_MAGIC = 0x20B
EFI_BOOT_SERVICE_DRIVER_SUBSYSTEM = 11


class FlashError(Exception):
    """A flash image or driver the builder refuses; nothing was written."""


@dataclass
class Driver:
    name: str       # USER_INTERFACE name, as the shell lists loaded images
    guid: str       # file name GUID, registry form
    image: bytes    # the PE32+ image
    depex: bytes    # DXE_DEPEX opcodes, END included


@dataclass
class Section:
    type: int
    offset: int         # in its container
    header_size: int
    size: int           # header included
    body: bytes


@dataclass
class FfsFile:
    offset: int         # in its volume
    name: bytes         # memory order
    type: int
    attributes: int
    state: int
    header_size: int
    size: int           # header included
    data: bytes

    @property
    def guid(self) -> str:
        return guid_text(self.name)

    def sections(self) -> list[Section]:
        return parse_sections(self.data, f"file {self.guid}")


@dataclass
class Volume:
    offset: int         # in its container
    length: int
    header_length: int
    attributes: int
    name: bytes | None  # FvName of the extended header, if it has one
    files: list[FfsFile]
    free_offset: int    # in the volume: where the first erased file header stands

    @property
    def erased(self) -> int:
        return 0xFF if self.attributes & EFI_FVB2_ERASE_POLARITY else 0x00


def align(value: int, alignment: int) -> int:
    return (value + alignment - 1) & ~(alignment - 1)


def checksum8(data: bytes) -> int:
    """The byte that makes data sum to zero."""
    return -sum(data) & 0xFF


def file_state(erased: int) -> int:
    """A complete file's State: construction, header valid, data valid; the
    bits count as set when they differ from the erased value."""
    bits = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID
    return bits ^ erased


def volume_header_checksum(header: bytes) -> int:
    """The Checksum that makes the header's 16-bit words sum to zero, the
    field itself counted as zero."""
    (zero, file_system, length, signature, attributes, header_length, _checksum,
     ext_offset, reserved, revision) = FV_HEADER.unpack_from(header)
    zeroed = FV_HEADER.pack(zero, file_system, length, signature, attributes, header_length, 0,
                            ext_offset, reserved, revision) + header[FV_HEADER.size:]
    words = struct.unpack(f"<{len(zeroed) // FV_CHECKSUM_WORD.size}H", zeroed)
    return -sum(words) & 0xFFFF


def file_header_checksum(header: bytes) -> int:
    """The header checksum byte of a file header (either form): the header
    sums to zero with State and the file checksum counted as zero."""
    name, _header_sum, _file_sum, file_type, attributes, size, _state = FFS_HEADER.unpack_from(header)
    return checksum8(FFS_HEADER.pack(name, 0, 0, file_type, attributes, size, 0)
                     + header[FFS_HEADER.size:])


# --- Reading -----------------------------------------------------------------

def parse_volume(data: bytes, offset: int, where: str) -> Volume:
    """The volume whose header stands at offset, with its files."""
    if offset + FV_HEADER.size > len(data):
        raise FlashError(f"{where}: no room for a firmware volume header at {offset:#x}")
    (_zero, file_system, length, signature, attributes, header_length, checksum,
     ext_offset, _reserved, _revision) = FV_HEADER.unpack_from(data, offset)
    if signature != FV_SIGNATURE:
        raise FlashError(f"{where}: no firmware volume signature at {offset:#x}")
    if header_length < FV_HEADER_MIN_LENGTH or header_length % FV_CHECKSUM_WORD.size:
        raise FlashError(f"{where}: volume at {offset:#x} has header length {header_length:#x}, "
                         f"expected an even length of at least {FV_HEADER_MIN_LENGTH:#x}")
    if header_length > length or offset + length > len(data):
        raise FlashError(f"{where}: volume at {offset:#x} has header length {header_length:#x} "
                         f"and length {length:#x}, which its {len(data) - offset:#x} bytes cannot hold")
    expected = volume_header_checksum(data[offset:offset + header_length])
    if checksum != expected:
        raise FlashError(f"{where}: volume at {offset:#x}: header checksum {checksum:04X}h, "
                         f"expected {expected:04X}h")
    if file_system not in FILE_SYSTEM_GUIDS:
        raise FlashError(f"{where}: volume at {offset:#x} has file system {guid_text(file_system)}, "
                         "not a firmware file system")
    body = data[offset:offset + length]
    name = None
    if ext_offset:
        # The extended header sits in the data of the first file, a pad file.
        fits = ext_offset + FV_EXT_HEADER.size <= length
        fv_name, ext_size = FV_EXT_HEADER.unpack_from(body, ext_offset) if fits else (None, 0)
        if ext_offset < header_length or ext_size < FV_EXT_HEADER.size or ext_offset + ext_size > length:
            raise FlashError(f"{where}: volume at {offset:#x} has an extended header at {ext_offset:#x} "
                             f"of {ext_size} bytes, outside the volume")
        name = fv_name
    erased = 0xFF if attributes & EFI_FVB2_ERASE_POLARITY else 0x00
    files, free_offset = _parse_files(body, header_length, erased, f"{where}: volume at {offset:#x}")
    return Volume(offset, length, header_length, attributes, name, files, free_offset)


def _parse_files(volume: bytes, start: int, erased: int, where: str) -> tuple[list[FfsFile], int]:
    # Files begin at the header length; the first is often a pad file whose
    # all-erased name must not be taken for free space. Free space begins
    # where a whole file header is erased.
    files = []
    offset = align(start, FFS_ALIGNMENT)
    blank = bytes([erased]) * FFS_HEADER.size
    while offset + FFS_HEADER.size <= len(volume) and volume[offset:offset + FFS_HEADER.size] != blank:
        name, header_sum, file_sum, file_type, attributes, size3, state = \
            FFS_HEADER.unpack_from(volume, offset)
        size = int.from_bytes(size3, "little")
        header_size = FFS_HEADER.size
        if attributes & FFS_ATTRIB_LARGE_FILE:
            if offset + FFS_HEADER2.size > len(volume):
                raise FlashError(f"{where}: file header at {offset:#x} runs past the volume")
            size = FFS_HEADER2.unpack_from(volume, offset)[-1]
            header_size = FFS_HEADER2.size
        if size < header_size or offset + size > len(volume):
            raise FlashError(f"{where}: file {guid_text(name)} at {offset:#x} has size {size:#x}, "
                             "outside the volume")
        expected = file_header_checksum(volume[offset:offset + header_size])
        if header_sum != expected:
            raise FlashError(f"{where}: file {guid_text(name)} at {offset:#x}: header checksum "
                             f"{header_sum:02X}h, expected {expected:02X}h")
        data = volume[offset + header_size:offset + size]
        if attributes & FFS_ATTRIB_CHECKSUM and file_sum != checksum8(data):
            raise FlashError(f"{where}: file {guid_text(name)} at {offset:#x}: data checksum "
                             f"{file_sum:02X}h, expected {checksum8(data):02X}h")
        files.append(FfsFile(offset, name, file_type, attributes, state, header_size, size, data))
        offset = align(offset + size, FFS_ALIGNMENT)
    end = files[-1].offset + files[-1].size if files else offset
    if volume.count(bytes([erased]), end) != len(volume) - end:
        raise FlashError(f"{where}: bytes after the last file at {end:#x} are not erased")
    return files, min(offset, len(volume))


def parse_sections(data: bytes, where: str) -> list[Section]:
    """The sections in data, each 4-byte aligned from the start of data."""
    sections = []
    offset = 0
    while offset < len(data):
        if offset + SECTION_HEADER.size > len(data):
            raise FlashError(f"{where}: section header at {offset:#x} runs past the end")
        size3, section_type = SECTION_HEADER.unpack_from(data, offset)
        size = int.from_bytes(size3, "little")
        header_size = SECTION_HEADER.size
        if size == SECTION_SIZE_EXTENDED:
            if offset + SECTION_HEADER2.size > len(data):
                raise FlashError(f"{where}: section header at {offset:#x} runs past the end")
            size = SECTION_HEADER2.unpack_from(data, offset)[-1]
            header_size = SECTION_HEADER2.size
        if size < header_size or offset + size > len(data):
            raise FlashError(f"{where}: section at {offset:#x} has size {size:#x}, outside its container")
        sections.append(Section(section_type, offset, header_size, size,
                                data[offset + header_size:offset + size]))
        offset = align(offset + size, SECTION_ALIGNMENT)
    return sections


@dataclass
class Flash:
    """Where the DXE volume sits in a platform flash image."""
    data: bytes
    volumes: list[Volume]
    outer: Volume               # the volume holding the compressed file
    compressed_file: FfsFile
    guided: Section             # the LZMA GUID-defined section of that file
    stream: bytes               # its LZMA stream, 13-byte header first
    decompressed: bytes
    inner: list[Volume]         # the volumes in decompressed, in order
    dxe_offset: int             # of the DXE volume in decompressed
    dxe: Volume
    names: set[bytes]           # of the files in every volume, compressed ones too


def read_flash(data: bytes) -> Flash:
    """Parses the volumes of a platform flash image down to its DXE volume."""
    volumes = []
    offset = 0
    while offset < len(data):
        volume = parse_volume(data, offset, "flash image")
        volumes.append(volume)
        offset += volume.length
    found = []
    for volume in volumes:
        for ffs in volume.files:
            if ffs.type != EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE:
                continue
            for section in ffs.sections():
                if (section.type == EFI_SECTION_GUID_DEFINED
                        and len(section.body) >= GUID_DEFINED_SECTION.size
                        and GUID_DEFINED_SECTION.unpack_from(section.body)[0] == LZMA_SECTION_GUID):
                    found.append((volume, ffs, section))
    if len(found) != 1:
        raise FlashError(f"flash image: {len(found)} LZMA-compressed volume files, expected one")
    outer, ffs, guided = found[0]
    _, data_offset, _attributes = GUID_DEFINED_SECTION.unpack_from(guided.body)
    if data_offset != guided.header_size + GUID_DEFINED_SECTION.size or len(ffs.sections()) != 1:
        raise FlashError(f"flash image: file {ffs.guid} holds more than its compressed section")
    if ffs is not outer.files[-1]:
        raise FlashError(f"flash image: file {ffs.guid} is not the last file of its volume, "
                         "so it cannot change size")
    stream = guided.body[GUID_DEFINED_SECTION.size:]
    try:
        decompressed = lzma.decompress(stream, format=lzma.FORMAT_ALONE)
    except lzma.LZMAError as error:
        raise FlashError(f"flash image: file {ffs.guid} does not decompress: {error}") from None

    dxe = []
    inner = []
    for section in parse_sections(decompressed, "compressed volume"):
        if section.type != EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
            continue
        start = section.offset + section.header_size
        volume = parse_volume(decompressed[:section.offset + section.size], start, "compressed volume")
        if volume.length != len(section.body):
            raise FlashError(f"compressed volume: volume at {start:#x} does not fill its section")
        inner.append(volume)
        if any(f.type == EFI_FV_FILETYPE_DXE_CORE for f in volume.files):
            dxe.append(volume)
    if len(dxe) != 1:
        raise FlashError(f"flash image: {len(dxe)} volumes hold a DXE core, expected one")
    names = {f.name for volume in volumes + inner for f in volume.files}
    return Flash(data, volumes, outer, ffs, guided, stream, decompressed, inner, dxe[0].offset, dxe[0],
                 names)


def driver_files(data: bytes) -> list[Driver]:
    """Each driver file of a flash image's DXE volume laid out as ours are
    (a PE32 image and a USER_INTERFACE name; the DXE_DEPEX empty where it
    has none), in the volume's order."""
    drivers = []
    for ffs in read_flash(data).dxe.files:
        if ffs.type != EFI_FV_FILETYPE_DRIVER:
            continue
        try:
            sections = {section.type: section.body for section in ffs.sections()}
        except FlashError:      # not laid out as sections: no image of ours
            continue
        if EFI_SECTION_PE32 in sections and EFI_SECTION_USER_INTERFACE in sections:
            name = sections[EFI_SECTION_USER_INTERFACE].decode("utf-16-le").rstrip("\0")
            drivers.append(Driver(name, ffs.guid, sections[EFI_SECTION_PE32],
                                  sections.get(EFI_SECTION_DXE_DEPEX, b"")))
    return drivers


def driver_images(data: bytes) -> dict[str, bytes]:
    """The PE32 image of each driver file in a flash image's DXE volume, by
    its USER_INTERFACE name: the bytes the DXE core starts."""
    return {driver.name: driver.image for driver in driver_files(data)}


def added_drivers(base: bytes, built: bytes) -> list[Driver]:
    """The drivers a build added to the base flash image, in its order:
    the files of built's DXE volume that base does not hold."""
    present = {driver.guid for driver in driver_files(base)}
    return [driver for driver in driver_files(built) if driver.guid not in present]


# --- Writing -----------------------------------------------------------------

def section_header_size(body_size: int) -> int:
    """The common header, or its extended form for a section whose size
    the 24-bit field cannot hold."""
    if SECTION_HEADER.size + body_size < SECTION_SIZE_EXTENDED:
        return SECTION_HEADER.size
    return SECTION_HEADER2.size


def section_bytes(section_type: int, body: bytes) -> bytes:
    size = section_header_size(len(body)) + len(body)
    if size - len(body) == SECTION_HEADER.size:
        return SECTION_HEADER.pack(size.to_bytes(3, "little"), section_type) + body
    return SECTION_HEADER2.pack(SECTION_SIZE_EXTENDED.to_bytes(3, "little"), section_type, size) + body


def file_bytes(name: bytes, file_type: int, attributes: int, body: bytes, erased: int,
               state: int | None = None) -> bytes:
    """A whole firmware file: header with both checksums, then body. The
    header checksum counts State and the file checksum as zero."""
    size = FFS_HEADER.size + len(body)
    if size > FFS_MAX_SIZE or attributes & FFS_ATTRIB_LARGE_FILE:
        raise FlashError(f"file {guid_text(name)}: {size} bytes needs a large-file header")
    size3 = size.to_bytes(3, "little")
    header_sum = file_header_checksum(FFS_HEADER.pack(name, 0, 0, file_type, attributes, size3, 0))
    file_sum = checksum8(body) if attributes & FFS_ATTRIB_CHECKSUM else FFS_FIXED_CHECKSUM
    state = file_state(erased) if state is None else state
    return FFS_HEADER.pack(name, header_sum, file_sum, file_type, attributes, size3, state) + body


def driver_file(driver: Driver, erased: int) -> bytes:
    """A DXE driver file: DXE_DEPEX, PE32 and USER_INTERFACE sections, each
    4-byte aligned. The file ends where its last section ends: the DXE core
    skips, without a word, a file with padding after it."""
    check_image(driver)
    name = (driver.name + "\0").encode("utf-16-le")
    body = b""
    for section_type, section_body in ((EFI_SECTION_DXE_DEPEX, driver.depex),
                                       (EFI_SECTION_PE32, driver.image),
                                       (EFI_SECTION_USER_INTERFACE, name)):
        body += b"\0" * (align(len(body), SECTION_ALIGNMENT) - len(body))
        body += section_bytes(section_type, section_body)
    return file_bytes(_name_guid(driver), EFI_FV_FILETYPE_DRIVER, 0, body, erased)


def _name_guid(driver: Driver) -> bytes:
    try:
        return guid_bytes(driver.guid)
    except GuidError as error:
        raise FlashError(f"{driver.name}: file name {error}") from None


def check_image(driver: Driver) -> None:
    """Refuses what the DXE core would not start as a boot-service driver."""
    image = driver.image

    def field(fmt: str, offset: int) -> int | None:
        if offset + struct.calcsize(fmt) > len(image):
            return None
        return struct.unpack_from(fmt, image, offset)[0]

    pe = field("<I", DOS_E_LFANEW_OFFSET) if image[:2] == b"MZ" else None
    if pe is None or image[pe:pe + len(PE_SIGNATURE)] != PE_SIGNATURE:
        raise FlashError(f"{driver.name}: not a PE image")
    coff = pe + len(PE_SIGNATURE)
    optional = coff + COFF_FILE_HEADER.size
    machine = field("<H", coff)
    magic = field("<H", optional)
    subsystem = field("<H", optional + OPTIONAL_HEADER_SUBSYSTEM_OFFSET)
    if (machine, magic, subsystem) != (IMAGE_FILE_MACHINE_X64, PE32_PLUS_MAGIC,
                                       EFI_BOOT_SERVICE_DRIVER_SUBSYSTEM):
        shown = ", ".join("missing" if v is None else f"{v:#x}" for v in (machine, magic, subsystem))
        raise FlashError(f"{driver.name}: machine, magic, subsystem are {shown}; "
                         "a boot-service driver needs 0x8664, 0x20b, 0xb (PE32+ x64, subsystem 11)")


def _compress(data: bytes, original: bytes) -> bytes:
    """LZMA as the firmware's decompressor reads it: the original stream's
    properties and dictionary size, and the real size in the header where
    Python writes 'unknown'."""
    properties, dict_size, _ = LZMA_HEADER.unpack_from(original)
    lc, rest = properties % 9, properties // 9
    lp, pb = rest % 5, rest // 5
    stream = lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[
        {"id": lzma.FILTER_LZMA1, "dict_size": dict_size, "lc": lc, "lp": lp, "pb": pb}])
    properties, dict_size, _ = LZMA_HEADER.unpack_from(stream)
    return LZMA_HEADER.pack(properties, dict_size, len(data)) + stream[LZMA_HEADER.size:]


def _dxe_with(flash: Flash, drivers: list[Driver]) -> bytes:
    """The decompressed sections with the drivers appended to the DXE volume."""
    dxe = flash.dxe
    # One name, one file: the DXE core finds a driver's image by it.
    known = set(flash.names)
    for driver in drivers:
        name = _name_guid(driver)
        if name in known:
            raise FlashError(f"{driver.name}: file name {driver.guid} is already in the flash image")
        known.add(name)
    files = [driver_file(d, dxe.erased) for d in drivers]
    needed = 0
    for ffs in files:
        needed = align(needed, FFS_ALIGNMENT) + len(ffs)
    free = dxe.length - dxe.free_offset
    if needed > free:
        raise FlashError(f"the DXE volume lacks free space: {free} bytes after its last file, "
                         f"the drivers need {needed}")
    volume = bytearray(flash.decompressed[dxe.offset:dxe.offset + dxe.length])
    offset = dxe.free_offset
    for ffs in files:
        offset = align(offset, FFS_ALIGNMENT)
        volume[offset:offset + len(ffs)] = ffs
        offset += len(ffs)
    return flash.decompressed[:dxe.offset] + bytes(volume) + flash.decompressed[dxe.offset + dxe.length:]


def compressed_size(flash: Flash, drivers: list[Driver]) -> int:
    """Bytes of LZMA stream the DXE volume takes with these drivers added;
    with none, the builder's own baseline."""
    return len(_compress(_dxe_with(flash, drivers), flash.stream))


def add_drivers(data: bytes, drivers: list[Driver]) -> bytes:
    """A new flash image whose DXE volume holds the drivers after its own
    files, in the order given."""
    flash = read_flash(data)
    stream = _compress(_dxe_with(flash, drivers), flash.stream)

    _, _, attributes = GUID_DEFINED_SECTION.unpack_from(flash.guided.body)
    body_size = GUID_DEFINED_SECTION.size + len(stream)
    data_offset = section_header_size(body_size) + GUID_DEFINED_SECTION.size
    guided = section_bytes(EFI_SECTION_GUID_DEFINED,
                           GUID_DEFINED_SECTION.pack(LZMA_SECTION_GUID, data_offset, attributes) + stream)
    ffs = flash.compressed_file
    if ffs.header_size != FFS_HEADER.size:
        raise FlashError(f"flash image: file {ffs.guid} has a large-file header")
    new_file = file_bytes(ffs.name, ffs.type, ffs.attributes, guided, flash.outer.erased, ffs.state)
    outer = flash.outer
    room = outer.length - ffs.offset
    if len(new_file) > room:
        raise FlashError(f"the recompressed DXE volume no longer fits: file {ffs.guid} would take "
                         f"{len(new_file)} bytes, its volume has room for {room}")
    region = (data[outer.offset:outer.offset + ffs.offset] + new_file
              + bytes([outer.erased]) * (room - len(new_file)))
    result = data[:outer.offset] + region + data[outer.offset + outer.length:]

    # Read back what is about to be written: the drivers must be there.
    check = read_flash(result)
    names = [f.name for f in check.dxe.files[-len(drivers):]] if drivers else []
    if names != [guid_bytes(d.guid) for d in drivers]:
        raise FlashError("the rebuilt flash image does not read back with the drivers in it")
    return result
