"""dmidecode as the second reader: its Type 9 text parsed, and held field by
field to our reader's records, on texts captured from dmidecode 3.4 and 3.6
(tests/dmidecode/) so that no binary is needed; each kind of disagreement
named with the record, the field, both values and the release; the check's
own failures (dmidecode missing, failing); and, with the binaries at hand,
every code of every field read by each release as our reader reads it."""

import contextlib
import io
import os
import shutil
import subprocess
import tempfile
import unittest
from dataclasses import replace
from pathlib import Path
from unittest import mock

from boardtools.checks import dmidecode
from boardtools.cli import dmidecode_check

from boardtools.supply import archive, dmidecode_release

from boardtools.tables import smbios, type9
from tests.support import END_OF_TABLE, dump
from tests.test_linux import completed, small_deb
from tests.test_type9 import FIELDS, slot

TESTS = Path(__file__).resolve().parent
CAPTURED = TESTS / "dmidecode"
FINISHED_BOOT = TESTS / "finished-boot" / "smbios.bin"
REAL_DUMPS = sorted((TESTS / "real-machines").glob("*.bin")) + [FINISHED_BOOT]


def record(handle, changes=(), length=None):
    """A FIELDS record (x16 PCI Express Gen 3, two peer groups, the 3.4 and
    3.5 fields) with bytes changed at their offsets."""
    data = bytearray(FIELDS)
    for offset, value in changes:
        data[offset - 4] = value
    return slot(bytes(data), length, handle=handle)


def crafted():
    """The dump of tests/dmidecode/crafted-*.txt: the fields the example board
    does not reach, one record each."""
    return dump([record(1),                                          # every field
                 record(2, [(0x05, 0x07), (0x09, 2), (0x0A, 3)]),    # PCMCIA: adapter and socket
                 record(3, [(0x0B, 0x00), (0x0C, 0x88)]),            # bifurcation and CXL 3.0 alone
                 record(4, [(0x05, 0x00), (0x06, 0x00)]),            # type and width out of spec
                 record(5, [(0x0D, 0xFF), (0x0E, 0xFF), (0x0F, 0xFF), (0x10, 0xFF)]),  # no bus address
                 record(6, length=0x0D),                             # SMBIOS 2.1: 13 bytes
                 record(7, length=0x0B),                             # too short for any field
                 END_OF_TABLE], anchor=b"_SM3_", version=(3, 5))


def records_of(data):
    return type9.read_records(data, smbios.read_dump(data))


def captured(name, release):
    return (CAPTURED / f"{name}-{release}.txt").read_text()


CASES = {"finished-boot": lambda: type9.read_file(FINISHED_BOOT)[1],
         "crafted": lambda: records_of(crafted())}


