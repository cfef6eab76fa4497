import contextlib
import io
import shutil
import sys
import struct
import subprocess
import tempfile
import unittest
from pathlib import Path

from boardtools.supply import releases
from boardtools.base.paths import OVMF_CODE
from boardtools.firmware.depex import encode
from boardtools.firmware.firmware_volume import (FFS_HEADER, FV_HEADER, GUID_DEFINED_SECTION, LZMA_HEADER, SECTION_HEADER,
                                        Driver, FlashError, add_drivers, checksum8, driver_file,
                                        file_bytes, file_state, read_flash, section_bytes)
from boardtools.firmware.flash import main as flash_main
from boardtools.firmware.flash import write_flash
from boardtools.base.guid import guid_bytes, guid_text
from tests.flash_fixture import (EXISTING_DRIVER, SEC_CORE, dxe_files, header_file, pe_image,
                                 platform_flash, section)

CHECKED_FILE = "C0FFEE00-0004-4E5F-8A9B-0C1D2E3F4051"
# OVMF's first file in each volume: a pad file named all 0xFF, 0x2C bytes.
OVMF_PAD_HEADER = bytes.fromhex("ff" * 16 + "f4aaf0002c0000f8")
VARIABLE_ARCH_BYTES = bytes.fromhex("E268561E8184D411BCF10080C73C8881")
# Where the PI firmware-volume and file headers keep the fields the
# refusal cases damage.
FV_FILE_SYSTEM_AT = 0x10
FV_SIGNATURE_AT = 0x28
FV_HEADER_LENGTH_AT = 0x30
FV_CHECKSUM_AT = 0x32
FV_EXT_HEADER_OFFSET_AT = 0x34
FFS_HEADER_CHECKSUM_AT = 0x10

DRIVERS = [
    # PE32 sections of odd sizes, so the next section needs padding; and
    # Slots0's name makes an 18-byte USER_INTERFACE section, where the file
    # must end all the same.
    Driver("Fixture", "A1B2C3D4-0001-4E5F-8A9B-0C1D2E3F4051", pe_image(300, seed=10), encode("TRUE")),
    Driver("ClearIt", "A1B2C3D4-0002-4E5F-8A9B-0C1D2E3F4051", pe_image(97, seed=11),
           encode("1E5668E2-8481-11D4-BCF1-0080C73C8881")),
    Driver("Slots0", "A1B2C3D4-0003-4E5F-8A9B-0C1D2E3F4051", pe_image(1, seed=12), encode("TRUE")),
]


