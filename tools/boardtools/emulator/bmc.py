"""The BMC of an emulator run: OpenIPMI's ipmi_sim with the project's
boot-options module (tests/emulator/bmc), its files in the run's scratch
folder, QEMU's arguments that put it behind the KCS interface, and the
operator's ipmitool requests.

Only served() starts a process, and not_running() holds a port for its
block; the rest are functions of their inputs.

    with bmc.served(bmc.prepare(scratch), results / "bmc.log") as machine_bmc:
        bmc.request_clear(machine_bmc, results)        # before the power-on
        text = bmc.read_boot_flags(machine_bmc)          # bmc-before.txt
        asks = bmc.parse_boot_flags(text).asks_for_clear
        ... QEMU with bmc.qemu_arguments(machine_bmc) ...
"""

import contextlib
import dataclasses
import os
import re
import secrets
import shlex
import shutil
import socket
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

from . import power_on
from ..base import proc
from ..base.paths import ROOT
from ..base.paths import BMC_MODULE

HOST = "127.0.0.1"
USER = "admin"
# The name ipmi_sim keeps its state under: STATEDIR/ipmi_sim/NAME/.
NAME = "bmc"
# RMCP+ session set-up carries the BMC's GUID: without one in the config,
# ipmitool's lanplus sessions fail.
GUID = "b0a4d1c3e5f60718293a4b5c6d7e8f90"
# IPMI 2.0 user passwords are at most 20 bytes; 16 hex digits fit IPMI 1.5's 16 too.
PASSWORD_BYTES = 8

CONFIG_FILE = "bmc.conf"
EMU_FILE = "bmc.emu"
PASSWORD_FILE = "bmc-password"
STATE_FOLDER = "bmc-state"
REQUEST_COMMAND_FILE = "ipmitool-command.txt"
IPMI_SIM_COMMAND_FILE = "ipmi_sim-command.txt"
# What ipmi_sim's startcmd (power_on.py) reads at each power-on: QEMU's
# command for the board's next boot.
POWER_ON_FILE = "power-on.json"

# The Debian package each command comes with.
PACKAGES = {"ipmi_sim": "openipmi", "ipmitool": "ipmitool"}

# lanplus alone spends about 3 s per command on a cipher-suite fallback.
IPMITOOL_BASE = ("ipmitool", "-I", "lanplus", "-C", "3")
CLEAR_REQUEST = ("chassis", "bootdev", "none", "clear-cmos=yes")
# ipmitool 1.8.19 keeps "persistent" only among options=, and drops it
# beside clear-cmos=yes: this one sends C0 80 00 00 00.
PERSISTENT_CLEAR_REQUEST = ("chassis", "bootdev", "none", "options=persistent,clear-cmos")
GET_BOOT_FLAGS = ("chassis", "bootparam", "get", "5")
GET_BOOT_INFO_ACKNOWLEDGE = ("chassis", "bootparam", "get", "4")
POWER_ACTIONS = ("on", "off", "cycle", "reset", "status")
# Get Device ID, with one short try: the probe for "it answers".
PROBE = ("-N", "1", "-R", "1", "raw", "0x06", "0x01")

START_TIMEOUT_SECONDS = 10
IPMITOOL_TIMEOUT_SECONDS = 20
STOP_TIMEOUT_SECONDS = 3
# The module clears the boot flags' valid bit when no power-up, reset or
# power cycle through Chassis Control comes this long after it was set
# (IPMI 2.0's 60 s); its test shortens it.
VALID_TIMEOUT_SECONDS = 60
# ipmi_sim's power-off: a graceful shutdown asked over the VM connection
# (the UEFI shell does not act on the power button), SIGTERM to QEMU after
# POWEROFF_WAIT seconds, SIGKILL KILL_WAIT seconds later. ipmi_sim's
# defaults (60 s and 20 s) would hold every power cycle a minute.
POWEROFF_WAIT_SECONDS = 1
KILL_WAIT_SECONDS = 2

# The BMC at 0x20 with the chassis device; the module answers the boot
# options. Its System Event Log holds up to 1000 entries (Get SEL Info's
# operation support byte 0x0a: reserve and delete supported).
EMU_TEXT = """\
mc_setbmc 0x20
mc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02
sel_enable 0x20 1000 0x0a
mc_enable 0x20
"""


