"""check-slots on the running machine (no --smbios) and the audit's report
forms. The machine is a stand-in: a root folder holding Linux's pair of
table files, split from the example board's boot dump (its entry point
giving the table at a firmware address, as Linux's does), and a stand-in
lspci on PATH printing the boot's lspci text; never the host's own."""

import contextlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from boardtools.base import folders
from boardtools.checks import audit
from boardtools.checks import machine as machine_module
from boardtools.tables import smbios
from tests.test_audit import BOOT_LSPCI, FINISHED, check_slots_main

DUMP = (FINISHED / "smbios.bin").read_bytes()
# Where Linux's entry point says the table is: anywhere but 32.
FIRMWARE_ADDRESS = 0x7F6B_E000
# What lspci prints, run without root, where the capabilities were.
DENIED = "\tCapabilities: <access denied>\n"


def sysfs_pair(dump):
    """(smbios_entry_point, DMI) as Linux gives them for a dump with an _SM_
    entry point: the table address the firmware's, the checksums to match."""
    entry = bytearray(dump[:0x1F])
    entry[0x18:0x1C] = FIRMWARE_ADDRESS.to_bytes(4, "little")
    entry[0x15] = 0
    entry[0x15] = -sum(entry[0x10:]) & 0xFF
    entry[4] = 0
    entry[4] = -sum(entry) & 0xFF
    return bytes(entry), dump[32:]


def without_capabilities(text):
    """lspci's text as a user without root gets it: each function's
    capability lines replaced by the one line that says they were denied."""
    lines, denied = [], False
    for line in text.splitlines(keepends=True):
        if line.startswith("\tCapabilities:"):
            if not denied:
                lines.append(DENIED)
            denied = True
        elif line.startswith("\t\t") and denied:
            continue
        else:
            denied = line.startswith("\t\t") and denied
            lines.append(line)
    return "".join(lines)


class StandIn:
    """A root folder with the table files and a PATH with a stand-in lspci."""

    def __init__(self, test, lspci_text=BOOT_LSPCI, lspci_status=0, with_lspci=True, tables=True):
        folder = tempfile.TemporaryDirectory()
        test.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.root = self.folder / "root"
        table_folder = self.root / smbios.SYSFS_TABLES
        table_folder.mkdir(parents=True)
        if tables:
            entry, table = sysfs_pair(DUMP)
            (table_folder / smbios.SYSFS_ENTRY_POINT).write_bytes(entry)
            (table_folder / smbios.SYSFS_TABLE).write_bytes(table)
        self.bin = self.folder / "bin"
        self.bin.mkdir()
        self.lspci_text = self.folder / "lspci-output.txt"
        self.lspci_text.write_text(lspci_text)
        if with_lspci:
            script = self.bin / "lspci"
            script.write_text(f'#!/bin/sh\n[ "$*" = "-vvv -nn -D" ] || {{ echo "bad arguments: $*" >&2; exit 9; }}\n'
                              f'/bin/cat {self.lspci_text}\nexit {lspci_status}\n')
            script.chmod(0o755)
        # dmidecode stays reachable: the stand-in lspci is found first.
        dmidecode = Path(shutil.which("dmidecode") or "/usr/sbin/dmidecode")
        patcher = mock.patch.dict(os.environ, {"PATH": f"{self.bin}{os.pathsep}{dmidecode.parent}"})
        patcher.start()
        test.addCleanup(patcher.stop)

    def run(self, *arguments):
        return check_slots_main("--root", self.root, *arguments)


