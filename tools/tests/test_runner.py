"""Runs that lose nothing: a stand-in for QEMU, and the results folder as
the run leaves it when it passes, fails, is interrupted or is pointed at a
folder of the user's."""

import contextlib
import hashlib
import io
import signal
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from boardtools import bmc, cli, deps, firmware_volume, folders, linux, qemu, releases, results, runner
from boardtools.board import BmcSettings
from boardtools.board import parse_board
from boardtools.depex import encode
from tests.flash_fixture import pe_image, platform_flash

BOARD = "debug_gate = true\n[[port]]\ndevice = 2\nslot = 1\n"


class RunFixture(unittest.TestCase):
    """A board file, an earlier results folder, and the run's outside world
    (images, OVMF's files, mtools, QEMU) replaced by stand-ins."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        self.board = self.folder / "board.toml"
        self.board.write_text(BOARD)
        self.out = self.folder / "results"
        self.out.mkdir()
        folders.write_mark(self.out, folders.RESULTS)
        (self.out / "way.txt").write_text("an earlier run\n")
        (self.out / "type9.txt").write_text("earlier records\n")
        for name in ("flash.fd", "flash-bmc.fd", "vars.fd", "code.fd"):
            (self.folder / name).write_bytes(b"\xff" * 16)
        self.release = releases.RELEASES["2022.11"]
        self.patch(releases, "ovmf", lambda release: releases.Ovmf(
            self.release, "2022.11-6", self.folder / "code.fd", self.folder / "vars.fd"))
        self.patch(releases, "images_window", lambda cache: 0xB0000000)
        self.patch(deps, "flash_image", lambda release, bmc=False: self.folder / ("flash-bmc.fd" if bmc else "flash.fd"))
        self.patch(deps, "image_paths", lambda from_shell, release, bmc=False: [])
        self.patch(qemu, "fat_disk", lambda *arguments, **options: None)
        for name in ("ensure_dependencies", "build_images"):
            self.patch(deps, name, mock.Mock(side_effect=AssertionError(f"{name} called")))

    def patch(self, owner, name, value):
        patcher = mock.patch.object(owner, name, value)
        patcher.start()
        self.addCleanup(patcher.stop)

    def run_tool(self, *arguments):
        stdout, stderr = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
            status = cli.main([str(self.board), "--no-build", "--out", str(self.out), *arguments])
        return status, stdout.getvalue(), stderr.getvalue()

    def siblings(self):
        return sorted(path.name for path in self.folder.iterdir())

    def folder_contents(self):
        return {path.relative_to(self.folder): path.read_bytes()
                for path in sorted(self.folder.rglob("*")) if path.is_file()}


def qemu_that(action):
    """A stand-in for qemu.boot that runs action(folder) in the run's folder."""
    def boot(command, console_path, stderr_path, timeout, cwd=None):
        Path(console_path).write_bytes(b"")
        Path(stderr_path).write_bytes(b"")
        return action(Path(cwd))
    return boot


class InterruptedRunTest(RunFixture):
    def test_a_signal_during_the_boot_leaves_the_earlier_results(self):
        for number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal=number):
                before = self.folder_contents()

                def interrupt(folder):
                    self.assertTrue((folder / "plan-type9.txt").exists())
                    raise cli.Interrupted(number)
                self.patch(qemu, "boot", qemu_that(interrupt))
                self.assertEqual(self.run_tool(),
                                 (status, "", f"boot-board: stopped by {signal.Signals(number).name}; "
                                              "QEMU is stopped and earlier results are left as "
                                              "they were\n"))
                self.assertEqual(self.folder_contents(), before)
                self.assertEqual(self.siblings(), ["board.toml", "code.fd", "flash-bmc.fd", "flash.fd", "results", "vars.fd"])

    def test_a_fault_of_the_tool_leaves_the_earlier_results(self):
        before = self.folder_contents()
        self.patch(qemu, "boot", qemu_that(lambda folder: 1 / 0))
        with self.assertRaises(ZeroDivisionError):
            self.run_tool()
        self.assertEqual(self.folder_contents(), before)
        self.assertEqual(self.siblings(), ["board.toml", "code.fd", "flash-bmc.fd", "flash.fd", "results", "vars.fd"])