class BmcError(RuntimeError):
    """The BMC cannot start, or an ipmitool request failed; the message is
    one line."""


@dataclass(frozen=True)
class Bmc:
    scratch: Path        # the run's scratch folder, where the BMC's files are
    lan_port: int | None   # UDP, RMCP+ for ipmitool; None when not running
    serial_port: int     # TCP, the VM codec QEMU's ipmi-bmc-extern connects to
    running: bool = True
    sol_port: int = 0    # TCP, the board's serial console for Serial over LAN; 0: none
    powers_board: bool = False   # ipmi_sim starts QEMU (power_on.py) at power-on
    process: object = None   # while served

    @property
    def password_file(self):
        return self.scratch / PASSWORD_FILE


@dataclass(frozen=True)
class BootFlags:
    """Boot option parameter 5 as ipmitool printed it."""
    data: bytes
    valid: bool
    cmos_clear: bool

    @property
    def asks_for_clear(self):
        return self.valid and self.cmos_clear


def config_text(bmc, password, module, valid_timeout=VALID_TIMEOUT_SECONDS):
    """ipmi_sim's config: the LAN on 127.0.0.1 only, for RMCP+ sessions of
    the one admin user (no IPMI 1.5 authentication type is allowed, for the
    user or the channel, so every IPMI 1.5 session is refused); the VM
    serial port for QEMU; with sol_port, Serial over LAN to the board's
    console; with powers_board, QEMU started by power_on.py at each
    power-on; and the boot-options module with the valid bit's timeout in
    seconds."""
    sol = f'  sol "tcp:{HOST}:{bmc.sol_port}" 115200\n' if bmc.sol_port else ""
    power = ""
    if bmc.powers_board:
        # ipmi_sim runs it as /bin/sh -c "exec CMD": QEMU is its child.
        power = (f"  startcmd \"'{sys.executable}' -m {power_on.__name__} "
                 f"'{bmc.scratch / POWER_ON_FILE}'\"\n"
                 f"  poweroff_wait {POWEROFF_WAIT_SECONDS}\n  kill_wait {KILL_WAIT_SECONDS}\n")
    return f"""\
name "{NAME}"
set_working_mc 0x20
  startlan 1
    addr {HOST} {bmc.lan_port}
    priv_limit admin
    allowed_auths_callback
    allowed_auths_user
    allowed_auths_operator
    allowed_auths_admin
    guid {GUID}
  endlan
{sol}  serial 15 {HOST} {bmc.serial_port} codec VM
{power}  startnow false
  user 2 true "{USER}" "{password}" admin 10
loadlib "{module}" "valid-timeout={valid_timeout}"
"""


def qemu_arguments(bmc):
    """QEMU's BMC arguments: the extern BMC on a socket to ipmi_sim's VM
    port, and the KCS interface (I/O 0xCA2/0xCA3). reconnect keeps QEMU
    booting when nothing listens there (a BMC that is not running): every
    KCS request then answers 0xD2 at once."""
    return ["-chardev", f"socket,id=ipmi0,host={HOST},port={bmc.serial_port},reconnect=10",
            "-device", "ipmi-bmc-extern,id=bmc0,chardev=ipmi0",
            "-device", "isa-ipmi-kcs,bmc=bmc0"]


def ipmitool_command(bmc, request, password_file=None):
    """The ipmitool command line for request; the password is read from
    the file, never on the line."""
    return [*IPMITOOL_BASE, "-H", HOST, "-p", str(bmc.lan_port), "-U", USER,
            "-f", str(password_file or bmc.password_file), *request]


def session_command(bmc):
    """The ipmitool command line an operator runs against the BMC, the
    password file by its absolute path: add a request (power status, ...)."""
    return shlex.join([*IPMITOOL_BASE, "-H", HOST, "-p", str(bmc.lan_port), "-U", USER,
                       "-f", str(Path(bmc.password_file).absolute())])


def clear_request(persistent):
    return PERSISTENT_CLEAR_REQUEST if persistent else CLEAR_REQUEST


def write_request_command(bmc, results, persistent=False):
    """scratch/ipmitool-command.txt: the clear request as run, naming the
    password file relative to the results folder (rerun it from there, with
    a BMC on that port)."""
    path = bmc.scratch / REQUEST_COMMAND_FILE
    relative = bmc.password_file.relative_to(results)
    path.write_text(shlex.join(ipmitool_command(bmc, clear_request(persistent), relative)) + "\n")
    return path


