"""The first run says what it is doing before the package check and the
build, which take half a minute together on a fresh machine."""

import contextlib
import io
import tempfile
import unittest
from pathlib import Path
from unittest import mock

from boardtools.supply import deps, releases


class FirstRunTest(unittest.TestCase):
    def test_each_step_says_so_before_it_starts(self):
        stderr = io.StringIO()
        seen = []

        def step(command, **options):
            seen.append((stderr.getvalue().count("\n"), [str(part) for part in command]))

        def which(tool):   # every tool there once install-deps has run
            return f"/usr/bin/{tool}" if seen else None
        with tempfile.TemporaryDirectory() as folder, contextlib.redirect_stderr(stderr), \
                mock.patch.object(deps, "ROOT", Path(folder)), \
                mock.patch.object(deps, "cmake_cache",
                                  lambda release: Path(folder) / "build" / release.preset
                                  / "CMakeCache.txt"), \
                mock.patch.object(deps, "run", step), \
                mock.patch.object(deps.shutil, "which", which), \
                mock.patch.object(deps.subprocess, "run", step):
            deps.ensure_dependencies()
            deps.build_images(releases.RELEASES["2022.11"])
        lines = stderr.getvalue().splitlines()
        self.assertTrue(lines[0].startswith("boot-board: checking for the tools"), lines)
        self.assertTrue(lines[1].startswith("boot-board: installing what is missing"), lines)
        self.assertTrue(lines[2].startswith("boot-board: building the emulator preset"), lines)
        self.assertIn("first build", lines[2])
        # install-deps after the first two lines, the build after the third.
        self.assertEqual([(count, command[0].rsplit("/", 1)[-1]) for count, command in seen],
                         [(2, "install-deps"), (3, "cmake"), (3, "cmake")])

    def test_a_command_install_deps_cannot_bring_names_its_package(self):
        # The package is installed but its command is not there: install-deps
        # does nothing, and the message says what to reinstall.
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr), \
                mock.patch.object(deps.shutil, "which",
                                  lambda tool: None if tool == "ipmi_sim" else f"/usr/bin/{tool}"), \
                mock.patch.object(deps.subprocess, "run") as install:
            with self.assertRaises(deps.CommandError) as raised:
                deps.ensure_dependencies()
        install.assert_called_once()
        self.assertIn("installing what is missing: ipmi_sim (package openipmi)", stderr.getvalue())
        self.assertEqual(str(raised.exception),
                         "still missing: ipmi_sim (package openipmi): install it with sudo "
                         "apt-get install --reinstall openipmi")


if __name__ == "__main__":
    unittest.main()