class FinishedRunTest(RunFixture):
    def test_a_failed_run_replaces_the_earlier_results_and_says_what_was_not_read(self):
        # A working folder whose run was killed outright goes; the user's
        # folders that merely look like ours by name stay.
        killed = folders.open_fresh(self.out)
        folders.write_mark(killed, f"{folders.WORK} 999999999")
        (killed / "left-by-a-killed-run").write_text("")
        users = {self.folder / "results.old" / "notes.txt": "mine",
                 self.folder / "results.partial" / "mine.txt": "mine too"}
        for path, text in users.items():
            path.parent.mkdir()
            path.write_text(text)
        self.patch(qemu, "boot", qemu_that(lambda folder: None))   # timed out
        status, stdout, stderr = self.run_tool("--timeout", "5")
        self.assertEqual((status, stderr), (1, ""))
        self.assertIn("System slots (type9.txt):\n  (not read: the run failed before the "
                      "records were read)\n", stdout)
        self.assertIn("FAILED:\n  the board's boot: QEMU did not finish within 5 s and was "
                      "stopped\n", stdout)
        self.assertTrue((self.out / "way.txt").read_text().startswith(runner.WAY_DISPATCHED))
        self.assertFalse((self.out / "type9.txt").exists())
        self.assertTrue((self.out / "plan-type9.txt").exists())
        self.assertEqual(folders.read_mark(self.out), (folders.RESULTS, ""))
        self.assertEqual({path: path.read_text() for path in users}, users)
        self.assertEqual(self.siblings(), ["board.toml", "code.fd", "flash-bmc.fd", "flash.fd", "results", "results.old",
                                           "results.partial", "vars.fd"])
        # The command line names the run's files relative to its folder, so
        # it still works after the move.
        command = (self.out / "scratch" / "qemu-command.txt").read_text()
        self.assertNotIn(str(self.folder), command.replace(str(self.folder / "code.fd"), ""))

    def test_a_working_folder_of_a_live_run_is_left_alone(self):
        running = folders.open_fresh(self.out)   # this process: alive
        self.patch(qemu, "boot", qemu_that(lambda folder: None))
        self.run_tool("--timeout", "5")
        self.assertTrue(running.is_dir())

    def test_a_folder_of_the_users_is_refused_before_anything_runs(self):
        (self.out / folders.MARK_NAME).unlink()
        self.patch(qemu, "boot", mock.Mock(side_effect=AssertionError("booted")))
        refusal = (f"boot-board: {self.out} holds files that boot-board did not write there (it "
                   f"replaces only its own results and plans); give a new or empty folder to "
                   f"--out, or move those files elsewhere\n")
        for arguments in ((), ("--plan",), ("--from-shell",)):
            with self.subTest(arguments=arguments):
                before = self.folder_contents()
                self.assertEqual(self.run_tool(*arguments), (2, "", refusal))
                self.assertEqual(self.folder_contents(), before)

    def test_a_folder_holding_only_a_board_file_is_refused(self):
        board_folder = self.folder / "myboard"
        board_folder.mkdir()
        (board_folder / "board.toml").write_text(BOARD)
        self.patch(qemu, "boot", mock.Mock(side_effect=AssertionError("booted")))
        for arguments in ([str(board_folder / "board.toml")], [str(board_folder / "board.toml"), "--plan"],
                          ["--generate", "3", "--plan"], ["--generate", "3"]):
            with self.subTest(arguments=arguments):
                before = self.folder_contents()
                stdout, stderr = io.StringIO(), io.StringIO()
                with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr):
                    status = cli.main([*arguments, "--no-build", "--out", str(board_folder)])
                self.assertEqual((status, stdout.getvalue()), (2, ""))
                self.assertIn("did not write there", stderr.getvalue())
                self.assertEqual(self.folder_contents(), before)

    def test_targets_a_run_may_replace(self):
        header = folders.MARK_HEADER
        cases = [("empty", {}, True),
                 ("the tool's results", {folders.MARK_NAME: f"{header}\nresults\n", "way.txt": ""}, True),
                 ("the tool's plan", {folders.MARK_NAME: f"{header}\nplan\n"}, True),
                 ("notes", {"notes.txt": ""}, False),
                 ("a board file", {"board.toml": ""}, False),
                 ("results without the mark", {"way.txt": "", "type9.txt": ""}, False),
                 ("a run's working folder", {folders.MARK_NAME: f"{header}\nwork 1\n"}, False),
                 ("a mark of other text", {folders.MARK_NAME: "results\n"}, False)]
        for name, files, allowed in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                for file_name, text in files.items():
                    (Path(folder) / file_name).write_text(text)
                if allowed:
                    folders.check_target(Path(folder))
                else:
                    self.assertRaises(folders.FolderError, folders.check_target, Path(folder))
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "file").write_text("")
            (Path(folder) / "link").symlink_to(self.out)
            for path, message in (("file", "is a file, not a folder"), ("link", "is a symbolic link")):
                with self.subTest(path), self.assertRaisesRegex(folders.FolderError, message):
                    folders.check_target(Path(folder) / path)


