"""The folders the tool writes: made by the tool, marked inside as its own,
and removed or replaced only when that mark is there.

A run works in a folder of its own beside its target, made under a name no
other folder can have (unique at creation) and marked with the process
that made it. It moves into place of the target when the run reaches its
report, and its mark then lists every file and folder the run wrote in it.
The target is replaced only when it is missing, empty, or a results or plan
folder that the tool wrote and that holds nothing its mark does not list: a
folder of the user's, a board file beside nothing else included, and a
folder of the tool's where the user has put a file of their own (notes.txt
beside the results, say), are never touched, and the refusal names what is
there. A mark written before marks listed their files (the kind's line
alone) lists nothing, so such a folder is refused too, with its own
message. Folders beside the target that merely look like ours by name
(X.old, X.partial) are the user's.
"""

import os
import shutil
import tempfile
from pathlib import Path

# The mark: a file of this name whose first line is MARK_HEADER, then the
# folder's kind (and a working folder's process); in a results or plan
# folder, then each path the tool wrote in it, one a line ("/" between
# parts, the folders too: "scratch", "scratch/boot.img").
MARK_NAME = ".boot-board"
MARK_HEADER = "This folder was made by tools/boot-board, which may replace or remove it."
RESULTS, PLAN, WORK, OLD = "results", "plan", "work", "old"
REPLACEABLE = (RESULTS, PLAN)
WORK_SUFFIX = ".boot-board-work"
OLD_SUFFIX = ".boot-board-old"
# A refusal names this many of the paths it found, then counts the rest.
NAMED_PATHS = 3


class FolderError(Exception):
    """A folder the tool must not replace or write into; the message says why
    and what to do."""


def write_mark(folder, kind, paths=()):
    (Path(folder) / MARK_NAME).write_text(
        f"{MARK_HEADER}\n{kind}\n" + "".join(f"{path}\n" for path in sorted(paths)),
        errors="surrogateescape")


def _mark_lines(folder):
    path = Path(folder) / MARK_NAME
    if path.is_symlink() or not path.is_file():
        return None
    try:
        lines = path.read_text(errors="surrogateescape").split("\n")
    except OSError:
        return None
    if len(lines) < 3 or lines[0] != MARK_HEADER or lines[-1] != "":
        return None
    return lines[1:-1]


def read_mark(folder):
    """The folder's kind and its argument (a working folder's process id), or
    None for a folder the tool did not make."""
    lines = _mark_lines(folder)
    if lines is None:
        return None
    kind, _, argument = lines[0].partition(" ")
    return kind, argument


def contents(folder):
    """Every file and folder inside folder, by its path from folder; a
    symbolic link is listed, not followed."""
    found = set()
    for root, folder_names, file_names in os.walk(folder):
        relative = Path(root).relative_to(folder)
        found.update((relative / name).as_posix() for name in folder_names + file_names)
    return found


def _named(paths):
    """How a refusal names paths: each outermost one (not those inside a
    folder it names), the first few, then how many more; "it" or "those"."""
    outermost = sorted(path for path in paths if path.rpartition("/")[0] not in paths)
    more = len(outermost) - NAMED_PATHS
    return (", ".join(outermost[:NAMED_PATHS]) + (f" and {more} more" if more > 0 else ""),
            "it" if len(outermost) == 1 else "those")


def check_target(out, option="--out"):
    """FolderError unless out may be replaced: missing, empty, or a results
    or plan folder the tool wrote, holding only what its mark lists."""
    out = Path(out)
    if out.is_symlink():
        raise FolderError(f"{out} is a symbolic link; give a folder to {option}")
    if not out.exists():
        return
    if not out.is_dir():
        raise FolderError(f"{out} is a file, not a folder; give a new or empty folder to {option}")
    found = contents(out)
    lines = _mark_lines(out)
    if lines is not None and lines[0] in REPLACEABLE:
        listed = set(lines[1:])
        if not listed and found != {MARK_NAME}:
            raise FolderError(f"{out} was written by an earlier boot-board, whose mark does not "
                              f"list the files it wrote; remove that folder, or give a new or "
                              f"empty folder to {option}")
        found -= listed | {MARK_NAME}
    if found:
        names, pronoun = _named(found)
        raise FolderError(f"{out} holds {names}, which boot-board did not write there (it "
                          f"replaces only its own results and plans); move {pronoun} elsewhere, "
                          f"or give a new or empty folder to {option}")


def _process_gone(text):
    """Whether the process a working folder's mark names has ended; a mark
    that names none counts as ended."""
    if not text.isdigit():
        return True
    try:
        os.kill(int(text), 0)   # signal 0 sends nothing: it asks whether the process is there
    except ProcessLookupError:
        return True
    except PermissionError:
        pass   # there, and another user's
    return False


def _abandoned(out):
    """Working folders for out whose run was killed outright: ours by their
    mark, and their process gone. (remove_own takes no symbolic link.)"""
    for path in out.parent.glob(f"{out.name}.*{WORK_SUFFIX}"):
        mark = read_mark(path)
        if mark is not None and mark[0] == WORK and _process_gone(mark[1]):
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
    write_mark(fresh, kind, contents(fresh) - {MARK_NAME})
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
