"""The places the tools read and write: the checkout, each preset's build
and its images, the flash images, the BMC's module, Debian's OVMF files and
the shared download cache."""

import os
from pathlib import Path

from .proc import CommandError

ROOT = Path(__file__).resolve().parents[3]
BUILD = ROOT / "build" / "emulator"
SHIPPED = ROOT / "build" / "firmware"

PRODUCT_IMAGES = ("SlotInventoryDriver.efi", "CmosResetDriver.efi", "ExpanderAccessDriver.efi")
FIXTURE_IMAGE = "BoardFixture.efi"
# The board's boot-options component, for a board with a BMC only: it sets
# "IpmiCmosClear" for CmosResetDriver from the BMC's boot flags.
BOOT_OPTIONS_IMAGE = "IpmiBootOptionsDxe.efi"
# The I2C master over q35's SMBus controller, for a board that asks for it.
SMBUS_MASTER_IMAGE = "SmbusI2cMasterDxe.efi"
PROBE_IMAGES = ("ExpanderProbe.efi", "SmbiosDump.efi")

# OVMF's flash image with the fixture and the three drivers in its DXE
# volume, written by each preset's build from its release's OVMF; for a
# board with a BMC, the same with the boot-options component after the
# fixture, ahead of the drivers; for a board with the SMBus master, the
# same with the master after the fixture.
FLASH_NAME = "flash.fd"
FLASH_NAME_BMC = "flash-bmc.fd"
FLASH_NAME_SMBUS = "flash-smbus.fd"

# Debian's installed OVMF (2022.11 on Debian 12).
OVMF_CODE = Path("/usr/share/OVMF/OVMF_CODE_4M.fd")
OVMF_VARS = Path("/usr/share/OVMF/OVMF_VARS_4M.fd")

# ipmi_sim's boot-options module, a host library built by the host preset
# (tests/emulator/bmc/CMakeLists.txt).
BMC_MODULE = ROOT / "build" / "host" / "bmc" / "libipmi_boot_options.so"


def cache_root():
    """The download cache every checkout on the machine shares."""
    base = os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache"
    return Path(base) / "board-dxe-drivers"


def build_folder(release):
    return ROOT / "build" / release.preset


def cmake_cache(release):
    return build_folder(release) / "CMakeCache.txt"


def _existing(paths, release):
    for path in paths:
        if not path.exists():
            raise CommandError(f"{path} is missing: build the {release.preset} preset first "
                               f"(boot-board without --no-build does)")
    return paths


def shell_images(bmc=False, smbus=False):
    """The images the shell loads, by file name, in load order: the fixture,
    with a BMC the boot-options component, with smbus the SMBus master,
    then the three drivers. The component comes before CmosResetDriver,
    which reads the variable it sets at once when loaded; the master comes
    after the fixture, which reads the settings it goes by, and installs
    itself at once when loaded from the shell."""
    return ((FIXTURE_IMAGE,) + ((BOOT_OPTIONS_IMAGE,) if bmc else ())
            + ((SMBUS_MASTER_IMAGE,) if smbus else ()) + PRODUCT_IMAGES)


def image_paths(from_shell, release, bmc=False, images=None, smbus=False):
    """The files the boot disk needs: from the shell, the images of
    shell_images(bmc, smbus) and the probes, in load order; as shipped, the
    probes only. images: the folder of product images to boot in place of
    the preset's."""
    folder = build_folder(release)
    products = Path(images) if images is not None else folder / "images"
    paths = []
    if from_shell:
        paths += [(products if name in PRODUCT_IMAGES else folder / "emulator") / name
                  for name in shell_images(bmc, smbus)]
    paths += [folder / "emulator" / name for name in PROBE_IMAGES]
    return _existing(paths, release)


def shipped_images(images=None):
    """The product images as the firmware preset builds them: what the board
    ships; or those of the folder images (--images)."""
    return [(Path(images) if images is not None else SHIPPED / "images") / name
            for name in PRODUCT_IMAGES]


def missing_images(images):
    """The files --images DIR lacks: each product image and the dependency
    expression (NAME.depex) of the build that made it."""
    folder = Path(images)
    wanted = [name for image in PRODUCT_IMAGES for name in (image, Path(image).stem + ".depex")]
    return [name for name in wanted if not (folder / name).is_file()]


def flash_image(release, bmc=False, smbus=False):
    """The flash image to boot as shipped: with bmc, the one holding the
    boot-options component; with smbus, the one holding the SMBus master.
    No image holds both (the board tools refuse such a board as shipped)."""
    if bmc and smbus:
        raise CommandError("no flash image holds both the boot-options component and the SMBus "
                           "master: boot the board with --from-shell")
    name = FLASH_NAME_BMC if bmc else FLASH_NAME_SMBUS if smbus else FLASH_NAME
    return _existing([build_folder(release) / name], release)[0]
