"""Debian packages fetched from the archive into a cache that every clone of
the project shares, never installed: apt's own commands (so apt checks each
package against the archive's signed lists), the cache's folders, and a
reader of a package's data archive.

Each user of the cache (the Linux kernel, the firmware releases, dmidecode
3.6) keeps its own folder under the cache root and its own files there, one
folder per package version.

A package of another Debian release (Debian 13's ovmf and dmidecode on this
Debian 12 machine) is fetched with an apt configuration of its own: its own
sources list naming that release's suite, its own lists and cache folders
(`apt-SUITE/` under the cache root, shared by every package of the suite),
the archive's address taken from the machine's apt sources; `dpkg-deb -x`
unpacks it and only the files its user needs are kept.
"""
import io
import lzma
import os
import re
import struct
import subprocess
import sys
import tarfile
import tempfile
import zlib
from dataclasses import dataclass
from pathlib import Path

from ..base.paths import cache_root

# apt gives up on a silent archive after a few seconds instead of retrying
# (a silent proxy took twice the time-out per file); as root, it downloads
# into our private folder without dropping to its own user.
APT_OPTIONS = ["-o", "Acquire::http::Timeout=5", "-o", "Acquire::https::Timeout=5",
               "-o", "Acquire::Retries=0", "-o", "APT::Sandbox::User=root"]
DOWNLOAD_TIMEOUT = 300     # seconds for the 110 MB kernel package
LOOKUP_TIMEOUT = 30
UPDATE_TIMEOUT = 60


class FetchError(Exception):
    """A package, or a file from one, cannot be had; the message says why."""


class ArchiveUnreachable(FetchError):
    """apt could not fetch from the archive: no answer, a refused or failed
    connection, or no apt-get to ask."""


class StaleLists(FetchError):
    """The package lists name a version the archive no longer has; package:
    the package asked for."""

    def __init__(self, message, package=None):
        super().__init__(message)
        self.package = package


class DamagedPackage(FetchError):
    """A .deb that is not laid out as one: a damaged download, or a page
    that a proxy served in place of the package."""


DISCARDED = (". A damaged download, or a proxy's page in place of the package: it was "
             "discarded, so the next run fetches it again")


def version_folder(folder, package, version):
    """A package version's folder in the cache folder; the epoch's colon
    written as in Debian's own file names."""
    return Path(folder) / f"{package}_{version.replace(':', '%3a')}"


def folder_version(folder):
    """(package, version) from a folder version_folder named."""
    package, _, version = Path(folder).name.partition("_")
    return package, version.replace("%3a", ":")


def run(command, timeout, shown=None, **options):
    """shown: the command as a message names it, when not in full."""
    try:
        return subprocess.run(command, capture_output=True, text=True, timeout=timeout, **options)
    except subprocess.TimeoutExpired:
        raise FetchError(f"{shown or ' '.join(command)} did not finish within {timeout} s") from None
    except OSError as error:
        raise FetchError(f"{command[0]}: {error.strerror}") from None


def apt_message(text):
    """apt's own error line, else its last line that is not a warning."""
    lines = [line.strip() for line in text.splitlines() if line.strip() and not line.startswith("W: ")]
    errors = [line for line in lines if line.startswith("E: ")]
    return (errors or lines or ["no message"])[0 if errors else -1]


def update(options=()):
    """apt-get update, with options naming a private configuration or none."""
    try:
        result = run(["apt-get", *APT_OPTIONS, *options, "update"], UPDATE_TIMEOUT, "apt-get update")
    except FetchError as error:
        raise ArchiveUnreachable(str(error)) from None
    # A list that cannot be fetched is only a warning to apt-get update.
    failed = [line.removeprefix("W: ") for line in result.stderr.splitlines()
              if line.startswith(("E: ", "W: Failed to fetch", "W: Some index files failed"))]
    if result.returncode != 0 or failed:
        raise ArchiveUnreachable("apt-get update failed: "
                                 + (failed[0] if failed else apt_message(result.stderr)))


def download(package, version, folder, options=()):
    """That version of the package as a .deb in folder."""
    try:
        result = run(["apt-get", *APT_OPTIONS, *options, "download", f"{package}={version}"],
                     DOWNLOAD_TIMEOUT, f"apt-get download {package}", cwd=folder)
    except FetchError as error:     # silent, or no apt-get to ask
        raise ArchiveUnreachable(str(error)) from None
    debs = sorted(Path(folder).glob(f"{package}_*.deb"))   # the epoch is URL-encoded in the name
    if result.returncode == 0 and debs:
        return debs[0]
    error = apt_message(result.stderr + result.stdout)
    if " 404 " in error:
        raise StaleLists(error, package)
    raise ArchiveUnreachable(f"apt-get download {package} failed: {error}")


