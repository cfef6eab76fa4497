import contextlib
import gzip
import io
import lzma
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest
from pathlib import Path
from unittest import mock

from boardtools.checks import osview
from boardtools.emulator import linux

from boardtools.supply import archive


def read_newc(archive):
    """An independent reader: [(name, mode, data, (rdevmajor, rdevminor))]."""
    entries = []
    offset = 0
    while True:
        header = archive[offset:offset + 110]
        assert header[:6] == b"070701", (offset, header[:6])
        fields = [int(header[6 + 8 * index:14 + 8 * index], 16) for index in range(13)]
        namesize, filesize = fields[11], fields[6]
        name = archive[offset + 110:offset + 110 + namesize - 1].decode()
        assert archive[offset + 110 + namesize - 1] == 0
        offset += 110 + namesize
        offset += -offset % 4
        data = archive[offset:offset + filesize]
        offset += filesize
        offset += -offset % 4
        if name == "TRAILER!!!":
            assert offset == len(archive)
            return entries
        entries.append((name, fields[1], data, (fields[9], fields[10])))


class CpioTest(unittest.TestCase):
    def test_known_header_and_padding(self):
        entry = linux.cpio_entry("init", linux.S_IFREG | 0o755, b"echo\n", inode=1)
        self.assertEqual(entry,
                         b"070701" b"00000001" b"000081ED" b"00000000" b"00000000" b"00000001"
                         b"00000000" b"00000005" b"00000000" b"00000000" b"00000000" b"00000000"
                         b"00000005" b"00000000"
                         b"init\0" b"\0"            # 110 + 5 bytes, padded to 116
                         b"echo\n" b"\0\0\0")       # data padded to 4
        directory = linux.cpio_entry("dev", linux.S_IFDIR | 0o755, inode=2)
        self.assertEqual(directory[38:46], b"00000002")   # nlink of a folder

    def test_initramfs_reads_back(self):
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            (folder / "busybox").write_bytes(b"BUSYBOX")
            (folder / "dmidecode").write_bytes(b"DMIDECODE")
            (folder / "lspci").write_bytes(b"LSPCI")
            (folder / "libc.so.6.real").write_bytes(b"LIBC")
            (folder / "libc.so.6").symlink_to("libc.so.6.real")
            (folder / "ld.so").write_bytes(b"LOADER!")
            programs = {"usr/sbin/dmidecode": folder / "dmidecode", "usr/bin/lspci": folder / "lspci"}
            libraries = [str(folder / "libc.so.6"), str(folder / "ld.so")]
            image = linux.write_initramfs(folder / "initrd.img", folder / "busybox", programs,
                                          libraries, cache=folder / "kept")
            entries = read_newc(gzip.decompress(image.read_bytes()))
            # The same files again: the kept image, compressed once; other files: compressed anew.
            with mock.patch.object(linux.gzip, "compress", side_effect=AssertionError("compressed")):
                again = linux.write_initramfs(folder / "again.img", folder / "busybox", programs,
                                              libraries, cache=folder / "kept")
            self.assertEqual(again.read_bytes(), image.read_bytes())
            (folder / "lspci").write_bytes(b"LSPCI 2")
            other = linux.write_initramfs(folder / "other.img", folder / "busybox", programs,
                                          libraries, cache=folder / "kept")
            self.assertNotEqual(other.read_bytes(), image.read_bytes())
            self.assertEqual(len(list((folder / "kept").iterdir())), 2)
        names = [name for name, *_ in entries]
        by_name = {name: (mode, data, rdev) for name, mode, data, rdev in entries}
        self.assertEqual(by_name["init"][1], linux.init_script().encode())
        self.assertEqual(by_name["init"][0], linux.S_IFREG | 0o755)
        self.assertEqual(by_name["bin/busybox"][1], b"BUSYBOX")
        self.assertEqual(by_name["usr/sbin/dmidecode"][1], b"DMIDECODE")
        self.assertEqual(by_name["usr/bin/lspci"], (linux.S_IFREG | 0o755, b"LSPCI", (0, 0)))
        # A library goes in under the name ldd gave, with the file's content.
        library = str(folder / "libc.so.6").lstrip("/")
        self.assertEqual(by_name[library], (linux.S_IFREG | 0o755, b"LIBC", (0, 0)))
        self.assertEqual(by_name["dev/console"], (linux.S_IFCHR | 0o600, b"", (5, 1)))
        for name in names:
            parent = name.rpartition("/")[0]
            if parent:
                self.assertLess(names.index(parent), names.index(name), name)
                self.assertEqual(by_name[parent][0], linux.S_IFDIR | 0o755)
        for folder_name in ("proc", "sys", "dev", "bin"):
            self.assertIn(folder_name, names)

    def test_missing_program(self):
        # busybox is a file of the test's own, so the one missing file is
        # the program named, on a machine without dmidecode too.
        with tempfile.TemporaryDirectory() as folder, \
                mock.patch.object(linux, "DMIDECODE", Path(folder) / "not-installed" / "dmidecode"):
            busybox = Path(folder) / "busybox"
            busybox.write_bytes(b"BUSYBOX")
            with self.assertRaisesRegex(linux.LinuxError, "the initramfs needs /nonexistent/dmidecode: No such file"):
                linux.write_initramfs(Path(folder) / "initrd.img", busybox,
                                      {"usr/sbin/dmidecode": "/nonexistent/dmidecode"}, [])

    def test_programs_on_the_inits_path(self):
        path = next(line for line in linux.init_script().splitlines() if line.startswith("export PATH="))
        folders = path.removeprefix("export PATH=").split(":")
        for name in linux.PROGRAMS:
            self.assertIn("/" + name.rpartition("/")[0], folders, name)


