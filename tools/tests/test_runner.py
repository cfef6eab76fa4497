"""Runs that lose nothing: a stand-in for QEMU, and the results folder as
the run leaves it when it passes, fails, is interrupted or is pointed at a
folder of the user's."""

import contextlib
import hashlib
import io
import itertools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import types
import unittest
from pathlib import Path
from unittest import mock

from boardtools.base import folders, paths, proc

from boardtools.cli import boot_board as cli

from boardtools.emulator import accel, bmc, bmcrun, collect, linux, qemu, results, runner

from boardtools.firmware import firmware_volume

from boardtools.supply import deps, releases
from boardtools.board.board import parse_board
from boardtools.firmware.depex import encode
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
        folders.write_mark(self.out, folders.RESULTS, ["way.txt", "type9.txt"])
        (self.out / "way.txt").write_text("an earlier run\n")
        (self.out / "type9.txt").write_text("earlier records\n")
        for name in ("flash.fd", "flash-bmc.fd", "vars.fd", "code.fd"):
            (self.folder / name).write_bytes(b"\xff" * 16)
        self.release = releases.RELEASES["2022.11"]
        self.patch(releases, "ovmf", lambda release, offline=False: releases.Ovmf(
            self.release, "2022.11-6", self.folder / "code.fd", self.folder / "vars.fd"))
        self.patch(releases, "images_window", lambda cache: 0xB0000000)
        self.patch(accel, "choose", lambda asked, code, vars_file: accel.Accel("tcg", "tcg, as asked"))
        self.patch(paths, "flash_image", lambda release, bmc=False, smbus=False: self.folder / ("flash-bmc.fd" if bmc else "flash.fd"))
        self.patch(paths, "image_paths", lambda from_shell, release, bmc=False, images=None, smbus=False: [])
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
    def boot(command, console_path, stderr_path, timeout, cwd=None, milestones=None):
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
        refusal = (f"boot-board: {self.out} holds type9.txt, way.txt, which boot-board did not "
                   f"write there (it replaces only its own results and plans); move those "
                   f"elsewhere, or give a new or empty folder to --out\n")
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
        mark = lambda *lines: {folders.MARK_NAME: "".join(f"{line}\n" for line in (header,) + lines)}
        theirs = "which boot-board did not write there"
        earlier = "was written by an earlier boot-board, whose mark does not list the files it wrote"
        cases = [  # (name, files, None when it may be replaced, else what the refusal says)
            ("empty", {}, None),
            ("the tool's results", {**mark("results", "scratch", "scratch/boot.img", "way.txt"),
                                    "way.txt": "", "scratch/boot.img": ""}, None),
            ("the tool's results, a file since removed", {**mark("results", "way.txt", "type9.txt"),
                                                          "way.txt": ""}, None),
            ("the tool's plan", {**mark("plan", "plan-type9.txt"), "plan-type9.txt": ""}, None),
            ("a mark alone", mark("plan"), None),
            ("notes beside the results", {**mark("results", "way.txt"), "way.txt": "", "notes.txt": ""},
             f"holds notes.txt, {theirs}"),
            ("a file in the results' scratch folder",
             {**mark("results", "scratch", "scratch/boot.img"), "scratch/boot.img": "", "scratch/mine.txt": ""},
             f"holds scratch/mine.txt, {theirs}"),
            ("a folder of the user's, named alone",
             {**mark("plan", "plan-type9.txt"), "plan-type9.txt": "", "mine/a": "", "mine/b": ""},
             f"holds mine, {theirs}"),
            ("a mark that lists nothing", {**mark("results"), "way.txt": ""}, earlier),
            ("notes", {"notes.txt": ""}, f"holds notes.txt, {theirs}"),
            ("a board file", {"board.toml": ""}, f"holds board.toml, {theirs}"),
            ("many files", {name: "" for name in "abcde"}, f"holds a, b, c and 2 more, {theirs}"),
            ("results without the mark", {"way.txt": "", "type9.txt": ""}, f"holds type9.txt, way.txt, {theirs}"),
            ("a run's working folder", mark("work 1"), f"holds .boot-board, {theirs}"),
            ("three files, named all", {name: "" for name in "abc"}, f"holds a, b, c, {theirs}"),
            ("four files", {name: "" for name in "abcd"}, f"holds a, b, c and 1 more, {theirs}"),
            ("a mark of other text", {folders.MARK_NAME: "results\nway.txt\n"}, f"holds .boot-board, {theirs}"),
            ("a mark with another first line",
             {folders.MARK_NAME: "Made by hand.\nresults\nway.txt\n", "way.txt": ""},
             f"holds .boot-board, way.txt, {theirs}"),
            ("a mark of the first line alone", {folders.MARK_NAME: f"{header}\n"}, f"holds .boot-board, {theirs}"),
            ("a mark cut short", {folders.MARK_NAME: f"{header}\nresults\nway", "way.txt": ""},
             f"holds .boot-board, way.txt, {theirs}"),
            ("a mark that is a folder", {f"{folders.MARK_NAME}/x": ""}, f"holds .boot-board, {theirs}"),
        ]
        for name, files, refusal in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                for file_name, text in files.items():
                    (Path(folder) / file_name).parent.mkdir(exist_ok=True)
                    (Path(folder) / file_name).write_text(text)
                if refusal is None:
                    folders.check_target(Path(folder))
                else:
                    with self.assertRaises(folders.FolderError) as caught:
                        folders.check_target(Path(folder))
                    self.assertEqual(str(caught.exception).split(" ", 1)[1].split(" (it")[0].split(";")[0],
                                     refusal)
        # A mark this user may not read (another user's, mode 0600).
        with tempfile.TemporaryDirectory() as folder:
            folders.write_mark(Path(folder), folders.RESULTS, ["way.txt"])
            (Path(folder) / "way.txt").write_text("")
            with mock.patch.object(Path, "read_text", side_effect=PermissionError(13, "Permission denied")), \
                    self.assertRaisesRegex(folders.FolderError, f"holds .boot-board, way.txt, {theirs}"):
                folders.check_target(Path(folder))
        # A mark that is a link to the tool's mark elsewhere is not the mark.
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / folders.MARK_NAME).symlink_to(self.out / folders.MARK_NAME)
            (Path(folder) / "way.txt").write_text("")
            with self.assertRaisesRegex(folders.FolderError, f"holds .boot-board, way.txt, {theirs}"):
                folders.check_target(Path(folder))
        with tempfile.TemporaryDirectory() as folder:
            (Path(folder) / "file").write_text("")
            (Path(folder) / "link").symlink_to(self.out)
            for path, message in (("file", "is a file, not a folder"), ("link", "is a symbolic link")):
                with self.subTest(path), self.assertRaisesRegex(folders.FolderError, message):
                    folders.check_target(Path(folder) / path)

    def test_only_the_tools_own_folders_are_removed(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            marked, unmarked = folder / "marked", folder / "unmarked"
            for path in (marked, unmarked):
                path.mkdir()
                (path / "way.txt").write_text("")
            folders.write_mark(marked, folders.OLD)
            (folder / "link").symlink_to(marked)
            for path in (folder / "link", unmarked, folder / "missing"):
                folders.remove_own(path)
            self.assertEqual(sorted(path.name for path in folder.iterdir()), ["link", "marked", "unmarked"])
            folders.remove_own(marked)
            self.assertEqual(sorted(path.name for path in folder.iterdir()), ["link", "unmarked"])

    def test_working_folders_of_runs_that_ended_go_and_of_live_runs_stay(self):
        live = subprocess.Popen(["sleep", "30"])
        self.addCleanup(live.wait)
        self.addCleanup(live.kill)
        marks = {"killed": "999999999", "no process": "", "live": str(live.pid),
                 "another user's": "424242"}
        working = {}
        for name, process in marks.items():
            working[name] = folders.open_fresh(self.out)
            folders.write_mark(working[name], f"{folders.WORK} {process}".strip())
        users = self.folder / f"results.mine{folders.WORK_SUFFIX}"   # named like one, not marked
        users.mkdir()
        (self.folder / f"results.link{folders.WORK_SUFFIX}").symlink_to(working["killed"])
        kill = os.kill
        def another_users(pid, number):
            if pid == 424242:
                raise PermissionError(1, "Operation not permitted")
            return kill(pid, number)
        with mock.patch.object(folders.os, "kill", another_users):
            folders.discard(folders.open_fresh(self.out))
        self.assertEqual({name: path.exists() for name, path in working.items()},
                         {"killed": False, "no process": False, "live": True, "another user's": True})
        self.assertTrue(users.is_dir())
        self.assertTrue((self.folder / f"results.link{folders.WORK_SUFFIX}").is_symlink())
        # Asked whether it is there, and nothing else.
        self.assertIsNone(live.poll())

    def test_a_new_folder_is_made_with_its_parents_and_the_users_umask(self):
        self.patch(qemu, "boot", mock.Mock(side_effect=AssertionError("booted")))
        self.out = self.folder / "new" / "deeper" / "plan"
        umask = os.umask(0o022)
        try:
            self.assertEqual(self.run_tool("--plan")[0], 0)
        finally:
            os.umask(umask)
        self.assertEqual(self.out.stat().st_mode & 0o7777, 0o755)

    def test_a_file_of_the_users_in_the_tools_folder_is_refused_and_kept(self):
        # The tool's own folder, then the user's file in it: every run into
        # it is refused, naming the file, and nothing there changes.
        self.patch(qemu, "boot", qemu_that(lambda folder: None))
        for first, where in ((("--plan",), "notes.txt"), ((), "notes.txt"), ((), "scratch/notes.txt")):
            with self.subTest(first=first, where=where):
                self.assertEqual(self.run_tool(*first, "--timeout", "5")[0], 0 if first else 1)
                (self.out / where).write_text("mine")
                before = self.folder_contents()
                for arguments in ((), ("--plan",), ("--from-shell",)):
                    self.assertEqual(self.run_tool(*arguments),
                                     (2, "", f"boot-board: {self.out} holds {where}, which boot-board "
                                             f"did not write there (it replaces only its own results "
                                             f"and plans); move it elsewhere, or give a new or empty "
                                             f"folder to --out\n"))
                    self.assertEqual(self.folder_contents(), before)
                (self.out / where).unlink()

    def test_the_target_is_looked_at_again_before_the_swap(self):
        # The user writes into the target while the run boots: the run is
        # refused at the swap, the target is left as the user left it and
        # the run's own folder goes.
        def meanwhile(folder):
            (self.out / "notes.txt").write_text("mine")
            return None
        self.patch(qemu, "boot", qemu_that(meanwhile))
        status, stdout, stderr = self.run_tool("--timeout", "5")
        self.assertEqual((status, stdout), (2, ""))
        self.assertIn(f"{self.out} holds notes.txt, which boot-board did not write there", stderr)
        self.assertEqual({path.name: path.read_text() for path in self.out.iterdir()},
                         {folders.MARK_NAME: f"{folders.MARK_HEADER}\nresults\ntype9.txt\nway.txt\n",
                          "way.txt": "an earlier run\n", "type9.txt": "earlier records\n",
                          "notes.txt": "mine"})
        self.assertEqual(self.siblings(), ["board.toml", "code.fd", "flash-bmc.fd", "flash.fd", "results", "vars.fd"])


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
                         "(build/emulator), window 0xB0000000\naccelerator: tcg, as asked\n")
        self.assertIn("-machine q35,accel=tcg ", (self.out / "scratch" / "qemu-command.txt").read_text())

    def test_images_of_another_build(self):
        images = self.folder / "edk2"
        images.mkdir()
        for name in ("SlotInventoryDriver", "CmosResetDriver"):
            (images / f"{name}.efi").write_bytes(b"MZ")
            (images / f"{name}.depex").write_bytes(b"\x06\x08")
        self.patch(qemu, "boot", mock.Mock(side_effect=AssertionError("booted")))
        status, _, stderr = self.run_tool("--images", str(images))
        self.assertEqual(status, 2)
        self.assertIn(f"--images {images} lacks ExpanderAccessDriver.efi, ExpanderAccessDriver.depex: give a "
                      f"folder with each driver's image and its NAME.depex", stderr)
        (images / "ExpanderAccessDriver.efi").write_bytes(b"MZ")
        (images / "ExpanderAccessDriver.depex").write_bytes(b"\x06\x08")
        # The stand-in flash images are no firmware: the run fails saying so, booting nothing.
        status, stdout, _ = self.run_tool("--images", str(images))
        self.assertEqual(status, 1)
        self.assertIn(f"  the flash image with the images of {images}: ", stdout)
        self.assertIn(f"images: {images} (--images)", (self.out / "way.txt").read_text())

    def test_window_texts(self):
        mismatch = ("the images were built for the PCI Express window at 0x{:08X}, but the "
                    "firmware's MCFG table puts it at 0x{:08X}")
        cases = [  # (the images' window, mcfg.txt, the failure)
            (0xB0000000, "B0000000\n", None),
            (0xE0000000, "e0000000\n", None),
            (0xB0000000, "E0000000\n", mismatch.format(0xB0000000, 0xE0000000)),
            (0xE0000000, "B0000000\n", mismatch.format(0xE0000000, 0xB0000000)),
            # One bit apart, either side.
            (0xE0000000, "E0000001\n", mismatch.format(0xE0000000, 0xE0000001)),
            (0xE0000001, "E0000000\n", mismatch.format(0xE0000001, 0xE0000000)),
            (0xB0000000, "", "the firmware's PCI Express window was not read: the dump found no "
                             "ACPI MCFG table (mcfg.txt is empty)"),
            (0xB0000000, " \n", "the firmware's PCI Express window was not read: the dump found no "
                                "ACPI MCFG table (mcfg.txt is empty)"),
            (0xB0000000, "zz\n", "mcfg.txt holds 'zz', not the firmware's window")]
        for images, text, failure in cases:
            with self.subTest(images=hex(images), text=text):
                self.assertEqual(releases.window_failure(images, text), failure)

    def test_the_shipped_release_boots_the_firmware_presets_images_byte_for_byte(self):
        _, images = self.shipped_build()
        # The flash image holds the first two as built and a stale third.
        drivers = [firmware_volume.Driver(name.removesuffix(".efi"), f"A1B2C3D4-000{index}-4E5F-8A9B-0C1D2E3F4051",
                                          images[name] if index < 2 else pe_image(40, seed=9), encode("TRUE"))
                   for index, name in enumerate(paths.PRODUCT_IMAGES)]
        (self.folder / "flash.fd").write_bytes(firmware_volume.add_drivers(platform_flash(), drivers))
        self.patch(qemu, "boot", qemu_that(lambda folder: None))
        status, stdout, _ = self.run_tool()
        lines = (self.out / "images.txt").read_text().splitlines()
        sha = lambda data: hashlib.sha256(data).hexdigest()
        self.assertEqual([line.split() for line in lines],
                         [[name, "booted", "(flash.fd)", sha(images[name]), "build/firmware/images",
                           sha(images[name]), "same"] for name in paths.PRODUCT_IMAGES[:2]]
                         + [[paths.PRODUCT_IMAGES[2], "booted", "(flash.fd)", sha(pe_image(40, seed=9)),
                             "build/firmware/images", sha(images[paths.PRODUCT_IMAGES[2]]), "different"]])
        self.assertEqual(status, 1)
        self.assertIn(f"  {paths.PRODUCT_IMAGES[2]}: the image booted is not build/firmware/images/"
                      f"{paths.PRODUCT_IMAGES[2]}", stdout)
        self.assertIn("images: the shipped images: the firmware preset's (build/firmware)",
                      (self.out / "way.txt").read_text())

    def shipped_build(self):
        """The firmware preset's product images, as built, in the fixture's
        folder; the run boots 2025.02."""
        shipped = self.folder / "shipped"
        shipped.mkdir()
        images = {name: pe_image(40, seed=index) for index, name in enumerate(paths.PRODUCT_IMAGES)}
        for name, image in images.items():
            (shipped / name).write_bytes(image)
        self.patch(paths, "shipped_images", lambda images=None: [shipped / name for name in paths.PRODUCT_IMAGES])
        self.release = releases.RELEASES["2025.02"]
        return shipped, images

    @unittest.skipUnless(shutil.which("mcopy"), "needs mtools")
    def test_from_the_shell_the_images_are_read_back_from_the_boot_disk(self):
        # In 2025.02 the shell loads the firmware preset's own files, so only
        # the disk's copy can show what booted.
        shipped, images = self.shipped_build()
        self.patch(paths, "image_paths", lambda from_shell, release, bmc=False, images=None, smbus=False:
                   [shipped / name for name in paths.PRODUCT_IMAGES])
        self.patch(qemu, "fat_disk", REAL_FAT_DISK)
        changed = paths.PRODUCT_IMAGES[1]
        sha = lambda data: hashlib.sha256(data).hexdigest()
        for name, change, failed in ((None, None, []), (changed, pe_image(40, seed=9), [changed]),
                                     (changed, b"", [changed]), (changed, "deleted", [changed])):
            with self.subTest(changed=name, size=len(change or b"")):
                def boot(folder):
                    if change == "deleted":
                        proc.run(["mdel", "-i", "scratch/boot.img", f"::{name}"], cwd=folder)
                    elif name is not None:
                        (folder / "other.efi").write_bytes(change)
                        proc.run(["mcopy", "-o", "-i", "scratch/boot.img", "other.efi", f"::{name}"],
                                 cwd=folder)
                    return None   # timed out, so that nothing else is read
                self.patch(qemu, "boot", qemu_that(boot))
                status, stdout, _ = self.run_tool("--from-shell", "--timeout", "5")
                lines = (self.out / "images.txt").read_text().splitlines()
                self.assertEqual([line.split()[-1] for line in lines],
                                 ["different" if image in failed else "same"
                                  for image in paths.PRODUCT_IMAGES])
                self.assertEqual([line.split(" ", 3)[:3] for line in lines],
                                 [[image, "", "booted"] for image in paths.PRODUCT_IMAGES])
                self.assertTrue(all(line.split(" ", 3)[3].startswith("(boot disk") for line in lines))
                named = [image for image in paths.PRODUCT_IMAGES
                         if f"  {image}: the image booted is not build/firmware/images/{image} " in stdout]
                self.assertEqual((status, named), (1, failed))
                if change == "deleted":
                    self.assertIn(f"(SHA-256 (not booted), {sha(images[changed])}): not read back "
                                  f"(boot disk: mcopy: File \"::{changed}\" not found)\n", stdout)
                elif failed:
                    self.assertIn(f"(SHA-256 {sha(change)}, {sha(images[changed])}): build again", stdout)

    def test_a_flash_image_that_cannot_be_read_fails_each_image(self):
        self.shipped_build()
        self.patch(qemu, "boot", qemu_that(lambda folder: None))
        for name, damage, reason in (
                ("not a flash image", lambda path: path.write_bytes(b"\xff" * 16), "flash image"),
                ("missing", lambda path: path.unlink(), "No such file or directory")):
            with self.subTest(name):
                def boot(folder):
                    damage(folder / "scratch" / "flash.fd")
                    return None
                self.patch(qemu, "boot", qemu_that(boot))
                _, stdout, _ = self.run_tool("--timeout", "5")
                failed = [line for line in stdout.split("FAILED:\n", 1)[1].splitlines()
                          if "the image booted" in line]
                self.assertEqual([line.split(":")[0].strip() for line in failed], list(paths.PRODUCT_IMAGES))
                for line in failed:
                    self.assertIn("(SHA-256 (not booted), ", line)
                    self.assertRegex(line, rf"not read back \(flash\.fd: .*{reason}.*\)$")
                self.assertEqual([line.split("(")[1].split(":")[0] for line in
                                  (self.out / "images.txt").read_text().splitlines()],
                                 ["flash.fd, not read back"] * 3)