class EncodingTest(unittest.TestCase):
    def test_pad_file_header_as_ovmf_writes_it(self):
        ext_header = bytes(20)
        pad = file_bytes(b"\xff" * 16, 0xF0, 0, ext_header, 0xFF)
        self.assertEqual(pad[:FFS_HEADER.size], OVMF_PAD_HEADER)

    def test_state_follows_erase_polarity(self):
        self.assertEqual(file_state(0xFF), 0xF8)
        self.assertEqual(file_state(0x00), 0x07)

    def test_file_checksums(self):
        name = guid_bytes("01234567-89AB-CDEF-0123-456789ABCDEF")
        body = bytes(range(1, 30))
        # Unchecked data carries 0xAA; checked data sums to zero with its checksum.
        for attributes, file_sum in ((0x00, 0xAA), (0x40, checksum8(body))):
            ffs = file_bytes(name, 0x07, attributes, body, 0xFF)
            self.assertEqual(FFS_HEADER.unpack_from(ffs)[2:],
                             (file_sum, 0x07, attributes, (FFS_HEADER.size + len(body)).to_bytes(3, "little"),
                              0xF8))
            # The header sums to zero with State and the file checksum counted as 0.
            self.assertEqual((sum(ffs[:FFS_HEADER.size]) - file_sum - 0xF8) & 0xFF, 0)

    def test_sections(self):
        self.assertEqual(section_bytes(0x15, "A\0".encode("utf-16-le")).hex(), "0800001541000000")
        self.assertEqual(section_bytes(0x13, bytes([6, 8])).hex(), "0600001306" + "08")
        # 0xFFFFFF in the 24-bit size means the 32-bit size follows.
        large = section_bytes(0x19, bytes(0xFFFFFB))
        self.assertEqual(large[:8].hex(), "ffffff19" + "03000001")

    def test_driver_file_layout(self):
        ffs = driver_file(DRIVERS[2], 0xFF)
        depex, pe, ui = SECTION_HEADER.size + 2, SECTION_HEADER.size + len(DRIVERS[2].image), SECTION_HEADER.size + 14
        # DXE_DEPEX right after the file header, PE32 at the next 4-byte
        # boundary, USER_INTERFACE likewise, and the file ends with the name's NUL.
        depex_at = FFS_HEADER.size
        pe_at = depex_at + 8
        ui_at = pe_at + ((pe + 3) & ~3)
        self.assertEqual(ffs[depex_at:depex_at + depex].hex(), "0600001306" + "08")
        self.assertEqual(ffs[depex_at + depex:pe_at], b"\0\0")
        self.assertEqual(ffs[pe_at:pe_at + SECTION_HEADER.size], pe.to_bytes(3, "little") + b"\x10")
        self.assertEqual(ffs[ui_at:], ui.to_bytes(3, "little") + b"\x15" + "Slots0\0".encode("utf-16-le"))
        self.assertEqual(FFS_HEADER.unpack_from(ffs)[3:],
                         (0x07, 0x00, len(ffs).to_bytes(3, "little"), 0xF8))

    def releases_ovmf(self):
        """Each release's OVMF flash image on this machine: 2022.11 installed,
        2025.02 from the shared cache (a boot fetches it)."""
        cached = releases.newest_cached(releases.RELEASES["2025.02"])
        found = {"2022.11": OVMF_CODE, "2025.02": cached / releases.CODE_NAME if cached else None}
        for release, code in found.items():
            if code is None or not code.exists():
                print(f"(OVMF {release} is not on this machine: not read)", file=sys.stderr)
                continue
            yield release, code

    def test_known_answers_from_ovmf(self):
        for release, code in self.releases_ovmf():
            with self.subTest(release):
                self.known_answers(read_flash(code.read_bytes()))

    def known_answers(self, flash):
        for volume in flash.volumes + [flash.dxe]:
            first = volume.files[0]
            self.assertEqual(first.type, 0xF0)
            self.assertEqual(file_bytes(first.name, 0xF0, 0, first.data, 0xFF)[:FFS_HEADER.size],
                             OVMF_PAD_HEADER)
        self.assertEqual(guid_text(flash.dxe.name), "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1")
        # OVMF's own drivers push the Variable Architectural Protocol in
        # memory order, never in text order.
        expressions = [s.body for f in flash.dxe.files if f.type == 0x07 for s in f.sections() if s.type == 0x13]
        self.assertTrue(any(b"\x02" + VARIABLE_ARCH_BYTES in body for body in expressions))
        text_order = bytes.fromhex("1E5668E2848111D4BCF10080C73C8881")
        self.assertFalse(any(text_order in body for body in expressions))

    @unittest.skipUnless(shutil.which("UEFIExtract"), "UEFIExtract (uefitool-cli) is not installed")
    def test_files_in_the_order_uefiextract_reads_them(self):
        for release, code in self.releases_ovmf():
            with self.subTest(release):
                self.same_files_as_uefiextract(code)

    def same_files_as_uefiextract(self, code):
        # UEFIExtract, a reader written apart from ours, on the same image:
        # every named file (pad files carry no name), in the same order,
        # the compressed volumes' files right after the file holding them.
        flash = read_flash(code.read_bytes())
        ours = []
        for volume in flash.volumes:
            for ffs in volume.files:
                ours += [ffs.guid] if ffs.type != 0xF0 else []
                if ffs is flash.compressed_file:
                    ours += [f.guid for inner in flash.inner for f in inner.files if f.type != 0xF0]
        said, report = uefiextract_report(code)
        self.assertEqual(said, "")
        theirs = [name for kind, name in report if kind == "File" and name != "Padding file"]
        self.assertEqual(theirs, ours)
        self.assertIn(flash.dxe.files[-1].guid, theirs)


def uefiextract_report(image: Path) -> tuple[str, list[tuple[str, str]]]:
    """What UEFIExtract prints (its faults; it exits 0 all the same), and
    its report as (type, GUID or name) per line, tree marks removed."""
    with tempfile.TemporaryDirectory() as scratch:
        copy = Path(scratch) / image.name      # the report lands beside the image
        shutil.copyfile(image, copy)
        run = subprocess.run(["UEFIExtract", str(copy), "report"], capture_output=True, text=True,
                             timeout=60)
        lines = Path(f"{copy}.report.txt").read_text().splitlines()[1:]
    cells = [[cell.strip() for cell in line.split("|")] for line in lines]
    return (run.stdout + run.stderr).strip(), [(row[0], row[5].lstrip("- ")) for row in cells if len(row) > 5]