def ldd_output(*libraries):
    """ldd's text for the given libraries, each "name => path" or a bare loader path."""
    return "\tlinux-vdso.so.1 (0x00007ffd)\n" + "".join(
        f"\t{library} (0x00007fb3)\n" for library in libraries)


class ProgramLibrariesTest(unittest.TestCase):
    """The libraries go in as ldd names them for each program on this machine."""

    def setUp(self):
        self._folder = tempfile.TemporaryDirectory()
        self.addCleanup(self._folder.cleanup)
        self.folder = Path(self._folder.name)
        for name in ("busybox", "dmidecode", "lspci", "libc.so.6", "ld.so", "libpci.so.3", "libkmod.so.2"):
            (self.folder / name).write_bytes(name.upper().encode())
        self.programs = {"usr/sbin/dmidecode": self.folder / "dmidecode",
                         "usr/bin/lspci": self.folder / "lspci"}

    def ldd(self, answers):
        """subprocess.run answering `ldd PROGRAM` with answers[PROGRAM's file name]."""
        def run(command, **options):
            self.assertEqual(command[0], "ldd")
            return completed(command, stdout=answers[Path(command[1]).name])
        return mock.patch.object(subprocess, "run", side_effect=run)

    def test_both_programs_libraries_once_each(self):
        lib = lambda name: f"{name} => {self.folder / name}"
        answers = {"dmidecode": ldd_output(lib("libc.so.6"), self.folder / "ld.so"),
                   "lspci": ldd_output(lib("libpci.so.3"), lib("libkmod.so.2"), lib("libc.so.6"),
                                       self.folder / "ld.so")}
        with self.ldd(answers):
            self.assertEqual(linux.program_libraries(self.programs.values()),
                             [str(self.folder / name) for name in ("libc.so.6", "ld.so", "libpci.so.3", "libkmod.so.2")])
            entries = linux.initramfs_entries(self.folder / "busybox", self.programs)
        names = [name for name, *_ in entries]
        self.assertEqual(len(names), len(set(names)))
        files = {name: data for name, _, data, *_ in entries}
        self.assertEqual(files["usr/bin/lspci"], b"LSPCI")
        for library in ("libpci.so.3", "libkmod.so.2", "libc.so.6", "ld.so"):
            self.assertEqual(files[str(self.folder / library).lstrip("/")], library.upper().encode())

    def test_library_not_found(self):
        found = lambda name: f"{name} => {self.folder / name}"
        cases = [
            ("lspci's", {"dmidecode": ldd_output(found("libc.so.6")),
                         "lspci": ldd_output("libpci.so.3 => not found", found("libc.so.6"))},
             f"{self.folder / 'lspci'} needs libpci.so.3, which ldd reports as not found"),
            ("dmidecode's", {"dmidecode": ldd_output("libc.so.6 => not found"), "lspci": ldd_output()},
             f"{self.folder / 'dmidecode'} needs libc.so.6, which ldd reports as not found"),
        ]
        for name, answers, message in cases:
            with self.subTest(name), self.ldd(answers):
                with self.assertRaises(linux.LinuxError) as caught:
                    linux.write_initramfs(self.folder / "initrd.img", self.folder / "busybox", self.programs)
                self.assertIn(message, str(caught.exception))
                self.assertFalse((self.folder / "initrd.img").exists())