# The real disk writer, for tests that read the disk back.
REAL_FAT_DISK = qemu.fat_disk

FLAGS = Path(__file__).parent / "bmc"
CLEAR_ASKED = (FLAGS / "bootparam-5-clear-cmos.txt").read_text()
NOT_ASKED = (FLAGS / "bootparam-5-unset.txt").read_text()
PERSISTENT = CLEAR_ASKED.replace("8080000000", "c080000000").replace(
    "Options apply to only next boot", "Options apply to all future boots")


def acknowledge(data):
    """ipmitool's bootparam get 4, as it prints it."""
    return (f"Boot parameter version: 1\nBoot parameter 4 is valid/unlocked\n"
            f"Boot parameter data: {data}\n Boot Info Acknowledge :\n     No flag set\n")


HANDLED, UNHANDLED = acknowledge("0000"), acknowledge("0001")
CLEARED = list(results.CMOS_CLEAR_SEQUENCE)


class BmcReportTest(unittest.TestCase):
    def test_what_was_asked_done_and_left(self):
        asked = results.BmcExpectation(asked=True, take=True)
        not_asked, absent = results.BmcExpectation(), results.BmcExpectation(running=False)
        persistent = results.BmcExpectation(asked=True, persistent=True, take=True)
        handled = results.BmcExpectation(asked=True, persistent=True, take=False)
        acknowledged = "clear acknowledged: boot flags 80 80 00 00 00\n"
        kept = "clear acknowledged: boot flags C0 80 00 00 00; persistent: flags left set\n"
        ignored = ("clear ignored: boot flags C0 80 00 00 00; boot info acknowledge 00 00: the "
                   "BIOS/POST bit is 0\n")
        no_request = "no request: boot flags 00 00 00 00 00\n"
        no_answer = "no answer: Get System Boot Options 5: completion code D2\n"
        half_done = results.cmos_write_order({0x72: b"\x06\x07", 0x73: b"\xff\xff"},
                                             b"\x06\xff\x07\xff")
        done, left = NOT_ASKED + HANDLED, CLEAR_ASKED + HANDLED
        cases = [  # (expected, component, CMOS writes, after, failures naming)
            (asked, acknowledged, CLEARED, done, []),
            (not_asked, no_request, [], done, []),
            (absent, no_answer, [], None, []),
            (persistent, kept, CLEARED, PERSISTENT + HANDLED, []),
            # A persistent request already handled: not taken again.
            (handled, ignored, [], PERSISTENT + HANDLED, []),
            # An operator's boot in a session is shown, not held to anything.
            (None, acknowledged, CLEARED, left.replace(HANDLED, UNHANDLED), []),
            # Asked, the component found nothing, and CMOS cleared all the same.
            (asked, no_request, CLEARED, done, ["but the component found no request"]),
            (not_asked, acknowledged, CLEARED, done,
             ["no CMOS clear asked, but the component found clear acknowledged",
              "wrote extended CMOS (72 06, 73 00, 72 07, 73 00), but no CMOS clear asked"]),
            (asked, acknowledged, half_done, done,
             ["writes are 72 06, 73 FF, 72 07, 73 FF, not the clear's 72 06, 73 00, 72 07, 73 00"]),
            (not_asked, no_request, [(0x72, 0x06)], done, ["wrote extended CMOS (72 06)"]),
            (absent, no_answer, CLEARED, None, ["but no BMC running"]),
            (asked, acknowledged, [], done, ["writes are none, not the clear's"]),
            (asked, acknowledged, None, done, ["cmos-writes.txt: the two ports' captures disagree"]),
            (asked, acknowledged, CLEARED, left, ["still ask for a CMOS clear"]),
            (asked, acknowledged, CLEARED, NOT_ASKED + UNHANDLED,
             ["did not acknowledge it: parameter 4's BIOS/POST bit is still 1"]),
            (asked, acknowledged, CLEARED, NOT_ASKED, ["holds no boot info acknowledge"]),
            (persistent, kept, CLEARED, done, ["the persistent CMOS clear no longer stands"]),
            (handled, kept, CLEARED, PERSISTENT + HANDLED,
             ["already handled by an earlier boot, but the component found clear acknowledged",
              "wrote extended CMOS"]),
            (asked, "", CLEARED, done, ["boot-options.txt: the boot-options component wrote nothing"]),
            (asked, "clear ignored: boot flags 80 80 00 00 00; boot info acknowledge 00 00: the "
                    "BIOS/POST bit is 0\n", [], left,
             ["but the component found clear ignored", "not the clear's", "still ask"]),
            # A known outcome with details the component never writes.
            (asked, "clear acknowledged: boot flags 80 80 00 00 00; and more\n", CLEARED, done,
             ["boot-options.txt: the boot-options component said"]),
            (asked, acknowledged, CLEARED, "garbage", ["bmc-after.txt"]),
            (asked, acknowledged, CLEARED, None, ["were not read after the boot"]),
        ]
        for expected, component, writes, after, naming in cases:
            with self.subTest(expected=expected, component=component, writes=writes, after=after):
                line, failures = results.bmc_report(expected, component, writes, after)
                self.assertEqual(len(failures), len(naming), failures)
                for failure, words in zip(failures, naming):
                    self.assertIn(words, failure)
                self.assertNotIn("\n", line)
        line, _ = results.bmc_report(asked, acknowledged, CLEARED, done)
        self.assertEqual(line, "a CMOS clear asked through ipmitool; the component found clear "
                               "acknowledged: boot flags 80 80 00 00 00; the firmware cleared 0x06 "
                               "and 0x07 (cmos-writes.txt); the BMC's flags no longer ask for a "
                               "clear; parameter 4's BIOS/POST bit 0")
        # Flags that never asked do not "no longer" ask.
        line, _ = results.bmc_report(not_asked, no_request, [], done)
        self.assertTrue(line.endswith("; the BMC's flags ask for no clear; parameter 4's BIOS/POST "
                                      "bit 0"), line)
        line, _ = results.bmc_report(absent, no_answer, [], None)
        self.assertEqual(line, "no BMC running behind the KCS interface; the BMC did not answer "
                               "(no answer: Get System Boot Options 5: completion code D2); nothing "
                               "written to 0x72/0x73 (cmos-writes.txt); no BMC to ask afterwards")
        # Writes other than the clear are quoted; the flags read after the
        # boot show the BIOS/POST bit the firmware left.
        line, _ = results.bmc_report(asked, acknowledged, [(0x72, 0x06)], NOT_ASKED + UNHANDLED)
        self.assertTrue(line.endswith("; the firmware wrote extended CMOS, but not the clear: "
                                      "72 06 (cmos-writes.txt); the BMC's flags no longer ask for "
                                      "a clear; parameter 4's BIOS/POST bit 1"), line)
        line, _ = results.bmc_report(asked, acknowledged, CLEARED, None)
        self.assertTrue(line.endswith("; the BMC's flags not read after this boot"), line)

    def test_the_order_of_the_writes_from_the_two_captures_and_their_log(self):
        cases = [  # (0x72's bytes, 0x73's, the log of both, the writes in order)
            (b"\x06\x07", b"\x00\x00", b"\x06\x00\x07\x00", CLEARED),
            (b"\x06\x07", b"\x00\x00", b"\x06\x07\x00\x00",
             [(0x72, 6), (0x72, 7), (0x73, 0), (0x73, 0)]),
            (b"", b"\x00", b"\x00", [(0x73, 0)]),
            (b"", b"", b"", []),
            # The same byte to both ports back to back: the index port first.
            (b"\x05", b"\x05", b"\x05\x05", [(0x72, 5), (0x73, 5)]),
            # Taking the index port's 05 first would leave the log's 06 to
            # neither: the data port wrote first.
            (b"\x05\x07", b"\x05\x06", b"\x05\x06\x05\x07",
             [(0x73, 5), (0x73, 6), (0x72, 5), (0x72, 7)]),
            # Captures that disagree with the log.
            (b"\x06", b"\x00", b"\x06", None),
            (b"\x06", b"\x00", b"\x06\x01", None),
        ]
        for index, data, log, expected in cases:
            with self.subTest(log=log.hex()):
                order = results.cmos_write_order({0x72: index, 0x73: data}, log)
                self.assertEqual(order, expected)
        self.assertEqual(results.cmos_writes_text(CLEARED), "72 06\n73 00\n72 07\n73 00\n")
        self.assertEqual(results.cmos_writes_text([]), "")
        self.assertEqual(results.cmos_writes_text(None), "the two ports' captures disagree with "
                                                         "the log of both (see cmos-ports.txt)\n")


