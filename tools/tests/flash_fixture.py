"""Small platform flash images for the builder's tests, laid out as OVMF's
is: a volume whose last file holds an LZMA-compressed section; inside it a
raw section, a volume without a DXE core and the DXE volume; then a second
volume standing for the SEC volume. Each volume opens with a pad file named
all 0xFF holding the extended header, as OVMF's do.

Volume headers are written here, independently of the package, which reads
them only. A few KB in all.
"""
import lzma
import random
import struct

from boardtools.base.guid import guid_bytes
from boardtools.firmware.firmware_volume import LZMA_SECTION_GUID, checksum8

FFS2 = guid_bytes("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
EXISTING_DRIVER = "0D1C6F6B-52C2-4D3B-9E51-0A3B8E2B7C11"
DXE_CORE = "5A3C9D71-0E4B-4F26-8C1D-7B2E6A9F4013"
OUTER_FILE = "8E0B3A52-6C1F-4D97-A2E4-1F5C7D9B3A68"
SEC_CORE = "7C6B5A49-3827-4165-9544-332211009988"


# EFI_FFS_FILE_HEADER: Name, header checksum, file checksum, Type,
# Attributes, 24-bit Size, State; a large file (attribute 0x01) has 0 in
# Size and a 64-bit ExtendedSize after State.
FILE_HEADER_SIZE = 24
LARGE_FILE_HEADER_SIZE = 32


def header_file(name: bytes, file_type: int, body: bytes, state=0xF8, attributes=0,
                data_sum=None, large=False) -> bytes:
    """A file; its data checksum is the one its attributes call for unless
    data_sum says otherwise."""
    if large:
        attributes |= 0x01
        size = (0).to_bytes(3, "little")
        extended = struct.pack("<Q", LARGE_FILE_HEADER_SIZE + len(body))
    else:
        size = (FILE_HEADER_SIZE + len(body)).to_bytes(3, "little")
        extended = b""
    if data_sum is None:
        data_sum = checksum8(body) if attributes & 0x40 else 0xAA
    # The header checksum counts itself, the data checksum and State as 0.
    header_sum = checksum8(name + bytes([0, 0, file_type, attributes]) + size + b"\0" + extended)
    return name + bytes([header_sum, data_sum, file_type, attributes]) + size + bytes([state]) + extended + body


def section(section_type: int, body: bytes) -> bytes:
    return (4 + len(body)).to_bytes(3, "little") + bytes([section_type]) + body


def volume(files: list[bytes], length: int, fv_name: str) -> bytes:
    """A volume of polarity 1: 0x48-byte header, a 0xFF-named pad file with
    the extended header, then the files, each 8-byte aligned."""
    def header(checksum):
        return (struct.pack("<16s16sQ4sIHHHBB", bytes(16), FFS2, length, b"_FVH",
                            0x4FEFF, 0x48, checksum, 0x60, 0, 2)
                + struct.pack("<IIII", length // 0x100, 0x100, 0, 0))
    # The header's 16-bit words sum to zero.
    body = bytearray(header(-sum(struct.unpack("<36H", header(0))) & 0xFFFF))
    ext = guid_bytes(fv_name) + struct.pack("<I", 20)
    for ffs in [header_file(b"\xff" * 16, 0xF0, ext)] + files:
        body += b"\xff" * (-len(body) % 8) + ffs
    assert len(body) <= length
    return bytes(body) + b"\xff" * (length - len(body))


def pe_image(body_size=64, machine=0x8664, magic=0x20B, subsystem=11, seed=0) -> bytes:
    """A PE header as the builder reads it (MZ, e_lfanew, PE, machine,
    optional header magic and subsystem), then seeded random bytes."""
    image = bytearray(0x40 + 24 + 240)
    image[0:2] = b"MZ"
    struct.pack_into("<I", image, 0x3C, 0x40)
    image[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<H", image, 0x44, machine)
    struct.pack_into("<H", image, 0x58, magic)
    struct.pack_into("<H", image, 0x58 + 68, subsystem)
    return bytes(image) + random.Random(seed).randbytes(body_size)


def dxe_files(core=True) -> list[bytes]:
    core_file = header_file(guid_bytes(DXE_CORE), 0x05 if core else 0x07,
                            section(0x10, pe_image(seed=1)))
    driver = header_file(guid_bytes(EXISTING_DRIVER), 0x07,
                         section(0x13, bytes([6, 8])) + section(0x10, pe_image(seed=2)))
    return [core_file, driver]


def platform_flash(dxe_length=0x2000, outer_slack=0x800, dxe=None) -> bytes:
    """The whole flash image; outer_slack is the erased room after the
    compressed file in its volume."""
    dxe_volume = volume(dxe_files() if dxe is None else dxe, dxe_length,
                        "3B1E2D4C-5A6F-4780-9A1B-2C3D4E5F6071")
    pei_volume = volume([], 0x200, "6B5A4C3D-2E1F-4A0B-8C9D-AEBFC0D1E2F3")
    # The raw section pads the first volume to an 8-byte boundary.
    stream = section(0x19, b"\0" * 4) + section(0x17, pei_volume) + section(0x17, dxe_volume)
    compressed = lzma.compress(stream, format=lzma.FORMAT_ALONE, filters=[
        {"id": lzma.FILTER_LZMA1, "dict_size": 1 << 16, "lc": 3, "lp": 0, "pb": 2}])
    compressed = compressed[:5] + struct.pack("<Q", len(stream)) + compressed[13:]
    guided = section(0x02, LZMA_SECTION_GUID + struct.pack("<HH", 24, 1) + compressed)
    outer_file = header_file(guid_bytes(OUTER_FILE), 0x0B, guided)
    outer_length = (0x78 + len(outer_file) + outer_slack + 0xFF) & ~0xFF
    outer = volume([outer_file], outer_length, "1F2E3D4C-5B6A-4798-8A7B-6C5D4E3F2A10")
    sec = volume([header_file(guid_bytes(SEC_CORE), 0x03,
                              section(0x19, b"sec core"))], 0x100,
                 "2A3B4C5D-6E7F-4801-9213-A4B5C6D7E8F9")
    return outer + sec