class RunningMachineTest(unittest.TestCase):
    def test_one_command_gives_the_files_report(self):
        machine = StandIn(self)
        status, stdout, stderr = machine.run()
        self.assertEqual((status, stderr), (0, ""), stdout)
        with tempfile.TemporaryDirectory() as folder:
            lspci_file = Path(folder, "lspci.txt")
            lspci_file.write_text(BOOT_LSPCI)
            for form in ([], ["--verbose"], ["--format", "json"]):
                with self.subTest(form=form):
                    _, from_files, _ = check_slots_main("--smbios", FINISHED / "smbios.bin", "--lspci",
                                                        lspci_file, *form)
                    _, one_command, _ = machine.run(*form)
                    tables = str(machine.root / smbios.SYSFS_TABLES)
                    names = one_command.replace(tables, "DUMP").replace(
                        f"{machine.bin / 'lspci'} -vvv -nn -D", "LSPCI")
                    self.assertEqual(names, from_files.replace(str(FINISHED / "smbios.bin"), "DUMP")
                                     .replace(str(lspci_file), "LSPCI"))
        self.assertIn(f"audited against lspci's decode ({machine.bin / 'lspci'} -vvv -nn -D)", stdout)

    def test_without_root_the_capability_rules_are_skipped(self):
        machine = StandIn(self, without_capabilities(BOOT_LSPCI))
        status, stdout, stderr = machine.run()
        self.assertEqual((status, stderr), (0, ""), stdout)
        self.assertIn("  Skipped because lspci could not read the capabilities (\"Capabilities: <access "
                      "denied>\": run it as root): ID = Slot # (_SUN convention), hot-plug = SltCap "
                      "HotPlug, slot width = LnkCap, Data Bus Width (Base) = LnkSta or LnkCap, Slot # has "
                      "a record\n", stdout)
        found = json.loads(machine.run("--format", "json")[1])
        self.assertEqual(found["skipped"], list(audit.CAPABILITY_RULES))
        self.assertFalse({row["rule"] for row in found["rows"]} & set(audit.CAPABILITY_RULES))
        # The rules that need no capability still ran on lspci's buses.
        self.assertIn("usage", {row["rule"] for row in found["rows"]})

    def test_a_machine_without_its_inputs(self):
        cases = [
            ("no table files", {"tables": False}, (),
             "/sys/firmware/dmi/tables/smbios_entry_point is not there: no SMBIOS table where Linux "
             "publishes it (not Linux, a container, or --root names the wrong folder); on the machine run "
             "`dmidecode --dump-bin DUMP` and give --smbios DUMP"),
            ("no lspci", {"with_lspci": False}, (),
             "lspci is not on PATH: install pciutils (Debian: apt-get install pciutils), or give "
             "--lspci FILE"),
            ("lspci fails", {"lspci_text": "", "lspci_status": 1}, (),
             "-vvv -nn -D failed (exit 1): no message; give --lspci FILE instead"),
            ("--save beside --smbios", {}, ("--smbios", FINISHED / "smbios.bin"),
             "--root reads the running machine: leave out --smbios, or leave out --root and --save"),
        ]
        for name, stand_in, arguments, message in cases:
            with self.subTest(name):
                machine = StandIn(self, **stand_in)
                status, stdout, stderr = machine.run(*arguments)
                self.assertEqual((status, stdout), (2, ""))
                self.assertTrue(stderr.startswith("check-slots: "), stderr)
                self.assertIn(message, stderr)
                self.assertEqual(stderr.count("\n"), 1, stderr)
        with self.subTest("a table only root may read"), mock.patch("os.access", return_value=False):
            status, _, stderr = StandIn(self).run()
            self.assertEqual(status, 2)
            self.assertIn("permission denied: Linux lets only root read the SMBIOS table; run check-slots "
                          "as root (sudo), or give --smbios DUMP written by `sudo dmidecode --dump-bin DUMP`",
                          stderr)

    def test_inputs_that_are_not_what_they_should_be(self):
        # Each a clear message and exit 2, never a traceback.
        def folder_for_table(machine):
            table = machine.root / smbios.SYSFS_TABLES / smbios.SYSFS_TABLE
            table.unlink()
            table.mkdir()

        def no_entry_point(machine):
            (machine.root / smbios.SYSFS_TABLES / smbios.SYSFS_ENTRY_POINT).write_bytes(b"\0" * 24)

        def no_interpreter(machine):
            (machine.bin / "lspci").write_text("#!/nonexistent/sh\n")

        cases = [
            ("the table a folder", folder_for_table, {}, "/DMI: not a regular file: give Linux's SMBIOS table files"),
            ("no entry point", no_entry_point, {},
             "/smbios_entry_point: no SMBIOS entry point: it starts with 00 00 00 00 00"),
            ("lspci that cannot start", no_interpreter, {}, "No such file or directory: install pciutils"),
            ("lspci that hangs", lambda machine: (machine.bin / "lspci").write_text("#!/bin/sh\nexec /bin/sleep 5\n"),
             {"LSPCI_TIMEOUT": 0.2}, "-vvv -nn -D did not finish within 0.2 s"),
        ]
        for name, spoil, constants, message in cases:
            with self.subTest(name), mock.patch.multiple(machine_module, **constants) if constants \
                    else contextlib.nullcontext():
                machine = StandIn(self)
                spoil(machine)
                status, stdout, stderr = machine.run()
                self.assertEqual((status, stdout), (2, ""))
                self.assertIn(message, stderr)
                self.assertEqual(stderr.count("\n"), 1, stderr)

    def test_a_save_that_fails_leaves_nothing(self):
        machine = StandIn(self)
        saved = machine.folder / "report"
        with mock.patch.object(folders, "publish", side_effect=folders.FolderError("in the way")):
            status, _, stderr = machine.run("--save", saved)
        self.assertEqual((status, stderr), (2, "check-slots: in the way\n"))
        self.assertEqual(sorted(path.name for path in machine.folder.iterdir()), ["bin", "lspci-output.txt", "root"])

    def test_save_keeps_what_was_read(self):
        machine = StandIn(self)
        saved = machine.folder / "report"
        status, _, stderr = machine.run("--save", saved)
        self.assertEqual((status, stderr), (0, ""))
        self.assertEqual((saved / "smbios.bin").read_bytes(), DUMP)
        self.assertEqual((saved / "lspci.txt").read_text(), BOOT_LSPCI)
        self.assertEqual(folders.read_mark(saved)[0], folders.RESULTS)
        # Its own folder it may replace; a folder of the user's it refuses, untouched.
        self.assertEqual(machine.run("--save", saved)[0], 0)
        mine = machine.folder / "mine"
        mine.mkdir()
        (mine / "notes.txt").write_text("mine")
        status, stdout, stderr = machine.run("--save", mine)
        self.assertEqual((status, stdout), (2, ""))
        self.assertIn(f"{mine} holds notes.txt", stderr)
        self.assertEqual(sorted(path.name for path in mine.iterdir()), ["notes.txt"])
        # A board file takes the machine's files as it takes --smbios and --lspci.
        status, stdout, _ = machine.run(FINISHED / "board.toml")
        self.assertIn("Agreement with the plan", stdout)

    def test_the_sysfs_pair_is_the_dump(self):
        # Linux gives each entry point at its own length and with the
        # firmware's table address; joined, it is dmidecode --dump-bin's file.
        from tests.support import END_OF_TABLE, dump
        from tests.test_type9 import slot
        table = [slot(), END_OF_TABLE]
        kinds = {b"_SM3_": (0x18, 0x10, 8, [(5, 0, 0x18)]),
                 b"_SM_": (0x1F, 0x18, 4, [(0x15, 0x10, 0x1F), (4, 0, 0x1F)]),
                 b"_DMI_": (0x0F, 0x08, 4, [(5, 0, 0x0F)])}
        for anchor, (length, address, size, sums) in kinds.items():
            with self.subTest(anchor):
                data = dump(table, anchor=anchor, version=(3, 2) if anchor == b"_SM3_" else (2, 8))
                entry = bytearray(data[:length])
                # A 64-bit entry point's table may lie above 4 GiB.
                firmware = 0x1122_3344_5566_7788 if size == 8 else FIRMWARE_ADDRESS
                entry[address:address + size] = firmware.to_bytes(size, "little")
                for at, start, end in sums:
                    entry[at] = 0
                    entry[at] = -sum(entry[start:end]) & 0xFF
                self.assertEqual(smbios.dump_of_sysfs(bytes(entry), data[32:]), data)
                smbios.read_dump(data)
        # The real tables, given back as they are.
        for path in sorted((FINISHED.parent / "real-machines").glob("*.bin")):
            with self.subTest(path.name):
                data = path.read_bytes()
                self.assertEqual(smbios.dump_of_sysfs(data[:32], data[32:]), data)
        for entry in (b"\0" * 31, b"_SM3_" + bytes(18), b"_SM_" + bytes(26), b"_DMI_" + bytes(9)):
            with self.subTest(entry=entry[:5]), self.assertRaises(smbios.DumpError) as caught:
                smbios.dump_of_sysfs(entry, b"")
            self.assertEqual(str(caught.exception), "smbios_entry_point: no SMBIOS entry point: it starts "
                                                    "with " + entry[:5].hex(" "))