DISPATCHED = "".join(f"LoadedImage({Path(name).stem})\n"
                     for name in paths.shell_images(bmc=True)).encode()


class FakeHub:
    """The console hub, with boots that a stand-in BMC starts."""

    def __init__(self, test):
        self.test, self.boots, self.starting = test, [], []
        self.sol_port = self.console_port = 3
        self.late = 0       # the waits before a started QEMU connects; None: it never does

    def start(self, boot):
        boot.started = time.monotonic()
        if self.late == 0:
            self.boots.append(boot)
        elif self.late is not None:
            self.starting.append(boot)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        pass

    def wait(self, predicate, timeout):
        if self.starting:
            self.late -= 1
            if self.late == 0:
                self.boots.append(self.starting.pop(0))
        return predicate()

    def boot(self, number):
        return self.boots[number - 1] if len(self.boots) >= number else None

    def type_line(self, text):
        self.test.events.append(("typed", text))
        if text == "reset -s":
            self.boots[-1].end()
            # QEMU's exit status for the board's own power-off, as power_on keeps it.
            (self.test.boot_folders[-1] / "qemu-exit.txt").write_text("exit status 0\n")


class BmcRunTest(RunFixture):
    """The run behind its BMC, with stand-ins for ipmi_sim, ipmitool and
    the console hub that record the order of events: each power-on or
    power cycle starts a boot that leaves its files in boot-N/."""

    def setUp(self):
        super().setUp()
        self.events = []
        self.hub = FakeHub(self)
        self.stopped = None
        self.flags = NOT_ASKED
        # Whether each boot finishes its steps; None: the board does not power
        # on (power_on never ran, so its folder holds no qemu-stderr.txt).
        self.boot_done = [True, True, True]
        self.controls = []                      # bmc.log's Chassis Control lines
        self.boot_folders = []                  # each boot's folder, as power_on made it

        def prepare(scratch, sol_port=0, powers_board=False, **_):
            return bmc.Bmc(Path(scratch), 1, 2, sol_port=sol_port, powers_board=powers_board)

        @contextlib.contextmanager
        def served(machine, log_path, timeout=None):
            self.events.append(("start",))
            self.log = Path(log_path)
            try:
                yield machine
            finally:
                self.events.append(("stop",))

        def request_clear(machine, folder, persistent=False):
            self.events.append(("clear", persistent))
            self.logged(f"boot flags set: {'c0' if persistent else '80'} 80 00 00 00")
            self.flags = CLEAR_ASKED

        def read_flags(machine):
            self.events.append(("flags",))
            return self.flags

        def read_after(machine):
            self.events.append(("after",))
            self.flags, flags = NOT_ASKED, self.flags
            return NOT_ASKED + HANDLED

        self.patch(bmc, "prepare", prepare)
        self.patch(bmc, "served", served)
        self.patch(bmc, "request_clear", request_clear)
        self.patch(bmc, "read_boot_flags", read_flags)
        self.patch(bmc, "read_boot_options", read_after)
        self.patch(bmc, "power", self.power)
        self.patch(bmc, "stopped", lambda machine: self.stopped)
        self.patch(bmcrun.console, "Hub", lambda: self.hub)

    def power(self, machine, action):
        self.events.append(("power", action))
        self.controls.append(bmcrun.CONTROLS[action])
        self.logged(f"chassis control: {bmcrun.CONTROLS[action]}")
        # ipmi_sim starts QEMU only when its config says it powers the board.
        if action in ("on", "cycle") and machine.powers_board:
            if self.hub.boots and not self.hub.boots[-1].ended:
                self.hub.boots[-1].end()
                # ipmi_sim's SIGTERM, passed on by power_on.
                (self.boot_folders[-1] / "qemu-exit.txt").write_text("signal 15\n")
            number = len(self.hub.boots) + 1
            if self.boot_done[number - 1] is None:
                return ""
            self.booted(machine.scratch.parent / f"boot-{number}", self.flags == CLEAR_ASKED)
            self.hub.start(bmcrun.console.Boot(number, steps_done=self.boot_done[number - 1]))
        return ""

    def logged(self, what):
        """A line of the module's in bmc.log, stamped as it stamps them."""
        with open(self.log, "a") as log:
            # To the microsecond (the stand-in's boots are that close), cut, never
            # rounded up past a later moment.
            log.write(f"boot options: {int(time.monotonic() * 1e6) / 1e6:.6f}: {what}\n")

    def story(self):
        """boots.txt's lines, each time as T."""
        return [re.sub(r"\d+\.\d s\b", "T s", line)
                for line in (self.out / "boots.txt").read_text().splitlines()]

    def booted(self, folder, clear):
        """What power_on and QEMU leave in a boot's folder."""
        self.boot_folders.append(folder)
        (folder / "scratch").mkdir(parents=True, exist_ok=True)
        (folder / "qemu-stderr.txt").write_text("")
        (folder / "console.log").write_bytes(DISPATCHED)
        flags = "80 80" if clear else "00 00"
        (folder / "boot-options.txt").write_text(
            f"{'clear acknowledged' if clear else 'no request'}: boot flags {flags} 00 00 00\n")
        writes = {0x72: b"\x06\x07", 0x73: b"\x00\x00"} if clear else {0x72: b"", 0x73: b""}
        for port, data in writes.items():
            (folder / "scratch" / f"port-{port:02x}.bin").write_bytes(data)
        (folder / "scratch" / "cmos-order.bin").write_bytes(b"\x06\x00\x07\x00" if clear else b"")

    def missing_paths(self, stdout):
        """The files the failures name ("see X", "(X)") that are not in the
        results folder."""
        named = []
        for line in self.failed(stdout):
            boot = re.match(r"\s*(boot-\d+): ", line)
            for path in re.findall(r"(?:see |\()((?:boot-\d+/)?[\w.-]+\.(?:txt|log|bin))\b", line):
                # A boot's failure in a run of several names its own files.
                where = self.out / path
                if not where.exists() and boot and (self.out / boot.group(1)).is_dir():
                    where = self.out / boot.group(1) / path
                if not where.exists():
                    named.append(path)
        return named

    def failed(self, stdout):
        """The lines after FAILED:, up to the report's last: the run's time."""
        lines = stdout[stdout.index("FAILED:\n") + 8:].splitlines() if "FAILED:" in stdout else []
        if lines:
            self.assertRegex(lines[-1], r"^Time: \d+\.\d s in all; longest: ")
        return lines[:-1]

    def test_a_clear_before_the_power_on_is_one_boot_in_todays_layout(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\n")
        (self.folder / "flash-bmc.fd").write_bytes(b"with the boot-options component")
        status, stdout, _ = self.run_tool()
        self.assertEqual(self.events, [("start",), ("clear", False), ("flags",), ("power", "on"),
                                       ("typed", "reset -s"), ("after",), ("stop",)])
        self.assertFalse((self.out / "boot-1").exists())
        self.assertEqual((self.out / "bmc-before.txt").read_text(), CLEAR_ASKED)
        self.assertEqual((self.out / "cmos-writes.txt").read_text(), "72 06\n73 00\n72 07\n73 00\n")
        self.assertEqual(self.story(), [
            "boot-1: started at T s by the run's power on; a CMOS clear asked at T s; its steps "
            "done; ended at T s by the run's `reset -s`",
            "the BMC carried out: power up (bmc.log)"])
        self.assertEqual((self.out / "scratch" / "flash.fd").read_bytes(),
                         b"with the boot-options component")
        # QEMU's command line: the console to the hub, each boot's files in its folder.
        command = (self.out / "scratch" / "qemu-command.txt").read_text()
        self.assertIn("-chardev socket,id=console,host=127.0.0.1,port=3,logfile={boot}/console.log",
                      command)
        self.assertIn("path={boot}/scratch/port-72.bin,logfile={boot}/scratch/cmos-order.bin,"
                      "logappend=on", command)
        self.assertIn("CMOS clear through the BMC (bmc.txt):\n  a CMOS clear asked through "
                      "ipmitool; the component found clear acknowledged", stdout)
        # The stand-in dumps no SMBIOS table: that is all that fails.
        self.assertEqual([line for line in self.failed(stdout) if "BMC" in line or "CMOS" in line],
                         [])

    def test_a_clear_while_running_is_two_boots_with_a_power_cycle_between(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = \"while-running\"\n")
        status, stdout, _ = self.run_tool()
        self.assertEqual(self.events, [("start",), ("flags",), ("power", "on"), ("after",),
                                       ("clear", False), ("flags",), ("power", "cycle"),
                                       ("typed", "reset -s"), ("after",), ("stop",)])
        names = {path.name for path in (self.out / "boot-1").iterdir()}
        self.assertEqual(names, {path.name for path in (self.out / "boot-2").iterdir()})
        self.assertLessEqual({"bmc-before.txt", "bmc-after.txt", "bmc.txt", "cmos-writes.txt",
                              "cmos-ports.txt", "console.log", "dispatched.txt"}, names)
        self.assertEqual((self.out / "boot-1" / "cmos-writes.txt").read_text(), "")
        self.assertEqual((self.out / "boot-2" / "cmos-writes.txt").read_text(),
                         "72 06\n73 00\n72 07\n73 00\n")
        self.assertEqual(self.story(), [
            "boot-1: started at T s by the run's power on; its steps done; ended at T s by the "
            "run's power cycle",
            "boot-2: started at T s by the run's power cycle; a CMOS clear asked at T s; its "
            "steps done; ended at T s by the run's `reset -s`",
            "the BMC carried out: power up, power cycle (bmc.log)"])
        self.assertIn("Boots and the BMC (boots.txt):\n  boot-1: started at ", stdout)
        self.assertIn("CMOS clear through the BMC, boot-1 (boot-1/bmc.txt):\n  no CMOS clear asked",
                      stdout)
        self.assertEqual([line for line in self.failed(stdout) if "BMC" in line or "CMOS" in line],
                         [])

    def test_a_persistent_clear_is_taken_not_taken_again_and_taken_once_re_armed(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\npersistent = true\n")
        self.patch(bmc, "run_ipmitool", lambda machine, request: self.events.append(request))
        status, stdout, _ = self.run_tool()
        self.assertEqual(self.events, [("start",), ("clear", True), ("flags",), ("power", "on"),
                                       ("after",), ("flags",), ("power", "cycle"), ("after",),
                                       bmcrun.REARM, ("flags",), ("power", "cycle"),
                                       ("typed", "reset -s"), ("after",), ("stop",)])
        self.assertEqual(sorted(path.name for path in self.out.glob("boot-*")),
                         ["boot-1", "boot-2", "boot-3"])
        self.assertEqual(self.story(), [
            "boot-1: started at T s by the run's power on; a CMOS clear asked at T s; its steps "
            "done; ended at T s by the run's power cycle",
            "boot-2: started at T s by the run's power cycle; its steps done; ended at T s by "
            "the run's power cycle",
            "boot-3: started at T s by the run's power cycle; its steps done; ended at T s by "
            "the run's `reset -s`",
            "the BMC carried out: power up, power cycle, power cycle (bmc.log)"])
        # Held to what each boot should do: boot-2 must not take the request.
        self.assertIn("CMOS clear through the BMC, boot-2 (boot-2/bmc.txt):\n  a persistent CMOS "
                      "clear asked through ipmitool, already handled by an earlier boot", stdout)

    def test_a_persistent_clear_while_running_reads_each_boots_options_after_it(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = \"while-running\"\npersistent = true\n")
        self.patch(bmc, "run_ipmitool", lambda machine, request: self.events.append(request))
        self.boot_done = [True] * 4
        self.run_tool()
        self.assertEqual(self.events, [("start",), ("flags",), ("power", "on"), ("after",),
                                       ("clear", True), ("flags",), ("power", "cycle"), ("after",),
                                       ("flags",), ("power", "cycle"), ("after",),
                                       bmcrun.REARM, ("flags",), ("power", "cycle"),
                                       ("typed", "reset -s"), ("after",), ("stop",)])
        self.assertEqual(sorted(path.parent.name for path in self.out.glob("boot-*/bmc-after.txt")),
                         ["boot-1", "boot-2", "boot-3", "boot-4"])

    def test_a_boot_is_waited_for_until_its_qemu_connects_or_fails_or_the_run_times_out(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\n")
        clock = None
        self.patch(bmcrun, "time", types.SimpleNamespace(monotonic=lambda: next(clock),
                                                         sleep=lambda seconds: None))
        booted = self.booted
        for late, done, stderr, failure in (
                (3, True, "", None),
                (0, False, "", "boot-1: the boot's steps were not done within 50 s"),
                (None, True, "", "boot-1: the board did not power on: no QEMU connected its console "
                           "within 15 s (see bmc.log)"),
                (None, True, "qemu-system-x86_64: -drive file=x: Could not open 'x'\nand more\n",
                 "boot-1: QEMU did not start: qemu-system-x86_64: -drive file=x: Could not open "
                 "'x' (see qemu-stderr.txt)")):
            with self.subTest(failure):
                self.events, self.hub.boots, self.hub.late = [], [], late
                self.boot_done[0] = done
                clock = itertools.count()
                self.booted = lambda folder, clear: (booted(folder, clear),
                                                     (folder / "qemu-stderr.txt").write_text(stderr))
                status, stdout, _ = self.run_tool("--timeout", "50")
                # A QEMU that never connects is given up on before the run's timeout.
                self.assertLess(next(clock), 30 if done else 60)
                story = self.story()
                if failure is None:
                    self.assertEqual(story[0], "boot-1: started at T s by the run's power on; a "
                                               "CMOS clear asked at T s; its steps done; ended "
                                               "at T s by the run's `reset -s`")
                else:
                    # The boot's line ends with its failure.
                    self.assertTrue(story[0].startswith("boot-1: "), story[0])
                    self.assertTrue(story[0].endswith(failure[len("boot-1: "):]), story[0])
                self.assertEqual([line for line in self.failed(stdout) if "boot-1" in line],
                                 ["  " + failure] if failure else [])
                # A failed boot ends the run: no `reset -s` is typed to a board that did not boot.
                self.assertEqual(("typed", "reset -s") in self.events, failure is None)
                self.assertEqual(self.events[-1], ("stop",))
                self.assertEqual(self.missing_paths(stdout), [])

    def test_a_power_action_the_run_did_not_ask_for_is_named_first(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\n")
        self.boot_done[0] = False
        run_power = self.power

        def cycled_by_someone(machine, action):
            run_power(machine, action)
            self.controls.append("power cycle")
            self.log.write_text(self.log.read_text() + "boot options: chassis control: power cycle\n")
            self.hub.boots[-1].end()
        self.patch(bmc, "power", cycled_by_someone)
        status, stdout, _ = self.run_tool()
        self.assertEqual(status, 1)
        self.assertEqual(self.failed(stdout),
                         ["  boot-1: the BMC did a power cycle that the run did not ask for, "
                          "before the boot's steps were done (bmc.log)", f"Results in {self.out}"])
        self.assertEqual(self.events[-1], ("stop",))
        self.assertEqual(self.missing_paths(stdout), [])
        self.assertEqual(self.story()[0],
                         "boot-1: started at T s by the run's power on; a CMOS clear asked at T s; "
                         "ended at T s by a power cycle no one in the run asked for; failed: the "
                         "BMC did a power cycle that the run did not ask for, before the boot's "
                         "steps were done (bmc.log)")

    def test_a_bmc_that_stops_ends_the_run_with_its_results(self):
        def stops(machine, action):
            self.stopped = "signal 9"

        def no_answer(machine):
            raise bmc.BmcError("ipmitool chassis bootparam get 5: no answer within 20 s")
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\n")
        clock = None
        self.patch(bmcrun, "time", types.SimpleNamespace(monotonic=lambda: next(clock),
                                                         sleep=lambda seconds: None))
        for patches, first in (
                ({"power": stops}, "the BMC (ipmi_sim) stopped during the run (signal 9): the board "
                                   "lost its power with it (see bmc.log)"),
                ({"read_boot_options": no_answer},
                 "the BMC stopped answering: ipmitool chassis bootparam get 5: no answer within 20 s "
                 "(see bmc.log)")):
            with self.subTest(first), contextlib.ExitStack() as stack:
                for name, stand_in in patches.items():
                    stack.enter_context(mock.patch.object(bmc, name, stand_in))
                self.stopped, self.events, self.hub.boots = None, [], []
                clock = itertools.count()
                status, stdout, _ = self.run_tool()
                self.assertEqual(status, 1)
                self.assertEqual(self.failed(stdout)[0], "  " + first)
                # Nothing is waited for once the BMC has stopped.
                self.assertLess(next(clock), bmcrun.CONNECT_SECONDS)
                self.assertTrue((self.out / "boots.txt").exists())
                self.assertEqual(self.events[-1], ("stop",))
                self.assertEqual(self.missing_paths(stdout), [])
                # The BMC's failure, then what it carried out, in boots.txt too.
                self.assertIn(first, self.story())

    def test_a_bmc_that_cannot_start_quotes_itself_and_keeps_the_results(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\n")

        def refused(machine, log_path, timeout=None):
            raise bmc.BmcError("ipmi_sim exited (1) at start: Unable to load dynamic library x.so "
                               "(see bmc.log)")
        self.patch(bmc, "served", refused)
        status, stdout, _ = self.run_tool()
        self.assertEqual(status, 1)
        self.assertEqual(self.failed(stdout)[0], "  the BMC did not start: ipmi_sim exited (1) at "
                                                 "start: Unable to load dynamic library x.so "
                                                 "(see bmc.log)")
        self.assertEqual((self.out / "way.txt").read_text()[:8], "as shipp")

    def test_the_bmc_is_stopped_when_the_run_is_interrupted(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\n")

        def interrupt(machine, action):
            raise cli.Interrupted(signal.SIGINT)
        self.patch(bmc, "power", interrupt)
        self.assertEqual(self.run_tool()[0], 130)
        self.assertEqual(self.events[-1], ("stop",))
        self.assertEqual((self.out / "way.txt").read_text(), "an earlier run\n")

    def test_a_session_keeps_the_board_up_until_the_operator_ends_it(self):
        self.board.write_text(BOARD + "[bmc]\n")

        def operator(ended):
            self.events.append(("operator",))
            self.power(bmc.Bmc(self.hub_scratch, 1, 2, powers_board=True), "cycle")
        self.hub_scratch = None
        run_power = self.power

        def power(machine, action):
            self.hub_scratch = machine.scratch
            return run_power(machine, action)
        self.patch(bmc, "power", power)
        self.patch(cli, "_wait_for_the_operator", operator)
        status, stdout, _ = self.run_tool("--bmc-session")
        self.assertEqual(self.events, [("start",), ("flags",), ("power", "on"), ("after",),
                                       ("operator",), ("power", "cycle"), ("after",), ("stop",)])
        self.assertTrue((self.out / "boot-1" / "bmc-after.txt").exists())
        line = stdout.splitlines()[1]
        self.assertRegex(line, r"^ipmitool -I lanplus -C 3 -H 127\.0\.0\.1 -p 1 -U admin -f "
                               r"/\S+/scratch/bmc-password$")
        self.assertEqual(sorted(path.name for path in self.out.glob("boot-*")), ["boot-1", "boot-2"])
        self.assertEqual(self.story(), [
            "boot-1: started at T s by the run's power on; its steps done; ended at T s by the "
            "operator's power cycle",
            "boot-2: started at T s by the operator's power cycle; its steps done; powered off at "
            "T s by the operator's end of the session",
            "the BMC carried out: power up, power cycle (bmc.log)",
            "the session: the board and the BMC kept up for the operator; ended at T s by the "
            "operator"])
        self.assertIn("CMOS clear through the BMC, boot-2 (boot-2/bmc.txt):\n  the operator's boot",
                      stdout)

    def test_a_session_the_operator_ends_without_a_power_request(self):
        self.board.write_text(BOARD + "[bmc]\n")
        self.patch(cli, "_wait_for_the_operator", lambda ended: self.events.append(("operator",)))
        self.run_tool("--bmc-session")
        # boot-1's options were read once, as its component left them.
        self.assertEqual(self.events, [("start",), ("flags",), ("power", "on"), ("after",),
                                       ("operator",), ("stop",)])
        self.assertTrue((self.out / "bmc-after.txt").exists())

    def test_a_session_ends_when_its_bmc_or_its_board_dies_under_it(self):
        self.board.write_text(BOARD + "[bmc]\n")

        def qemu_ended(status, stderr=""):
            def act():
                self.hub.boots[-1].end()
                (self.boot_folders[-1] / "qemu-exit.txt").write_text(status + "\n")
                (self.boot_folders[-1] / "qemu-stderr.txt").write_text(stderr)
            return act

        def bmc_ended():
            self.stopped = "signal 9"

        def cycled():
            self.power(bmc.Bmc(self.boot_folders[-1].parent / "scratch", 1, 2, powers_board=True),
                       "cycle")
        lost = ("boot-1: the board's QEMU ended during the session, with no power action "
                "through the BMC ({}; see qemu-exit.txt{})")
        # (what happens once the session is announced, the session's failure,
        # what the tool says on standard error); the stand-in boots publish
        # no records, so every run here fails on those too.
        cases = [
            (bmc_ended, "the BMC (ipmi_sim) stopped during the run (signal 9): the board lost "
                           "its power with it (see bmc.log)",
             "session ended: the BMC (ipmi_sim) ended: signal 9"),
            (qemu_ended("signal 9"), lost.format("signal 9", ""),
             "session ended: the board's QEMU (boot-1) ended (signal 9), with no power action "
             "through the BMC"),
            (qemu_ended("exit status 1", "qemu: fatal\n"),
             lost.format("exit status 1", " and qemu-stderr.txt"), "ended (exit status 1)"),
            # A SIGTERM from anyone but the BMC: QEMU exits 0 and says why.
            (qemu_ended("exit status 0", "qemu-system-x86_64: terminating on signal 15 from pid 7\n"),
             lost.format("exit status 0, on signal 15", " and qemu-stderr.txt"),
             "ended (exit status 0, on signal 15)"),
            # The board's own power-off (the shell's reset) and the operator's
            # power cycle keep the session until Ctrl-C.
            (qemu_ended("exit status 0"), None, "session ended by SIGINT"),
            (cycled, None, "session ended by SIGINT"),
        ]
        self.patch(bmcrun, "ENDING_GRACE_SECONDS", 0)
        for act, failure, said in cases:
            with self.subTest(said=said):
                self.events, self.hub.boots, self.controls = [], [], []
                self.stopped, self.boot_folders, watched = None, [], []

                def sleep(seconds):
                    watched.append(seconds)
                    if len(watched) == 5:
                        raise cli.Interrupted(signal.SIGINT)
                self.patch(cli, "_announce", lambda command: act())
                self.patch(cli, "time", types.SimpleNamespace(sleep=sleep))
                code, stdout, stderr = self.run_tool("--bmc-session")
                self.assertEqual(code, 1)
                session = [line for line in self.failed(stdout)
                           if "QEMU ended" in line or "ipmi_sim" in line]
                self.assertEqual(session, [f"  {failure}"] if failure else [])
                self.assertEqual(self.missing_paths(stdout), [])
                self.assertIn(said, stderr)
                self.assertEqual(self.events[-1], ("stop",))
                # Looked at again a fraction of a second later, until it ended.
                self.assertLessEqual(len(watched), 5)
                self.assertTrue(all(seconds <= 0.5 for seconds in watched))

    def test_boots_the_board_never_started_are_reported_only_when_they_failed(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = \"while-running\"\n")
        clock = itertools.count()
        self.patch(bmcrun, "time", types.SimpleNamespace(monotonic=lambda: next(clock),
                                                         sleep=lambda seconds: None))
        run_power = self.power

        def no_answer_to(asked):
            def power(machine, action):
                if action == asked:
                    raise bmc.BmcError(f"ipmitool chassis power {action}: no answer within 20 s")
                return run_power(machine, action)
            return power
        # boot-2 was asked for and the board did not power on: it failed, and
        # is reported. boot-2 was never asked for (its bmc-before.txt alone),
        # or boot-1 was not: the run is one boot, in the layout of a run
        # without a BMC, the first boot's bmc-before.txt kept.
        for boot_2, power, failure, boots in (
                (None, run_power, "boot-2: the board did not power on: no QEMU connected its "
                                  "console within 15 s (see bmc.log)", ["boot-1", "boot-2"]),
                (True, no_answer_to("cycle"), "the BMC stopped answering: ipmitool chassis power "
                                              "cycle: no answer within 20 s (see bmc.log)", ["boot-2"]),
                (True, no_answer_to("on"), "the BMC stopped answering: ipmitool chassis power "
                                           "on: no answer within 20 s (see bmc.log)", [])):
            with self.subTest(failure), mock.patch.object(bmc, "power", power):
                self.events, self.hub.boots, self.controls = [], [], []
                self.boot_done[1] = boot_2
                status, stdout, _ = self.run_tool()
                self.assertIn("  " + failure, self.failed(stdout))
                self.assertEqual(sorted(path.name for path in self.out.glob("boot-[0-9]*")), boots)
                self.assertEqual((self.out / "bmc-before.txt").exists(), "boot-1" not in boots)
                self.assertTrue(all((self.out / name / "bmc-before.txt").exists() for name in boots))

    def test_with_linux_its_power_off_ends_a_boot_whose_steps_are_done(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\n")
        self.patch(linux, "prepare", lambda folder, i2c_registers=None: {"vmlinuz": folder / "vmlinuz"})
        self.boot_done[0] = False
        run_power = self.power

        def linux_powers_off(machine, action):
            run_power(machine, action)
            self.hub.boots[-1].end()
            (self.boot_folders[-1] / "qemu-exit.txt").write_text("exit status 0\n")
        self.patch(bmc, "power", linux_powers_off)
        for arguments, story in (
                (["--os"], "boot-1: started at T s by the run's power on; a CMOS clear asked at "
                           "T s; its steps done; ended at T s by the board itself (QEMU's exit "
                           "status 0)"),
                ([], "boot-1: started at T s by the run's power on; a CMOS clear asked at T s; "
                     "ended at T s by the board itself (QEMU's exit status 0); failed: the board "
                     "powered off before its steps were done, and no one asked the BMC for it: "
                     "QEMU exited (exit status 0; see qemu-exit.txt)")):
            with self.subTest(story):
                self.events, self.hub.boots, self.controls = [], [], []
                self.run_tool(*arguments)
                self.assertIn(story, self.story())
                self.assertNotIn(("typed", "reset -s"), self.events)
                # A boot done goes on to the BMC's options after it; a failed one ends the run.
                self.assertEqual(("after",) in self.events, arguments == ["--os"])

    def test_the_report_is_the_last_boots_that_reached_its_records(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = \"while-running\"\n")
        self.patch(collect, "collect", lambda run, where, failure, expected, cut, number, stopwatch:
                   ([], f"{where.name}'s records\n"))
        status, stdout, _ = self.run_tool()
        self.assertIn("boot-2's records", stdout)
        self.assertNotIn("boot-1's records", stdout)

    def test_a_clear_that_lapsed_is_named_in_the_next_boots_line(self):
        self.board.write_text(BOARD + "[bmc]\n")

        def operator(ended):
            # The operator asks for a clear, then power-cycles after the
            # module has cleared its valid bit.
            self.logged("boot flags set: 80 80 00 00 00")
            self.logged("boot flags' valid bit cleared: no power action within 60 s")
            self.power(bmc.Bmc(self.boot_folders[-1].parent / "scratch", 1, 2, powers_board=True),
                       "cycle")
        self.patch(cli, "_wait_for_the_operator", operator)
        self.run_tool("--bmc-session")
        self.assertRegex((self.out / "boots.txt").read_text().splitlines()[1],
                         r"^boot-2: started at \d+\.\d s by the operator's power cycle; a CMOS "
                         r"clear asked at \d+\.\d s lapsed after 0 s without a power action, as "
                         r"IPMI requires; its steps done; ")

    def test_a_boot_cut_off_by_the_operator_is_marked_and_never_agreed(self):
        # Ctrl-C just after the operator's power cycle: boot-2 never reaches
        # its steps; the report's records and checks are boot-1's.
        self.board.write_text(BOARD + "[bmc]\n")
        self.boot_done[1] = False

        def collect_(run, where, failure, expected, cut, number, stopwatch=None):
            if cut:
                return [], ""
            (where / "type9.txt").write_text("")
            return [], f"Agreement with the plan: {where.name}'s records\n"
        self.patch(collect, "collect", collect_)

        def operator(ended):
            self.power(bmc.Bmc(self.boot_folders[-1].parent / "scratch", 1, 2, powers_board=True),
                       "cycle")
        self.patch(cli, "_wait_for_the_operator", operator)
        status, stdout, _ = self.run_tool("--bmc-session")
        # An earlier boot completed and was checked: 0.
        self.assertEqual(status, 0, stdout)
        self.assertEqual(self.story()[1],
                         "boot-2: started at T s by the operator's power cycle; cut off at T s by "
                         "the operator's end of the session, before its steps were done: its "
                         "records were not read and its checks not run")
        self.assertIn("System slots (boot-1/type9.txt):", stdout)
        self.assertIn("Agreement with the plan: boot-1's records", stdout)
        self.assertNotIn("boot-2's records", stdout)

    def test_the_orphans_of_ipmi_sim_are_waited_for_and_only_during_the_run(self):
        self.board.write_text(BOARD + "[bmc]\nclear_cmos = true\n")

        def orphan():
            """A process whose parent has ended, in a session of its own as
            QEMU is under ipmi_sim: its pid, and its parent's now."""
            parent = subprocess.run(["sh", "-c", "sleep 0.5 & echo $!"], capture_output=True,
                                    text=True, start_new_session=True, check=True)
            pid = int(parent.stdout)
            status = Path(f"/proc/{pid}/status").read_text()
            return pid, int(status.split("PPid:")[1].split()[0])

        orphans = []
        run_power = self.power

        def power(machine, action):
            orphans.append(orphan())
            return run_power(machine, action)
        self.patch(bmc, "power", power)
        self.run_tool()
        (pid, parent), = orphans
        self.assertEqual(parent, os.getpid())
        self.assertFalse(Path(f"/proc/{pid}").exists())     # waited for: no zombie left
        pid, parent = orphan()
        self.assertNotEqual(parent, os.getpid())

    def test_no_bmc_running_starts_nothing_and_asks_nothing(self):
        self.board.write_text(BOARD + "[bmc]\nrunning = false\n")
        self.patch(qemu, "boot", qemu_that(lambda folder: self.booted(folder, False) or 0))
        status, stdout, _ = self.run_tool("--timeout", "5")
        self.assertEqual(self.events, [])
        self.assertFalse((self.out / "bmc-before.txt").exists())
        self.assertIn("no BMC running behind the KCS interface; the component found no request", stdout)


class BootDiskTest(unittest.TestCase):
    def test_the_disk_holds_the_script_the_images_and_with_linux_the_kernel(self):
        board = parse_board(BOARD, "b.toml")
        run = runner.RunOptions(board=board, machine=None, slots=None, out=Path("/r"), timeout=1,
                                firmware=releases.Ovmf(releases.RELEASES["2025.02"], "", Path(), Path()),
                                window=0)
        with mock.patch.object(paths, "image_paths", lambda from_shell, release, bmc=False, images=None, smbus=False: [Path("/i/SmbiosDump.efi")]):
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
            with self.subTest(megabytes=megabytes), mock.patch.object(proc, "run") as run:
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
