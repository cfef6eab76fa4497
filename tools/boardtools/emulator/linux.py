"""A Linux kernel and a small initramfs that the UEFI shell starts after the
probes, so that the operating system itself reads the slot table and the PCI
functions the firmware left it.

The kernel (Debian 13's, with its SMBus modules) and busybox (the
machine's release's) come from Debian's archive through `apt-get download`
(apt checks them against the archive's signed lists) into a cache that every
clone of the project shares; nothing is installed on the machine. The
initramfs is written here: busybox, the machine's dmidecode and lspci with
their libraries, and an /init that prints its findings on a serial port of its own
(COM2), so that no kernel message can land in the middle of them.
"""
import contextlib
import gzip
import hashlib
import json
import lzma
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

from ..checks.osview import (BEGIN_MARKER, END_MARKER, I2C_ADAPTER, I2C_HEADER, LSPCI_HEADER, PCI_HEADER, SLOTS_HEADER, TABLE_FILE, TABLE_HEADER,
                              TYPE9_HEADER)
from ..supply import archive
from ..supply.archive import ArchiveUnreachable, DamagedPackage, FetchError, StaleLists

# The kernel comes from Debian 13, whose image is compressed with zstd: the
# EFI stub unpacks it in about 0.8 s under TCG, where Debian 12's XZ image
# took 2.7 s. It is fetched with the suite's own apt configuration, as the
# 2025.02 firmware is.
KERNEL_SUITE = "trixie"
KERNEL_DEBIAN = "Debian 13"
KERNEL_PACKAGE = "linux-image-amd64"     # names the current kernel package
BUSYBOX_PACKAGE = "busybox-static"       # conflicts with `busybox`: fetched, never installed
DMIDECODE = Path("/usr/sbin/dmidecode")
LSPCI = Path("/usr/bin/lspci")           # Debian's pciutils
# The programs the init runs, by their path in the initramfs. No pci.ids goes
# in beside lspci, so it prints numeric IDs.
PROGRAMS = {"usr/sbin/dmidecode": DMIDECODE, "usr/bin/lspci": LSPCI}

# What Linux needs to reach q35's SMBus from user space, in load order: the
# SMBus core's helpers, the ICH9 controller's driver, the /dev/i2c-N nodes;
# their folder in the kernel's cache folder and in the initramfs.
I2C_MODULES = ("i2c-smbus", "i2c-i801", "i2c-dev")
MODULES_FOLDER = "modules"

# Names on the boot disk. The kernel must not be \EFI\BOOT\BOOTX64.EFI, or the
# boot manager starts it before the shell has run anything.
KERNEL_NAME = "vmlinuz"
# Each compressed initramfs, by the SHA-256 of its archive, in the cache.
INITRAMFS_FOLDER = "initramfs"
INITRD_NAME = "initrd.img"

# The boot disk grows to 24 MiB for the 12 MB kernel and the initramfs
# beside the images; the guest gets 512 MB.
BOOT_DISK_MB = 24
MEMORY_MB = 512
# Linux gives every root port an MSI vector, and an x86 CPU has about 200
# for devices. Past that the serial port's own interrupt finds none when the
# init opens it, and everything the init prints is lost (seen with 250 root
# ports on one CPU): one more CPU for each 150 root ports.
ROOT_PORTS_PER_CPU = 150
# A board of about 250 root ports takes some 200 s from power-on to Linux's
# power-off under TCG.
BOOT_TIMEOUT_SECONDS = 420

# The kernel keeps ttyS0 (the console the shell also uses); the init writes
# to ttyS1, which QEMU records in a file of its own. The rest skips work the
# view has no use for, each measured under TCG: the crypto API's self-tests
# of every algorithm it registers (0.2 s), the SP800-108 KDF's and the
# jitter entropy source's own tests at their start (0.15 s each), and the
# read-only kernel data's protection with its W+X page walk (0.1 s).
KERNEL_COMMAND_LINE = ("console=ttyS0 quiet panic=-1 cryptomgr.notests=1 rodata=off "
                       "initcall_blacklist=crypto_kdf108_init,jent_mod_init")
INIT_SERIAL = "/dev/ttyS1"


class LinuxError(FetchError):
    """The kernel or the initramfs cannot be had; the message says why."""


def cache_folder():
    return archive.cache_root() / "linux"


def kernel_folder():
    """The kernels' version folders (each vmlinuz with its modules/)."""
    return cache_folder() / KERNEL_SUITE