def write_whole(path, data, mode=0o644):
    """Another clone may be fetching the same file: each writes its own copy
    and renames it into place whole."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    with tempfile.NamedTemporaryFile(dir=path.parent, prefix=path.name + ".", delete=False) as partial:
        partial.write(data)
    os.chmod(partial.name, mode)
    os.replace(partial.name, path)
    return path


# An ar archive: its signature, then members, each a 60-byte header of
# space-padded text fields (name, date, owner, group, mode, decimal size,
# then "`\n") and the member's bytes padded to an even length.
AR_SIGNATURE = b"!<arch>\n"
AR_MEMBER_HEADER = struct.Struct("16s12s6s6s8s10s2s")
assert AR_MEMBER_HEADER.size == 60
AR_MEMBER_END = b"`\n"
DATA_ARCHIVE_MODES = {"data.tar.xz": "r|xz", "data.tar.gz": "r|gz", "data.tar": "r|"}


def deb_member(deb, wanted):
    """The first file of the package's data archive whose path `wanted` accepts,
    as (path, bytes). A .deb is an ar archive holding data.tar.xz (or .gz)."""
    return next(_deb_files(deb, wanted, every=False))


def deb_members(deb, wanted):
    """Every file of the package's data archive whose path `wanted` accepts,
    by path (the whole archive is read)."""
    return dict(_deb_files(deb, wanted, every=True))


def _deb_files(deb, wanted, every):
    file = Path(deb).name
    with open(deb, "rb") as handle:
        if handle.read(len(AR_SIGNATURE)) != AR_SIGNATURE:
            raise DamagedPackage(f"{file} is not a Debian package: it does not begin with an ar "
                                 "archive's signature")
        length = os.fstat(handle.fileno()).st_size
        while True:
            at = handle.tell()
            header = handle.read(AR_MEMBER_HEADER.size)
            if not header:
                raise DamagedPackage(f"{file} has no data archive")
            if len(header) < AR_MEMBER_HEADER.size:
                raise DamagedPackage(f"{file} is cut short: the member header at byte {at} has "
                                     f"{len(header)} of its {AR_MEMBER_HEADER.size} bytes")
            raw_name, _date, _owner, _group, _mode, raw_size, end = AR_MEMBER_HEADER.unpack(header)
            if end != AR_MEMBER_END:
                raise DamagedPackage(f"{file} is not a Debian package: no member header at byte {at}")
            if not raw_size.strip().isdigit():
                shown = raw_size.decode("ascii", "replace").strip()
                raise DamagedPackage(f"{file} is not a Debian package: the member header at byte {at} "
                                     f"gives the size {shown!r}, not a number")
            name = raw_name.decode("ascii", "replace").strip().rstrip("/")
            size = int(raw_size)
            if handle.tell() + size > length:
                raise DamagedPackage(f"{file} is cut short: {name} at byte {at} needs {size} bytes, "
                                     f"the file has {length - handle.tell()}")
            if name.startswith("data.tar"):
                data = handle.read(size)
                break
            handle.seek(size + size % 2, os.SEEK_CUR)
    mode = DATA_ARCHIVE_MODES.get(name)
    if mode is None:
        raise FetchError(f"{file}: {name} is compressed in a way Python cannot read")
    # A stream read for one file stops at the first match, before the
    # kernel's modules.
    found = []
    try:
        with tarfile.open(fileobj=io.BytesIO(data), mode=mode) as archive:
            for member in archive:
                path = member.name.removeprefix("./")
                if member.isfile() and wanted(path):
                    found.append((path, archive.extractfile(member).read()))
                    if not every:
                        break
    except (tarfile.TarError, lzma.LZMAError, zlib.error, EOFError, OSError) as error:
        raise DamagedPackage(f"{file}: its {name} cannot be read: {error}") from None
    if not found and not every:
        raise FetchError(f"{file} holds no file that fits")
    yield from found


# --- Packages of another Debian release -----------------------------------------

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
APT_SOURCES = (Path("/etc/apt/sources.list"), Path("/etc/apt/sources.list.d"))


@dataclass(frozen=True)
class SuitePackage:
    """A package fetched from another Debian release's suite."""
    title: str          # how messages name what it holds: "OVMF 2025.02", "dmidecode 3.6"
    package: str
    release: str        # the upstream release its versions begin with: "2025.02", "3.6"
    suite: str          # "trixie"
    debian: str         # "Debian 13"
    folder: str         # its user's folder under the cache root
    files: tuple        # (path in the package, path in the version folder); the first is
                        # written last, so its presence says the version folder is whole

    def cache_folder(self):
        return cache_root() / self.folder

    @property
    def marker(self):
        return self.files[0][1]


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


