"""The firmware releases a board boots in, and the PCI Express window check.

2025.02 is Debian 13's `ovmf`, fetched from Debian's archive with an apt
configuration of its own (its own sources list naming `trixie`, its own
lists and cache folders, the archive's address taken from the machine's apt
sources) into the shared cache, unpacked with `dpkg-deb -x`, never
installed. It puts q35's configuration window at 0xE0000000, where the
board has it, so it boots the firmware preset's images: the shipped ones.

2022.11 is Debian 12's `ovmf`, installed on the machine. It puts the window
at 0xB0000000, so it boots the emulator preset's images, built for that
window.

The window each side uses is read, never assumed: the images' from their
build's CMake cache, the firmware's from its ACPI MCFG table (the SMBIOS
dump probe writes it to mcfg.txt).
"""
import re
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

from . import archive
from .archive import ArchiveUnreachable, DamagedPackage, FetchError, StaleLists

PACKAGE = "ovmf"
CODE_NAME = "OVMF_CODE_4M.fd"
VARS_NAME = "OVMF_VARS_4M.fd"
PACKAGE_FOLDER = "usr/share/OVMF"
INSTALLED_FOLDER = Path("/usr/share/OVMF")
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
APT_SOURCES = (Path("/etc/apt/sources.list"), Path("/etc/apt/sources.list.d"))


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


# --- The private apt configuration ------------------------------------------

def cache_folder():
    return archive.cache_root() / "ovmf"


def archive_uri(texts):
    """The Debian archive's address from the machine's apt sources (one-line
    or deb822 texts): the first `deb` source of a release suite (no
    -security or -updates), None when there is none."""
    for text in texts:
        for stanza in re.split(r"\n\s*\n", text):
            fields = {}
            for line in stanza.splitlines():
                key, colon, value = line.partition(":")
                if colon and not line.startswith((" ", "#")):
                    fields[key.strip().lower()] = value.split()
            if "uris" in fields and "deb" in fields.get("types", []) and \
                    any("-" not in suite for suite in fields.get("suites", [])):
                return fields["uris"][0]
        for line in text.splitlines():
            words = re.sub(r"\[[^]]*\]", "", line).split()
            if len(words) >= 3 and words[0] == "deb" and "-" not in words[2]:
                return words[1]
    return None


def machine_sources():
    files = [APT_SOURCES[0]] + sorted(APT_SOURCES[1].glob("*.list")) + sorted(APT_SOURCES[1].glob("*.sources"))
    return [path.read_text(errors="replace") for path in files if path.is_file()]


def apt_configuration(release, folder, uri):
    """Writes the release's sources list and folders under folder; apt's
    options that use them and nothing of the machine's own configuration
    but its keyring."""
    folder = Path(folder)
    for name in ("lists/partial", "cache/archives/partial"):
        (folder / name).mkdir(parents=True, exist_ok=True)
    sources = folder / "sources.list"
    sources.write_text(f"deb [signed-by={KEYRING}] {uri} {release.suite} main\n")
    settings = {"Dir::Etc::SourceList": sources, "Dir::Etc::SourceParts": "/dev/null",
                "Dir::Etc::Preferences": "/dev/null", "Dir::Etc::PreferencesParts": "/dev/null",
                "Dir::State::Lists": folder / "lists", "Dir::Cache": folder / "cache",
                "Dir::State::status": "/dev/null"}
    return [word for key, value in settings.items() for word in ("-o", f"{key}={value}")]


def _listed_version(options):
    """The package's version by the private lists, or None."""
    result = archive.run(["apt-cache", *options, "show", "--no-all-versions", PACKAGE],
                         archive.LOOKUP_TIMEOUT, f"apt-cache show {PACKAGE}")
    found = re.search(r"^Version: (\S+)$", result.stdout, re.MULTILINE)
    return found.group(1) if found else None


def _unpack(deb, target):
    """The two firmware files of the package, by dpkg-deb -x, into target."""
    with tempfile.TemporaryDirectory(prefix="unpack-", dir=cache_folder()) as folder:
        result = archive.run(["dpkg-deb", "-x", str(deb), folder], archive.LOOKUP_TIMEOUT)
        if result.returncode != 0:
            raise DamagedPackage(f"{Path(deb).name} cannot be unpacked: "
                                 f"{archive.apt_message(result.stderr)}")
        files = {name: Path(folder, PACKAGE_FOLDER, name) for name in (CODE_NAME, VARS_NAME)}
        for name, path in files.items():
            if not path.is_file():
                raise DamagedPackage(f"{Path(deb).name} holds no {PACKAGE_FOLDER}/{name}")
        # The firmware file last: its presence says the folder is whole.
        for name in (VARS_NAME, CODE_NAME):
            archive.write_whole(target / name, files[name].read_bytes())


def _fetch_current(release):
    uri = archive_uri(machine_sources())
    if uri is None:
        raise FetchError("the machine's apt sources name no Debian archive to fetch "
                         f"{release.debian}'s {PACKAGE} from")
    options = apt_configuration(release, cache_folder() / f"apt-{release.suite}", uri)
    version = _listed_version(options)
    for attempt in range(2):
        if version is None:
            archive.update(options)
            version = _listed_version(options)
            if version is None:
                raise FetchError(f"{release.debian}'s package lists ({release.suite}) know no {PACKAGE}")
        target = archive.version_folder(cache_folder(), PACKAGE, version)
        if (target / CODE_NAME).is_file():
            return version, target
        with tempfile.TemporaryDirectory(prefix="download-", dir=cache_folder()) as folder:
            try:
                _unpack(archive.download(PACKAGE, version, folder, options), target)
                return version, target
            except StaleLists as error:
                if attempt == 1:
                    raise FetchError(f"the archive has no such package even after apt-get update: "
                                     f"{error}") from None
                version = None
            except DamagedPackage as error:
                raise DamagedPackage(f"{error}{archive.DISCARDED}") from None


def newest_cached(release):
    """The release's version folder fetched last into the cache, or None."""
    folders = [path.parent for path in cache_folder().glob(f"{PACKAGE}_{release.name}-*/{CODE_NAME}")
               if path.is_file()]
    return max(folders, key=lambda path: (path / CODE_NAME).stat().st_mtime) if folders else None


def fetch(release):
    """(version, folder holding the two files) of a fetched release: the
    version its lists name or, when the archive cannot be reached, the newest
    the cache holds, with a one-line warning."""
    cache_folder().mkdir(parents=True, exist_ok=True)
    try:
        version, folder = _fetch_current(release)
    except ArchiveUnreachable as error:
        folder = newest_cached(release)
        if folder is None:
            raise FetchError(f"OVMF {release.name} ({release.debian}'s {PACKAGE}) is not in the "
                             f"cache and cannot be fetched: {error}. --firmware {INSTALLED} "
                             f"boots the installed {PACKAGE}, which needs no download") from None
        version = archive.folder_version(folder)[1]
        print(f"boot-board: warning: {error}; using {PACKAGE} {version} from the cache",
              file=sys.stderr)
    if not version.startswith(release.name):
        raise FetchError(f"{release.debian}'s {PACKAGE} is now {version}, not OVMF {release.name}")
    return version, folder


def installed_version():
    result = archive.run(["dpkg-query", "-W", "-f=${Version}", PACKAGE], archive.LOOKUP_TIMEOUT)
    return result.stdout.strip() if result.returncode == 0 else "not installed"


def ovmf(release):
    """The release's firmware files and package version."""
    if release.suite is None:
        return Ovmf(release, installed_version(), INSTALLED_FOLDER / CODE_NAME, INSTALLED_FOLDER / VARS_NAME)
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