def _stanzas(text):
    stanzas = {}
    for stanza in text.split("\n\n"):
        fields = dict(line.split(": ", 1) for line in stanza.splitlines() if ": " in line)
        if "Package" in fields:
            stanzas[fields["Package"]] = fields
    return stanzas


def _kernel_dependency(text):
    found = re.search(r"(linux-image-[^\s,]+) \(= ([^)\s]+)\)",
                      _stanzas(text).get(KERNEL_PACKAGE, {}).get("Depends", ""))
    return found and found.groups()


def parse_packages(text):
    """From `apt-cache show` of linux-image-amd64 (in the kernel's suite)
    and busybox-static (in the machine's lists): the kernel package the first
    depends on and the second, each as (name, version); None when either
    is missing."""
    kernel = _kernel_dependency(text)
    busybox = _stanzas(text).get(BUSYBOX_PACKAGE, {}).get("Version")
    if not kernel or busybox is None:
        return None
    return {"kernel": kernel, "busybox": (BUSYBOX_PACKAGE, busybox)}


# The package lists: when none of them changed since the last lookup, its
# answer (kept in the cache) stands, and apt-cache, which takes about a
# second to read the machine's, is not asked.
APT_LISTS = Path("/var/lib/apt/lists")
LOOKUP_FILE = "current-packages.json"


def lists_stamp(folder=None):
    """The lists' names, sizes and times: what a lookup's answer rests on."""
    folder = APT_LISTS if folder is None else folder
    try:
        return sorted([path.name, path.stat().st_size, path.stat().st_mtime_ns]
                      for path in Path(folder).iterdir() if path.is_file())
    except OSError:
        return None


def _stamps():
    """The machine's lists' stamp and the kernel suite's, or None."""
    stamps = [lists_stamp(), lists_stamp(archive.suite_folder(KERNEL_SUITE) / "lists")]
    return None if None in stamps else stamps


def current_packages(options):
    """The packages' current versions by the lists (no network), which are
    brought up to date once when they do not know them; the last lookup's
    answer while the lists are unchanged. options: apt's for the kernel's
    suite."""
    stamp, kept = _stamps(), cache_folder() / LOOKUP_FILE
    try:
        known = json.loads(kept.read_text())
        if stamp is not None and known["stamp"] == stamp:
            return {kind: tuple(value) for kind, value in known["packages"].items()}
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        pass
    packages = _look_up_packages(options)
    stamp = _stamps()     # an update may have changed the lists
    if stamp is not None:
        kept.parent.mkdir(parents=True, exist_ok=True)
        temporary = kept.with_name(f".{kept.name}.{os.getpid()}")
        temporary.write_text(json.dumps({"stamp": stamp, "packages": packages}))
        temporary.replace(kept)
    return packages


def _show(package, options=()):
    return archive.run(["apt-cache", *options, "show", "--no-all-versions", package],
                       archive.LOOKUP_TIMEOUT, f"apt-cache show {package}").stdout


def _look_up_packages(options):
    for attempt in range(2):
        kernel_text, busybox_text = _show(KERNEL_PACKAGE, options), _show(BUSYBOX_PACKAGE)
        packages = parse_packages(kernel_text + "\n\n" + busybox_text)
        if packages is not None:
            return packages
        if attempt == 0:
            # Only the lists that lack their package are brought up to date.
            if not _kernel_dependency(kernel_text):
                archive.update(options)
            if BUSYBOX_PACKAGE not in _stanzas(busybox_text):
                archive.update()
    raise LinuxError(f"the package lists know no {KERNEL_PACKAGE} of {KERNEL_DEBIAN} with a kernel, "
                     f"or no {BUSYBOX_PACKAGE}")


@contextlib.contextmanager
def _downloaded(package, version, options=()):
    """That version's .deb in a temporary folder of the cache, removed with
    it afterwards (a damaged one too)."""
    cache_folder().mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="download-", dir=cache_folder()) as folder:
        yield archive.download(package, version, folder, options)


def fetch(package, version, wanted, output_name):
    """The file `output_name` taken from that version of the package: from
    the cache when it is there, else downloaded and extracted into it."""
    target = archive.version_folder(cache_folder(), package, version)
    if (target / output_name).exists():
        return target / output_name
    with _downloaded(package, version) as deb:
        try:
            _, data = archive.deb_member(deb, wanted)
        except DamagedPackage as error:
            raise DamagedPackage(f"{error}{archive.DISCARDED}") from None
    return archive.write_whole(target / output_name, data, 0o755)