class PlanRunTest(RunFixture):
    def test_plan_replaces_the_tools_folder_and_nothing_else(self):
        before = self.folder_contents()
        self.patch(qemu, "boot", mock.Mock(side_effect=AssertionError("booted")))
        status, stdout, stderr = self.run_tool("--plan")
        self.assertEqual((status, stderr), (0, ""))
        self.assertIn("Slot 1", stdout)
        after = self.folder_contents()
        self.assertEqual(after.pop(Path("results/plan-type9.txt")).decode(),
                         "System Slot Information\n\tDesignation: Slot 1\n"
                         "\tType: x16 PCI Express\n\tCurrent Usage: Available\n\tLength: Long\n"
                         "\tID: 1\n\tCharacteristics:\n\t\t3.3 V is provided\n"
                         "\t\tPME signal is supported\n\t\tHot-plug devices are supported\n"
                         "\tBus Address: 0000:00:02.0\n\tData Bus Width: 16\n\tPeer Devices: 0\n"
                         "\tHeight: Not applicable\n")
        self.assertEqual(folders.read_mark(self.out), (folders.PLAN, ""))
        after.pop(Path("results") / folders.MARK_NAME)
        self.assertEqual(after, {path: data for path, data in before.items()
                                 if path.parts[0] != "results"})

    def test_default_folders_name_the_way(self):
        self.assertEqual([runner.default_folder("/r", "b", shell, with_os).name
                          for shell in (False, True) for with_os in (False, True)],
                         ["b", "b.os", "b.from-shell", "b.from-shell.os"])
        self.assertEqual(runner.default_folder("/r", "b", True, True, "2022.11").name,
                         "b.from-shell.os.2022.11")