class InitScriptTest(unittest.TestCase):
    def test_order_and_channel(self):
        script = linux.init_script()
        lines = script.splitlines()
        self.assertEqual(lines[0], "#!/bin/busybox sh")
        order = ["mount -t proc proc /proc", "mount -t sysfs sysfs /sys", f"exec >{linux.INIT_SERIAL} 2>&1",
                 f"echo '{linux.BEGIN_MARKER}'", f"echo '{linux.TYPE9_HEADER}'", "dmidecode -t 9",
                 f"echo '{linux.PCI_HEADER}'", "for device in /sys/bus/pci/devices/*; do",
                 f"echo '{linux.SLOTS_HEADER}'", "for slot in /sys/bus/pci/slots/*; do",
                 f"echo '{linux.LSPCI_HEADER}'", "lspci -vvv -nn -D", 'echo "lspci status $?"',
                 f"echo '{linux.END_MARKER}'", "poweroff -f"]
        positions = [lines.index(line) for line in order]
        self.assertEqual(positions, sorted(positions))
        self.assertEqual(lines[-1], "poweroff -f")
        # Bridges name their secondary bus, from the bus Linux put behind them.
        self.assertIn("0x0604*)", script)
        self.assertIn("$device/pci_bus/*", script)

    def run_i2c_part(self, registers):
        """The part run by the machine's shell, with insmod and i2cget
        stand-ins on PATH and a sysfs of two adapters, i801's second:
        (its output, its errors, the stand-ins' calls, the folder)."""
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            (folder / "bin").mkdir()
            for number, name in ((0, "i915 gmbus dpc"), (3, "SMBus I801 adapter at 0700")):
                (folder / f"devices/i2c-{number}").mkdir(parents=True)
                (folder / f"devices/i2c-{number}/name").write_text(name + "\n")
            log = folder / "calls.txt"
            log.touch()
            (folder / "bin/insmod").write_text(f'#!/bin/sh\necho "insmod $*" >>{log}\n'
                                               f'case "$1" in *i2c-dev.ko) exit 1;; esac\n')
            (folder / "bin/i2cget").write_text(f'#!/bin/sh\necho "i2cget $*" >>{log}\n'
                                               f'case "$4 $5" in "0x50 0x10") echo 0xa5;; '
                                               f'"0x57 0xFF") echo 0x00;; *) exit 1;; esac\n')
            for stub in ("insmod", "i2cget"):
                (folder / "bin" / stub).chmod(0o755)
            part = (linux.i2c_part(registers)
                    .replace("/sys/bus/i2c/devices", str(folder / "devices"))
                    .replace(f"/{linux.MODULES_FOLDER}/", f"{folder}/modules/"))
            result = subprocess.run(["sh", "-c", part], capture_output=True, text=True,
                                    env={"PATH": f"{folder / 'bin'}:/usr/bin:/bin"})
            calls = [line.replace(str(folder), "F") for line in log.read_text().splitlines()]
        return result.stdout.splitlines(), result.stderr, calls

    def test_the_i2c_part_reads_each_register_on_i801s_adapter(self):
        loads = [f"insmod F/modules/{name}.ko" for name in linux.I2C_MODULES]
        head = [osview.I2C_HEADER, "insmod i2c-smbus status 0", "insmod i2c-i801 status 0",
                "insmod i2c-dev status 1", "adapter 3"]
        output, errors, calls = self.run_i2c_part(["50 10", "57 FF", "30 00"])
        self.assertEqual(errors, "")
        self.assertEqual(calls, loads + ["i2cget -f -y 3 0x50 0x10 b", "i2cget -f -y 3 0x57 0xFF b",
                                         "i2cget -f -y 3 0x30 0x00 b"])
        self.assertEqual(output, head + ["50 10 0xa5", "57 FF 0x00", "30 00 none"])
        self.assertEqual(osview.i2c_results(output[1:]),
                         ("50 10 A5\n57 FF 00\n30 00 none\n",
                          ["insmod i2c-dev in Linux failed (status 1; see os-init.log)"]))
        # A board with the SMBus master and no operation: the modules and
        # the adapter only.
        self.assertEqual(self.run_i2c_part([]), (head, "", loads))

    def test_the_init_reads_the_smbus_only_when_asked(self):
        self.assertNotIn(osview.I2C_HEADER, linux.init_script())
        lines = linux.init_script(["50 10"]).splitlines()
        self.assertLess(lines.index(f"echo '{linux.LSPCI_HEADER}'"),
                        lines.index(f"echo '{osview.I2C_HEADER}'"))
        self.assertLess(lines.index(f"echo '{osview.I2C_HEADER}'"),
                        lines.index(f"echo '{linux.END_MARKER}'"))

    def test_run_pieces(self):
        self.assertEqual(linux.startup_lines(),
                         [f"fs0:\\vmlinuz initrd=\\initrd.img {linux.KERNEL_COMMAND_LINE}", "reset -s"])
        # The kernel's messages on the shell's console, few of them, and a
        # panic that powers the guest off at once.
        self.assertLessEqual({"console=ttyS0", "quiet", "panic=-1"}, set(linux.KERNEL_COMMAND_LINE.split()))
        self.assertNotIn("BOOTX64", " ".join(linux.startup_lines()).upper())
        arguments = linux.qemu_arguments("/out/os-serial.txt")
        self.assertIn("file,id=osview,path=/out/os-serial.txt", arguments)
        self.assertEqual(arguments[arguments.index("-serial") + 1], "chardev:osview")


