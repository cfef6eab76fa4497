"""Reading the results: the shell's load reports on console excerpts, the
Type 9 reader on dmidecode's text, the extended-CMOS lines."""

import tempfile
import unittest
from pathlib import Path

from boardtools.emulator import qemu, results

# As the shell prints them on the serial console, colour codes and all.
CONSOLE = (b"\x1b[0m\x1b[37m\x1b[40mShell> load fs0:\\BoardFixture.efi\r\n"
           b"Image 'FS0:\\BoardFixture.efi' loaded at E224000 - Success\r\n"
           b"Image 'FS0:\\SlotInventoryDriver.efi' error in StartImage: Not Found\r\n"
           b"load: File not found - 'fs0:\\CmosResetDriver.efi'\r\n"
           b"Image 'fs0:\\ExpanderAccessDriver.efi' loaded at E1FE000 - \x1b[1mSuccess\x1b[0m\r\n")

DMIDECODE = """# dmidecode 3.4
Reading SMBIOS/DMI data from file smbios.bin.
SMBIOS 2.8 present.

Handle 0x0001, DMI type 9, 28 bytes
System Slot Information
\tDesignation: Slot 1
\tType: x16 PCI Express
\tCharacteristics:
\t\t3.3 V is provided
\tBus Address: 0000:01:00.0

Handle 0x0002, DMI type 9, 28 bytes
System Slot Information
\tDesignation: OCP0
\tBus Address: 0000:00:05.0

"""

# The expected files hold the records alone, without header or handles.
EXPECTED = """System Slot Information
\tDesignation: Slot 1
\tType: x16 PCI Express
\tCharacteristics:
\t\t3.3 V is provided
\tBus Address: 0000:01:00.0

System Slot Information
\tDesignation: OCP0
\tBus Address: 0000:00:05.0
"""


class ResultsTest(unittest.TestCase):
    def test_load_statuses_by_image(self):
        self.assertEqual(results.load_statuses(results.console_text(CONSOLE)), {
            "BoardFixture.efi": "Success",
            "SlotInventoryDriver.efi": "Not Found",
            "CmosResetDriver.efi": "file not found",
            "ExpanderAccessDriver.efi": "Success",
        })
        self.assertEqual(results.load_statuses("Shell> reset -s\r\n"), {})

    def test_type9_records_with_and_without_handles(self):
        records = results.type9_records(DMIDECODE)
        self.assertEqual([record.handle for record in records],
                         ["Handle 0x0001, DMI type 9, 28 bytes", "Handle 0x0002, DMI type 9, 28 bytes"])
        self.assertEqual(records[0].lines, ["System Slot Information", "Designation: Slot 1",
                                            "Type: x16 PCI Express", "Characteristics:",
                                            "3.3 V is provided", "Bus Address: 0000:01:00.0"])
        self.assertEqual([record.field("Designation") for record in records], ["Slot 1", "OCP0"])
        self.assertEqual(records[1].field("Current Usage"), None)
        self.assertTrue(records[0].text.startswith("Handle 0x0001") and records[0].text.endswith("01:00.0"))
        bare = results.type9_records(EXPECTED.replace("\n", "\r\n"))
        self.assertEqual([record.lines for record in bare], [record.lines for record in records])
        self.assertEqual([record.handle for record in bare], [None, None])

    def test_type9_reader_skips_other_text(self):
        self.assertEqual(results.type9_records(""), [])
        self.assertEqual(results.type9_records("# dmidecode 3.4\nNo SMBIOS nor DMI entry point found.\n"), [])
        other = "Handle 0x0000, DMI type 0, 24 bytes\nBIOS Information\n\tVendor: EFI\n\n"
        self.assertEqual(len(results.type9_records(other + DMIDECODE)), 2)

    def test_cmos_lines(self):
        self.assertEqual(results.cmos_lines({0x72: b"\x06\x07", 0x73: b"\x00\x00"}),
                         "72: 06 07\n73: 00 00\n")
        self.assertEqual(results.cmos_lines({0x72: b"", 0x73: b""}), "72:\n73:\n")


