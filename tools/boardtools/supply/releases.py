"""The firmware releases a board boots in, and the PCI Express window check.

2025.02 is Debian 13's `ovmf`, fetched from Debian's archive with an apt
configuration of its own (archive.fetch_from_suite) into the shared cache,
unpacked with `dpkg-deb -x`, never installed. It puts q35's configuration window at 0xE0000000, where the
board has it, so it boots the firmware preset's images: the shipped ones.

2022.11 is Debian 12's `ovmf`, installed on the machine. It puts the window
at 0xB0000000, so it boots the emulator preset's images, built for that
window.

The window each side uses is read, never assumed: the images' from their
build's CMake cache, the firmware's from its ACPI MCFG table (the SMBIOS
dump probe writes it to mcfg.txt).
"""
import re
from dataclasses import dataclass
from pathlib import Path

from . import archive

PACKAGE = "ovmf"
CODE_NAME = "OVMF_CODE_4M.fd"
VARS_NAME = "OVMF_VARS_4M.fd"
PACKAGE_FOLDER = "usr/share/OVMF"
INSTALLED_FOLDER = Path("/usr/share/OVMF")


@dataclass(frozen=True)
class Release:
    name: str
    debian: str          # the Debian release whose ovmf package it is
    suite: str | None    # fetched from this suite; None: the machine's installed package
    preset: str          # the CMake preset whose images it boots

    @property
    def shipped(self):
        """Boots the images the board ships (the firmware preset's)."""
        return self.preset == "firmware"


RELEASES = {
    "2025.02": Release("2025.02", "Debian 13", "trixie", "firmware"),
    "2022.11": Release("2022.11", "Debian 12", None, "emulator"),
}
DEFAULT = "2025.02"
# The release that needs no download.
INSTALLED = "2022.11"


@dataclass(frozen=True)
class Ovmf:
    """One release's firmware files, as the run boots them."""
    release: Release
    version: str         # the package's Debian version
    code: Path
    vars: Path


# --- The fetched release ---------------------------------------------------------

def package(release):
    """The fetched release's package, as archive.py fetches it."""
    return archive.SuitePackage(f"OVMF {release.name}", PACKAGE, release.name, release.suite,
                                release.debian, "ovmf",
                                ((f"{PACKAGE_FOLDER}/{CODE_NAME}", CODE_NAME),
                                 (f"{PACKAGE_FOLDER}/{VARS_NAME}", VARS_NAME)))


def newest_cached(release):
    """The release's version folder fetched last into the cache, or None."""
    return archive.newest_cached(package(release))


def fetch(release):
    """(version, folder holding the two files) of a fetched release: the
    version its lists name or, when the archive cannot be reached, the newest
    the cache holds, with a one-line warning."""
    return archive.fetch_from_suite(
        package(release), "boot-board",
        f". --firmware {INSTALLED} boots the installed {PACKAGE}, which needs no download")


def installed_version():
    result = archive.run(["dpkg-query", "-W", "-f=${Version}", PACKAGE], archive.LOOKUP_TIMEOUT)
    return result.stdout.strip() if result.returncode == 0 else "not installed"


def ovmf(release, offline=False):
    """The release's firmware files and package version; offline: the
    newest fetched into the cache when there is one, asking no archive."""
    if release.suite is None:
        return Ovmf(release, installed_version(), INSTALLED_FOLDER / CODE_NAME, INSTALLED_FOLDER / VARS_NAME)
    cached = newest_cached(release) if offline else None
    if cached is not None:
        return Ovmf(release, archive.folder_version(cached)[1], cached / CODE_NAME,
                    cached / VARS_NAME)
    version, folder = fetch(release)
    return Ovmf(release, version, folder / CODE_NAME, folder / VARS_NAME)


# --- The window check ----------------------------------------------------------

class WindowError(RuntimeError):
    """The images' window cannot be read from their build."""


def images_window(cmake_cache):
    """KIT_PCIE_BASE_ADDRESS from a CMake cache, as an integer."""
    try:
        text = Path(cmake_cache).read_text()
    except OSError as error:
        raise WindowError(f"cannot read the images' window: {cmake_cache}: {error.strerror}") from None
    found = re.search(r"^KIT_PCIE_BASE_ADDRESS:\w+=(\S+)$", text, re.MULTILINE)
    if found is None:
        raise WindowError(f"{cmake_cache} sets no KIT_PCIE_BASE_ADDRESS")
    try:
        return int(found.group(1), 0)
    except ValueError:
        raise WindowError(f"{cmake_cache}: KIT_PCIE_BASE_ADDRESS is {found.group(1)}, "
                          "not an address") from None


def window_failure(images, mcfg_text):
    """The run's failure when the firmware's window (mcfg.txt: the MCFG
    table's base for segment 0, or nothing) is not the images' one; None
    when they agree."""
    words = mcfg_text.split()
    if not words:
        return ("the firmware's PCI Express window was not read: the dump found no ACPI MCFG "
                "table (mcfg.txt is empty)")
    try:
        firmware = int(words[0], 16)
    except ValueError:
        return f"mcfg.txt holds {words[0]!r}, not the firmware's window"
    if firmware != images:
        return (f"the images were built for the PCI Express window at 0x{images:08X}, but the "
                f"firmware's MCFG table puts it at 0x{firmware:08X}")
    return None
