"""What a run needs on the machine: the Debian packages, and the emulator
preset's images."""

import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "emulator"

PRODUCT_IMAGES = ("SlotInventoryDriver.efi", "CmosResetDriver.efi", "ExpanderAccessDriver.efi")
FIXTURE_IMAGE = "BoardFixture.efi"
# The board's boot-options component, for a board with a BMC only: it sets
# "IpmiCmosClear" for CmosResetDriver from the BMC's boot flags.
BOOT_OPTIONS_IMAGE = "IpmiBootOptionsDxe.efi"
PROBE_IMAGES = ("ExpanderProbe.efi", "SmbiosDump.efi")

# OVMF's flash image with the fixture and the three drivers in its DXE
# volume, written by the emulator build; for a board with a BMC, the same
# with the boot-options component after the fixture, ahead of the drivers.
FLASH_IMAGE = BUILD / "flash.fd"
FLASH_IMAGE_BMC = BUILD / "flash-bmc.fd"

OVMF_CODE = Path("/usr/share/OVMF/OVMF_CODE_4M.fd")
OVMF_VARS = Path("/usr/share/OVMF/OVMF_VARS_4M.fd")
TOOLS = ("qemu-system-x86_64", "mformat", "mcopy", "dmidecode", "lspci", "cmake", "ninja", "clang++",
         "lld-link", "llvm-ar")


class CommandError(RuntimeError):
    """A command the tool runs failed."""


def run(command, **options):
    """Runs command; its output on success, CommandError (with the output
    on stderr) otherwise."""
    result = subprocess.run([str(part) for part in command], capture_output=True, text=True,
                            **options)
    if result.returncode != 0:
        sys.stderr.write(result.stdout + result.stderr)
        raise CommandError(f"{' '.join(map(str, command))} failed ({result.returncode})")
    return result.stdout


def ensure_dependencies():
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing or not OVMF_CODE.exists() or not OVMF_VARS.exists():
        print(f"boot-board: installing what is missing ({', '.join(missing) or 'ovmf'})",
              file=sys.stderr)
        subprocess.run([str(ROOT / "tools" / "install-deps")], check=True)


def build_images():
    if not (BUILD / "CMakeCache.txt").exists():
        run(["cmake", "--preset", "emulator"], cwd=ROOT)
    run(["cmake", "--build", "--preset", "emulator"], cwd=ROOT)


def shell_images(bmc=False):
    """The images the shell loads, by file name, in load order: the fixture,
    with a BMC the boot-options component, then the three drivers. The
    component comes before CmosResetDriver, which reads the variable it sets
    at once when loaded."""
    return (FIXTURE_IMAGE,) + ((BOOT_OPTIONS_IMAGE,) if bmc else ()) + PRODUCT_IMAGES


def image_paths(from_shell=True, bmc=False):
    """The files the boot disk needs: from the shell, the images of
    shell_images(bmc) and the probes, in load order; as shipped, the probes
    only."""
    paths = []
    if from_shell:
        paths += [BUILD / ("images" if name in PRODUCT_IMAGES else "emulator") / name
                  for name in shell_images(bmc)]
    paths += [BUILD / "emulator" / name for name in PROBE_IMAGES]
    for path in paths:
        if not path.exists():
            raise CommandError(f"{path} is missing: build the emulator preset first")
    return paths


def flash_image(bmc=False):
    """The flash image to boot as shipped: with bmc, the one holding the
    boot-options component."""
    path = FLASH_IMAGE_BMC if bmc else FLASH_IMAGE
    if not path.exists():
        raise CommandError(f"{path} is missing: build the emulator preset first")
    return path