class ReportFormsTest(unittest.TestCase):
    def forms(self, *arguments):
        return {form: check_slots_main(*arguments, *flags) for form, flags in
                (("text", ()), ("verbose", ("--verbose",)), ("json", ("--format", "json")))}

    def test_the_forms_agree(self):
        with tempfile.TemporaryDirectory() as folder:
            lspci_file = Path(folder, "lspci.txt")
            lspci_file.write_text(BOOT_LSPCI.replace("HotPlug+", "HotPlug-", 1))
            forms = self.forms("--smbios", FINISHED / "smbios.bin", "--lspci", lspci_file)
        statuses = {form: status for form, (status, _, _) in forms.items()}
        self.assertEqual(statuses, {"text": 1, "verbose": 1, "json": 1})
        parsed = subprocess.run([sys.executable, "-m", "json.tool"], input=forms["json"][1],
                                capture_output=True, text=True)
        self.assertEqual(parsed.returncode, 0, parsed.stderr)
        found = json.loads(forms["json"][1])
        # Version 1: the layout the README gives; callers rely on it.
        self.assertEqual((found["version"], found["exit_status"]), (1, 1))
        self.assertEqual(found["broken"], ["record 1, Slot 1 (ID 1): hot-plug = SltCap HotPlug: hot-plug "
                                           "set, port 0000:00:02.0 HotPlug-"])
        text, verbose = forms["text"][1], forms["verbose"][1]
        for line in found["broken"]:
            self.assertIn(f"Broken:\n  {line}\n", text)
            self.assertIn(f"Broken:\n  {line}\n", verbose)
        for line in found["warnings"]:
            self.assertIn(f"  {line}\n", verbose)
        # The short report's verdict per record is the worst of its rows.
        self.assertEqual([record["verdict"] for record in found["records"]][:2], ["broken", "warning"])
        self.assertIn("\n  1       1   Slot 1       0000:01:00.0  0000:00:02.0  broken\n", text)
        self.assertEqual(found["dmidecode"]["differences"], [])
        self.assertIn(f"; dmidecode {found['dmidecode']['release']} ({found['dmidecode']['path']}) reads "
                      f"the 9 record(s) as our reader does\n", text)

    def test_eleven_records_fit_on_a_screen(self):
        # The example board's nine records and two more of them, nothing broken.
        from tests.test_check_slots_board import dump_with
        from tests.test_odd_inputs import published
        records = [published(f"Slot {number}", number, 0, number) for number in range(1, 12)]
        with tempfile.TemporaryDirectory() as folder:
            dump = Path(folder, "smbios.bin")
            dump.write_bytes(dump_with(*records))
            status, stdout, _ = check_slots_main("--smbios", dump)
        self.assertEqual(status, 0, stdout)
        self.assertIn("11 record(s)", stdout)
        self.assertLess(stdout.count("\n"), 40, stdout)

    def test_the_rules(self):
        status, stdout, stderr = check_slots_main("--rules")
        self.assertEqual((status, stderr), (0, ""))
        for rule in audit.RULES:
            self.assertIn(f"{rule.name} [{rule.key}]\n  gives: {rule.kinds}; needs: {rule.needs}\n", stdout)
        # Each kind is one of the two, and the README lists each rule by its name.
        readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
        for rule in audit.RULES:
            self.assertLessEqual(set(rule.kinds.split(" or ")), {audit.BROKEN, audit.WARNING})
            self.assertTrue(f"| {rule.name} |" in readme, f"README.md lists no rule {rule.name!r}")

    def test_options_of_the_audit_alone(self):
        status, stdout, stderr = check_slots_main(FINISHED / "board.toml", "--smbios", FINISHED / "smbios.bin",
                                                  "--format", "json")
        self.assertEqual((status, stdout), (2, ""))
        self.assertIn("--verbose, --format and --junit are the audit's", stderr)


if __name__ == "__main__":
    unittest.main()
