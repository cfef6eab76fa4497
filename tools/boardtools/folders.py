"""The folders the tool writes: made by the tool, marked inside as its own,
and removed or replaced only when that mark is there.

A run works in a folder of its own beside its target, made under a name no
other folder can have (unique at creation) and marked with the process
that made it. It moves into place of the target when the run reaches its
report. The target is replaced only when it is missing, empty, or a results
or plan folder that the tool wrote; a folder of the user's, a board file
beside nothing else included, is never touched. Folders beside the target
that merely look like ours by name (X.old, X.partial) are the user's.
"""

import os
import shutil
import tempfile
from pathlib import Path

# The mark: a file of this name whose first line is MARK_HEADER, then the
# folder's kind (and a working folder's process).
MARK_NAME = ".boot-board"
MARK_HEADER = "This folder was made by tools/boot-board, which may replace or remove it."
RESULTS, PLAN, WORK, OLD = "results", "plan", "work", "old"
REPLACEABLE = (RESULTS, PLAN)
WORK_SUFFIX = ".boot-board-work"
OLD_SUFFIX = ".boot-board-old"


class FolderError(Exception):
    """A folder the tool must not replace or write into; the message says why
    and what to do."""


def write_mark(folder, kind):
    (Path(folder) / MARK_NAME).write_text(f"{MARK_HEADER}\n{kind}\n")


def read_mark(folder):
    """The folder's kind and its argument (a working folder's process id), or
    None for a folder the tool did not make."""
    path = Path(folder) / MARK_NAME
    if path.is_symlink() or not path.is_file():
        return None
    try:
        lines = path.read_text().splitlines()
    except (OSError, UnicodeDecodeError):
        return None
    if len(lines) != 2 or lines[0] != MARK_HEADER:
        return None
    kind, _, argument = lines[1].partition(" ")
    return kind, argument


def check_target(out, option="--out"):
    """FolderError unless out may be replaced: missing, empty, or a results
    or plan folder the tool wrote."""
    out = Path(out)
    if out.is_symlink():
        raise FolderError(f"{out} is a symbolic link; give a folder to {option}")
    if not out.exists():
        return
    if not out.is_dir():
        raise FolderError(f"{out} is a file, not a folder; give a new or empty folder to {option}")
    mark = read_mark(out)
    if mark is not None and mark[0] in REPLACEABLE:
        return
    if any(out.iterdir()):
        raise FolderError(f"{out} holds files that boot-board did not write there (it replaces "
                          f"only its own results and plans); give a new or empty folder to "
                          f"{option}, or move those files elsewhere")


def _process_alive(text):
    if not text.isdigit():
        return False
    try:
        os.kill(int(text), 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _abandoned(out):
    """Working folders for out whose run was killed outright: ours by their
    mark, and their process gone."""
    for path in out.parent.glob(f"{out.name}.*{WORK_SUFFIX}"):
        mark = read_mark(path) if path.is_dir() and not path.is_symlink() else None
        if mark is not None and mark[0] == WORK and not _process_alive(mark[1]):
            yield path


def remove_own(folder):
    """Removes folder only when the tool's mark is in it."""
    folder = Path(folder)
    if folder.is_dir() and not folder.is_symlink() and read_mark(folder) is not None:
        shutil.rmtree(folder)


def open_fresh(out):
    """A new, marked working folder beside out; working folders of runs
    that were killed outright go first."""
    out = Path(out)
    out.parent.mkdir(parents=True, exist_ok=True)
    for path in _abandoned(out):
        remove_own(path)
    fresh = Path(tempfile.mkdtemp(prefix=f"{out.name}.", suffix=WORK_SUFFIX, dir=out.parent))
    # mkdtemp makes it private; results are shared as any folder would be.
    umask = os.umask(0)
    os.umask(umask)
    fresh.chmod(0o777 & ~umask)
    write_mark(fresh, f"{WORK} {os.getpid()}")
    return fresh


def publish(fresh, out, kind):
    """Moves the finished working folder into place of out, marked as kind.
    out is checked again, since the user may have written there meanwhile."""
    out = Path(out)
    check_target(out)
    write_mark(fresh, kind)
    if out.exists():
        old = Path(tempfile.mkdtemp(prefix=f"{out.name}.", suffix=OLD_SUFFIX, dir=out.parent))
        write_mark(old, OLD)
        out.rename(old / "previous")
        fresh.rename(out)
        remove_own(old)
    else:
        fresh.rename(out)


def discard(fresh):
    remove_own(fresh)
