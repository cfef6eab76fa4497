"""QEMU's accelerator: KVM tried once per machine with a probe boot, the
answer cached, TCG where KVM does not run the firmware; with a stand-in
QEMU on PATH."""

import json
import os
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from boardtools.emulator import accel

# A stand-in qemu-system-x86_64: MODE in its environment says how KVM fares.
FAKE_QEMU = """#!/bin/sh
echo "$@" >> "$CALLS"
case "$MODE" in
  works) printf 'BdsDxe: loading\\r\\nShell> ' ; sleep 30 ;;
  internal) echo 'KVM internal error. Suberror: 1' >&2 ; echo 'emulation failure' >&2 ; sleep 30 ;;
  exits) echo 'qemu-system-x86_64: failed to initialize kvm: Permission denied' >&2 ; exit 1 ;;
  hangs) sleep 30 ;;
esac
"""


class AccelTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = Path(folder.name)
        (self.folder / "bin").mkdir()
        qemu = self.folder / "bin" / "qemu-system-x86_64"
        qemu.write_text(FAKE_QEMU)
        qemu.chmod(0o755)
        device = self.folder / "kvm"
        device.touch()
        self.calls = self.folder / "calls.txt"
        for patcher in (mock.patch.dict(os.environ, {"PATH": f"{qemu.parent}{os.pathsep}{os.environ['PATH']}",
                                                      "XDG_CACHE_HOME": str(self.folder / "cache"),
                                                      "CALLS": str(self.calls)}),
                        mock.patch.object(accel, "KVM_DEVICE", device),
                        mock.patch.object(accel, "PROBE_SECONDS", 3)):
            patcher.start()
            self.addCleanup(patcher.stop)

    def choose(self, asked, mode):
        with mock.patch.dict(os.environ, {"MODE": mode}):
            started = time.monotonic()
            chosen = accel.choose(asked, Path("CODE.fd"), Path("VARS.fd"))
            self.assertLess(time.monotonic() - started, 10)
            return chosen

    def probes(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []

    def test_auto_takes_kvm_where_it_boots_the_firmware_and_remembers(self):
        self.assertEqual(self.choose("auto", "works").name, "kvm")
        self.assertIn("-machine q35,accel=kvm", self.probes()[0])
        self.assertIn("file=VARS.fd", self.probes()[0])
        self.assertIn("snapshot=on", self.probes()[0])   # the store is never written
        # Cached: no second probe, even if KVM would now fail.
        again = self.choose("auto", "internal")
        self.assertEqual((again.name, len(self.probes())), ("kvm", 1))
        self.assertIn("as found before", again.reason)

    def test_each_way_kvm_fails_gives_tcg_and_says_why(self):
        for mode, why in (("internal", "KVM internal error. Suberror: 1"),
                          ("exits", "qemu-system-x86_64: failed to initialize kvm: Permission denied"),
                          ("hangs", "the probe boot did not reach the shell within 3 s")):
            with self.subTest(mode):
                (self.folder / "cache" / "board-dxe-drivers" / accel.CACHE_FILE).unlink(missing_ok=True)
                chosen = self.choose("auto", mode)
                self.assertEqual(chosen.name, "tcg")
                self.assertIn(why, chosen.reason)
                cache = json.loads((self.folder / "cache" / "board-dxe-drivers" / accel.CACHE_FILE).read_text())
                self.assertEqual(cache[accel.machine_key()], {"kvm": False, "why": why})
                # kvm asked for on such a machine is refused with QEMU's words.
                with self.assertRaisesRegex(accel.AccelError, f"--accel kvm: .*{why}"):
                    self.choose("kvm", mode)

    def test_tcg_asks_nothing_and_no_device_needs_no_probe(self):
        self.assertEqual(self.choose("tcg", "works").name, "tcg")
        with mock.patch.object(accel, "KVM_DEVICE", self.folder / "missing"):
            chosen = self.choose("auto", "works")
        self.assertEqual(chosen.name, "tcg")
        self.assertIn("does not exist", chosen.reason)
        self.assertEqual(self.probes(), [])


if __name__ == "__main__":
    unittest.main()
