"""Which accelerator QEMU runs with: KVM where it works, TCG otherwise.

`auto` tries KVM once per machine: a short probe boot of the run's own
firmware under KVM, watched until the shell's prompt. The answer is kept
in the shared cache, keyed by the kernel's release and the CPU model, so
later runs ask nothing. A probe that fails, hangs, or meets a KVM internal
error (QEMU then stops the guest and does not exit) gives TCG; `kvm` on a
machine where the probe fails is an error that quotes QEMU.
"""

import json
import os
import select
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

from ..base import paths, proc

CHOICES = ("auto", "kvm", "tcg")
DEFAULT = "auto"
KVM_DEVICE = Path("/dev/kvm")
# How long the probe boot may take to reach the shell under KVM (TCG takes
# about 5 s to get there on this machine; KVM a fraction of it).
PROBE_SECONDS = 30
# What the probe waits for on the serial console, and what QEMU says on
# standard error when KVM cannot run the firmware.
SHELL_SEEN = (b"Shell>", b"any other key")
INTERNAL_ERROR = b"KVM internal error"
CACHE_FILE = "accel.json"


class AccelError(RuntimeError):
    """KVM was asked for and does not work here; the message quotes QEMU."""


@dataclass(frozen=True)
class Accel:
    name: str        # kvm or tcg: QEMU's -machine accel=
    reason: str      # why, as way.txt says it


def machine_key():
    """The kernel's release and the CPU model: what decides whether KVM runs
    the firmware on this machine."""
    model = ""
    try:
        for line in Path("/proc/cpuinfo").read_text(errors="replace").splitlines():
            if line.startswith("model name"):
                model = line.partition(":")[2].strip()
                break
    except OSError:
        pass
    return f"{os.uname().release} / {model or 'unknown CPU'}"


def probe_command(code, vars_file):
    """The probe boot: the firmware alone, its variable store not written
    (snapshot), the serial console on standard output."""
    return ["qemu-system-x86_64", "-machine", "q35,accel=kvm", "-m", "256", "-display", "none",
            "-vga", "none", "-no-reboot", "-net", "none", "-monitor", "none", "-parallel", "none",
            "-serial", "stdio",
            "-drive", f"if=pflash,format=raw,readonly=on,file={code}",
            "-drive", f"if=pflash,format=raw,snapshot=on,file={vars_file}"]


def probe(code, vars_file, seconds=None):
    """None when KVM boots the firmware to the shell, else why not (QEMU's
    own words where it said any)."""
    seconds = PROBE_SECONDS if seconds is None else seconds
    if not KVM_DEVICE.exists():
        return f"{KVM_DEVICE} does not exist"
    if not os.access(KVM_DEVICE, os.R_OK | os.W_OK):
        return f"{KVM_DEVICE} is not open to this user"
    try:
        process = subprocess.Popen(probe_command(code, vars_file), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=proc.die_with_parent, start_new_session=True)
    except OSError as error:
        return f"qemu-system-x86_64: {error.strerror}"
    deadline = time.monotonic() + seconds
    seen, said = b"", b""
    try:
        streams = [process.stdout, process.stderr]
        while streams:
            left = deadline - time.monotonic()
            if left <= 0:
                return f"the probe boot did not reach the shell within {seconds:g} s"
            ready, _, _ = select.select(streams, [], [], left)
            for stream in ready:
                chunk = os.read(stream.fileno(), 65536)
                if not chunk:
                    streams.remove(stream)
                elif stream is process.stdout:
                    seen = (seen + chunk)[-4096:]
                    if any(text in seen for text in SHELL_SEEN):
                        return None
                else:
                    said += chunk
                    if INTERNAL_ERROR in said:
                        return _first_line(said, INTERNAL_ERROR)
        process.wait(timeout=max(0.1, deadline - time.monotonic()))
        return _first_line(said, b"") or f"QEMU exited ({process.returncode}) before the shell"
    except subprocess.TimeoutExpired:
        return f"the probe boot did not reach the shell within {seconds:g} s"
    finally:
        proc.kill_group(process)
        process.stdout.close()
        process.stderr.close()


def _first_line(said, containing):
    """The line of QEMU's standard error that says why: the one holding
    containing, else the first error (QEMU warns about CPU features first)."""
    lines = [line.strip() for line in said.decode(errors="replace").splitlines() if line.strip()]
    wanted = [line for line in lines if containing.decode() in line] if containing else []
    errors = [line for line in lines if "warning:" not in line]
    return (wanted or errors or lines or [""])[0]


def _cache_path():
    return paths.cache_root() / CACHE_FILE


def _cached(key):
    try:
        entry = json.loads(_cache_path().read_text()).get(key)
        return entry if isinstance(entry, dict) and isinstance(entry.get("kvm"), bool) else None
    except (OSError, ValueError, AttributeError):
        return None


def _remember(key, works, why):
    path = _cache_path()
    try:
        known = json.loads(path.read_text())
        known = known if isinstance(known, dict) else {}
    except (OSError, ValueError):
        known = {}
    known[key] = {"kvm": works, "why": why}
    path.parent.mkdir(parents=True, exist_ok=True)
    temporary = path.with_name(f".{path.name}.{os.getpid()}")
    temporary.write_text(json.dumps(known, indent=1, sort_keys=True) + "\n")
    temporary.replace(path)


def choose(asked, code, vars_file):
    """The Accel for --accel asked (auto, kvm or tcg), probing KVM with the
    run's firmware when the cache does not know this machine."""
    if asked == "tcg":
        return Accel("tcg", "tcg, as asked (--accel tcg)")
    key = machine_key()
    entry = _cached(key)
    if entry is None:
        why = probe(code, vars_file)
        entry = {"kvm": why is None, "why": why or ""}
        _remember(key, entry["kvm"], entry["why"])
        fresh = True
    else:
        fresh = False
    if entry["kvm"]:
        return Accel("kvm", f"kvm ({asked}: KVM boots the firmware on this machine"
                            f"{'' if fresh else ', as found before'})")
    if asked == "kvm":
        raise AccelError(f"--accel kvm: KVM does not run the firmware on this machine: {entry['why']} "
                         f"(use --accel tcg or auto)")
    return Accel("tcg", f"tcg (auto: KVM does not run the firmware on this machine: {entry['why']}"
                        f"{'' if fresh else '; as found before'})")