_DATA_LINE = re.compile(r"^Boot parameter data: ([0-9a-fA-F]{10})\s*$", re.MULTILINE)
# Parameter 5: data 1 bit 7 "boot flags valid", data 2 bit 7 "CMOS clear".
VALID_BIT, CMOS_CLEAR_BIT = 0x80, 0x80


def parse_boot_flags(text):
    """BootFlags from `ipmitool chassis bootparam get 5` text, as ipmitool's
    words say them; BmcError when it holds no parameter 5 data, or when its
    words disagree with its data bytes."""
    match = _DATA_LINE.search(text)
    if not match:
        raise BmcError("ipmitool's answer to bootparam get 5 has no 5-byte "
                       "\"Boot parameter data\" line")
    data = bytes.fromhex(match.group(1))
    lines = {line.strip() for line in text.splitlines()}
    valid = "- Boot Flag Valid" in lines
    flags = BootFlags(data=data, valid=valid, cmos_clear="- CMOS Clear" in lines)
    if valid == ("- Boot Flag Invalid" in lines):
        raise BmcError("ipmitool's answer to bootparam get 5 says neither "
                       "\"Boot Flag Valid\" nor \"Boot Flag Invalid\"")
    if (flags.valid, flags.cmos_clear) != (bool(data[0] & VALID_BIT),
                                           bool(data[1] & CMOS_CLEAR_BIT)):
        raise BmcError(f"ipmitool's answer to bootparam get 5 disagrees with its own data "
                       f"{data.hex()}: valid {flags.valid}, CMOS clear {flags.cmos_clear}")
    return flags


def _require_running(bmc):
    if not bmc.running:
        raise BmcError("the BMC is not running ([bmc] running = false)")


def run_ipmitool(bmc, request, timeout=IPMITOOL_TIMEOUT_SECONDS):
    """Runs ipmitool against the BMC; its standard output, or BmcError."""
    _require_running(bmc)
    command = ipmitool_command(bmc, request)
    name = "ipmitool " + " ".join(request)
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=timeout)
    except FileNotFoundError:
        raise BmcError(missing_message("ipmitool"))
    except subprocess.TimeoutExpired:
        raise BmcError(f"{name}: no answer within {timeout} s")
    if result.returncode != 0:
        said = (result.stderr.strip() or result.stdout.strip()).splitlines()
        raise BmcError(f"{name} failed (exit {result.returncode})"
                       + (f": {said[-1]}" if said else ""))
    return result.stdout


def request_clear(bmc, results, persistent=False):
    """Asks for a CMOS clear as an operator would (persistent: for every
    boot until the operator changes it), after writing the command to
    scratch/ipmitool-command.txt."""
    _require_running(bmc)
    write_request_command(bmc, results, persistent)
    run_ipmitool(bmc, clear_request(persistent))


def power(bmc, action):
    """`ipmitool chassis power ACTION`: ipmi_sim starts QEMU on "on", stops
    it on "off", does both on "cycle" and "reset"."""
    if action not in POWER_ACTIONS:
        raise ValueError(action)
    return run_ipmitool(bmc, ("chassis", "power", action))


def read_boot_flags(bmc):
    """`ipmitool chassis bootparam get 5` as ipmitool prints it."""
    return run_ipmitool(bmc, GET_BOOT_FLAGS)


def read_boot_options(bmc):
    """bmc-after.txt's text: `ipmitool chassis bootparam get 5`, then `get 4`
    (boot info acknowledge), as ipmitool prints them."""
    return read_boot_flags(bmc) + run_ipmitool(bmc, GET_BOOT_INFO_ACKNOWLEDGE)


_ACKNOWLEDGE_LINE = re.compile(r"^Boot parameter data: ([0-9a-fA-F]{4})\s*$", re.MULTILINE)
# Parameter 4, data 2 bit 0: BIOS/POST has the boot info still to handle (1),
# or has handled it (0). ipmitool's words for it say the reverse: read the bit.
BIOS_POST_BIT = 0x01


def parse_boot_info_acknowledge(text):
    """Parameter 4's two data bytes from `chassis bootparam get 4` text, or
    None when it holds none."""
    match = _ACKNOWLEDGE_LINE.search(text)
    return bytes.fromhex(match.group(1)) if match else None


