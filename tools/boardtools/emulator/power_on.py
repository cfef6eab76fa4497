"""Run by ipmi_sim at each power-on of the board (its startcmd):

    python3 -m boardtools.emulator.power_on RESULTS/scratch/power-on.json

QEMU for the board's next boot, run in the results folder (the JSON file's
folder's parent) with its files in boot-N/, the first boot folder QEMU has
not run in (one without qemu-stderr.txt). The JSON file holds QEMU's
command line, whose paths are relative to the results folder and name each
boot's files under the placeholder. QEMU takes this process's place
(exec), so ipmi_sim's power-off signals reach it, and it ends with
ipmi_sim, as every child of the tools does.
"""

import json
import os
import sys
from pathlib import Path

from ..base import proc

# Each boot's files, in the run's folder: boot-1/, boot-2/, ...
BOOT_FOLDER = "boot-{}"
# The place in QEMU's command line that is filled with the boot's folder.
BOOT_PLACEHOLDER = "{boot}"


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
    os.execvp(command[0], boot_command(command, folder))


if __name__ == "__main__":
    sys.exit(main())