def fetch_kernel(package, version, options):
    """The kernel of that version of the package, with the SMBus modules it
    holds beside it (modules/NAME.ko, decompressed), from one download: from
    the cache when it is there. vmlinuz is written last, so its presence
    says the folder is whole."""
    target = archive.version_folder(kernel_folder(), package, version)
    if (target / KERNEL_NAME).exists():
        return target / KERNEL_NAME
    with _downloaded(package, version, options) as deb:
        try:
            members = archive.deb_members(deb, lambda path: path.startswith("boot/vmlinuz-")
                                          or _module_name(path) in I2C_MODULES)
        except DamagedPackage as error:
            raise DamagedPackage(f"{error}{archive.DISCARDED}") from None
    kernels = [data for path, data in members.items() if path.startswith("boot/vmlinuz-")]
    if not kernels:
        raise LinuxError(f"{package} {version} holds no boot/vmlinuz-*")
    for path, data in members.items():
        name = _module_name(path)
        if name is None:
            continue
        if path.endswith(".xz"):
            try:
                data = lzma.decompress(data)
            except lzma.LZMAError as error:
                raise DamagedPackage(f"{package} {version}: {path} cannot be read: {error}"
                                     f"{archive.DISCARDED}") from None
        archive.write_whole(target / MODULES_FOLDER / f"{name}.ko", data)
    return archive.write_whole(target / KERNEL_NAME, kernels[0])


def fetch_linux():
    """The kernel and busybox as (kernel path, busybox path) in the cache:
    the versions the package lists name or, when the archive cannot be
    reached for them, the newest the cache holds, with a warning."""
    try:
        return _fetch_current()
    except ArchiveUnreachable as error:
        cached = newest_cached()
        if cached is None:
            raise
        names = ", ".join(" ".join(archive.folder_version(path.parent)) for path in cached)
        print(f"boot-board: warning: {error}; using the newest kernel and busybox in the cache: {names}",
              file=sys.stderr)
        return cached


def newest_cached():
    """The kernel and busybox fetched last into the cache, or None when it
    lacks either."""
    found = []
    for folder, pattern, name in ((kernel_folder(), "linux-image-*_*", KERNEL_NAME),
                                  (cache_folder(), f"{BUSYBOX_PACKAGE}_*", "busybox")):
        files = [path for path in folder.glob(f"{pattern}/{name}") if path.is_file()]
        if not files:
            return None
        found.append(max(files, key=lambda path: path.stat().st_mtime))
    return tuple(found)


def _fetch_current():
    options = archive.suite_options(KERNEL_SUITE, f"{KERNEL_DEBIAN}'s kernel")
    for attempt in range(2):
        packages = current_packages(options)
        # Stale lists name a version the archive no longer has: those lists,
        # the kernel suite's or the machine's, are brought up to date.
        try:
            kernel = fetch_kernel(*packages["kernel"], options)
            busybox = fetch(*packages["busybox"], lambda path: path == "bin/busybox", "busybox")
            return kernel, busybox
        except StaleLists as error:
            if attempt == 1:
                raise LinuxError(f"the archive has no such package even after apt-get update: {error}")
            archive.update(*([options] if error.package == packages["kernel"][0] else []))


def _module_name(path):
    """The module a path of the kernel package names (i2c-i801 for
    usr/lib/modules/6.12.117+deb13-amd64/kernel/drivers/i2c/busses/i2c-i801.ko.xz,
    with or without usr/), or None."""
    if not path.removeprefix("usr/").startswith("lib/modules/"):
        return None
    name = path.rsplit("/", 1)[-1]
    for suffix in (".ko", ".ko.xz"):
        if name.endswith(suffix):
            return name.removesuffix(suffix)
    return None


def fetch_modules(kernel):
    """I2C_MODULES beside the kernel at that path in the cache, by name."""
    package, version = archive.folder_version(Path(kernel).parent)
    paths = {name: Path(kernel).parent / MODULES_FOLDER / f"{name}.ko" for name in I2C_MODULES}
    missing = [name for name, path in paths.items() if not path.is_file()]
    if missing:
        raise LinuxError(f"{package} {version} holds no {', '.join(missing)} module: a kernel "
                         f"with the SMBus driver built in needs no module, which the init does "
                         f"not yet expect")
    return paths


# --- The initramfs ------------------------------------------------------------

S_IFDIR, S_IFREG, S_IFCHR = 0o040000, 0o100000, 0o020000


