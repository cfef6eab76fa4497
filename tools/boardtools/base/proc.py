"""Process supervision, in one place: every process the tools start (QEMU,
ipmi_sim, ipmitool, a seed's run) is started and stopped through here.

- die_with_parent: a child's preexec_fn, so that it cannot outlive the tool
  however the tool ends (the parent-death signal).
- reaping: for a block, this process adopts its descendants' orphans (QEMU,
  whose parent ipmi_sim ended) and waits for them after it.
- stop: a signal, then SIGKILL when the process does not end in time;
  kill_group: SIGKILL to a process's whole group.
- run: a command whose output the tool needs, CommandError when it fails.
"""

import contextlib
import ctypes
import os
import signal
import subprocess
import sys
import time

# prctl(2) options.
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# How long the end of a reaping block waits for orphans to exit.
REAP_SECONDS = 5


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


def _prctl(option, value):
    # prctl's further arguments are unused for both options used here.
    ctypes.CDLL(None, use_errno=True).prctl(option, value)


def die_with_parent():
    """preexec_fn of every child: SIGKILL when the tool ends."""
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


def _subreaper(on):
    """Whether this process takes the orphans of its descendants as its own
    children."""
    _prctl(PR_SET_CHILD_SUBREAPER, int(on))


@contextlib.contextmanager
def reaping(seconds=REAP_SECONDS):
    """Orphans of descendants (QEMU, killed when ipmi_sim ends) become this
    process's children for the block, and are waited for after it (up to
    seconds), so none is left behind, not even as a zombie."""
    _subreaper(True)
    try:
        yield
    finally:
        deadline = time.monotonic() + seconds
        try:
            while time.monotonic() < deadline:
                os.waitpid(-1, os.WNOHANG)
                time.sleep(0.05)
        except ChildProcessError:
            pass    # no child left
        _subreaper(False)


def kill_group(process):
    """SIGKILL to the process group of a process started in a session of
    its own (start_new_session), so nothing it started outlives it; then
    waits for it."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def stop(process, seconds, number=signal.SIGTERM):
    """Sends signal number to a running process and waits up to seconds for
    it to end, then kills it; its remaining standard output when it has a
    pipe (None otherwise)."""
    if process.poll() is None:
        process.send_signal(number)
    try:
        return process.communicate(timeout=seconds)[0]
    except subprocess.TimeoutExpired:
        process.kill()
        return process.communicate()[0]