class RoundTripTest(unittest.TestCase):
    def test_drivers_read_back_unchanged(self):
        base = platform_flash()
        before = read_flash(base)
        built = add_drivers(base, DRIVERS)
        self.assertEqual(len(built), len(base))
        after = read_flash(built)

        self.assertEqual([(f.offset, f.data) for f in after.dxe.files[:3]],
                         [(f.offset, f.data) for f in before.dxe.files])
        added = after.dxe.files[3:]
        self.assertEqual([f.guid for f in added], [d.guid for d in DRIVERS])
        for driver, ffs in zip(DRIVERS, added):
            with self.subTest(driver.name):
                self.assertEqual(ffs.offset % 8, 0)
                self.assertEqual((ffs.type, ffs.attributes, ffs.state), (0x07, 0x00, 0xF8))
                sections = ffs.sections()
                self.assertEqual([(s.type, s.body) for s in sections],
                                 [(0x13, driver.depex), (0x10, driver.image),
                                  (0x15, (driver.name + "\0").encode("utf-16-le"))])
                self.assertEqual(sections[-1].offset + sections[-1].size, len(ffs.data))
        self.assertEqual(added[0].offset, (before.dxe.free_offset + 7) & ~7)

        # The stream keeps its properties and states its real size.
        self.assertEqual(after.stream[:5], before.stream[:5])
        self.assertEqual(struct.unpack_from("<Q", after.stream, 5)[0], len(after.decompressed))
        self.assertEqual(len(after.decompressed), len(before.decompressed))
        self.assertEqual(after.decompressed[:after.dxe_offset], before.decompressed[:before.dxe_offset])

        # Outside the compressed file nothing moves: the volume header, the
        # erased rest of its volume and the SEC volume.
        outer = after.outer
        self.assertEqual(built[:outer.offset + after.compressed_file.offset],
                         base[:outer.offset + before.compressed_file.offset])
        end = outer.offset + after.compressed_file.offset + after.compressed_file.size
        self.assertEqual(set(built[end:outer.offset + outer.length]), {0xFF})
        self.assertEqual(built[outer.length:], base[outer.length:])

    def test_command_writes_the_image(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            (folder / "base.fd").write_bytes(platform_flash())
            arguments = [str(folder / "base.fd"), str(folder / "flash.fd")]
            for driver in DRIVERS:
                (folder / f"{driver.name}.efi").write_bytes(driver.image)
                (folder / f"{driver.name}.depex").write_bytes(driver.depex)
                arguments += ["--driver", str(folder / f"{driver.name}.efi"), driver.guid,
                              str(folder / f"{driver.name}.depex")]
            self.assertEqual(flash_main(arguments), 0)
            added = read_flash((folder / "flash.fd").read_bytes()).dxe.files[3:]
            self.assertEqual([f.sections()[1].body for f in added], [d.image for d in DRIVERS])
            self.assertEqual(sorted(p.name for p in folder.iterdir() if p.suffix == ".fd"),
                             ["base.fd", "flash.fd"])

    def test_command_names_a_base_image_it_cannot_read(self):
        with tempfile.TemporaryDirectory() as folder:
            absent = Path(folder) / "absent.fd"
            for arguments in ([str(absent), str(Path(folder) / "flash.fd")], ["--cost", str(absent)]):
                with self.subTest(arguments[0]):
                    stderr = io.StringIO()
                    with contextlib.redirect_stderr(stderr):
                        self.assertEqual(flash_main(arguments), 1)
                    self.assertEqual(stderr.getvalue(), f"flash: cannot read {absent}: No such file or directory\n")


def corrupt(data: bytes, offset: int, value: bytes) -> bytes:
    return data[:offset] + value + data[offset + len(value):]


def with_volume_checksum(data: bytes) -> bytes:
    """The first volume's header summed to zero again."""
    _, _, _, _, _, header_length, *_ = FV_HEADER.unpack_from(data)
    header = corrupt(data[:header_length], FV_CHECKSUM_AT, b"\0\0")
    checksum = -sum(struct.unpack(f"<{header_length // 2}H", header)) & 0xFFFF
    return corrupt(header, FV_CHECKSUM_AT, struct.pack("<H", checksum)) + data[header_length:]


class RefusalTest(unittest.TestCase):
    def assertRefused(self, base: bytes, drivers: list[Driver], message: str):
        with self.assertRaises(FlashError) as caught:
            add_drivers(base, drivers)
        self.assertIn(message, str(caught.exception))

    def test_flash_not_laid_out_as_expected(self):
        base = platform_flash()
        flash = read_flash(base)
        outer_file = flash.outer.offset + flash.compressed_file.offset
        guided_at = outer_file + FFS_HEADER.size
        stream_at = guided_at + SECTION_HEADER.size + GUID_DEFINED_SECTION.size
        no_core = platform_flash(dxe=dxe_files(core=False))
        cases = [
            ("no signature", corrupt(base, FV_SIGNATURE_AT, b"_FVX"), "no firmware volume signature at 0x0"),
            ("header checksum", corrupt(base, FV_CHECKSUM_AT, b"\0\0"),
             "flash image: volume at 0x0: header checksum 0000h, expected EA64h"),
            ("cut short", base[:-16], "cannot hold"),
            ("header without a block map", corrupt(base, FV_HEADER_LENGTH_AT, b"\x38\x00"),
             "flash image: volume at 0x0 has header length 0x38, expected an even length of at least 0x48"),
            ("unknown file system", with_volume_checksum(corrupt(base, FV_FILE_SYSTEM_AT, bytes(16))),
             "not a firmware file system"),
            ("file header checksum", corrupt(base, outer_file + FFS_HEADER_CHECKSUM_AT, b"\0"),
             f"flash image: volume at 0x0: file {flash.compressed_file.guid} at {outer_file:#x}: "
             "header checksum 00h, expected E6h"),
            ("data in free space", corrupt(base, flash.outer.length - 1, b"\0"), "are not erased"),
            ("no compressed file", corrupt(base, guided_at + SECTION_HEADER.size, bytes(16)),
             "0 LZMA-compressed volume files"),
            ("stream damaged", corrupt(base, stream_at + LZMA_HEADER.size, b"\xff" * 8), "does not decompress"),
            ("no DXE core", no_core, "0 volumes hold a DXE core"),
            ("extended header outside", with_volume_checksum(corrupt(base, FV_EXT_HEADER_OFFSET_AT, b"\xf0\xff")),
             "extended header at 0xfff0 of 0 bytes, outside the volume"),
        ]
        for label, flash_image, message in cases:
            with self.subTest(label):
                self.assertRefused(flash_image, DRIVERS[:1], message)

    def test_file_checksums_inside_the_compressed_volume(self):
        # A file header checksum off by one; a file whose attributes ask for
        # its data to be checked, with a data checksum off by one.
        files = dxe_files()
        header_off = corrupt(files[1], FFS_HEADER_CHECKSUM_AT, bytes([files[1][FFS_HEADER_CHECKSUM_AT] ^ 1]))
        body = section(0x19, b"checked data")
        checked = header_file(guid_bytes(CHECKED_FILE), 0x02, body, attributes=0x40)
        data_off = header_file(guid_bytes(CHECKED_FILE), 0x02, body, attributes=0x40,
                               data_sum=checksum8(body) ^ 1)
        cases = [
            ("header", [files[0], header_off], f"compressed volume: volume at 0x210: file {EXISTING_DRIVER} "
                                               "at 0x220: header checksum 34h, expected 35h"),
            ("data", files + [data_off], f"compressed volume: volume at 0x210: file {CHECKED_FILE} "
                                         f"at 0x3d0: data checksum {checksum8(body) ^ 1:02X}h, "
                                         f"expected {checksum8(body):02X}h"),
        ]
        for label, dxe, message in cases:
            with self.subTest(label):
                self.assertRefused(platform_flash(dxe=dxe), DRIVERS[:1], message)
        # With the right data checksum, and in a large file's header, it reads.
        large = header_file(guid_bytes(CHECKED_FILE), 0x02, body, attributes=0x40, large=True)
        for extra in (checked, large):
            read = read_flash(platform_flash(dxe=files + [extra])).dxe.files[-1]
            self.assertEqual((read.guid, read.size - read.header_size, read.sections()[0].body),
                             (CHECKED_FILE, len(body), b"checked data"))

    def test_volume_lacks_free_space(self):
        base = platform_flash(dxe_length=0x800)
        free = 0x800 - read_flash(base).dxe.free_offset
        # Header 24, depex section 6 padded to 8, PE32 section 4 + 328 + body,
        # "Big" 12: a body of free - 376 fills the volume exactly.
        big = Driver("Big", DRIVERS[0].guid, pe_image(free - 376 + 4), encode("TRUE"))
        self.assertRefused(base, [big], f"the DXE volume lacks free space: {free} bytes after its "
                                        f"last file, the drivers need {free + 4}")
        fits = Driver("Big", DRIVERS[0].guid, pe_image(free - 376), encode("TRUE"))
        self.assertEqual(len(driver_file(fits, 0xFF)), free)
        self.assertEqual(read_flash(add_drivers(base, [fits])).dxe.files[-1].guid, fits.guid)

    def test_recompressed_volume_does_not_fit(self):
        # Random image bytes do not compress: the file outgrows its volume.
        base = platform_flash(outer_slack=0)
        noise = Driver("Noise", DRIVERS[0].guid, pe_image(0x1000, seed=5), encode("TRUE"))
        self.assertRefused(base, [noise], "the recompressed DXE volume no longer fits")

    def test_file_name_already_there(self):
        base = platform_flash()
        taken = Driver("Taken", EXISTING_DRIVER, DRIVERS[0].image, encode("TRUE"))
        self.assertRefused(base, [taken], f"Taken: file name {EXISTING_DRIVER} is already in the flash image")
        in_sec = Driver("InSec", SEC_CORE, DRIVERS[0].image, encode("TRUE"))
        self.assertRefused(base, [in_sec], f"InSec: file name {SEC_CORE} is already in the flash image")
        twice = Driver("Twice", DRIVERS[0].guid, DRIVERS[1].image, encode("TRUE"))
        self.assertRefused(base, [DRIVERS[0], twice], "Twice: file name")
        # An all-0xFF name belongs to OVMF's pad files, not to a driver.
        pad_named = Driver("Pad", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", DRIVERS[0].image, encode("TRUE"))
        self.assertRefused(base, [pad_named], "is already in the flash image")
        unnamed = Driver("Unnamed", "not-a-guid", DRIVERS[0].image, encode("TRUE"))
        self.assertRefused(base, [unnamed], "Unnamed: file name not a GUID: 'not-a-guid'")

    def test_image_not_a_boot_service_driver(self):
        base = platform_flash()
        good = pe_image()
        cases = [
            ("not MZ", b"ZM" + good[2:], "Bad: not a PE image"),
            ("no PE signature", corrupt(good, 0x40, b"PE\0\1"), "Bad: not a PE image"),
            ("cut short", good[:0x50], "are 0x8664, missing, missing; a boot-service driver needs "
                                       "0x8664, 0x20b, 0xb (PE32+ x64, subsystem 11)"),
            ("PE32", pe_image(magic=0x10B), "are 0x8664, 0x10b, 0xb;"),
            ("ARM64", pe_image(machine=0xAA64), "are 0xaa64, 0x20b, 0xb;"),
            ("application", pe_image(subsystem=10), "are 0x8664, 0x20b, 0xa;"),
            ("runtime driver", pe_image(subsystem=12), "are 0x8664, 0x20b, 0xc;"),
        ]
        for label, image, message in cases:
            with self.subTest(label):
                self.assertRefused(base, [Driver("Bad", DRIVERS[0].guid, image, encode("TRUE"))], message)

    def test_refusal_writes_nothing_and_removes_a_stale_image(self):
        with tempfile.TemporaryDirectory() as folder:
            base, out = Path(folder) / "base.fd", Path(folder) / "flash.fd"
            base.write_bytes(platform_flash())
            out.write_bytes(b"an earlier build")
            bad = Driver("Bad", DRIVERS[0].guid, pe_image(subsystem=10), encode("TRUE"))
            with self.assertRaises(FlashError):
                write_flash(base, out, [DRIVERS[0], bad])
            self.assertEqual(sorted(p.name for p in Path(folder).iterdir()), ["base.fd"])


if __name__ == "__main__":
    unittest.main()