# "dh -p LoadedImage" as the shell prints it, colour codes removed.
DH_LOADED_IMAGE = """Shell> dh -p LoadedImage
2F: 36232936-0E76-31C8-A13A-3AF2FC1C3932 ImageDevicePath(..D2EF-4C76-9561-016CA336AD37)) LoadedImage(BoardFixture) \r
31: ImageDevicePath(..199A-4D76-A4C5-6899D16FB1E3)) LoadedImage(SlotInventoryDriver) \r
58: ImageDevicePath(..2495-40AB-8AE0-A748CE79CE0D)) LoadedImage(CmosResetDriver) \r
C9: Shell ShellParameters SimpleTextOut ImageDevicePath(..9E3E-4F1C-AD65-E05268D0B4D1)) LoadedImage(Shell) \r
"""


def shell_lines(*lines):
    """The serial console as the shell writes it: CR LF, colour codes."""
    return results.console_text(b"\x1b[0m" + b"".join(line.encode() + b"\r\n" for line in lines))


LOADED = "Image 'FS0:\\{}' loaded at E224000 - Success"


class LoadReportTest(unittest.TestCase):
    def test_the_shells_word_for_each_image(self):
        images = ("BoardFixture.efi", "SlotInventoryDriver.efi", "CmosResetDriver.efi")
        all_loaded = [LOADED.format(image) for image in images]
        cases = [  # (console lines, loads.txt's statuses; each but Success is a failure)
            (all_loaded, ["Success", "Success", "Success"]),
            (all_loaded[:2] + ["Image 'FS0:\\CmosResetDriver.efi' error in StartImage: Unsupported"],
             ["Success", "Success", "Unsupported"]),
            (all_loaded[1:] + ["load: File not found - 'fs0:\\BoardFixture.efi'"],
             ["file not found", "Success", "Success"]),
            # The script stopped before the last load.
            (all_loaded[:2], ["Success", "Success", "not loaded"]),
            ([], ["not loaded"] * 3),
            # Another status, lower-case volume, the colour codes around it.
            (all_loaded[:2] + ["Image 'fs0:\\CmosResetDriver.efi' loaded at E1FE000 - \x1b[1mAccess Denied\x1b[0m"],
             ["Success", "Success", "Access Denied"]),
            # An image whose name merely ends like one of ours is another image.
            (all_loaded[:2] + [LOADED.format("OldCmosResetDriver.efi")], ["Success", "Success", "not loaded"]),
        ]
        for lines, statuses in cases:
            with self.subTest(lines=lines):
                text, failures = results.load_report(shell_lines("Shell> load fs0:\\x", *lines), images)
                self.assertEqual(text, "".join(f"{image}: {status}\n" for image, status in zip(images, statuses)))
                self.assertEqual(failures, [f"{image}: {status}" for image, status in zip(images, statuses)
                                            if status != "Success"])

    def test_by_default_the_fixture_and_the_three_drivers(self):
        text, failures = results.load_report("")
        self.assertEqual(text.splitlines(), [f"{image}: not loaded" for image in
                                             ("BoardFixture.efi", "SlotInventoryDriver.efi",
                                              "CmosResetDriver.efi", "ExpanderAccessDriver.efi")])
        self.assertEqual(len(failures), 4)


class BootFailureTest(unittest.TestCase):
    def test_qemus_exit_statuses(self):
        cases = [(0, None),
                 (1, "the board's boot: QEMU exited with 1 (see qemu-stderr.txt)"),
                 (qemu.STOPPED, "the board's boot: the shell abandoned startup.nsh, so QEMU was "
                                "stopped (see console.log)"),
                 (None, "the board's boot: QEMU did not finish within 2.5 s and was stopped"),
                 (255, "the board's boot: QEMU exited with 255 (see qemu-stderr.txt)"),
                 (-9, "the board's boot: QEMU was killed by SIGKILL (see qemu-stderr.txt)"),
                 (-15, "the board's boot: QEMU was killed by SIGTERM (see qemu-stderr.txt)"),
                 (-40, "the board's boot: QEMU was killed by signal 40 (see qemu-stderr.txt)")]
        for exit_code, failure in cases:
            with self.subTest(exit_code=exit_code):
                self.assertEqual(results.boot_failure(exit_code, 2.5, "the board's boot",
                                                      "qemu-stderr.txt"), failure)

    def test_a_refused_setvar(self):
        refused = "FS0:\\> setvar IpmiCmosClear -nv =0100\nsetvar: Unable to set - 'IpmiCmosClear'\n"
        self.assertEqual(results.setvar_failure(refused, "store", "console.log"),
                         "the shell could not store IpmiCmosClear (see console.log)")
        self.assertIsNone(results.setvar_failure("FS0:\\> setvar IpmiCmosClear -nv =0100\n",
                                                 "store", "console.log"))