class ReleaseRunTest(RunFixture):
    def test_a_firmware_window_other_than_the_images_fails_first_in_one_line(self):
        def dump(folder):
            (folder / "mcfg.txt").write_text("E0000000\n")   # the probe's text
            return 0
        self.patch(qemu, "boot", qemu_that(dump))
        status, stdout, _ = self.run_tool()
        failed = stdout.split("FAILED:\n", 1)[1].splitlines()
        self.assertEqual(status, 1)
        self.assertEqual(failed[0], "  the images were built for the PCI Express window at 0xB0000000, "
                                    "but the firmware's MCFG table puts it at 0xE0000000")
        self.assertNotIn("window", " ".join(failed[1:]))
        self.assertEqual((self.out / "way.txt").read_text(),
                         runner.WAY_DISPATCHED + "firmware: OVMF 2022.11, Debian 12's ovmf 2022.11-6\n"
                         "images: the emulator preset's, built for this release's window "
                         "(build/emulator), window 0xB0000000\n")

    def test_window_texts(self):
        cases = [("B0000000\n", None),
                 ("E0000000\n", "the images were built for the PCI Express window at 0xB0000000, "
                                 "but the firmware's MCFG table puts it at 0xE0000000"),
                 ("", "the firmware's PCI Express window was not read: the dump found no ACPI MCFG "
                      "table (mcfg.txt is empty)"),
                 ("zz\n", "mcfg.txt holds 'zz', not the firmware's window")]
        for text, failure in cases:
            with self.subTest(text=text):
                self.assertEqual(releases.window_failure(0xB0000000, text), failure)

    def test_the_shipped_release_boots_the_firmware_presets_images_byte_for_byte(self):
        shipped = self.folder / "shipped"
        shipped.mkdir()
        images = {name: pe_image(40, seed=index) for index, name in enumerate(deps.PRODUCT_IMAGES)}
        for name, image in images.items():
            (shipped / name).write_bytes(image)
        self.patch(deps, "shipped_images", lambda: [shipped / name for name in deps.PRODUCT_IMAGES])
        self.release = releases.RELEASES["2025.02"]
        # The flash image holds the first two as built and a stale third.
        drivers = [firmware_volume.Driver(name.removesuffix(".efi"), f"A1B2C3D4-000{index}-4E5F-8A9B-0C1D2E3F4051",
                                          images[name] if index < 2 else pe_image(40, seed=9), encode("TRUE"))
                   for index, name in enumerate(deps.PRODUCT_IMAGES)]
        (self.folder / "flash.fd").write_bytes(firmware_volume.add_drivers(platform_flash(), drivers))
        self.patch(qemu, "boot", qemu_that(lambda folder: None))
        status, stdout, _ = self.run_tool()
        lines = (self.out / "images.txt").read_text().splitlines()
        sha = lambda data: hashlib.sha256(data).hexdigest()
        self.assertEqual([line.split() for line in lines],
                         [[name, "booted", "(flash.fd)", sha(images[name]), "build/firmware/images",
                           sha(images[name]), "same"] for name in deps.PRODUCT_IMAGES[:2]]
                         + [[deps.PRODUCT_IMAGES[2], "booted", "(flash.fd)", sha(pe_image(40, seed=9)),
                             "build/firmware/images", sha(images[deps.PRODUCT_IMAGES[2]]), "different"]])
        self.assertEqual(status, 1)
        self.assertIn(f"  {deps.PRODUCT_IMAGES[2]}: the image booted is not build/firmware/images/"
                      f"{deps.PRODUCT_IMAGES[2]}", stdout)
        self.assertIn("images: the shipped images: the firmware preset's (build/firmware)",
                      (self.out / "way.txt").read_text())


FLAGS = Path(__file__).parent / "bmc"
CLEAR_ASKED = (FLAGS / "bootparam-5-clear-cmos.txt").read_text()
NOT_ASKED = (FLAGS / "bootparam-5-unset.txt").read_text()
CLEARED = {0x72: b"\x06\x07", 0x73: b"\x00\x00"}


class BmcReportTest(unittest.TestCase):
    def test_what_was_asked_done_and_left(self):
        asked, not_asked, absent = (BmcSettings(clear_cmos=True), BmcSettings(),
                                    BmcSettings(running=False))
        acknowledged = "clear acknowledged: boot flags 80 80 00 00 00\n"
        no_request = "no request: boot flags 00 00 00 00 00\n"
        no_answer = "no answer: Get System Boot Options 5: completion code D2\n"
        cases = [  # (settings, component, CMOS writes, flags after, failures naming)
            (asked, acknowledged, CLEARED, NOT_ASKED, []),
            (not_asked, no_request, {}, NOT_ASKED, []),
            (absent, no_answer, {}, None, []),
            (asked, acknowledged, {}, NOT_ASKED, ["asked through the BMC, but the firmware did not clear"]),
            (asked, no_answer, {}, CLEAR_ASKED, ["did not clear", "still ask for a CMOS clear"]),
            (not_asked, no_request, CLEARED, NOT_ASKED, ["but no clear was asked"]),
            (absent, no_answer, CLEARED, None, ["but no clear was asked"]),
            (asked, acknowledged, CLEARED, CLEAR_ASKED, ["still ask for a CMOS clear"]),
            (asked, "", CLEARED, NOT_ASKED, ["boot-options.txt: the boot-options component wrote nothing"]),
            # The component found the request not for it this boot: no clear.
            (asked, "clear ignored: boot flags 80 80 00 00 00; boot info acknowledge 00 00: the "
                    "BIOS/POST bit is 0\n", {}, CLEAR_ASKED, ["did not clear", "still ask for a CMOS"]),
            # A known outcome with details the component never writes.
            (asked, "clear acknowledged: boot flags 80 80 00 00 00; and more\n", CLEARED, NOT_ASKED,
             ["boot-options.txt: the boot-options component said"]),
            (asked, acknowledged, CLEARED, "garbage", ["bmc-after.txt"]),
            (asked, acknowledged, CLEARED, None, ["were not read after the boot"]),
        ]
        for settings, component, writes, after, expected in cases:
            with self.subTest(settings=settings, component=component, writes=writes, after=after):
                line, failures = results.bmc_report(settings, component, writes, after)
                self.assertEqual(len(failures), len(expected), failures)
                for failure, words in zip(failures, expected):
                    self.assertIn(words, failure)
                self.assertNotIn("\n", line)
        line, _ = results.bmc_report(asked, acknowledged, CLEARED, NOT_ASKED)
        self.assertEqual(line, "a CMOS clear asked through ipmitool; the component found clear "
                               "acknowledged: boot flags 80 80 00 00 00; the firmware cleared 0x06 "
                               "and 0x07 (cmos-ports.txt); the BMC's flags no longer ask for a clear")
        line, _ = results.bmc_report(absent, no_answer, {}, None)
        self.assertIn("the BMC did not answer (no answer: Get System Boot Options 5: completion "
                      "code D2)", line)