class CapturedTextTest(unittest.TestCase):
    def test_each_release_reads_as_our_reader(self):
        for name, records in CASES.items():
            for release in ("3.4", "3.6"):
                with self.subTest(name, release=release):
                    self.assertEqual(dmidecode.compare(captured(name, release), records(), release), [])
            # A release before 3.6 names no CXL 3.0 flag, as 3.4 does.
            with self.subTest(name, release="3.5"):
                self.assertEqual(dmidecode.compare(captured(name, "3.4"), records(), "3.5"), [])

    def test_spaces_around_a_designation(self):
        # Real boards name slots "SLOT1  ": dmidecode's line ends in the two
        # spaces, which a line's reader cannot tell from its own; both sides
        # are compared without them, and a real difference still shows.
        padded = records_of(dump([slot(FIELDS, strings=(b"SLOT1  ",), handle=1), END_OF_TABLE],
                                 anchor=b"_SM3_", version=(3, 5)))
        text = f"Handle 0x0001, DMI type 9, {len(FIELDS) + 4} bytes\n{padded[0].text}\n"
        self.assertIn("\tDesignation: SLOT1  \n", text)
        self.assertEqual(dmidecode.compare(text, padded, "3.4"), [])
        self.assertEqual(dmidecode.compare(text.replace("SLOT1  ", "SLOT2  "), padded, "3.4"),
                         ["record 1, SLOT1   (ID 5): Designation: dmidecode 3.4 prints 'SLOT2', "
                          "our reader 'SLOT1'"])

    def test_only_type_9_records_are_read(self):
        text = (captured("finished-boot", "3.4") + "Handle 0x0100, DMI type 1, 27 bytes\nSystem Information\n"
                "\tManufacturer: QEMU\n\tProduct Name: Standard PC (Q35 + ICH9, 2009)\n\n"
                "Handle 0xFEFF, DMI type 127, 4 bytes\nEnd Of Table\n\n")
        self.assertEqual(len(dmidecode.parse(text)), 9)
        self.assertEqual(dmidecode.compare(text, CASES["finished-boot"](), "3.4"), [])

    def test_the_two_releases_words(self):
        """What differs between 3.4 and 3.6, parsed: the width in Type or on
        its own line, the base width's name, the widths' words, bit 7 of
        characteristics 2 and when the characteristics are "None"."""
        fields = {release: [dict(fields) for _, fields in dmidecode.parse(captured("crafted", release))]
                  for release in ("3.4", "3.6")}
        old, new = fields["3.4"], fields["3.6"]
        self.assertEqual((old[0]["Type"], new[0]["Type"], new[0]["Data Bus Width"]),
                         ("x16 PCI Express 3 x16", "PCI Express 3 x16", "16x or x16"))
        self.assertEqual((old[0]["Data Bus Width"], new[0]["Data Bus Width (Base)"]), ("4", "4"))
        self.assertEqual((old[0]["Slot Physical Width"], new[0]["Slot Physical Width"]), ("x16", "16x or x16"))
        self.assertEqual((old[2]["Characteristics"], new[2]["Characteristics"]),
                         ("None", "PCIe slot bifurcation is supported, Flexbus slot, CXL 3.0 capable"))
        self.assertEqual(old[0]["Characteristics"], "3.3 V is provided, PME signal is supported, "
                                                    "Hot-plug devices are supported")
        self.assertEqual((old[1]["ID"], new[3]["Type"], old[3]["Type"]),
                         ("Adapter 2, Socket 3", "<OUT OF SPEC>", "<OUT OF SPEC> <OUT OF SPEC>"))
        self.assertEqual((old[6], new[6], "Bus Address" in old[4]), ({}, {}, False))
        self.assertEqual([len(dmidecode.parse(captured("crafted", release))) for release in ("3.4", "3.6")],
                         [7, 7])


