"""dmidecode 3.6, Debian 13's, fetched into the shared cache with
archive.py's private apt configuration and never installed: the second
release of the independent reader that the checks run."""

from . import archive

PROGRAM = "dmidecode"
RELEASE_36 = archive.SuitePackage("dmidecode 3.6", "dmidecode", "3.6", "trixie", "Debian 13",
                                  "dmidecode", (("usr/sbin/dmidecode", "usr/sbin/dmidecode"),))


def fetch_36():
    """The cached dmidecode 3.6 binary, fetched when the cache lacks it."""
    _, folder = archive.fetch_from_suite(RELEASE_36, PROGRAM)
    return folder / RELEASE_36.marker


def cached_36():
    """The cached dmidecode 3.6 binary, or None when the cache lacks it."""
    folder = archive.newest_cached(RELEASE_36)
    return None if folder is None else folder / RELEASE_36.marker
