"""Run by ipmi_sim at each power-on of the board (its startcmd):

    python3 -m boardtools.emulator.power_on RESULTS/scratch/power-on.json

QEMU for the board's next boot, run in the results folder (the JSON file's
folder's parent) with its files in boot-N/, the first boot folder QEMU has
not run in (one without qemu-stderr.txt). The JSON file holds QEMU's
command line, whose paths are relative to the results folder and name each
boot's files under the placeholder. QEMU runs as this process's child, so
that how it ended is known: boot-N/qemu-exit.txt says it ("exit status 0",
"signal 9") when it has. ipmi_sim's power-off signals (SIGTERM, then
SIGKILL) reach this process; SIGTERM, SIGINT and SIGHUP are passed on to
QEMU, and SIGKILL ends QEMU with it (the parent-death signal), as QEMU ends
with ipmi_sim, as every child of the tools does.
"""

import json
import os
import signal
import sys
from pathlib import Path

from ..base import proc

# Each boot's files, in the run's folder: boot-1/, boot-2/, ...
BOOT_FOLDER = "boot-{}"
# The place in QEMU's command line that is filled with the boot's folder.
BOOT_PLACEHOLDER = "{boot}"
# How QEMU ended, in its boot's folder, written once it has.
EXIT_FILE = "qemu-exit.txt"
# The signals passed on to QEMU.
FORWARDED = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def inputs_text(command):
    """The JSON file's text for QEMU's command line."""
    return json.dumps({"command": [str(part) for part in command]}, indent=1) + "\n"


def next_boot(results):
    """The number of the first boot whose folder QEMU has not run in."""
    number = 1
    while (Path(results) / BOOT_FOLDER.format(number) / "qemu-stderr.txt").exists():
        number += 1
    return number


def boot_command(command, folder):
    """command with each placeholder filled with the boot's folder."""
    return [part.replace(BOOT_PLACEHOLDER, folder) for part in command]


def status_text(wait_status):
    """A wait status in words: "exit status 1", "signal 9"."""
    if os.WIFSIGNALED(wait_status):
        return f"signal {os.WTERMSIG(wait_status)}"
    return f"exit status {os.waitstatus_to_exitcode(wait_status)}"


def run_child(command):
    """command as this process's child, the signals FORWARDED passed on to
    it; its wait status once it has ended."""
    child = os.fork()
    if child == 0:
        try:
            proc.die_with_parent()
            os.execvp(command[0], command)
        finally:
            os._exit(127)

    def forward(number, _frame):
        try:
            os.kill(child, number)
        except ProcessLookupError:
            pass

    for number in FORWARDED:
        signal.signal(number, forward)
    return os.waitpid(child, 0)[1]


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if len(argv) != 1:
        print("usage: python3 -m boardtools.emulator.power_on RESULTS/scratch/power-on.json "
              "(ipmi_sim's startcmd, written by boot-board)", file=sys.stderr)
        return 2
    inputs = Path(argv[0]).absolute()
    try:
        command = json.loads(inputs.read_text())["command"]
    except (OSError, ValueError, KeyError, TypeError) as error:
        print(f"power_on: {inputs} does not hold QEMU's command: {error}", file=sys.stderr)
        return 2
    results = inputs.parent.parent
    os.chdir(results)
    folder = BOOT_FOLDER.format(next_boot(results))
    os.makedirs(Path(folder) / "scratch", exist_ok=True)
    proc.die_with_parent()
    stderr = os.open(Path(folder) / "qemu-stderr.txt", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    null = os.open(os.devnull, os.O_RDWR)
    os.dup2(null, 0)
    os.dup2(null, 1)
    os.dup2(stderr, 2)
    status = run_child(boot_command(command, folder))
    (Path(folder) / EXIT_FILE).write_text(status_text(status) + "\n")
    return 128 + os.WTERMSIG(status) if os.WIFSIGNALED(status) else os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    sys.exit(main())