# What the boot-options module logs, each line stamped with CLOCK_MONOTONIC
# (Python's time.monotonic()): each Chassis Control it carries out, each
# Set of the boot flags, and the valid bit cleared on its timeout.
_EVENT_LOG = re.compile(
    r"^boot options: (?:(?P<at>\d+\.\d+): )?(?:chassis control: (?P<control>[a-z ]+?)"
    r"|boot flags set: (?P<flags>[0-9a-f]{2}(?: [0-9a-f]{2}){4})"
    r"|(?P<lapsed>boot flags' valid bit cleared)\b.*?)\s*$", re.MULTILINE)


@dataclass(frozen=True)
class BmcEvent:
    """One line of the module's in bmc.log: at (monotonic seconds, None
    when the line has no stamp) and one of a Chassis Control's name, the
    boot flags set, or the valid bit lapsed."""
    at: float | None
    control: str | None = None
    flags: bytes | None = None
    lapsed: bool = False

    @property
    def asks_for_clear(self):
        return self.flags is not None and bool(self.flags[0] & VALID_BIT) and \
            bool(self.flags[1] & CMOS_CLEAR_BIT)


def bmc_events(log_text):
    """The module's events in bmc.log, in order."""
    return [BmcEvent(float(match["at"]) if match["at"] else None, match["control"],
                     bytes.fromhex(match["flags"]) if match["flags"] else None,
                     bool(match["lapsed"]))
            for match in _EVENT_LOG.finditer(log_text)]


def chassis_controls(log_text):
    """The Chassis Control actions ipmi_sim carried out, in order, from
    bmc.log: ["power up", "power cycle", ...]."""
    return [event.control for event in bmc_events(log_text) if event.control]


def missing_message(tool):
    package = PACKAGES[tool]
    return (f"{tool} is not installed: it comes with Debian's {package} package "
            f"(sudo apt-get install {package}, or tools/install-deps)")


# --- The files and the process -------------------------------------------------

def _free_port(kind):
    with socket.socket(socket.AF_INET, kind) as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


def _hold_port():
    """A TCP port bound and never listened on: a connection is refused,
    and no other run can take the port while it is held."""
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind((HOST, 0))
    return holder


def _write_private(path, text):
    """A new file only its owner can read (it holds the password)."""
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "w") as handle:
        handle.write(text)


def write_files(bmc, module, valid_timeout=VALID_TIMEOUT_SECONDS):
    """The password, config and emu files and the state folder in scratch."""
    if '"' in str(module):
        raise BmcError(f"the module path {module} holds a quote, which ipmi_sim's "
                       f"loadlib line cannot carry")
    if bmc.powers_board and ('"' in str(bmc.scratch) or "'" in str(bmc.scratch)):
        raise BmcError(f"the results folder {bmc.scratch.parent} holds a quote, which "
                       f"ipmi_sim's startcmd line cannot carry: give another --out")
    password = secrets.token_hex(PASSWORD_BYTES)
    _write_private(bmc.password_file, password)
    _write_private(bmc.scratch / CONFIG_FILE, config_text(bmc, password, module, valid_timeout))
    (bmc.scratch / EMU_FILE).write_text(EMU_TEXT)
    (bmc.scratch / STATE_FOLDER).mkdir()


def ipmi_sim_command(bmc):
    # -n: no console on standard input.
    return ["ipmi_sim", "-c", str(bmc.scratch / CONFIG_FILE), "-f", str(bmc.scratch / EMU_FILE),
            "-s", str(bmc.scratch / STATE_FOLDER), "-n"]


def startcmd_environment(environment=None):
    """ipmi_sim's environment, which its startcmd inherits: the tools'
    package first on PYTHONPATH, so that `-m` finds power_on."""
    environment = dict(os.environ if environment is None else environment)
    tools = str(ROOT / "tools")
    environment["PYTHONPATH"] = os.pathsep.join(
        [tools] + [part for part in environment.get("PYTHONPATH", "").split(os.pathsep) if part])
    return environment


def write_power_on(bmc, qemu_command):
    """scratch/power-on.json, what ipmi_sim's startcmd reads: qemu_command
    (paths relative to the results folder, each boot's files under
    power_on.BOOT_PLACEHOLDER)."""
    (bmc.scratch / POWER_ON_FILE).write_text(power_on.inputs_text(qemu_command))


