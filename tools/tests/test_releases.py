"""The firmware releases' cache on fake apt answers: the private apt
configuration, a fetch, a warm cache, an archive out of reach with and
without a cached release, a damaged package; the images' window read from
their build."""

import contextlib
import io
import os
import subprocess
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from boardtools.supply import archive, releases
from tests.test_linux import completed, small_deb

RELEASE = releases.RELEASES["2025.02"]
VERSION = "2025.02-8+deb13u1"
SHOW = f"Package: ovmf\nSource: edk2\nVersion: {VERSION}\nArchitecture: all\n\n"
DEB822 = """Types: deb
# http://snapshot.debian.org/archive/debian/20250520T000000Z
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
"""
REFUSED = completed([], 100, stderr="E: Failed to fetch http://mirror.example/debian/pool/main/e/edk2/"
                                    "ovmf.deb  Could not connect to mirror.example:80 (111: Connection refused)\n")
UPDATE_FAILED = completed([], 0, stderr="W: Failed to fetch http://mirror.example/debian/dists/trixie/InRelease  "
                                        "Temporary failure resolving 'mirror.example'\n")


class AptConfigurationTest(unittest.TestCase):
    def test_the_archive_from_the_machines_sources(self):
        cases = [("deb822", [DEB822], "http://mirror.example/debian"),
                 ("one-line", ["deb http://security.example/debian-security bookworm-security main\n"
                               "deb [arch=amd64] http://mirror.example/debian bookworm main\n"],
                  "http://mirror.example/debian"),
                 ("security only", ["deb http://security.example/debian-security bookworm-security main\n"], None),
                 ("none", [], None)]
        for name, texts, uri in cases:
            with self.subTest(name):
                self.assertEqual(archive.archive_uri(texts), uri)

    def test_own_sources_lists_and_cache_nothing_of_the_machines(self):
        with tempfile.TemporaryDirectory() as folder:
            options = archive.apt_configuration("trixie", folder, "http://mirror.example/debian")
            self.assertEqual(Path(folder, "sources.list").read_text(),
                             "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] "
                             "http://mirror.example/debian trixie main\n")
            settings = dict(option.split("=", 1) for option in options[1::2])
            self.assertEqual(options[::2], ["-o"] * len(settings))
            self.assertEqual(settings["Dir::Etc::SourceList"], f"{folder}/sources.list")
            self.assertEqual(settings["Dir::State::Lists"], f"{folder}/lists")
            self.assertEqual(settings["Dir::Cache"], f"{folder}/cache")
            for name in ("Dir::Etc::SourceParts", "Dir::Etc::Preferences", "Dir::Etc::PreferencesParts",
                         "Dir::State::status"):
                self.assertEqual(settings[name], "/dev/null", name)
            self.assertTrue(Path(folder, "lists", "partial").is_dir())


class FetchTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        for patcher in (mock.patch.dict(os.environ, {"XDG_CACHE_HOME": folder.name}),
                        mock.patch.object(archive, "machine_sources", lambda: [DEB822])):
            patcher.start()
            self.addCleanup(patcher.stop)
        self.root = self.folder / "board-dxe-drivers"
        self.cache = self.root / "ovmf"
        self.commands = []

    def fake_apt(self, answers, package=None):
        """subprocess.run answering apt by command word (a list answers in
        turn); apt-get download writes the package (or the bytes `package`);
        dpkg-deb is the machine's own."""
        real_run = subprocess.run

        def run(command, **options):
            if command[0] == "dpkg-deb":
                return real_run(command, **options)
            self.commands.append(command)
            word = next(word for word in ("show", "update", "download") if word in command)
            answer = answers[word].pop(0) if isinstance(answers[word], list) else answers[word]
            if isinstance(answer, Exception):
                raise answer
            if word == "download" and answer.returncode == 0:
                deb = Path(options["cwd"]) / f"ovmf_{command[-1].split('=')[1]}_all.deb"
                small_deb(deb, {"./usr/share/OVMF/OVMF_CODE_4M.fd": b"CODE",
                                "./usr/share/OVMF/OVMF_VARS_4M.fd": b"VARS"})
                if package is not None:
                    deb.write_bytes(package)
            return answer
        return mock.patch.object(subprocess, "run", side_effect=run)

    def steps(self):
        return [next(word for word in ("show", "update", "download") if word in command)
                for command in self.commands]

    def test_a_fetch_then_a_warm_cache(self):
        with self.fake_apt({"show": [completed([]), completed([], stdout=SHOW)], "update": completed([]),
                            "download": completed([])}):
            firmware = releases.ovmf(RELEASE)
        self.assertEqual(self.steps(), ["show", "update", "show", "download"])
        # Every apt command runs on the private configuration.
        for command in self.commands:
            self.assertIn(f"Dir::Etc::SourceList={self.root}/apt-trixie/sources.list", command)
            self.assertIn("Dir::State::status=/dev/null", command)
        self.assertEqual(self.commands[-1][-1], f"ovmf={VERSION}")
        self.assertEqual(firmware.version, VERSION)
        self.assertEqual(firmware.code, self.cache / f"ovmf_{VERSION}" / "OVMF_CODE_4M.fd")
        self.assertEqual((firmware.code.read_bytes(), firmware.vars.read_bytes()), (b"CODE", b"VARS"))
        self.assertEqual(sorted(path.name for path in self.cache.iterdir()), [f"ovmf_{VERSION}"])
        self.assertEqual(sorted(path.name for path in self.root.iterdir()), ["apt-trixie", "ovmf"])

        self.commands.clear()
        with self.fake_apt({"show": completed([], stdout=SHOW),
                            "download": AssertionError("a warm cache downloads nothing")}):
            self.assertEqual(releases.ovmf(RELEASE), firmware)
        self.assertEqual(self.steps(), ["show"])

        # --no-build: the cached release, and no apt command at all.
        self.commands.clear()
        with self.fake_apt({"show": AssertionError("offline asks the archive nothing")}):
            self.assertEqual(releases.ovmf(RELEASE, offline=True), firmware)
        self.assertEqual(self.commands, [])

    def cached(self, version, age):
        folder = self.cache / f"ovmf_{version}"
        folder.mkdir(parents=True)
        for name in (releases.VARS_NAME, releases.CODE_NAME):
            (folder / name).write_bytes(version.encode())
            os.utime(folder / name, (time.time() - age,) * 2)
        return folder

    def test_an_archive_out_of_reach(self):
        cases = [("refused", {"show": completed([], stdout=SHOW), "download": REFUSED},
                  "apt-get download ovmf failed: E: Failed to fetch http://mirror.example/debian/pool/main/"
                  "e/edk2/ovmf.deb  Could not connect to mirror.example:80 (111: Connection refused)"),
                 ("no lists", {"show": completed([]), "update": UPDATE_FAILED},
                  "apt-get update failed: Failed to fetch http://mirror.example/debian/dists/trixie/InRelease  "
                  "Temporary failure resolving 'mirror.example'"),
                 ("silent", {"show": completed([]), "update": subprocess.TimeoutExpired("apt-get", 60)},
                  "apt-get update did not finish within 60 s")]
        for name, answers, message in cases:
            with self.subTest(name, cached=False), self.fake_apt(answers):
                with self.assertRaises(archive.FetchError) as caught:
                    releases.ovmf(RELEASE)
                self.assertEqual(str(caught.exception),
                                 f"OVMF 2025.02 (Debian 13's ovmf) is not in the cache and cannot be "
                                 f"fetched: {message}. --firmware 2022.11 boots the installed ovmf, "
                                 f"which needs no download")
        self.cached("2025.02-7", age=200)
        newest = self.cached("2025.02-8", age=100)
        for name, answers, message in cases:
            with self.subTest(name, cached=True), self.fake_apt(answers):
                stderr = io.StringIO()
                with contextlib.redirect_stderr(stderr):
                    firmware = releases.ovmf(RELEASE)
                self.assertEqual((firmware.code, firmware.version), (newest / releases.CODE_NAME, "2025.02-8"))
                self.assertEqual(stderr.getvalue(),
                                 f"boot-board: warning: {message}; using ovmf 2025.02-8 from the cache\n")

    def test_a_damaged_package_is_discarded_and_fetched_again(self):
        without_firmware = self.folder / "docs.deb"
        small_deb(without_firmware, {"./usr/share/doc/ovmf/README": b"text"})
        cases = [("a proxy's page", b"<html>proxy error</html>", "cannot be unpacked: dpkg-deb: error: "),
                 ("cut short", b"!<arch>\ndebian-bin", "cannot be unpacked: dpkg-deb: error: "),
                 ("no firmware in it", without_firmware.read_bytes(), "holds no usr/share/OVMF/OVMF_CODE_4M.fd")]
        for name, package, fault in cases:
            with self.subTest(name), \
                    self.fake_apt({"show": completed([], stdout=SHOW), "download": completed([])}, package):
                with self.assertRaises(archive.DamagedPackage) as caught:
                    releases.ovmf(RELEASE)
                message = str(caught.exception)
                self.assertTrue(message.startswith(f"ovmf_{VERSION}_all.deb {fault}"), message)
                self.assertTrue(message.endswith(archive.DISCARDED), message)
                self.assertEqual(list(self.cache.iterdir()), [])
        with self.fake_apt({"show": completed([], stdout=SHOW), "download": completed([])}):
            self.assertEqual(releases.ovmf(RELEASE).code.read_bytes(), b"CODE")


class ImagesWindowTest(unittest.TestCase):
    def test_read_from_the_build(self):
        cases = [("KIT_PCIE_BASE_ADDRESS:STRING=0xE0000000\n", 0xE0000000),
                 ("//Memory address\nKIT_PCIE_BASE_ADDRESS:STRING=0xB0000000\nOTHER:BOOL=ON\n", 0xB0000000),
                 # Set on the command line: decimal, or without a type.
                 ("KIT_PCIE_BASE_ADDRESS:STRING=3758096384\n", 0xE0000000),
                 ("KIT_PCIE_BASE_ADDRESS:UNINITIALIZED=2952790016\n", 0xB0000000)]
        with tempfile.TemporaryDirectory() as folder:
            cache = Path(folder) / "CMakeCache.txt"
            for text, window in cases:
                cache.write_text(text)
                self.assertEqual(releases.images_window(cache), window)
            for text, message in (("OTHER:BOOL=ON\n", "sets no KIT_PCIE_BASE_ADDRESS"),
                                  ("KIT_PCIE_BASE_ADDRESS:STRING=high\n", "is high, not an address")):
                cache.write_text(text)
                with self.assertRaisesRegex(releases.WindowError, message):
                    releases.images_window(cache)
            cache.unlink()
            with self.assertRaisesRegex(releases.WindowError, "cannot read the images' window"):
                releases.images_window(cache)


if __name__ == "__main__":
    unittest.main()