def cpio_entry(name, mode, data=b"", inode=0, rdev=(0, 0)):
    """One entry of a newc ("070701") cpio archive: a 110-byte header of
    hexadecimal fields, the name with its NUL, and the data, each padded to 4."""
    name_bytes = name.encode() + b"\0"
    fields = [inode, mode, 0, 0, 2 if mode & S_IFDIR else 1, 0, len(data), 0, 0,
              rdev[0], rdev[1], len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08X" % field for field in fields)
    entry = header + name_bytes
    entry += b"\0" * (-len(entry) % 4)
    entry += data + b"\0" * (-len(data) % 4)
    return entry


def cpio_archive(entries):
    """entries: (name, mode, data) or (name, mode, data, rdev); the trailer is added."""
    archive = b""
    for inode, entry in enumerate(entries, start=1):
        name, mode, data, *rdev = entry
        archive += cpio_entry(name, mode, data, inode, *rdev)
    return archive + cpio_entry("TRAILER!!!", 0)


def i2c_part(registers):
    """The init's lines that load the SMBus modules, find the ICH9
    controller's adapter and read each register ("ADDR REG", hex) with
    i2cget on the adapter's own node, one `ADDR REG VALUE` line each (the
    value as i2cget prints it, or none)."""
    modules = " ".join(I2C_MODULES)
    # No register: the loop has the list of none it stands for.
    reads = " ".join(f"'{register}'" for register in registers) or "''"
    return f"""echo '{I2C_HEADER}'
for module in {modules}; do
    insmod /{MODULES_FOLDER}/$module.ko
    echo "insmod $module status $?"
done
bus=none
for adapter in /sys/bus/i2c/devices/i2c-*; do
    [ -e "$adapter/name" ] || continue
    case "$(cat $adapter/name)" in "{I2C_ADAPTER}"*) bus=${{adapter##*/i2c-}};; esac
done
echo "adapter $bus"
if [ "$bus" != none ]; then
    for register in {reads}; do
        [ -n "$register" ] || continue
        set -- $register
        value=$(i2cget -f -y $bus 0x$1 0x$2 b 2>/dev/null) || value=none
        echo "$1 $2 ${{value:-none}}"
    done
fi
"""


def init_script(i2c_registers=None):
    """i2c_registers: for a board with the SMBus master, the registers
    Linux reads ("ADDR REG" each); None for another board."""
    i2c = "" if i2c_registers is None else i2c_part(i2c_registers)
    # busybox sh; every applet comes from the one busybox binary.
    return f"""#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/usr/sbin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
exec >{INIT_SERIAL} 2>&1
echo '{BEGIN_MARKER}'
echo '{TYPE9_HEADER}'
dmidecode -t 9
echo "dmidecode status $?"
echo '{TABLE_HEADER}'
mkdir -p /tmp
dmidecode --dump-bin {TABLE_FILE} >/dev/null 2>&1
status=$?
[ -f {TABLE_FILE} ] && od -An -tx1 -v {TABLE_FILE}
echo "dump status $status"
echo '{PCI_HEADER}'
# read, not $(cat ...): each command substitution forks, which costs
# tens of milliseconds a time under TCG.
for device in /sys/bus/pci/devices/*; do
    read class < $device/class; read vendor < $device/vendor; read id < $device/device
    line="${{device##*/}} class=$class vendor=$vendor device=$id"
    case $class in
    0x0604*)
        bus=none
        for child in $device/pci_bus/*; do [ -e "$child" ] && bus=${{child##*:}}; done
        line="$line secondary=$bus";;
    esac
    echo "$line"
done
echo '{SLOTS_HEADER}'
for slot in /sys/bus/pci/slots/*; do
    [ -e "$slot/address" ] && read address < $slot/address && echo "$address ${{slot##*/}}"
done
echo '{LSPCI_HEADER}'
lspci -vvv -nn -D
echo "lspci status $?"
{i2c}echo '{END_MARKER}'
poweroff -f
"""


def library_paths(program, timeout=archive.LOOKUP_TIMEOUT):
    """The shared libraries and loader that `ldd` lists for program. A library
    ldd cannot find would make the program fail inside Linux: an error here."""
    result = archive.run(["ldd", str(program)], timeout)
    if result.returncode != 0:
        raise LinuxError(f"ldd {program} failed: {archive.apt_message(result.stderr or result.stdout)}")
    paths = []
    for line in result.stdout.splitlines():
        words = line.split()
        if "=>" in words:
            name, words = " ".join(words[:words.index("=>")]), words[words.index("=>") + 1:]
            if words[:2] == ["not", "found"]:
                raise LinuxError(f"{program} needs {name}, which ldd reports as not found "
                                 f"(is the package that holds it installed? tools/install-deps)")
        if words and words[0].startswith("/"):
            paths.append(words[0])
    return paths


def program_libraries(programs):
    """The libraries of all programs, each once, in the order ldd first names them."""
    paths = []
    for program in programs:
        paths += [path for path in library_paths(program) if path not in paths]
    return paths


def initramfs_entries(busybox, programs=PROGRAMS, libraries=None, modules=None, i2c_registers=None):
    """The initramfs's files as cpio entries: folders first, then files.
    programs: the host's file for each path in the initramfs; modules: the
    SMBus modules' files by name, for a board with the SMBus master, and
    i2c_registers the registers Linux reads there."""
    files = {"init": (init_script(i2c_registers).encode(), 0o755),
             "bin/busybox": (Path(busybox).read_bytes(), 0o755)}
    for name, module in (modules or {}).items():
        files[f"{MODULES_FOLDER}/{name}.ko"] = (Path(module).read_bytes(), 0o644)
    for name, program in programs.items():
        files[name] = (Path(program).read_bytes(), 0o755)
    if libraries is None:
        libraries = program_libraries(programs.values())
    for library in libraries:
        # The file under the name the loader looks for, not the symlink.
        files[library.lstrip("/")] = (Path(library).resolve().read_bytes(), 0o755)
    folders = {"dev", "proc", "sys", "bin"}
    for name in files:
        parts = name.split("/")[:-1]
        folders.update("/".join(parts[:count]) for count in range(1, len(parts) + 1))
    entries = [(folder, S_IFDIR | 0o755, b"") for folder in sorted(folders)]
    # The kernel opens /dev/console for /init before anything is mounted.
    entries.append(("dev/console", S_IFCHR | 0o600, b"", (5, 1)))
    entries += [(name, S_IFREG | mode, data) for name, (data, mode) in files.items()]
    return entries


def write_initramfs(path, busybox, programs=PROGRAMS, libraries=None, modules=None, i2c_registers=None,
                    cache=None):
    """The initramfs at path (modules, i2c_registers: see initramfs_entries).
    cache: a folder keeping each compressed initramfs by its archive's
    SHA-256, so the same files are compressed once (gzip takes about half
    a second)."""
    try:
        archive = cpio_archive(initramfs_entries(busybox, programs, libraries, modules, i2c_registers))
    except OSError as error:
        raise LinuxError(f"the initramfs needs {error.filename}: {error.strerror}") from None
    kept = Path(cache) / f"{hashlib.sha256(archive).hexdigest()}.img" if cache is not None else None
    if kept is not None and kept.is_file():
        shutil.copyfile(kept, path)
        return Path(path)
    # mtime 0 keeps the file the same from run to run.
    compressed = gzip.compress(archive, compresslevel=6, mtime=0)
    Path(path).write_bytes(compressed)
    if kept is not None:
        kept.parent.mkdir(parents=True, exist_ok=True)
        temporary = kept.with_name(f".{kept.name}.{os.getpid()}")
        temporary.write_bytes(compressed)
        temporary.replace(kept)
    return Path(path)


# --- What the run needs from the rest of the tool -------------------------------

def prepare(folder, i2c_registers=None):
    """Fetches (or takes from the cache) the kernel and busybox and writes the
    initramfs into folder; with i2c_registers (a board with the SMBus
    master: "ADDR REG" each), the SMBus modules too, and the init reads
    those registers. Returns the files for the boot disk, by the name they
    take there."""
    kernel, busybox = fetch_linux()
    modules = None if i2c_registers is None else fetch_modules(kernel)
    folder = Path(folder)
    initrd = write_initramfs(folder / INITRD_NAME, busybox, modules=modules,
                             i2c_registers=i2c_registers, cache=cache_folder() / INITRAMFS_FOLDER)
    shutil.copyfile(kernel, folder / KERNEL_NAME)
    return {KERNEL_NAME: folder / KERNEL_NAME, INITRD_NAME: initrd}


# A kernel the shell cannot start at all (not a PE image) makes it abandon
# the script before `reset -s`: qemu.boot stops QEMU on that. A missing
# kernel file or an EFI stub that fails does reach `reset -s`.
def startup_lines():
    """The last lines of startup.nsh: the kernel, then a power-off for a
    kernel that does not start."""
    return [f"fs0:\\{KERNEL_NAME} initrd=\\{INITRD_NAME} {KERNEL_COMMAND_LINE}", "reset -s"]


def guest_cpus(root_ports):
    """CPUs for a guest with that many root ports."""
    return 1 + root_ports // ROOT_PORTS_PER_CPU


def qemu_arguments(init_output):
    """Appended to the tool's QEMU command: after its own -serial, this port
    becomes COM2."""
    return ["-chardev", f"file,id=osview,path={init_output}", "-serial", "chardev:osview"]
