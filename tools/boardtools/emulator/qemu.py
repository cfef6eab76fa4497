"""QEMU: the boot disk, the command line, and the supervised run.

Only boot() starts a process; the rest are functions of their inputs.
"""

import os
import select
import subprocess
import time

from . import shell
from ..base import proc

BOOT_TIMEOUT_SECONDS = 180
MEMORY_MB = 256
# The boot disk holds startup.nsh, the images and the probes.
BOOT_DISK_MB = 1
# boot()'s result when it stopped QEMU because the shell abandoned its script.
STOPPED = "stopped"


def write_command(path, command):
    """qemu-command.txt: the command line as run, for a rerun by hand."""
    path.write_text(" ".join(map(str, command)) + "\n")


def fat_disk(path, files, megabytes, cwd=None):
    """A FAT disk image of that size holding files, written with mtools:
    2 heads of 32 sectors a track, so each track pair is 32 KiB."""
    proc.run(["mformat", "-i", path, "-C", "-t", str(megabytes * 32), "-h", "2", "-s", "32", "::"],
             cwd=cwd)
    proc.run(["mcopy", "-i", path, *files, "::"], cwd=cwd)


def fat_file(path, name, cwd=None):
    """The bytes of name in the root folder of the FAT disk image at path,
    read back with mtools; CommandError with mtools' message when the disk
    does not hold it or cannot be read."""
    result = subprocess.run(["mcopy", "-n", "-i", str(path), f"::{name}", "-"],
                            capture_output=True, cwd=cwd)
    if result.returncode != 0:
        message = "; ".join(line for line in result.stderr.decode(errors="replace").splitlines()
                            if line.strip())
        raise proc.CommandError(message or f"mcopy exited with {result.returncode}")
    return result.stdout


def qemu_command(code, vars_file, boot_disk, debugcon_files, fw_cfg_files, devices,
                 memory_mb=MEMORY_MB, cpus=1, console=None, ordered=None, accel="tcg"):
    """The command line. debugcon_files maps each port to its host file;
    fw_cfg_files maps each fw_cfg name to its host file. console: the
    serial console's chardev (after its id), standard input and output when
    None. ordered: (ports, log) where each of those ports' chardevs also
    appends what it records to the one file log, so the log keeps the order
    of writes across the ports (each capture alone cannot). accel: kvm or
    tcg (accel.py chooses)."""
    console = console or "stdio,signal=off"
    backend, _, options = console.partition(",")
    # Several CPUs under TCG run in one thread, in turn. With a thread each,
    # a CPU once ran a stale int3 that Linux had just patched out of a static
    # branch on the other, and the kernel stopped on the Oops (a 248-port
    # board, one boot in four); one thread took the same time there.
    accelerator = ["-machine", f"q35,accel={accel}"]
    if cpus > 1 and accel == "tcg":
        accelerator = ["-machine", "q35", "-accel", "tcg,thread=single"]
    command = ["qemu-system-x86_64", *accelerator, "-m", str(memory_mb),
               *(["-smp", str(cpus)] if cpus > 1 else []),
               "-display", "none", "-vga", "none", "-no-reboot", "-net", "none",
               "-monitor", "none", "-parallel", "none",
               "-chardev", f"{backend},id=console" + (f",{options}" if options else ""),
               "-serial", "chardev:console",
               "-drive", f"if=pflash,format=raw,readonly=on,file={code}",
               "-drive", f"if=pflash,format=raw,file={vars_file}",
               "-drive", f"format=raw,file={boot_disk}"]
    ports, log = ordered or ((), None)
    for port, path in debugcon_files.items():
        logged = f",logfile={log},logappend=on" if port in ports else ""
        command += ["-chardev", f"file,id=port{port:x},path={path}{logged}",
                    "-device", f"isa-debugcon,iobase={port:#x},chardev=port{port:x}"]
    for name, path in fw_cfg_files.items():
        command += ["-fw_cfg", f"name={name},file={path}"]
    return command + list(devices)


def boot(command, console_path, stderr_path, timeout, cwd=None, milestones=None):
    """Runs QEMU with the serial console on a pipe into console_path, and
    presses a key at the shell's countdown; returns QEMU's exit code, None
    when it did not finish in time, or STOPPED when the shell abandoned its
    script (QEMU is killed then). milestones: a timings.Milestones fed each
    piece of the console with the time it came."""
    deadline = time.monotonic() + timeout
    with open(stderr_path, "wb") as stderr:
        process = subprocess.Popen([str(part) for part in command], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=stderr,
                                   preexec_fn=proc.die_with_parent, cwd=cwd)
    watcher = shell.Watcher()
    try:
        with open(console_path, "wb") as console:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                ready, _, _ = select.select([process.stdout], [], [], left)
                if not ready:
                    continue
                chunk = os.read(process.stdout.fileno(), 65536)
                if not chunk:
                    break
                console.write(chunk)
                if milestones is not None:
                    milestones.feed(chunk, time.monotonic())
                events = watcher.feed(chunk)
                if shell.ABORTED in events:
                    return STOPPED
                if shell.PRESS_KEY in events:
                    process.stdin.write(shell.KEY)
                    process.stdin.flush()
        return process.wait(timeout=max(1.0, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        return None
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        process.stdin.close()
        process.stdout.close()
