"""The shell scripts of both ways and QEMU's command line."""

import tempfile
import unittest
from pathlib import Path
from unittest import mock

from boardtools import deps, qemu, releases
from boardtools.board import parse_board

CLEAR = 'cmos_clear = [1, 0]\ncmos_clear_guid = "3f2504e0-4f89-11d3-9a0c-0305e82c3301"\n'


class ScriptTest(unittest.TestCase):
    def test_as_shipped_the_shell_only_lists_and_probes(self):
        self.assertEqual(qemu.startup_script(parse_board(CLEAR, "b.toml")),
                         "dh -p LoadedImage\r\nfs0:\\ExpanderProbe.efi\r\nfs0:\\SmbiosDump.efi\r\n"
                         "reset -s\r\n")

    def test_from_the_shell_it_sets_the_request_and_loads_in_order(self):
        self.assertEqual(
            qemu.startup_script(parse_board(CLEAR, "b.toml"), from_shell=True).split("\r\n"),
            ["setvar IpmiCmosClear -guid 3F2504E0-4F89-11D3-9A0C-0305E82C3301 -bs -rt =0100",
             "load fs0:\\BoardFixture.efi", "load fs0:\\SlotInventoryDriver.efi",
             "load fs0:\\CmosResetDriver.efi", "load fs0:\\ExpanderAccessDriver.efi",
             "fs0:\\ExpanderProbe.efi", "fs0:\\SmbiosDump.efi", "reset -s", ""])
        self.assertNotIn("setvar", qemu.startup_script(parse_board("", "b.toml"), from_shell=True))

    def test_with_a_bmc_the_boot_options_component_loads_before_the_clear_driver(self):
        lines = qemu.startup_script(parse_board("", "b.toml"), from_shell=True, bmc=True).split("\r\n")
        loads = [line for line in lines if line.startswith("load ")]
        self.assertEqual(loads, ["load fs0:\\BoardFixture.efi", "load fs0:\\IpmiBootOptionsDxe.efi",
                                 "load fs0:\\SlotInventoryDriver.efi", "load fs0:\\CmosResetDriver.efi",
                                 "load fs0:\\ExpanderAccessDriver.efi"])
        # As shipped the flash image holds it: the script is the same.
        self.assertEqual(qemu.startup_script(parse_board("", "b.toml"), bmc=True),
                         qemu.startup_script(parse_board("", "b.toml")))

    def test_the_clear_request_goes_to_the_non_volatile_store(self):
        self.assertEqual(qemu.clear_request_script(parse_board(CLEAR, "b.toml")),
                         "setvar IpmiCmosClear -guid 3F2504E0-4F89-11D3-9A0C-0305E82C3301 -bs -rt -nv "
                         "=0100\r\nreset -s\r\n")


class ImagesTest(unittest.TestCase):
    def test_a_bmc_adds_the_component_to_the_disk_and_picks_the_flash_image(self):
        release = releases.RELEASES["2022.11"]
        with tempfile.TemporaryDirectory() as scratch:
            root = Path(scratch)
            build = root / "build" / release.preset
            names = [f"emulator/{deps.FIXTURE_IMAGE}", f"emulator/{deps.BOOT_OPTIONS_IMAGE}",
                     *(f"images/{name}" for name in deps.PRODUCT_IMAGES),
                     *(f"emulator/{name}" for name in deps.PROBE_IMAGES)]
            for name in names + ["flash.fd", "flash-bmc.fd"]:
                (build / name).parent.mkdir(parents=True, exist_ok=True)
                (build / name).touch()
            with mock.patch.object(deps, "ROOT", root):
                self.assertEqual(deps.image_paths(True, release, bmc=True),
                                 [build / name for name in names])
                self.assertEqual(deps.image_paths(True, release),
                                 [build / name for name in names if deps.BOOT_OPTIONS_IMAGE not in name])
                self.assertEqual(deps.flash_image(release), build / "flash.fd")
                self.assertEqual(deps.flash_image(release, bmc=True), build / "flash-bmc.fd")
                (build / "flash-bmc.fd").unlink()
                with self.assertRaisesRegex(deps.CommandError, "flash-bmc.fd is missing"):
                    deps.flash_image(release, bmc=True)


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

    def test_linux_gets_a_cpu_for_each_150_root_ports(self):
        from boardtools import linux
        self.assertEqual([linux.guest_cpus(ports) for ports in (0, 149, 150, 255)], [1, 1, 2, 2])
        command = qemu.qemu_command("c.fd", "v.fd", "b.img", {}, {}, [], cpus=2)
        self.assertEqual(command[command.index("-smp") + 1], "2")


if __name__ == "__main__":
    unittest.main()