class DisagreementTest(unittest.TestCase):
    """Each disagreement is one line naming the record, the field, both
    values and dmidecode's release."""

    def test_dmidecode_text_otherwise(self):
        boot = type9.read_file(FINISHED_BOOT)[1]
        cases = [
            ("3.6", "\tType: PCI Express\n", "\tType: PCI Express 3\n",
             "record 1, Slot 1 (ID 1): Type: dmidecode 3.6 prints 'PCI Express 3', our reader 'PCI Express'"),
            ("3.4", "\tType: x16 PCI Express\n", "\tType: x8 PCI Express\n",
             "record 1, Slot 1 (ID 1): Type: dmidecode 3.4 prints 'x8 PCI Express', our reader 'x16 PCI Express'"),
            ("3.6", "\tData Bus Width: 16x or x16\n", "\tData Bus Width: 8x or x8\n",
             "record 1, Slot 1 (ID 1): Data Bus Width: dmidecode 3.6 prints '8x or x8', our reader '16x or x16'"),
            ("3.6", "\tData Bus Width (Base): 0\n", "\tData Bus Width (Base): 16\n",
             "record 1, Slot 1 (ID 1): Data Bus Width (Base): dmidecode 3.6 prints '16', our reader '0'"),
            ("3.4", "\tCurrent Usage: In Use\n", "\tCurrent Usage: Available\n",
             "record 1, Slot 1 (ID 1): Current Usage: dmidecode 3.4 prints 'Available', our reader 'In Use'"),
            ("3.6", "\tID: 1\n", "\tID: 7\n",
             "record 1, Slot 1 (ID 1): ID: dmidecode 3.6 prints '7', our reader '1'"),
            ("3.4", "\tBus Address: 0000:01:00.0\n", "\tBus Address: 0000:02:00.0\n",
             "record 1, Slot 1 (ID 1): Bus Address: dmidecode 3.4 prints '0000:02:00.0', our reader '0000:01:00.0'"),
            ("3.6", "\t\tHot-plug devices are supported\n", "",
             "record 1, Slot 1 (ID 1): Characteristics: dmidecode 3.6 prints '3.3 V is provided, PME signal is "
             "supported', our reader '3.3 V is provided, PME signal is supported, Hot-plug devices are supported'"),
            ("3.6", "\tPeer Devices: 0\n", "\tPeer Devices: 0\n\tPeer Device 1: 0000:01:00.0 (Width 4)\n",
             "record 1, Slot 1 (ID 1): Peer Device 1: dmidecode 3.6 prints '0000:01:00.0 (Width 4)', our reader none"),
            ("3.6", "\tPeer Devices: 0\n", "\tPeer Devices: 0\n\tPeer Device 0: 0000:01:00.0 (Width 4)\n",
             "record 1, Slot 1 (ID 1): Peer Device 0: dmidecode 3.6 prints '0000:01:00.0 (Width 4)', our reader none"),
            # A line deeper than a field, under no list: a field of its own.
            ("3.4", "\tType: x16 PCI Express\n", "\tType: x16 PCI Express\n\t\tBlue\n",
             "record 1, Slot 1 (ID 1): dmidecode 3.4 prints 'Blue: ', a field this check cannot hold our reader to"),
            ("3.4", "\tHeight: Not applicable\n", "\tHeight: Not applicable\n\tSlot Colour: Blue\n",
             "record 1, Slot 1 (ID 1): dmidecode 3.4 prints 'Slot Colour: Blue', a field this check cannot hold "
             "our reader to"),
            ("3.4", "Handle 0x0001, DMI type 9, 28 bytes", "Handle 0x0011, DMI type 9, 28 bytes",
             "record 1, Slot 1 (ID 1): dmidecode 3.4 prints 'Handle 0x0011, DMI type 9, 28 bytes', our reader "
             "'Handle 0x0001, DMI type 9, 28 bytes'"),
        ]
        for release, old, new, failure in cases:
            with self.subTest(failure):
                text = captured("finished-boot", release)
                self.assertIn(old, text)
                self.assertEqual(dmidecode.compare(text.replace(old, new, 1), boot, release), [failure])

    def test_records_count_and_order(self):
        boot = type9.read_file(FINISHED_BOOT)[1]
        text = captured("finished-boot", "3.6")
        head, *blocks = text.split("\n\n")
        without_last = "\n\n".join([head, *blocks[:-2]]) + "\n\n"
        self.assertEqual(dmidecode.compare(without_last, boot, "3.6"), [
            "dmidecode 3.6 prints 8 System Slots record(s), our reader reads 9",
            "record 9, Slot 11 (ID 11): our reader reads it, dmidecode 3.6 prints no 9th record"])
        self.assertEqual(dmidecode.compare(text, boot[:8], "3.6"), [
            "dmidecode 3.6 prints 9 System Slots record(s), our reader reads 8",
            "record 9, Handle 0x0009, DMI type 9, 28 bytes: dmidecode 3.6 prints it, our reader reads no 9th "
            "record"])
        swapped = [boot[1], boot[0], *boot[2:]]
        failures = dmidecode.compare(text, swapped, "3.6")
        self.assertIn("record 1, Slot 2 (ID 2): dmidecode 3.6 prints 'Handle 0x0001, DMI type 9, 28 bytes', "
                      "our reader 'Handle 0x0002, DMI type 9, 28 bytes'", failures)
        self.assertIn("record 2, Slot 1 (ID 1): Designation: dmidecode 3.6 prints 'Slot 2', our reader 'Slot 1'",
                      failures)

    def test_a_field_our_record_is_too_short_for(self):
        short = records_of(crafted())[6]    # 11 bytes: no field
        text = "Handle 0x0007, DMI type 9, 11 bytes\nSystem Slot Information\n\tCharacteristics: None\n"
        self.assertEqual(dmidecode.compare(text, [short], "3.4"), [
            "record 1, PCIE3 (ID 5): Characteristics: dmidecode 3.4 prints 'None', our reader none"])

    def test_ordinals(self):
        # As messages name a record dmidecode or our reader lacks.
        cases = {1: "1st", 2: "2nd", 3: "3rd", 4: "4th", 10: "10th", 11: "11th", 12: "12th",
                 13: "13th", 21: "21st", 22: "22nd", 23: "23rd", 101: "101st", 111: "111th",
                 113: "113th"}
        self.assertEqual({number: dmidecode._ordinal(number) for number in cases}, cases)

    def test_our_reader_otherwise(self):
        """The same table of fields from our side: a record read otherwise
        fails on the field dmidecode prints, in that release's words."""
        boot = type9.read_file(FINISHED_BOOT)[1]
        cases = [({"slot_type": 0xB1}, "3.4", "Type", "'x16 PCI Express'", "'x16 PCI Express 3'"),
                 ({"slot_type": 0xB1}, "3.6", "Type", "'PCI Express'", "'PCI Express 3'"),
                 ({"data_bus_width": 0x0A}, "3.6", "Data Bus Width", "'16x or x16'", "'4x or x4'"),
                 ({"data_bus_width_base": 4}, "3.4", "Data Bus Width", "'0'", "'4'"),
                 ({"current_usage": 3}, "3.6", "Current Usage", "'In Use'", "'Available'"),
                 ({"slot_id": 0x0101}, "3.6", "ID", "'1'", "'1'"),     # the ID is the word's low byte
                 ({"slot_id": 3}, "3.6", "ID", "'1'", "'3'"),
                 ({"bus": 9}, "3.4", "Bus Address", "'0000:01:00.0'", "'0000:09:00.0'"),
                 ({"slot_height": None}, "3.6", "Height", "'Not applicable'", "none")]
        for change, release, field, theirs, ours in cases:
            with self.subTest(change=change, release=release):
                changed = [replace(boot[0], **change), *boot[1:]]
                failures = dmidecode.compare(captured("finished-boot", release), changed, release)
                expected = [] if theirs == ours else [
                    f"record 1, {changed[0].name}: {field}: dmidecode {release} prints {theirs}, "
                    f"our reader {ours}"]
                self.assertEqual(failures, expected)