# ipmi_sim's banner; its buffered standard output lands after the error.
BANNER = "IPMI Simulator version"


def _what_it_said(path, offset):
    with open(path, "rb") as log:
        log.seek(offset)
        text = log.read().decode(errors="replace")
    # The banner has no line end: the first error may follow it on its line.
    lines = [line.replace(BANNER, "").strip() for line in text.splitlines()]
    lines = [line for line in lines if line and not re.fullmatch(r"[0-9.]*", line)]
    return lines[0] if lines else "it printed nothing"


def _wait_until_answering(bmc, process, log_path, log_offset, timeout):
    """Probes ipmi_sim until it answers; BmcError when it exits first or
    does not answer within timeout seconds. A probe that hangs is cut at
    that deadline, and what ipmitool says while ipmi_sim starts is kept
    off the user's terminal."""
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            raise BmcError(f"ipmi_sim exited ({process.returncode}) at start: "
                           f"{_what_it_said(log_path, log_offset)} (see {Path(log_path).name})")
        left = deadline - time.monotonic()
        if left <= 0:
            raise BmcError(f"ipmi_sim did not answer on {HOST}:{bmc.lan_port} within "
                           f"{timeout} s (see {Path(log_path).name})")
        try:
            probe = subprocess.run(ipmitool_command(bmc, PROBE), stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=left)
            if probe.returncode == 0:
                return
        except subprocess.TimeoutExpired:
            pass
        time.sleep(0.1)


def stopped(bmc):
    """How a served ipmi_sim ended ("exit status 1", "signal 9"), or None
    while it runs."""
    code = bmc.process.poll() if bmc.process is not None else None
    if code is None:
        return None
    return f"signal {-code}" if code < 0 else f"exit status {code}"


def prepare(scratch, module=BMC_MODULE, valid_timeout=VALID_TIMEOUT_SECONDS, sol_port=0,
            powers_board=False):
    """A Bmc on free ports of 127.0.0.1 chosen for this run, its files
    written in scratch (valid_timeout: the module's, in seconds; sol_port,
    powers_board: see Bmc); BmcError when ipmi_sim, ipmitool or the module
    is missing."""
    for tool in PACKAGES:
        if shutil.which(tool) is None:
            raise BmcError(missing_message(tool))
    if not Path(module).is_file():
        raise BmcError(f"the BMC's boot-options module {module} is not built: "
                       f"cmake --preset host && cmake --build --preset host")
    bmc = Bmc(Path(scratch), lan_port=_free_port(socket.SOCK_DGRAM),
              serial_port=_free_port(socket.SOCK_STREAM), sol_port=sol_port,
              powers_board=powers_board)
    write_files(bmc, module, valid_timeout)
    return bmc


@contextlib.contextmanager
def served(bmc, log_path, timeout=START_TIMEOUT_SECONDS):
    """ipmi_sim on bmc's files, its output appended to log_path, answering
    ipmitool before the with-block begins and stopped when it ends, on every
    way out. Entered again with the same bmc, it is a restart that keeps the
    state folder. BmcError when it does not start."""
    process = None
    command = ipmi_sim_command(bmc)
    (bmc.scratch / IPMI_SIM_COMMAND_FILE).write_text(shlex.join(command) + "\n")
    try:
        with open(log_path, "ab") as log:
            log_offset = log.tell()
            # Its own session: a Ctrl-C reaches the tool, whose unwinding stops it.
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                       stdout=log, stderr=subprocess.STDOUT, env=startcmd_environment(),
                                       preexec_fn=proc.die_with_parent, start_new_session=True)
        _wait_until_answering(bmc, process, Path(log_path), log_offset, timeout)
        yield dataclasses.replace(bmc, process=process)
    finally:
        if process is not None:
            proc.stop(process, STOP_TIMEOUT_SECONDS)


@contextlib.contextmanager
def not_running(scratch):
    """The run's BMC when it is not running ([bmc] running = false), for
    the with-block: a serial port nothing listens on, held for the block,
    for QEMU's KCS interface with no BMC behind it (no files, no process)."""
    with _hold_port() as holder:
        yield Bmc(Path(scratch), lan_port=None, serial_port=holder.getsockname()[1],
                  running=False)
