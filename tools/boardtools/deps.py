"""What a run needs on the machine: the Debian packages, and the images of
the preset a firmware release boots (releases.py): the firmware preset's,
the shipped ones, in 2025.02; the emulator preset's in 2022.11."""

import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "emulator"
SHIPPED = ROOT / "build" / "firmware"

PRODUCT_IMAGES = ("SlotInventoryDriver.efi", "CmosResetDriver.efi", "ExpanderAccessDriver.efi")
FIXTURE_IMAGE = "BoardFixture.efi"
# The board's boot-options component, for a board with a BMC only: it sets
# "IpmiCmosClear" for CmosResetDriver from the BMC's boot flags.
BOOT_OPTIONS_IMAGE = "IpmiBootOptionsDxe.efi"
PROBE_IMAGES = ("ExpanderProbe.efi", "SmbiosDump.efi")

# OVMF's flash image with the fixture and the three drivers in its DXE
# volume, written by each preset's build from its release's OVMF; for a
# board with a BMC, the same with the boot-options component after the
# fixture, ahead of the drivers.
FLASH_NAME = "flash.fd"
FLASH_NAME_BMC = "flash-bmc.fd"
# The flash image's base, which the tool gives the firmware preset: the
# fetched release's OVMF (the emulator preset takes OVMF_CODE by default).
FLASH_BASE_SETTING = "OVMF_FLASH_BASE"

OVMF_CODE = Path("/usr/share/OVMF/OVMF_CODE_4M.fd")
OVMF_VARS = Path("/usr/share/OVMF/OVMF_VARS_4M.fd")
TOOLS = ("qemu-system-x86_64", "mformat", "mcopy", "dmidecode", "lspci", "cmake", "ninja", "clang++",
         "lld-link", "llvm-ar", "ipmi_sim", "ipmitool")
# ipmi_sim's boot-options module, a host library: the host preset builds it.
BMC_MODULE_TARGET = "ipmi_boot_options"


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


# The Debian package of each tool whose package has another name.
PACKAGES = {"qemu-system-x86_64": "qemu-system-x86", "mformat": "mtools", "mcopy": "mtools",
            "lspci": "pciutils", "ninja": "ninja-build", "clang++": "clang", "lld-link": "lld",
            "llvm-ar": "llvm", "ipmi_sim": "openipmi"}


def _missing_text(missing):
    return ", ".join(f"{tool} (package {PACKAGES.get(tool, tool)})" for tool in missing)


def ensure_dependencies():
    print("boot-board: checking for the tools and OVMF files the build and the boots need",
          file=sys.stderr, flush=True)
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing or not OVMF_CODE.exists() or not OVMF_VARS.exists():
        print(f"boot-board: installing what is missing: {_missing_text(missing) or 'ovmf'}",
              file=sys.stderr, flush=True)
        subprocess.run([str(ROOT / "tools" / "install-deps")], check=True)
    # A package installed without the command (removed by hand, or another
    # path): install-deps sees the package and does nothing.
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing:
        packages = sorted({PACKAGES.get(tool, tool) for tool in missing})
        raise CommandError(f"still missing: {_missing_text(missing)}: install "
                           f"{'it' if len(packages) == 1 else 'them'} with sudo apt-get install "
                           f"--reinstall {' '.join(packages)}")


def build_folder(release):
    return ROOT / "build" / release.preset


def cmake_cache(release):
    return build_folder(release) / "CMakeCache.txt"


def build_images(release, flash_base=None):
    """Builds the release's preset; flash_base: the OVMF flash image its
    flash.fd is built from, when not the preset's default."""
    first = not cmake_cache(release).exists()
    print(f"boot-board: building the {release.preset} preset's images and flash image in "
          f"{build_folder(release)}{' (the first build takes about half a minute)' if first else ''}",
          file=sys.stderr, flush=True)
    configure = ["cmake", "--preset", release.preset]
    if flash_base is not None:
        configure.append(f"-D{FLASH_BASE_SETTING}={flash_base}")
        cache = cmake_cache(release)
        if not cache.exists() or f"{FLASH_BASE_SETTING}:FILEPATH={flash_base}\n" not in cache.read_text():
            run(configure, cwd=ROOT)
    elif not cmake_cache(release).exists():
        run(configure, cwd=ROOT)
    run(["cmake", "--build", "--preset", release.preset], cwd=ROOT)


def build_bmc_module():
    """The host preset's ipmi_sim module alone, for a board with a BMC."""
    print("boot-board: building the BMC's boot-options module in build/host",
          file=sys.stderr, flush=True)
    if not (ROOT / "build" / "host" / "CMakeCache.txt").exists():
        run(["cmake", "--preset", "host"], cwd=ROOT)
    run(["cmake", "--build", "--preset", "host", "--target", BMC_MODULE_TARGET], cwd=ROOT)


def _existing(paths, release):
    for path in paths:
        if not path.exists():
            raise CommandError(f"{path} is missing: build the {release.preset} preset first "
                               f"(boot-board without --no-build does)")
    return paths


def shell_images(bmc=False):
    """The images the shell loads, by file name, in load order: the fixture,
    with a BMC the boot-options component, then the three drivers. The
    component comes before CmosResetDriver, which reads the variable it sets
    at once when loaded."""
    return (FIXTURE_IMAGE,) + ((BOOT_OPTIONS_IMAGE,) if bmc else ()) + PRODUCT_IMAGES


def image_paths(from_shell, release, bmc=False):
    """The files the boot disk needs: from the shell, the images of
    shell_images(bmc) and the probes, in load order; as shipped, the probes
    only."""
    folder = build_folder(release)
    paths = []
    if from_shell:
        paths += [folder / ("images" if name in PRODUCT_IMAGES else "emulator") / name
                  for name in shell_images(bmc)]
    paths += [folder / "emulator" / name for name in PROBE_IMAGES]
    return _existing(paths, release)


def shipped_images():
    """The product images as the firmware preset builds them: what the board ships."""
    return [SHIPPED / "images" / name for name in PRODUCT_IMAGES]


def flash_image(release, bmc=False):
    """The flash image to boot as shipped: with bmc, the one holding the
    boot-options component."""
    return _existing([build_folder(release) / (FLASH_NAME_BMC if bmc else FLASH_NAME)], release)[0]