class DispatchTest(unittest.TestCase):
    def test_dispatch_lines_name_what_is_missing(self):
        self.assertEqual(results.loaded_image_names(DH_LOADED_IMAGE),
                         ["BoardFixture", "SlotInventoryDriver", "CmosResetDriver", "Shell"])
        self.assertEqual(
            results.dispatch_report(DH_LOADED_IMAGE, ["SlotInventoryDriver.efi",
                                                      "ExpanderAccessDriver.efi", "CmosReset"]),
            ("SlotInventoryDriver: started, still loaded\n"
             "ExpanderAccessDriver: not loaded\n"
             "CmosReset: not loaded\n",
             ["ExpanderAccessDriver was not dispatched from the flash image, or did not stay "
              "loaded (dh -p LoadedImage does not list it)",
              "CmosReset was not dispatched from the flash image, or did not stay "
              "loaded (dh -p LoadedImage does not list it)"]))


class SummaryTest(unittest.TestCase):
    def test_a_run_that_failed_early_still_reports(self):
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "way.txt").write_text("as shipped\n")
            text = results.summary(Path(folder), ["the boot that stores IpmiCmosClear: QEMU did not "
                                                  "finish within 3 s and was stopped"])
        # Not "no Type 9 record": the drivers may well have published some.
        self.assertIn("System slots (type9.txt):\n  (not read: the run failed before the "
                      "records were read)\n", text)
        self.assertIn("Debug messages (debug.log):\n  (nothing)\n", text)
        self.assertIn("FAILED:\n  the boot that stores IpmiCmosClear: QEMU did not finish", text)

    def test_several_boots_show_the_last_one_and_each_boots_bmc_line(self):
        # boot-10 is the last boot (numbers, not names, order them); boot-x is no boot.
        files = {"boots.txt": "boot-1: power on\nboot-10: power cycle\n",
                 "boot-1/bmc.txt": "clear asked\n", "boot-1/type9.txt": "old\n",
                 "boot-2/bmc.txt": "clear taken\n",
                 "boot-10/type9.txt": "  Handle 0x0900\n", "boot-10/way.txt": "from the shell\n",
                 "boot-10/loads.txt": "CmosReset: loaded\n", "boot-10/bmc.txt": "no request\n",
                 "boot-x/bmc.txt": "not a boot\n", "i2c.log": "write 0x20\n"}
        with tempfile.TemporaryDirectory() as folder:
            for name, text in files.items():
                (Path(folder) / name).parent.mkdir(exist_ok=True)
                (Path(folder) / name).write_text(text)
            text = results.summary(Path(folder), [], "extra line\n")
        nothing = "  (nothing)\n"
        self.assertEqual(text, "System slots (boot-10/type9.txt):\n  Handle 0x0900\n"
                         "The way the drivers ran (boot-10/way.txt):\n  from the shell\n"
                         "Image loads (boot-10/loads.txt):\n  CmosReset: loaded\n"
                         f"Debug messages (debug.log):\n{nothing}"
                         f"Extended CMOS writes (cmos-ports.txt):\n{nothing}"
                         f"Extended CMOS writes in order (cmos-writes.txt):\n{nothing}"
                         "Boots and the BMC (boots.txt):\n  boot-1: power on\n  boot-10: power cycle\n"
                         "CMOS clear through the BMC, boot-1 (boot-1/bmc.txt):\n  clear asked\n"
                         "CMOS clear through the BMC, boot-2 (boot-2/bmc.txt):\n  clear taken\n"
                         "CMOS clear through the BMC, boot-10 (boot-10/bmc.txt):\n  no request\n"
                         f"Expander operations (expander.txt):\n{nothing}"
                         "I2C requests (i2c.log):\n  write 0x20\n"
                         f"extra line\nResults in {folder}\n")

    def test_a_dispatched_boot_shows_its_dispatch_not_image_loads(self):
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "dispatched.txt").write_text("CmosReset: dispatched\n")
            (Path(folder) / "type9.txt").write_text("")
            text = results.summary(Path(folder), [])
        self.assertTrue(text.startswith("System slots (type9.txt):\n  (no Type 9 record)\n"
                                        "The way the drivers ran (way.txt):\n  (nothing)\n"
                                        "Dispatched from the flash image (dispatched.txt):\n"
                                        "  CmosReset: dispatched\nDebug messages"), text)
        self.assertNotIn("Image loads", text)


if __name__ == "__main__":
    unittest.main()