def apt_configuration(suite, folder, uri):
    """Writes the suite's sources list and folders under folder; apt's
    options that use them and nothing of the machine's own configuration
    but its keyring."""
    folder = Path(folder)
    for name in ("lists/partial", "cache/archives/partial"):
        (folder / name).mkdir(parents=True, exist_ok=True)
    sources = folder / "sources.list"
    sources.write_text(f"deb [signed-by={KEYRING}] {uri} {suite} main\n")
    settings = {"Dir::Etc::SourceList": sources, "Dir::Etc::SourceParts": "/dev/null",
                "Dir::Etc::Preferences": "/dev/null", "Dir::Etc::PreferencesParts": "/dev/null",
                "Dir::State::Lists": folder / "lists", "Dir::Cache": folder / "cache",
                "Dir::State::status": "/dev/null"}
    return [word for key, value in settings.items() for word in ("-o", f"{key}={value}")]


def _listed_version(spec, options):
    """The package's version by the private lists, or None."""
    result = run(["apt-cache", *options, "show", "--no-all-versions", spec.package],
                 LOOKUP_TIMEOUT, f"apt-cache show {spec.package}")
    found = re.search(r"^Version: (\S+)$", result.stdout, re.MULTILINE)
    return found.group(1) if found else None


def _unpack(spec, deb, target):
    """The package's files, by dpkg-deb -x, into target, each with its mode."""
    with tempfile.TemporaryDirectory(prefix="unpack-", dir=spec.cache_folder()) as folder:
        result = run(["dpkg-deb", "-x", str(deb), folder], LOOKUP_TIMEOUT)
        if result.returncode != 0:
            raise DamagedPackage(f"{Path(deb).name} cannot be unpacked: {apt_message(result.stderr)}")
        for inside, _ in spec.files:
            if not Path(folder, inside).is_file():
                raise DamagedPackage(f"{Path(deb).name} holds no {inside}")
        for inside, kept in reversed(spec.files):
            unpacked = Path(folder, inside)
            write_whole(target / kept, unpacked.read_bytes(), unpacked.stat().st_mode & 0o777)


def suite_folder(suite):
    """The suite's apt folder under the cache root: its sources list, lists
    and package cache."""
    return cache_root() / f"apt-{suite}"


def suite_options(suite, wanted):
    """apt's options for the suite's own configuration; wanted names what
    is fetched from it, for the message when the machine names no archive."""
    uri = archive_uri(machine_sources())
    if uri is None:
        raise FetchError(f"the machine's apt sources name no Debian archive to fetch {wanted} from")
    return apt_configuration(suite, suite_folder(suite), uri)


def _fetch_current(spec):
    options = suite_options(spec.suite, f"{spec.debian}'s {spec.package}")
    version = _listed_version(spec, options)
    for attempt in range(2):
        if version is None:
            update(options)
            version = _listed_version(spec, options)
            if version is None:
                raise FetchError(f"{spec.debian}'s package lists ({spec.suite}) know no {spec.package}")
        target = version_folder(spec.cache_folder(), spec.package, version)
        if (target / spec.marker).is_file():
            return version, target
        with tempfile.TemporaryDirectory(prefix="download-", dir=spec.cache_folder()) as folder:
            try:
                _unpack(spec, download(spec.package, version, folder, options), target)
                return version, target
            except StaleLists as error:
                if attempt == 1:
                    raise FetchError(f"the archive has no such package even after apt-get update: "
                                     f"{error}") from None
                version = None
            except DamagedPackage as error:
                raise DamagedPackage(f"{error}{DISCARDED}") from None


def newest_cached(spec):
    """The version folder of the release fetched last into the cache, or None."""
    folders = [path.parents[len(Path(spec.marker).parts) - 1]
               for path in spec.cache_folder().glob(f"{spec.package}_{spec.release}-*/{spec.marker}")
               if path.is_file()]
    return max(folders, key=lambda folder: (folder / spec.marker).stat().st_mtime) if folders else None


def fetch_from_suite(spec, program, hint=""):
    """(version, version folder) of the package: the version its lists name
    or, when the archive cannot be reached, the newest the cache holds, with
    a one-line warning that program prints. A warm cache asks the archive
    nothing. hint: what the message of a failure with nothing cached ends
    with."""
    spec.cache_folder().mkdir(parents=True, exist_ok=True)
    try:
        version, folder = _fetch_current(spec)
    except ArchiveUnreachable as error:
        folder = newest_cached(spec)
        if folder is None:
            raise FetchError(f"{spec.title} ({spec.debian}'s {spec.package}) is not in the "
                             f"cache and cannot be fetched: {error}{hint}") from None
        version = folder_version(folder)[1]
        print(f"{program}: warning: {error}; using {spec.package} {version} from the cache",
              file=sys.stderr)
    if not version.startswith(spec.release):
        raise FetchError(f"{spec.debian}'s {spec.package} is now {version}, not {spec.title}")
    return version, folder
