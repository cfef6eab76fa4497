"""Reading a file the user names: only a regular file of a bounded size is
read, so that a device (/dev/zero), a pipe or a huge file is refused at once
with a one-line message, before a byte of it is read."""

import os
import stat

# Far above any SMBIOS table (a 3.x table is at most 4 GiB in principle,
# real ones a few tens of KiB) or any lspci output of a real machine.
MAX_MIB = 64
MAX_BYTES = MAX_MIB * 1024 * 1024
TOO_BIG = f"more than the {MAX_MIB} MiB read at most"


class InputError(Exception):
    """An input file that cannot be used; the message names it, reason says
    it without the name."""

    def __init__(self, message, reason=None):
        super().__init__(message)
        self.reason = reason or message


def _refuse(path, reason):
    raise InputError(f"{path}: {reason}", reason)


def read_bounded(path, what):
    """The bytes of the regular file at path, of at most MAX_BYTES; what
    says which file the user should give ("the dump `dmidecode --dump-bin
    FILE` wrote")."""
    try:
        status = os.stat(path)
        if not stat.S_ISREG(status.st_mode):
            _refuse(path, f"not a regular file: give {what}")
        if status.st_size > MAX_BYTES:
            _refuse(path, f"{status.st_size} bytes, {TOO_BIG}: give {what}")
        with open(path, "rb") as handle:
            data = handle.read(MAX_BYTES + 1)
    except OSError as error:
        _refuse(path, error.strerror or str(error))
    if len(data) > MAX_BYTES:
        _refuse(path, f"{TOO_BIG}: give {what}")
    return data