class CheckTest(unittest.TestCase):
    """check() runs the dmidecode on PATH: here a stand-in script."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        patcher = mock.patch.dict(os.environ, {"PATH": str(self.folder)})
        patcher.start()
        self.addCleanup(patcher.stop)

    def stand_in(self, version, decode_status=0, release="3.6", version_status=0):
        text = self.folder / "text.txt"
        text.write_text(captured("finished-boot", release))
        script = self.folder / "dmidecode"
        script.write_text(f'#!/bin/sh\nif [ "$1" = --version ]; then echo {version}; exit {version_status}; fi\n'
                          f'[ {decode_status} = 0 ] || {{ echo "Bad dump" >&2; exit {decode_status}; }}\n'
                          f'exec /bin/cat {text}\n')
        script.chmod(0o755)
        return script

    def test_agreement_and_the_report_line(self):
        script = self.stand_in("3.6")
        line, failures = dmidecode.check(FINISHED_BOOT, type9.read_file(FINISHED_BOOT)[1])
        self.assertEqual((line, failures), (f"dmidecode 3.6 ({script}) reads the 9 record(s) as our reader does\n", []))
        line, failures = dmidecode.check(FINISHED_BOOT, type9.read_file(FINISHED_BOOT)[1][:8])
        self.assertEqual(line, f"dmidecode 3.6 ({script}) reads the records otherwise than our reader: "
                               f"2 difference(s)\n")

    def test_dmidecode_missing_or_failing(self):
        boot = type9.read_file(FINISHED_BOOT)[1]
        cases = [(None, "dmidecode: dmidecode is not on PATH (tools/install-deps installs Debian's dmidecode "
                        "package)"),
                 (("3.6", 1), f"dmidecode: {self.folder}/dmidecode --from-dump {FINISHED_BOOT} -t 9 failed "
                              f"(exit 1): Bad dump"),
                 (("dmidecode version unknown", 0), f"dmidecode: {self.folder}/dmidecode --version printed "
                                                    f"'dmidecode version unknown', not a release (exit 0)"),
                 (("", 0), f"dmidecode: {self.folder}/dmidecode --version printed nothing, not a release "
                           f"(exit 0)"),
                 (("3.6", 0, "3.6", 3), f"dmidecode: {self.folder}/dmidecode --version printed '3.6', not a "
                                        f"release (exit 3)")]
        for stand_in, failure in cases:
            with self.subTest(failure):
                if stand_in:
                    self.stand_in(*stand_in)
                line, failures = dmidecode.check(FINISHED_BOOT, boot)
                self.assertEqual(failures, [failure])
                self.assertEqual(line, f"dmidecode: not checked ({failure.removeprefix('dmidecode: ')})\n")


    def test_dmidecode_that_cannot_run(self):
        boot = type9.read_file(FINISHED_BOOT)[1]
        script = self.stand_in("3.6")
        with mock.patch.object(subprocess, "run", side_effect=subprocess.TimeoutExpired("dmidecode", 60)):
            self.assertEqual(dmidecode.check(FINISHED_BOOT, boot)[1], [
                f"dmidecode: {script} --version did not finish within 60 s"])
        script.write_text("not a program\n")
        self.assertEqual(dmidecode.check(FINISHED_BOOT, boot)[1], [f"dmidecode: {script}: Exec format error"])


    def main(self, *arguments):
        """(exit status, stdout, stderr) of python3 -m boardtools.dmidecode."""
        stdout, stderr = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            try:
                status = dmidecode_check.main([str(argument) for argument in arguments])
            except SystemExit as exit:
                status = exit.code
        return status, stdout.getvalue(), stderr.getvalue()

    def test_the_command(self):
        script = self.stand_in("3.6")
        other = self.folder / "crafted.bin"
        other.write_bytes(crafted())
        agrees = f"{FINISHED_BOOT}: dmidecode 3.6 ({script}) reads the 9 record(s) as our reader does\n"
        self.assertEqual(self.main(FINISHED_BOOT), (0, agrees, ""))
        # Each dump in turn; any difference makes the status 1.
        for dumps in ((FINISHED_BOOT, other), (other, FINISHED_BOOT)):
            with self.subTest(dumps):
                status, stdout, _ = self.main(*dumps)
                self.assertEqual(status, 1)
                self.assertIn(agrees, stdout)
                self.assertIn(f"{other}: dmidecode 3.6 ({script}) reads the records otherwise than our "
                              f"reader: ", stdout)
                self.assertIn("\n  record 1, ", stdout)
        not_dump = self.folder / "text.txt"
        cases = [
            ((), "give --fetch, or one or more dumps"),
            (("--fetch", FINISHED_BOOT), "give --fetch, or one or more dumps"),
            ((not_dump,), f"dmidecode: {not_dump}: not an SMBIOS dump: "),
        ]
        for arguments, message in cases:
            with self.subTest(message):
                status, stdout, stderr = self.main(*arguments)
                self.assertEqual((status, stdout), (2, ""))
                self.assertTrue(stderr.splitlines()[-1].removeprefix("python3 -m boardtools.cli.dmidecode_check: error: ")
                                .startswith(message), stderr)
        script.unlink()
        self.assertEqual(self.main(FINISHED_BOOT), (2, "", "dmidecode: dmidecode is not on PATH (tools/install-deps "
                                                           "installs Debian's dmidecode package)\n"))

    def test_the_cached_release(self):
        cached = self.folder / "dmidecode_3.6-2"
        binary = cached / dmidecode_release.RELEASE_36.marker
        binary.parent.mkdir(parents=True)
        self.stand_in("3.6").rename(binary)
        with mock.patch.object(archive, "newest_cached", return_value=None):
            status, stdout, stderr = self.main("--cached", FINISHED_BOOT)
        self.assertEqual((status, stdout), (2, ""))
        self.assertEqual(stderr, f"dmidecode: dmidecode 3.6 is not in the cache "
                                 f"({dmidecode_release.RELEASE_36.cache_folder()}): --fetch fetches it\n")
        with mock.patch.object(archive, "newest_cached", return_value=cached):
            self.assertEqual(self.main("--cached", FINISHED_BOOT), (0, f"{FINISHED_BOOT}: dmidecode 3.6 ({binary}) "
                                                                       f"reads the 9 record(s) as our reader does\n", ""))
        with mock.patch.object(dmidecode_release, "fetch_36", return_value=binary):
            self.assertEqual(self.main("--fetch"), (0, f"{binary}\n", ""))
        with mock.patch.object(dmidecode_release, "fetch_36", side_effect=archive.FetchError("the archive has no dmidecode")):
            self.assertEqual(self.main("--fetch"), (2, "", "dmidecode: the archive has no dmidecode\n"))


class FetchTest(unittest.TestCase):
    """dmidecode 3.6 fetched into the cache on fake apt answers (dpkg-deb is
    the machine's): the binary kept executable under its package path, a
    warm cache asking the archive nothing but the private lists."""

    def test_a_fetch_then_a_warm_cache(self):
        with tempfile.TemporaryDirectory() as folder:
            commands = []
            real_run = subprocess.run

            def run(command, **options):
                if command[0] == "dpkg-deb":
                    return real_run(command, **options)
                commands.append(next(word for word in ("show", "update", "download") if word in command))
                if commands[-1] == "download":
                    small_deb(Path(options["cwd"]) / "dmidecode_3.6-2_amd64.deb",
                              {"./usr/sbin/dmidecode": (b"#!/bin/sh\necho 3.6\n", 0o755),
                               "./usr/share/man/man8/dmidecode.8.gz": b"manual"})
                return completed(command, stdout="Package: dmidecode\nVersion: 3.6-2\n\n")

            with mock.patch.dict(os.environ, {"XDG_CACHE_HOME": folder}), \
                    mock.patch.object(archive, "machine_sources", lambda: ["deb http://mirror.example/debian bookworm main\n"]), \
                    mock.patch.object(subprocess, "run", side_effect=run):
                binary = dmidecode_release.fetch_36()
                self.assertEqual(commands, ["show", "download"])
                self.assertEqual(binary, Path(folder, "board-dxe-drivers", "dmidecode", "dmidecode_3.6-2", "usr",
                                              "sbin", "dmidecode"))
                self.assertEqual(binary.stat().st_mode & 0o777, 0o755)
                self.assertEqual([path.name for path in binary.parents[2].iterdir()], ["usr"])
                commands.clear()
                self.assertEqual(dmidecode_release.fetch_36(), binary)
                self.assertEqual(commands, ["show"])
                self.assertEqual(archive.newest_cached(dmidecode_release.RELEASE_36), binary.parents[2])


def releases_at_hand():
    """(release, the folder of its binary) of 3.4 on PATH and 3.6 in the cache."""
    found = []
    installed = shutil.which("dmidecode")
    if installed and subprocess.run([installed, "--version"], capture_output=True,
                                    text=True).stdout.strip() == "3.4":
        found.append(("3.4", Path(installed).parent))
    cached = archive.newest_cached(dmidecode_release.RELEASE_36)
    if cached is not None:
        found.append(("3.6", (cached / dmidecode_release.RELEASE_36.marker).parent))
    return found


class EveryCodeTest(unittest.TestCase):
    """Every code of every field, each release's text against our reader
    (3.6 once `python3 -m boardtools.dmidecode --fetch` has cached it)."""

    def test_every_code_by_each_release(self):
        made = []
        for offset in (0x05, 0x06, 0x07, 0x08, 0x0B, 0x0C, 0x13 + 10, 0x14 + 10, 0x15 + 10, 0x16 + 10, 0x17 + 10):
            made += [record(len(made) + 1, [(offset, code)]) for code in range(256)]
        made += [record(len(made) + 1, [(0x0B, 0), (0x0C, code)]) for code in range(256)]
        made += [record(len(made) + 1, [(0x0B, code), (0x0C, 0)]) for code in range(256)]
        made += [record(len(made) + 1, [(0x04, number)]) for number in (0, 1, 2)]   # the Designation string
        made += [record(len(made) + 1, [(0x06, width), (0x05, kind)])
                 for width in range(16) for kind in (0x06, 0xA5, 0xB6)]
        made += [record(len(made) + 1, length=length) for length in range(4, len(FIELDS) + 5)]
        made += [slot(FIELDS, strings=(name,), handle=len(made) + 1)
                 for name in (b"SLOT1  ", b" SLOT2", b"SLOT 3\t", b"  ")]
        releases = releases_at_hand()
        if not releases:
            self.skipTest("neither dmidecode 3.4 on PATH nor 3.6 in the cache")
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "smbios.bin"
            path.write_bytes(dump([*made, END_OF_TABLE], anchor=b"_SM3_", version=(3, 5)))
            records = type9.read_file(path)[1]
            for release, binaries in releases:
                with self.subTest(release), \
                        mock.patch.dict(os.environ, {"PATH": f"{binaries}{os.pathsep}{os.environ['PATH']}"}):
                    line, failures = dmidecode.check(path, records)
                    self.assertEqual(failures, [])
                    self.assertTrue(line.startswith(f"dmidecode {release} "), line)


if __name__ == "__main__":
    unittest.main()
