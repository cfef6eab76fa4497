"""The running machine's inputs, for `check-slots` without --smbios: the
SMBIOS table where dmidecode reads it on Linux
(/sys/firmware/dmi/tables/smbios_entry_point and DMI, under a root folder
that is / unless --root names another), joined into the `dmidecode
--dump-bin` form (smbios.dump_of_sysfs), and `lspci -vvv -nn -D` run from
PATH (or read from a file the user gives).

The two are written to a folder, so that dmidecode and the checks read
them as they read a user's files: a private temporary one, or with --save
a new folder the tool makes and marks as its own (base/folders.py), which
it never writes into unless it made it.
"""

import contextlib
import os
import shutil
import subprocess
import tempfile
from dataclasses import dataclass
from pathlib import Path

from ..base import folders
from ..base.inputs import InputError, read_bounded
from ..tables import smbios

LSPCI = "lspci"
LSPCI_ARGUMENTS = ("-vvv", "-nn", "-D")
LSPCI_TIMEOUT = 60
INSTALL_LSPCI = "install pciutils (Debian: apt-get install pciutils), or give --lspci FILE"
DUMP_NAME, LSPCI_NAME = "smbios.bin", "lspci.txt"
WHAT_TABLE = "Linux's SMBIOS table files"


class MachineError(Exception):
    """The running machine's inputs cannot be had; the message says how to
    get them."""


@dataclass(frozen=True)
class Read:
    dump: bytes          # the dmidecode --dump-bin form
    lspci: bytes         # lspci's text
    tables: str          # where the table was read
    lspci_source: str    # where lspci's text came from: the command, or the file given


def _table_file(path):
    if not path.exists():
        raise MachineError(f"{path} is not there: no SMBIOS table where Linux publishes it (not "
                           f"Linux, a container, or --root names the wrong folder); on the machine run "
                           f"`dmidecode --dump-bin DUMP` and give --smbios DUMP")
    if not os.access(path, os.R_OK):
        raise MachineError(f"{path}: permission denied: Linux lets only root read the SMBIOS table; "
                           f"run check-slots as root (sudo), or give --smbios DUMP written by "
                           f"`sudo dmidecode --dump-bin DUMP`")
    try:
        return read_bounded(path, WHAT_TABLE)
    except InputError as error:
        raise MachineError(str(error)) from None


def run_lspci():
    """(`lspci -vvv -nn -D`'s output, the command), lspci taken from PATH."""
    program = shutil.which(LSPCI)
    if program is None:
        raise MachineError(f"{LSPCI} is not on PATH: {INSTALL_LSPCI}")
    command = [program, *LSPCI_ARGUMENTS]
    try:
        result = subprocess.run(command, capture_output=True, timeout=LSPCI_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise MachineError(f"{' '.join(command)} did not finish within {LSPCI_TIMEOUT} s") from None
    except OSError as error:
        raise MachineError(f"{program}: {error.strerror}: {INSTALL_LSPCI}") from None
    if result.returncode != 0:
        message = result.stderr.decode(errors="replace").strip().replace("\n", "; ")
        raise MachineError(f"{' '.join(command)} failed (exit {result.returncode}): "
                           f"{message or 'no message'}; give --lspci FILE instead")
    return result.stdout, " ".join(command)


def read(root=None, lspci_path=None):
    """The machine's table and lspci's text: lspci run, or the file at
    lspci_path (InputError as --lspci's)."""
    tables = Path(root or "/") / smbios.SYSFS_TABLES
    entry = _table_file(tables / smbios.SYSFS_ENTRY_POINT)
    table = _table_file(tables / smbios.SYSFS_TABLE)
    try:
        dump = smbios.dump_of_sysfs(entry, table)
    except smbios.DumpError as error:
        raise MachineError(f"{tables}/{error}") from None
    if lspci_path is not None:
        text, source = read_bounded(lspci_path, "the text `lspci -vvv -nn -D` printed"), str(lspci_path)
    else:
        text, source = run_lspci()
    return Read(dump, text, str(tables), source)


@contextlib.contextmanager
def dump_folder(save, read):
    """(the dump's path, lspci's text's path) written from read: in save,
    a new folder made and marked here (FolderError for one the tool did not
    make), or in a temporary folder removed after."""
    if save is None:
        with tempfile.TemporaryDirectory(prefix="check-slots.") as folder:
            yield _write(Path(folder), read)
        return
    folders.check_target(save, "--save")
    fresh = folders.open_fresh(save)
    try:
        _write(fresh, read)
        folders.publish(fresh, save, folders.RESULTS)
    except BaseException:
        folders.discard(fresh)
        raise
    yield Path(save) / DUMP_NAME, Path(save) / LSPCI_NAME


def _write(folder, read):
    (folder / DUMP_NAME).write_bytes(read.dump)
    (folder / LSPCI_NAME).write_bytes(read.lspci)
    return folder / DUMP_NAME, folder / LSPCI_NAME
