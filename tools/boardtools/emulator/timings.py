"""Where a run's time goes: consecutive stages that do not overlap, so they
add up to the run's wall time, written to timings.txt (`STAGE SECONDS`, then
`total SECONDS`) and into result.json.

The host's clock marks the stages the tool runs itself; a boot is cut at
what the console shows, as the bytes arrive (Milestones), and Linux's own
clock (the kernel's timestamp on its power-off line) says how long the
kernel ran.

    stopwatch = Stopwatch()
    ... stopwatch.lap("build") ...
    stopwatch.laps_at(boot_stages(started, ended, milestones))
"""

import re
import time

TIMINGS_FILE = "timings.txt"

# What the console shows at each cut of a boot, in the order they come.
PROMPT = "prompt"          # the shell's countdown: the firmware is up
PROBES = "probes"          # the first probe's command line
LINUX = "linux"            # the kernel's command line: the probes are done
POWER_DOWN = "power-down"  # the kernel's last line, with its own clock
MARKERS = {
    PROMPT: re.compile(rb"any other key"),
    PROBES: re.compile(rb"fs0:\\ExpanderProbe\.efi"),
    LINUX: re.compile(rb"fs0:\\vmlinuz"),
    POWER_DOWN: re.compile(rb"\[\s*(\d+\.\d+)\] reboot: Power down"),
}
_TAIL_BYTES = 4096


class Milestones:
    """The host's time at which each marker first showed on the console,
    fed as the bytes arrive; for the kernel's power-off line, the kernel's
    own seconds too."""

    def __init__(self):
        self.seen = {}          # marker: host time
        self.kernel_seconds = None
        self._tail = b""

    def feed(self, chunk, now):
        self._tail = (self._tail + chunk)[-_TAIL_BYTES:]
        for name, pattern in MARKERS.items():
            if name in self.seen:
                continue
            match = pattern.search(self._tail)
            if match:
                self.seen[name] = now
                if name == POWER_DOWN:
                    self.kernel_seconds = float(match.group(1))


def boot_stages(started, ended, milestones):
    """A boot from QEMU's start to its exit as consecutive (stage, end time)
    cuts: firmware (to the shell's countdown), dispatch (the shell until the
    first probe: the drivers loaded from the shell, or the list of those the
    DXE core dispatched), probes, linux-start (the kernel's command line
    until the kernel's clock starts: the EFI stub loading it), linux (the
    kernel's own seconds to its power-off line), power-off. A marker not
    seen merges its stage into the next."""
    seen = milestones.seen
    cuts = [("firmware", seen.get(PROMPT)), ("dispatch", seen.get(PROBES)),
            ("probes", seen.get(LINUX))]
    if POWER_DOWN in seen and milestones.kernel_seconds is not None:
        kernel_start = seen[POWER_DOWN] - milestones.kernel_seconds
        cuts += [("linux-start", kernel_start), ("linux", seen[POWER_DOWN])]
    cuts.append(("power-off", ended))
    stages, last = [], started
    for stage, at in cuts:
        if at is None:
            continue
        at = min(max(at, last), ended)      # a cut never goes back, nor past the end
        stages.append((stage, at))
        last = at
    return stages


class Stopwatch:
    """Consecutive laps from its start; a stage lapped twice adds up."""

    def __init__(self, clock=time.monotonic):
        self.clock = clock
        self.started = self.last = clock()
        self.stages = {}

    def _add(self, stage, seconds):
        self.stages[stage] = self.stages.get(stage, 0.0) + seconds

    def lap(self, stage):
        now = self.clock()
        self._add(stage, now - self.last)
        self.last = now

    def laps_at(self, cuts):
        """Laps ending at the given times (from boot_stages), in order."""
        for stage, at in cuts:
            self._add(stage, at - self.last)
            self.last = at

    def total(self):
        return self.last - self.started

    def text(self):
        return "".join(f"{stage} {seconds:.1f}\n" for stage, seconds in self.stages.items()) \
            + f"total {self.total():.1f}\n"

    def summary(self):
        """The report's last line: the total and the two longest stages."""
        longest = sorted(self.stages.items(), key=lambda item: -item[1])[:2]
        return (f"Time: {self.total():.1f} s in all; longest: "
                + ", ".join(f"{stage} {seconds:.1f} s" for stage, seconds in longest))

    def as_json(self):
        return {**{stage: round(seconds, 1) for stage, seconds in self.stages.items()},
                "total": round(self.total(), 1)}
