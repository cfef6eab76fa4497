"""What a run needs on the machine: the Debian packages it installs, and
the builds of the preset a firmware release boots (releases.py): the
firmware preset's, the shipped ones, in 2025.02; the emulator preset's in
2022.11, and the host preset's BMC module."""

import shutil
import subprocess
import sys

from ..base.paths import OVMF_CODE, OVMF_VARS, ROOT, build_folder, cmake_cache
from ..base.proc import CommandError, run

# The flash image's base, which the tool gives the firmware preset: the
# fetched release's OVMF (the emulator preset takes OVMF_CODE by default).
FLASH_BASE_SETTING = "OVMF_FLASH_BASE"

TOOLS = ("qemu-system-x86_64", "mformat", "mcopy", "dmidecode", "lspci", "cmake", "ninja", "clang++",
         "lld-link", "llvm-ar", "ipmi_sim", "ipmitool")
# ipmi_sim's boot-options module, a host library: the host preset builds it.
BMC_MODULE_TARGET = "ipmi_boot_options"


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
