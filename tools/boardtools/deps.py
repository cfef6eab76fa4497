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
PROBE_IMAGES = ("ExpanderProbe.efi", "SmbiosDump.efi")

# OVMF's flash image with the fixture and the three drivers in its DXE
# volume, written by the emulator build.
FLASH_IMAGE = BUILD / "flash.fd"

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
    print("boot-board: checking for the tools and OVMF files the build and the boots need",
          file=sys.stderr, flush=True)
    missing = [tool for tool in TOOLS if shutil.which(tool) is None]
    if missing or not OVMF_CODE.exists() or not OVMF_VARS.exists():
        print(f"boot-board: installing what is missing ({', '.join(missing) or 'ovmf'})",
              file=sys.stderr)
        subprocess.run([str(ROOT / "tools" / "install-deps")], check=True)


def build_images():
    first = not (BUILD / "CMakeCache.txt").exists()
    print(f"boot-board: building the emulator preset's images and flash image in {BUILD}"
          f"{' (the first build takes about half a minute)' if first else ''}",
          file=sys.stderr, flush=True)
    if first:
        run(["cmake", "--preset", "emulator"], cwd=ROOT)
    run(["cmake", "--build", "--preset", "emulator"], cwd=ROOT)


def image_paths(from_shell=True):
    """The files the boot disk needs: from the shell, the fixture, the three
    images and the probes, in load order; as shipped, the probes only."""
    paths = []
    if from_shell:
        paths += [BUILD / "emulator" / FIXTURE_IMAGE]
        paths += [BUILD / "images" / name for name in PRODUCT_IMAGES]
    paths += [BUILD / "emulator" / name for name in PROBE_IMAGES]
    for path in paths:
        if not path.exists():
            raise CommandError(f"{path} is missing: build the emulator preset first")
    return paths


def flash_image():
    if not FLASH_IMAGE.exists():
        raise CommandError(f"{FLASH_IMAGE} is missing: build the emulator preset first")
    return FLASH_IMAGE