def completed(command, returncode=0, stdout="", stderr=""):
    return subprocess.CompletedProcess(command, returncode, stdout, stderr)


APT_SHOW = """Package: linux-image-amd64
Source: linux-signed-amd64 (6.12.117+1)
Version: 6.12.117-1
Depends: linux-image-6.12.117+deb13-amd64 (= 6.12.117-1)
Description: Linux for 64-bit PCs (meta-package)

Package: busybox-static
Version: 1:1.35.0-4+deb12u1+b1
Conflicts: busybox

"""


def ar_member(name, content, size=None):
    """One member of an ar archive: its 60-byte header, with the size given
    or else the content's, then the content padded to an even length."""
    size = len(content) if size is None else size
    header = f"{name:<16}{0:<12}{0:<6}{0:<6}{'100644':<8}{size:<10}`\n".encode()
    return header + content + b"\n" * (len(content) % 2)


def data_tar(files):
    """files: path -> its bytes, or (bytes, mode)."""
    data = io.BytesIO()
    with tarfile.open(fileobj=data, mode="w:xz") as archive:
        for name, content in files.items():
            info = tarfile.TarInfo(name)
            if isinstance(content, tuple):
                content, info.mode = content
            info.size = len(content)
            archive.addfile(info, io.BytesIO(content))
    return data.getvalue()


# The members dpkg-deb writes before the data archive.
DEB_START = b"!<arch>\n" + ar_member("debian-binary", b"2.0\n") + ar_member("control.tar.xz", b"x")


def small_deb(path, files):
    """A .deb as dpkg-deb writes it: ar with debian-binary, control, data."""
    Path(path).write_bytes(DEB_START + ar_member("data.tar.xz", data_tar(files)))


REFUSED = completed([], 100, stderr=(
    "W: Download is performed unsandboxed as root\n"
    "E: Failed to fetch http://archive/pool/x.deb  Could not connect to archive:80 - connect (111: Connection refused)\n"))
NOT_FOUND = completed([], 100, stderr="E: Failed to fetch http://archive/pool/x.deb  404  Not Found [IP: 1.2.3.4 80]\n")
UPDATE_FAILED = completed([], 0, stderr="W: Failed to fetch http://archive/InRelease  "
                                        "Temporary failure resolving 'archive'\n")

# The archive out of reach: (case, apt's answers, the error that says so)
UNREACHABLE = [
    ("refused", {"show": completed([], stdout=APT_SHOW), "download": REFUSED},
     "apt-get download linux-image-6.12.117+deb13-amd64 failed: E: Failed to fetch http://archive/pool/x.deb  "
     "Could not connect to archive:80 - connect (111: Connection refused)"),
    ("silent", {"show": completed([], stdout=APT_SHOW), "download": subprocess.TimeoutExpired("apt-get", 300)},
     "apt-get download linux-image-6.12.117+deb13-amd64 did not finish within 300 s"),
    ("no lists", {"show": completed([], 100, stderr="E: No packages found"), "update": UPDATE_FAILED},
     "apt-get update failed: Failed to fetch http://archive/InRelease  Temporary failure resolving 'archive'"),
    ("stale lists", {"show": completed([], stdout=APT_SHOW), "download": NOT_FOUND, "update": UPDATE_FAILED},
     "apt-get update failed: Failed to fetch http://archive/InRelease  Temporary failure resolving 'archive'"),
    ("stale lists, silent archive", {"show": completed([], stdout=APT_SHOW), "download": NOT_FOUND,
                                     "update": subprocess.TimeoutExpired("apt-get", 60)},
     "apt-get update did not finish within 60 s"),
]


MODULES = "./usr/lib/modules/6.12.117+deb13-amd64/kernel/drivers/i2c/"


class FetchTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        # The machine's own lists say nothing here: every lookup asks the
        # stand-in apt-cache (LookupCacheTest has the kept answers).
        for patcher in (mock.patch.dict(os.environ, {"XDG_CACHE_HOME": self.folder.name}),
                        mock.patch.object(linux, "lists_stamp", lambda folder=None: None),
                        mock.patch.object(archive, "machine_sources",
                                          lambda: ["deb http://mirror.example/debian bookworm main\n"])):
            patcher.start()
            self.addCleanup(patcher.stop)
        self.commands = []

    def fake_run(self, answers, download=None, only=None):
        """subprocess.run answering by command word; apt-get download writes
        the package it is asked for into its folder (or the bytes download
        under its name, for every package or only the one named only)."""
        def run(command, **options):
            self.commands.append(" ".join(command))
            word = next(word for word in ("show", "update", "download") if word in command)
            answer = answers[word].pop(0) if isinstance(answers[word], list) else answers[word]
            if isinstance(answer, Exception):
                raise answer
            if word == "download" and answer.returncode == 0:
                package, version = command[-1].split("=")
                deb = Path(options["cwd"]) / f"{package}_{version.replace(':', '%3a')}_amd64.deb"
                small_deb(deb, {"./boot/config-6.12": b"config", "./boot/vmlinuz-6.12": b"KERNEL",
                                "./bin/busybox": b"BUSYBOX", MODULES + "i2c-smbus.ko.xz": lzma.compress(b"SMBUS"),
                                MODULES + "busses/i2c-i801.ko.xz": lzma.compress(b"I801"),
                                MODULES + "i2c-dev.ko.xz": lzma.compress(b"DEV")})
                if download is not None and only in (None, package):
                    deb.write_bytes(download)
            return answer
        return mock.patch.object(subprocess, "run", side_effect=run)

    def test_parse_packages(self):
        self.assertEqual(linux.parse_packages(APT_SHOW),
                         {"kernel": ("linux-image-6.12.117+deb13-amd64", "6.12.117-1"),
                          "busybox": ("busybox-static", "1:1.35.0-4+deb12u1+b1")})
        self.assertIsNone(linux.parse_packages(APT_SHOW.replace(" (= 6.12.117-1)", "")))
        self.assertIsNone(linux.parse_packages(APT_SHOW.split("\n\n")[0]))

    def test_cold_then_warm_cache(self):
        with self.fake_run({"show": completed([], stdout=APT_SHOW), "download": completed([])}):
            kernel, busybox = linux.fetch_linux()
        self.assertEqual((kernel.read_bytes(), busybox.read_bytes()), (b"KERNEL", b"BUSYBOX"))
        self.assertTrue(os.access(busybox, os.X_OK))
        self.assertEqual(kernel, Path(self.folder.name, "board-dxe-drivers", "linux", "trixie",
                                      "linux-image-6.12.117+deb13-amd64_6.12.117-1", "vmlinuz"))
        # The kernel is looked up and fetched in Debian 13's suite, with apt's
        # configuration of its own; busybox in the machine's lists.
        suite_list = f"Dir::Etc::SourceList={self.folder.name}/board-dxe-drivers/apt-trixie/sources.list"
        self.assertEqual([(command.split()[-1], suite_list in command) for command in self.commands],
                         [("linux-image-amd64", True), ("busybox-static", False),
                          ("linux-image-6.12.117+deb13-amd64=6.12.117-1", True),
                          ("busybox-static=1:1.35.0-4+deb12u1+b1", False)])
        self.assertIn("Acquire::Retries=0", self.commands[2])
        self.assertEqual(list(Path(self.folder.name, "board-dxe-drivers", "linux").glob("download-*")), [])
        # The SMBus modules came with the kernel, decompressed, beside it.
        paths = linux.fetch_modules(kernel)
        self.assertEqual(list(paths), list(linux.I2C_MODULES))
        self.assertEqual([path.read_bytes() for path in paths.values()], [b"SMBUS", b"I801", b"DEV"])
        self.assertEqual({path.parent for path in paths.values()}, {kernel.parent / "modules"})

        self.commands.clear()
        with self.fake_run({"show": completed([], stdout=APT_SHOW),
                            "download": AssertionError("a warm cache downloads nothing")}):
            self.assertEqual(linux.fetch_linux(), (kernel, busybox))
        self.assertEqual(len(self.commands), 2)

    def test_a_kernel_package_without_an_smbus_module(self):
        # The kernel boots every board; only a board with the SMBus master
        # needs the modules, and it is told which one the package lacks.
        deb = Path(self.folder.name, "package.deb")
        small_deb(deb, {"./boot/vmlinuz-6.12": b"KERNEL", "./bin/busybox": b"BUSYBOX",
                        MODULES + "i2c-smbus.ko": b"SMBUS",
                        MODULES + "busses/i2c-i801.ko.xz": lzma.compress(b"I801"),
                        MODULES + "busses/i2c-piix4.ko.xz": lzma.compress(b"PIIX4")})
        with self.fake_run({"show": completed([], stdout=APT_SHOW), "download": completed([])},
                           download=deb.read_bytes()):
            kernel, _ = linux.fetch_linux()
        self.assertEqual(kernel.read_bytes(), b"KERNEL")
        self.assertEqual(sorted(path.name for path in (kernel.parent / "modules").iterdir()),
                         ["i2c-i801.ko", "i2c-smbus.ko"])
        with self.assertRaisesRegex(linux.LinuxError, "linux-image-6.12.117[+]deb13-amd64 6.12.117-1 holds "
                                                      "no i2c-dev module"):
            linux.fetch_modules(kernel)

        # A package with no kernel image, and one whose module cannot be unpacked.
        for files, message in (({"./bin/busybox": b"BUSYBOX"}, "holds no boot/vmlinuz-[*]$"),
                               ({"./boot/vmlinuz-6.12": b"KERNEL", "./bin/busybox": b"BUSYBOX",
                                 MODULES + "i2c-dev.ko.xz": b"not xz"},
                                "i2c/i2c-dev.ko.xz cannot be read: .*it was discarded")):
            shutil.rmtree(kernel.parent, ignore_errors=True)
            small_deb(deb, files)
            with self.subTest(message), self.fake_run({"show": completed([], stdout=APT_SHOW),
                                                       "download": completed([])}, download=deb.read_bytes()), \
                    self.assertRaisesRegex(archive.FetchError, message):
                linux.fetch_linux()
            self.assertFalse(kernel.exists())

    def test_stale_lists_updated_once(self):
        # Only the lists that named the missing version are brought up to date:
        # the kernel suite's for the kernel, the machine's for busybox.
        for name, downloads, updated in (
                ("the kernel", [NOT_FOUND, completed([]), completed([])], "suite"),
                ("busybox", [completed([]), NOT_FOUND, completed([]), completed([])], "machine")):
            with self.subTest(name):
                self.commands.clear()
                with self.fake_run({"show": completed([], stdout=APT_SHOW), "update": completed([]),
                                    "download": downloads}):
                    linux.fetch_linux()
                steps = [next(word for word in ("show", "update", "download") if word in command.split())
                         + (" suite" if "update" in command and "apt-trixie" in command
                            else " machine" if "update" in command else "")
                         for command in self.commands]
                first_try = ["download"] if name == "the kernel" else ["download", "download"]
                self.assertEqual(steps, ["show", "show", *first_try, f"update {updated}", "show", "show",
                                         *(["download", "download"] if name == "the kernel" else ["download"])])
                shutil.rmtree(Path(self.folder.name, "board-dxe-drivers", "linux"))

    def test_lists_that_lack_a_package_are_brought_up_to_date_once(self):
        kernel = APT_SHOW.split("\n\n")[0]
        busybox = APT_SHOW.split("\n\n")[1]
        none = ""
        # (case, what each lists' first show gives (kernel's suite, machine's), the updates, what is found)
        cases = [
            ("the kernel suite's lists lack it", (none, busybox), ["suite"], True),
            ("the machine's lists lack busybox", (kernel, none), ["machine"], True),
            ("both lack theirs", (none, none), ["suite", "machine"], True),
            ("still none after the update", (none, busybox), ["suite"], False),
        ]
        for name, (first_kernel, first_busybox), updates, found in cases:
            with self.subTest(name):
                asked = []

                def run(command, *arguments, **options):
                    suite = any("apt-trixie" in word for word in command)
                    if "update" in command:
                        asked.append("suite" if suite else "machine")
                        return completed([])
                    shows = sum(1 for word in asked if word == "show " + ("suite" if suite else "machine"))
                    asked.append("show " + ("suite" if suite else "machine"))
                    if shows == 0:
                        return completed([], stdout=first_kernel if suite else first_busybox)
                    return completed([], stdout=(kernel if found else none) if suite else busybox)
                with mock.patch.object(subprocess, "run", side_effect=run):
                    options = archive.suite_options("trixie", "the kernel")
                    if found:
                        self.assertEqual(linux.current_packages(options), linux.parse_packages(APT_SHOW))
                    else:
                        with self.assertRaisesRegex(linux.LinuxError, "the package lists know no linux-image-amd64 "
                                                                      "of Debian 13 with a kernel, or no busybox-static"):
                            linux.current_packages(options)
                self.assertEqual([word for word in asked if not word.startswith("show")], updates)
                self.assertEqual(len([word for word in asked if word.startswith("show")]), 4)

    def test_a_package_the_archive_never_has(self):
        with self.fake_run({"show": completed([], stdout=APT_SHOW), "update": completed([]),
                            "download": NOT_FOUND}), \
                self.assertRaisesRegex(linux.LinuxError, "the archive has no such package even after apt-get "
                                                         "update: E: Failed to fetch .* 404  Not Found"):
            linux.fetch_linux()
        self.assertEqual(sum(" update" in command for command in self.commands), 1)

    def test_unreachable_archive(self):
        for name, answers, message in UNREACHABLE:
            with self.subTest(name), self.fake_run(answers):
                with self.assertRaises(archive.FetchError) as caught:
                    linux.fetch_linux()
                self.assertIn(message, str(caught.exception))
        # Every apt call carries a time-out of its own.
        with self.fake_run({"show": completed([], stdout=APT_SHOW), "download": completed([])}) as run:
            linux.fetch_linux()
        self.assertTrue(all("timeout" in call.kwargs for call in run.call_args_list))

    def cached(self, package, version, name, content, age):
        """A file in the cache as an earlier run left it, age seconds ago."""
        folder = Path(self.folder.name, "board-dxe-drivers", "linux", *(["trixie"] if name == "vmlinuz" else []),
                      f"{package}_{version.replace(':', '%3a')}")
        folder.mkdir(parents=True)
        (folder / name).write_bytes(content)
        os.utime(folder / name, (time.time() - age,) * 2)
        return folder / name

    def test_offline_the_newest_cached_kernel_and_busybox(self):
        # The lists name linux-image-6.12.117+deb13-amd64, which the cache lacks.
        self.cached("linux-image-6.12.100+deb13-amd64", "6.12.100-1", "vmlinuz", b"OLDER", age=200)
        newest = self.cached("linux-image-6.12.110+deb13-amd64", "6.12.110-1", "vmlinuz", b"NEWER", age=100)
        busybox = self.cached("busybox-static", "1:1.35.0-4+deb12u1", "busybox", b"BUSYBOX", age=300)
        # An earlier release's kernel, which the tool once fetched, is never taken.
        archive.write_whole(Path(self.folder.name, "board-dxe-drivers", "linux",
                                 "linux-image-6.1.0-58-amd64_6.1.194-1", "vmlinuz"), b"DEBIAN 12")
        for name, answers, message in UNREACHABLE:
            with self.subTest(name), self.fake_run(answers):
                stderr = io.StringIO()
                with contextlib.redirect_stderr(stderr):
                    self.assertEqual(linux.fetch_linux(), (newest, busybox))
                warning = stderr.getvalue()
                self.assertEqual(warning.count("\n"), 1, warning)
                self.assertTrue(warning.startswith("boot-board: warning: "), warning)
                self.assertIn(message, warning)
                self.assertTrue(warning.endswith(
                    "; using the newest kernel and busybox in the cache: "
                    "linux-image-6.12.110+deb13-amd64 6.12.110-1, busybox-static 1:1.35.0-4+deb12u1\n"), warning)
        # A package that arrives damaged is no sign of an archive out of reach.
        with self.fake_run({"show": completed([], stdout=APT_SHOW), "download": completed([])},
                           download=b"<html>proxy error</html>"):
            with self.assertRaisesRegex(archive.FetchError, "is not a Debian package"):
                linux.fetch_linux()
        # Without a cached busybox there is nothing to fall back on.
        busybox.unlink()
        with self.fake_run(UNREACHABLE[0][1]), self.assertRaisesRegex(archive.FetchError, re.escape(UNREACHABLE[0][2])):
            linux.fetch_linux()

    def test_deb_member(self):
        with tempfile.TemporaryDirectory() as folder:
            deb = Path(folder) / "k.deb"
            small_deb(deb, {"./boot/System.map-6.1": b"map", "./boot/vmlinuz-6.1": b"KERNEL"})
            self.assertEqual(archive.deb_member(deb, lambda path: path.startswith("boot/vmlinuz-")),
                             ("boot/vmlinuz-6.1", b"KERNEL"))
            with self.assertRaisesRegex(archive.FetchError, "holds no file that fits"):
                archive.deb_member(deb, lambda path: path == "bin/busybox")
            deb.write_bytes(b"<html>proxy error</html>")
            with self.assertRaisesRegex(archive.FetchError, "is not a Debian package"):
                archive.deb_member(deb, lambda path: True)

    def test_damaged_packages(self):
        data = data_tar({"./boot/vmlinuz-6.1": bytes(range(256)) * 64})
        data_at = len(DEB_START)
        cases = [
            ("a proxy's page", b"<html>proxy error</html>",
             "k.deb is not a Debian package: it does not begin with an ar archive's signature"),
            ("cut inside a member header", b"!<arch>\n" + b"debian-bin",
             "k.deb is cut short: the member header at byte 8 has 10 of its 60 bytes"),
            ("a size that is not a number", b"!<arch>\n" + ar_member("debian-binary", b"2.0\n", "2.0"),
             "k.deb is not a Debian package: the member header at byte 8 gives the size '2.0', "
             "not a number"),
            ("no member header", b"!<arch>\n" + b"2.0\n" * 20,
             "k.deb is not a Debian package: no member header at byte 8"),
            ("data cut short", DEB_START + ar_member("data.tar.xz", data)[:-100],
             f"k.deb is cut short: data.tar.xz at byte {data_at} needs {len(data)} bytes, "
             f"the file has {len(data) - 100}"),
            ("data damaged", DEB_START + ar_member("data.tar.xz", data[:40] + bytes(len(data) - 40)),
             "k.deb: its data.tar.xz cannot be read: invalid compressed data"),
            ("no data archive", DEB_START, "k.deb has no data archive"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            deb = Path(folder) / "k.deb"
            for label, content, message in cases:
                with self.subTest(label):
                    deb.write_bytes(content)
                    with self.assertRaises(archive.FetchError) as caught:
                        archive.deb_member(deb, lambda path: True)
                    self.assertEqual(str(caught.exception), message)

    def test_a_damaged_download_is_discarded(self):
        damaged = b"!<arch>\n" + b"debian-bin"
        linux_folder = Path(self.folder.name, "board-dxe-drivers", "linux")
        for package, deb in (("linux-image-6.12.117+deb13-amd64", "linux-image-6.12.117+deb13-amd64_6.12.117-1_amd64.deb"),
                             ("busybox-static", "busybox-static_1%3a1.35.0-4+deb12u1+b1_amd64.deb")):
            with self.subTest(package):
                with self.fake_run({"show": completed([], stdout=APT_SHOW), "download": completed([])},
                                   download=damaged, only=package):
                    with self.assertRaises(archive.FetchError) as caught:
                        linux.fetch_linux()
                self.assertEqual(str(caught.exception),
                                 f"{deb} is cut short: the member header "
                                 "at byte 8 has 10 of its 60 bytes. A damaged download, or a proxy's page in "
                                 "place of the package: it was discarded, so the next run fetches it again")
                self.assertEqual([path.name for path in linux_folder.iterdir()],
                                 [] if package.startswith("linux-image") else ["trixie"])
                # And the next run does.
                with self.fake_run({"show": completed([], stdout=APT_SHOW), "download": completed([])}):
                    kernel, busybox = linux.fetch_linux()
                self.assertEqual((kernel.read_bytes(), busybox.read_bytes()), (b"KERNEL", b"BUSYBOX"))
                shutil.rmtree(linux_folder)

    def test_apt_sources_that_name_no_archive(self):
        with mock.patch.object(archive, "machine_sources", lambda: ["# deb cdrom:[Debian] bookworm main\n"]), \
                self.fake_run({}), \
                self.assertRaisesRegex(archive.FetchError, "^the machine's apt sources name no Debian archive to "
                                                           "fetch Debian 13's kernel from$"):
            linux.fetch_linux()
        self.assertEqual(self.commands, [])

    def test_library_paths(self):
        ldd = ("\tlinux-vdso.so.1 (0x00007ffd)\n"
               "\tlibc.so.6 => /lib/x86_64-linux-gnu/libc.so.6 (0x00007fb3)\n"
               "\t/lib64/ld-linux-x86-64.so.2 (0x00007fb4)\n")
        with mock.patch.object(subprocess, "run", return_value=completed([], stdout=ldd)):
            self.assertEqual(linux.library_paths("/usr/sbin/dmidecode"),
                             ["/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2"])


class LookupCacheTest(unittest.TestCase):
    """apt-cache asked once while the machine's lists and the kernel suite's
    stay as they are."""

    def test_the_answer_is_kept_until_a_list_changes(self):
        with tempfile.TemporaryDirectory() as folder:
            lists = Path(folder) / "lists"
            lists.mkdir()
            (lists / "deb.debian.org_Packages").write_text("one")
            suite_lists = Path(folder) / "board-dxe-drivers" / "apt-trixie" / "lists"
            suite_lists.mkdir(parents=True)
            (suite_lists / "deb.debian.org_trixie_Packages").write_text("one")
            asked = []

            def run(command, *arguments, **options):
                asked.append(command[0])
                return completed([], stdout=APT_SHOW)
            with mock.patch.dict(os.environ, {"XDG_CACHE_HOME": folder}), \
                    mock.patch.object(linux, "APT_LISTS", lists), \
                    mock.patch.object(linux.archive, "run", run):
                first = linux.current_packages([])
                self.assertEqual(linux.current_packages([]), first)
                self.assertEqual(asked, ["apt-cache"] * 2)
                for changed in (lists / "deb.debian.org_Packages", suite_lists / "deb.debian.org_trixie_Packages"):
                    changed.write_text(f"{changed.read_text()}, longer")
                    asked.clear()
                    self.assertEqual(linux.current_packages([]), first)
                    self.assertEqual(linux.current_packages([]), first)
                    self.assertEqual(asked, ["apt-cache"] * 2, changed)
                # A kept answer that cannot be read is asked again, never trusted.
                (Path(folder) / "board-dxe-drivers" / "linux" / linux.LOOKUP_FILE).write_text("{")
                asked.clear()
                self.assertEqual(linux.current_packages([]), first)
                self.assertEqual(len(asked), 2)


if __name__ == "__main__":
    unittest.main()
