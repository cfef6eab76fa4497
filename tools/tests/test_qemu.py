"""QEMU's command line and the build's places it boots from."""

import tempfile
import unittest
from pathlib import Path
from unittest import mock

from boardtools.base import paths, proc
from boardtools.emulator import qemu
from boardtools.supply import releases



class ImagesTest(unittest.TestCase):
    def test_a_bmc_adds_the_component_to_the_disk_and_picks_the_flash_image(self):
        release = releases.RELEASES["2022.11"]
        with tempfile.TemporaryDirectory() as scratch:
            root = Path(scratch)
            build = root / "build" / release.preset
            names = [f"emulator/{paths.FIXTURE_IMAGE}", f"emulator/{paths.BOOT_OPTIONS_IMAGE}",
                     *(f"images/{name}" for name in paths.PRODUCT_IMAGES),
                     *(f"emulator/{name}" for name in paths.PROBE_IMAGES)]
            for name in names + ["flash.fd", "flash-bmc.fd"]:
                (build / name).parent.mkdir(parents=True, exist_ok=True)
                (build / name).touch()
            with mock.patch.object(paths, "ROOT", root):
                self.assertEqual(paths.image_paths(True, release, bmc=True),
                                 [build / name for name in names])
                self.assertEqual(paths.image_paths(True, release),
                                 [build / name for name in names if paths.BOOT_OPTIONS_IMAGE not in name])
                self.assertEqual(paths.flash_image(release), build / "flash.fd")
                self.assertEqual(paths.flash_image(release, bmc=True), build / "flash-bmc.fd")
                (build / "flash-bmc.fd").unlink()
                with self.assertRaisesRegex(proc.CommandError, "flash-bmc.fd is missing"):
                    paths.flash_image(release, bmc=True)

    def test_the_smbus_master_loads_after_the_fixture_and_picks_its_flash_image(self):
        release = releases.RELEASES["2022.11"]
        with tempfile.TemporaryDirectory() as scratch:
            root = Path(scratch)
            build = root / "build" / release.preset
            names = [f"emulator/{paths.FIXTURE_IMAGE}", f"emulator/{paths.SMBUS_MASTER_IMAGE}",
                     *(f"images/{name}" for name in paths.PRODUCT_IMAGES),
                     *(f"emulator/{name}" for name in paths.PROBE_IMAGES)]
            for name in names + ["flash-smbus.fd"]:
                (build / name).parent.mkdir(parents=True, exist_ok=True)
                (build / name).touch()
            with mock.patch.object(paths, "ROOT", root):
                self.assertEqual(paths.image_paths(True, release, smbus=True),
                                 [build / name for name in names])
                self.assertEqual(paths.flash_image(release, smbus=True), build / "flash-smbus.fd")
                with self.assertRaisesRegex(proc.CommandError, "no flash image holds both"):
                    paths.flash_image(release, bmc=True, smbus=True)
        # With a BMC too, the component still comes before the master.
        self.assertEqual(paths.shell_images(bmc=True, smbus=True),
                         (paths.FIXTURE_IMAGE, paths.BOOT_OPTIONS_IMAGE, paths.SMBUS_MASTER_IMAGE,
                          *paths.PRODUCT_IMAGES))


class CommandTest(unittest.TestCase):
    def test_channels_and_devices_follow_the_firmware(self):
        command = qemu.qemu_command("code.fd", "vars.fd", "boot.img", {0x4F0: "debug.log"},
                                    {"opt/board/settings": "settings.bin"}, ["-device", "x"])
        self.assertEqual(command[command.index("-m") + 1], "256")
        joined = " ".join(command)
        self.assertIn("-drive if=pflash,format=raw,readonly=on,file=code.fd "
                      "-drive if=pflash,format=raw,file=vars.fd -drive format=raw,file=boot.img", joined)
        self.assertIn("-chardev file,id=port4f0,path=debug.log -device isa-debugcon,iobase=0x4f0,"
                      "chardev=port4f0", joined)
        self.assertIn("-fw_cfg name=opt/board/settings,file=settings.bin", joined)
        self.assertEqual(command[-2:], ["-device", "x"])
        self.assertIn("-net none", joined)   # no NIC: its option ROM costs minutes
        self.assertNotIn("-smp", command)
        self.assertEqual(command[command.index("-machine") + 1], "q35,accel=tcg")
        kvm = qemu.qemu_command("code.fd", "vars.fd", "boot.img", {}, {}, [], accel="kvm")
        self.assertEqual(kvm[kvm.index("-machine") + 1], "q35,accel=kvm")

    def test_linux_gets_a_cpu_for_each_150_root_ports(self):
        from boardtools.emulator import linux
        self.assertEqual([linux.guest_cpus(ports) for ports in (0, 149, 150, 255)], [1, 1, 2, 2])
        command = qemu.qemu_command("c.fd", "v.fd", "b.img", {}, {}, [], cpus=2)
        self.assertEqual(command[command.index("-smp") + 1], "2")
        # Under TCG the CPUs share one thread; KVM keeps its own.
        self.assertEqual(command[command.index("-machine"):command.index("-machine") + 4],
                         ["-machine", "q35", "-accel", "tcg,thread=single"])
        kvm = qemu.qemu_command("c.fd", "v.fd", "b.img", {}, {}, [], cpus=2, accel="kvm")
        self.assertEqual(kvm[kvm.index("-machine") + 1], "q35,accel=kvm")
        self.assertNotIn("-accel", kvm)


if __name__ == "__main__":
    unittest.main()
