"""The UEFI shell's side of a boot: the startup.nsh the run writes, and the
console text the run acts on.

The shell counts down before it runs startup.nsh (a key starts the script
at once); it abandons the script when it cannot start an image at all, and
then waits at its prompt; when the BMC owns the power, the script's last
line says its steps are done and the board waits at the prompt.

Watcher is the one reader of that text, for every console transport (QEMU's
pipe, the console hub's socket): it is fed the console's bytes as they
come, in pieces of any size, and returns what happened, each event once.

    watcher = Watcher()
    for event in watcher.feed(chunk):
        if event == PRESS_KEY: ...      # send b"\\r"
"""

import re

POWER_OFF = "reset -s"
# The countdown's text; any key but ESC starts the script at once.
COUNTDOWN_PROMPT = b"any other key"
KEY = b"\r"
# The shell's word when it gives up on startup.nsh: `reset -s` never runs.
SCRIPT_ABORTED = b"Script Error Status:"
# startup.nsh's last line when the BMC owns the power. The shell echoes
# each script line after its prompt, so only a line that is this text
# alone is the marker.
STEPS_DONE = "boot-board: steps done"
STEPS_DONE_LINE = f"echo {STEPS_DONE}"
_STEPS_DONE_MARKER = re.compile(rb"\n" + re.escape(STEPS_DONE.encode()) + rb"\r?\n")
# The longest text an event is found in, with room to spare: the tail kept
# between pieces.
TAIL_BYTES = 4096

# Watcher's events.
PRESS_KEY = "press a key"
ABORTED = "script aborted"
DONE = "steps done"


class Watcher:
    """The shell's console text, fed piece by piece: each event once, in
    the order the console shows them."""

    def __init__(self):
        self.tail = b""
        self.seen = set()

    def feed(self, chunk):
        """The events chunk completes, in order: PRESS_KEY at the countdown,
        ABORTED when the shell gives up on startup.nsh, DONE at the steps-
        done line."""
        self.tail = (self.tail + chunk)[-TAIL_BYTES:]
        found = []
        for event, present in ((PRESS_KEY, COUNTDOWN_PROMPT in self.tail),
                               (ABORTED, SCRIPT_ABORTED in self.tail),
                               (DONE, _STEPS_DONE_MARKER.search(self.tail) is not None)):
            if present and event not in self.seen:
                self.seen.add(event)
                found.append(event)
        return found


def _clear_request(board, non_volatile):
    data = "".join(f"{byte:02X}" for byte in board.cmos_clear)
    return (f"setvar IpmiCmosClear -guid {board.cmos_clear_guid} -bs -rt"
            f"{' -nv' if non_volatile else ''} ={data}")


def startup_script(board, shell_images, probe_images, from_shell=False, then=None):
    """startup.nsh for the run. As shipped, the DXE core has dispatched the
    fixture and the drivers from the flash image before the shell starts:
    the script lists the loaded images and runs the probes. From the shell,
    it sets the clear request and loads shell_images itself, in order,
    after PCI enumeration, then runs the probes. Then the lines `then`, or
    a power-off."""
    lines = []
    if from_shell:
        if board.cmos_clear is not None:
            lines.append(_clear_request(board, non_volatile=False))
        for image in shell_images:
            lines.append(f"load fs0:\\{image}")
    else:
        lines.append("dh -p LoadedImage")
    for image in probe_images:
        lines.append(f"fs0:\\{image}")
    lines += [POWER_OFF] if then is None else then
    return "".join(line + "\r\n" for line in lines)


def clear_request_script(board):
    """startup.nsh for the boot before an as-shipped run: the clear request
    goes into the non-volatile store, so it is there at the next power-on."""
    return _clear_request(board, non_volatile=True) + f"\r\n{POWER_OFF}\r\n"