class BmcRunTest(RunFixture):
    """The run's BMC around the power-on, with stand-ins for ipmi_sim and
    ipmitool that record the order of events."""

    def setUp(self):
        super().setUp()
        self.events = []
        flags = iter([CLEAR_ASKED, NOT_ASKED])

        @contextlib.contextmanager
        def attached(scratch, log_path, running=True):
            self.events.append(("start", running))
            try:
                yield bmc.Bmc(Path(scratch), 1, 2, running)
            finally:
                self.events.append(("stop",))
        self.patch(bmc, "attached", attached)
        self.patch(bmc, "request_clear", lambda the_bmc, folder: self.events.append(("clear",)))
        self.patch(bmc, "read_boot_flags", lambda the_bmc: self.events.append(("flags",)) or next(flags))
        self.patch(bmc, "qemu_arguments", lambda the_bmc: ["-device", "isa-ipmi-kcs"])

    def booted(self, folder, component=b"clear acknowledged: boot flags 80 80 00 00 00\n",
               writes=CLEARED):
        self.events.append(("power-on",))
        (folder / "boot-options.txt").write_bytes(component)
        for port, data in writes.items():
            (folder / "scratch" / f"port-{port:02x}.bin").write_bytes(data)
        return None   # then the boot times out: the run fails, but after the BMC's part

    def test_the_request_goes_before_the_power_on_and_the_bmc_stops_after(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\n")
        (self.folder / "flash-bmc.fd").write_bytes(b"with the boot-options component")
        self.patch(qemu, "boot", qemu_that(self.booted))
        self.run_tool("--timeout", "5")
        self.assertEqual(self.events, [("start", True), ("clear",), ("flags",), ("power-on",),
                                       ("flags",), ("stop",)])
        self.assertEqual((self.out / "bmc-before.txt").read_text(), CLEAR_ASKED)
        self.assertEqual((self.out / "bmc-after.txt").read_text(), NOT_ASKED)
        self.assertEqual((self.out / "scratch" / "flash.fd").read_bytes(),
                         b"with the boot-options component")
        command = (self.out / "scratch" / "qemu-command.txt").read_text()
        self.assertIn("path=boot-options.txt -device isa-debugcon,iobase=0x4f7", command)
        self.assertTrue(command.endswith(" -device isa-ipmi-kcs\n"))

    def test_the_bmc_is_stopped_when_the_run_is_interrupted(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\n")

        def interrupt(folder):
            raise cli.Interrupted(signal.SIGINT)
        self.patch(qemu, "boot", qemu_that(interrupt))
        self.assertEqual(self.run_tool()[0], 130)
        self.assertEqual(self.events[-1], ("stop",))

    def test_a_finished_boot_reports_the_clear(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\n")

        def finished(folder):
            self.booted(folder)
            return 0
        self.patch(qemu, "boot", qemu_that(finished))
        status, stdout, _ = self.run_tool()
        self.assertIn("CMOS clear through the BMC (bmc.txt):\n  a CMOS clear asked through ipmitool; "
                      "the component found clear acknowledged", stdout)
        self.assertNotIn("CMOS clear", stdout[stdout.index("FAILED:"):] if "FAILED:" in stdout else "")
        # The stand-in's console lists no image: the component is named among them.
        self.assertIn("IpmiBootOptionsDxe was not dispatched from the flash image", stdout)

    def test_a_failed_request_ends_the_run_with_its_message_and_stops_the_bmc(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\n")

        def refused(the_bmc, folder):
            raise bmc.BmcError("ipmitool chassis bootdev none clear-cmos=yes failed (exit 1): "
                               "Unable to establish IPMI v2 / RMCP+ session")
        self.patch(bmc, "request_clear", refused)
        self.patch(qemu, "boot", mock.Mock(side_effect=AssertionError("powered on")))
        before = self.folder_contents()
        self.assertEqual(self.run_tool(), (1, "", "boot-board: ipmitool chassis bootdev none "
                                                  "clear-cmos=yes failed (exit 1): Unable to "
                                                  "establish IPMI v2 / RMCP+ session\n"))
        self.assertEqual(self.events, [("start", True), ("stop",)])
        self.assertEqual(self.folder_contents(), before)

    def test_no_bmc_running_starts_nothing_and_asks_nothing(self):
        self.board.write_text(BOARD + "[bmc]\nrunning = false\n")
        self.patch(qemu, "boot", qemu_that(lambda folder: self.booted(
            folder, b"no answer: Get System Boot Options 5: completion code D2\n", {})))
        self.run_tool("--timeout", "5")
        self.assertEqual(self.events, [("start", False), ("power-on",), ("stop",)])
        self.assertFalse((self.out / "bmc-before.txt").exists())


class BootDiskTest(unittest.TestCase):
    def test_the_disk_holds_the_script_the_images_and_with_linux_the_kernel(self):
        board = parse_board(BOARD, "b.toml")
        run = runner.RunOptions(board=board, machine=None, slots=None, out=Path("/r"), timeout=1,
                                firmware=releases.Ovmf(releases.RELEASES["2025.02"], "", Path(), Path()),
                                window=0)
        with mock.patch.object(deps, "image_paths", lambda from_shell, release, bmc=False: [Path("/i/SmbiosDump.efi")]):
            script, files, size = runner.boot_disk(run, None)
            self.assertEqual((script.split("\r\n")[-2], files, size),
                             ("reset -s", [Path("/i/SmbiosDump.efi")], qemu.BOOT_DISK_MB))
            linux_files = {"vmlinuz": Path("scratch/linux/vmlinuz"),
                           "initrd.img": Path("scratch/linux/initrd.img")}
            script, files, size = runner.boot_disk(run, linux_files)
        # The kernel in place of the power-off, and a power-off for a kernel
        # that does not start.
        self.assertEqual(script.split("\r\n")[-3:], linux.startup_lines() + [""])
        self.assertEqual(script.count("reset -s"), 1)
        self.assertEqual(files[1:], list(linux_files.values()))
        self.assertEqual(size, linux.BOOT_DISK_MB)

    def test_disk_sizes(self):
        for megabytes in (qemu.BOOT_DISK_MB, linux.BOOT_DISK_MB):
            with self.subTest(megabytes=megabytes), mock.patch.object(deps, "run") as run:
                qemu.fat_disk("d.img", ["a"], megabytes)
                command = run.call_args_list[0].args[0]
                geometry = [int(command[command.index(flag) + 1]) for flag in ("-t", "-h", "-s")]
                self.assertEqual(geometry[0] * geometry[1] * geometry[2] * 512, megabytes << 20)


class StderrTest(unittest.TestCase):
    def test_the_nic_warning_is_expected_and_nothing_else(self):
        with tempfile.TemporaryDirectory() as folder:
            path = Path(folder) / "qemu-stderr.txt"
            path.write_text("qemu-system-x86_64: warning: nic e1000e.0 has no peer\n")
            results.keep_unexpected_stderr(path)
            self.assertFalse(path.exists())
            path.write_text("qemu-system-x86_64: warning: nic e1000e.0 has no peer\n"
                            "qemu-system-x86_64: -device x: not found\n")
            results.keep_unexpected_stderr(path)
            self.assertEqual(path.read_text(), "qemu-system-x86_64: -device x: not found\n")


if __name__ == "__main__":
    unittest.main()
