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

from boardtools import cli, deps, firmware_volume, linux, qemu, releases, results, runner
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
        (self.out / "way.txt").write_text("an earlier run\n")
        (self.out / "type9.txt").write_text("earlier records\n")
        for name in ("flash.fd", "vars.fd", "code.fd"):
            (self.folder / name).write_bytes(b"\xff" * 16)
        self.release = releases.RELEASES["2022.11"]
        self.patch(releases, "ovmf", lambda release: releases.Ovmf(
            self.release, "2022.11-6", self.folder / "code.fd", self.folder / "vars.fd"))
        self.patch(releases, "images_window", lambda cache: 0xB0000000)
        self.patch(deps, "flash_image", lambda release: self.folder / "flash.fd")
        self.patch(deps, "image_paths", lambda from_shell, release: [])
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
                self.assertFalse(runner.partial_folder(self.out).exists())

    def test_a_fault_of_the_tool_leaves_the_earlier_results(self):
        before = self.folder_contents()
        self.patch(qemu, "boot", qemu_that(lambda folder: 1 / 0))
        with self.assertRaises(ZeroDivisionError):
            self.run_tool()
        self.assertEqual(self.folder_contents(), before)
        self.assertFalse(runner.partial_folder(self.out).exists())


class FinishedRunTest(RunFixture):
    def test_a_failed_run_replaces_the_earlier_results_and_says_what_was_not_read(self):
        stale = runner.partial_folder(self.out)
        stale.mkdir()
        (stale / "left-by-a-killed-run").write_text("")
        self.patch(qemu, "boot", qemu_that(lambda folder: None))   # timed out
        status, stdout, stderr = self.run_tool("--timeout", "5")
        self.assertEqual((status, stderr), (1, ""))
        self.assertIn("System slots (dmidecode -t 9):\n  (not read: the run failed before the "
                      "records were read)\n", stdout)
        self.assertIn("FAILED:\n  the board's boot: QEMU did not finish within 5 s and was "
                      "stopped\n", stdout)
        self.assertTrue((self.out / "way.txt").read_text().startswith(runner.WAY_DISPATCHED))
        self.assertFalse((self.out / "type9.txt").exists())
        self.assertTrue((self.out / "plan-type9.txt").exists())
        self.assertFalse(stale.exists())
        self.assertFalse(self.out.with_name("results.old").exists())
        # The command line names the run's files relative to its folder, so
        # it still works after the move.
        command = (self.out / "scratch" / "qemu-command.txt").read_text()
        self.assertNotIn(str(self.folder), command.replace(str(self.folder / "code.fd"), ""))

    def test_a_folder_of_the_users_is_refused_before_anything_runs(self):
        (self.out / "way.txt").unlink()
        before = self.folder_contents()
        self.patch(qemu, "boot", mock.Mock(side_effect=AssertionError("booted")))
        status, stdout, stderr = self.run_tool()
        self.assertEqual((status, stdout), (2, ""))
        self.assertEqual(stderr, f"boot-board: {self.out} holds files that are not a boot's "
                                 f"results (it has no way.txt); give a new or empty folder to --out\n")
        self.assertEqual(self.folder_contents(), before)

    def test_targets_a_run_may_replace(self):
        cases = [((), True), (("way.txt", "type9.txt"), True), (("plan-type9.txt",), True),
                 (("notes.txt",), False), (("plan-type9.txt", "notes.txt"), False)]
        for names, allowed in cases:
            with self.subTest(names=names), tempfile.TemporaryDirectory() as folder:
                for name in names:
                    (Path(folder) / name).write_text("")
                if allowed:
                    runner.check_target(Path(folder))
                else:
                    self.assertRaises(runner.FolderError, runner.check_target, Path(folder))


class PlanRunTest(RunFixture):
    def test_plan_writes_only_its_own_file(self):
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
        self.assertEqual(after, before)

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


class BootDiskTest(unittest.TestCase):
    def test_the_disk_holds_the_script_the_images_and_with_linux_the_kernel(self):
        board = parse_board(BOARD, "b.toml")
        run = runner.RunOptions(board=board, machine=None, slots=None, out=Path("/r"), timeout=1,
                                firmware=releases.Ovmf(releases.RELEASES["2025.02"], "", Path(), Path()),
                                window=0)
        with mock.patch.object(deps, "image_paths", lambda from_shell, release: [Path("/i/SmbiosDump.efi")]):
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
