"""A run whose board the BMC powers, as on a server: ipmi_sim starts QEMU
at each power-on (power_on.py, its startcmd), the run powers the
board on, asks for a clear and power-cycles it through ipmitool as an
operator does, and each boot's files go in boot-N/ of the run's folder.
A run of one boot has them moved up into the folder itself, the layout of
a run without a BMC.

When the run's steps are done the board waits at the shell's prompt: the
run powers it off by typing `reset -s`, or in a session keeps it up until
Ctrl-C. ipmi_sim and, with it, QEMU are stopped on every way out.
"""

import contextlib
import dataclasses
import re
import shutil
import time
from dataclasses import dataclass
from pathlib import Path

from . import bmc, console, power_on, qemu, results
from .failures import BMC, POWER, Failure
from .stages import Boot, Powered
from ..base import proc
from ..board.board import BEFORE_POWER_ON, WHILE_RUNNING

BOOTS_FILE = "boots.txt"
# QEMU exits within a second of `reset -s`; a power cycle waits ipmi_sim's
# poweroff_wait and kill_wait.
POWER_OFF_SECONDS = 15
# Seconds for a QEMU started by ipmi_sim to connect its console.
CONNECT_SECONDS = 15
# Set System Boot Options parameter 4: the BIOS/POST bit (write mask 01h)
# set to 1, the boot info not yet handled: re-arms a persistent request.
REARM = ("raw", "0x00", "0x08", "0x04", "0x01", "0x01")
# What the boot-options module logs for each power request of ipmitool's.
CONTROLS = {"on": "power up", "off": "power down", "cycle": "power cycle", "reset": "hard reset"}


# Chassis Control actions that end a running board, and those that start one.
POWER_ENDINGS = ("power down", "power cycle", "hard reset")
STARTS = ("power up", "power cycle", "hard reset")
# ipmitool's words for each Chassis Control, as boots.txt says them.
WORDS = {"power up": "power on", "power down": "power off", "power cycle": "power cycle",
         "hard reset": "power reset"}
# How long a boot whose QEMU closed its console may go without its
# qemu-exit.txt, or without the BMC's log naming a power action that ended
# it, before the session counts what it has.
ENDING_GRACE_SECONDS = 1.5
# How long power_on may take to write qemu-exit.txt once QEMU has closed
# its console.
EXIT_FILE_SECONDS = 2
# QEMU's words on standard error when a signal ended it (its exit status is
# 0 all the same).
_TERMINATED = re.compile(r"terminating on signal (\d+)")


@dataclass
class Session:
    """An operator's session after the steps: announce(command line) says
    how to reach the BMC; wait(ended) returns None when the operator ends
    the session, or the first text ended() returns (called every fraction
    of a second): the BMC or the board's QEMU died under it."""
    announce: object
    wait: object


class BmcStopped(Exception):
    """ipmi_sim exited while the run needed it."""


class BoardLost(Exception):
    """The board's QEMU ended during the session, and no one asked for it."""
    def __init__(self, number, status):
        super().__init__(number, status)
        self.number, self.status = number, status


# A session the operator ended (Ctrl-C, SIGTERM).
OPERATOR = "the operator"
# How a boot's QEMU ended, as the session judges it.
BY_BOARD, BY_BMC, LOST = "by the board", "by the BMC", "lost"


def _ending_control(controls, used, start):
    """The index of the first Chassis Control in controls, after the one at
    start (None: from the first), that ends a running board and has not
    ended a boot yet (used, which it joins), or None."""
    index = next((index for index, control in enumerate(controls)
                  if control in POWER_ENDINGS and index not in used
                  and (start is None or index > start)), None)
    if index is not None:
        used.add(index)
    return index


def boot_folder(folder, number):
    return Path(folder) / power_on.BOOT_FOLDER.format(number)


def console_chardev(port):
    """QEMU's console: a connection to the hub, logged to the boot's console.log."""
    return f"socket,host={console.HOST},port={port},logfile={power_on.BOOT_PLACEHOLDER}/console.log"


class _Run:
    def __init__(self, run, folder, hub, machine, started):
        self.run, self.folder, self.hub, self.machine = run, Path(folder), hub, machine
        self.asked = []          # the Chassis Control actions the run asked, in order
        self.started = started   # the power stage's start (time.monotonic()), boots.txt's 0 s
        self.typed_reset = set()  # the boots the run typed `reset -s` into
        self.session_from = None  # how many Chassis Controls came before the session
        self.session_end = None   # how the session ended, once it has
        self.bmc_end = None       # how ipmi_sim ended, when it did under the run
        self.run_lines = []       # the run's own failures, for boots.txt
        self.stop_at = None       # when the run began to stop the BMC and the board
        self.running_at_stop = set()   # the boots still up then
        self.stop_reason = "the end of the run"
        self.expected = {}       # boot number: results.BmcExpectation
        self.failures = {}       # boot number: its Failure
        self.finished = set()    # the boots that did their steps
        # boot number: how its QEMU ended, once the session judged it:
        # (BY_BOARD, QEMU's status), (BY_BMC, the index of the Chassis
        # Control that ended it) or (LOST, QEMU's status).
        self.endings = {}
        self.seen_ended = {}     # boot number: when the session first saw it end

    def power(self, action):
        self.asked.append(CONTROLS[action])
        bmc.power(self.machine, action)

    def request_clear(self):
        persistent = self.run.board.bmc.persistent
        bmc.request_clear(self.machine, self.folder, persistent)

    def read_before(self, number):
        boot = boot_folder(self.folder, number)
        boot.mkdir(exist_ok=True)
        (boot / "bmc-before.txt").write_text(bmc.read_boot_flags(self.machine))

    def read_after(self, number):
        (boot_folder(self.folder, number) / "bmc-after.txt").write_text(
            bmc.read_boot_options(self.machine))

    def check_bmc(self):
        why = bmc.stopped(self.machine)
        if why is not None:
            raise BmcStopped(why)

    def unasked_controls(self):
        log = self.folder / "bmc.log"
        done = bmc.chassis_controls(log.read_text(errors="replace") if log.exists() else "")
        extra, asked = [], list(self.asked)
        for control in done:
            if asked and asked[0] == control:
                asked.pop(0)
            else:
                extra.append(control)
        return extra

    def controls_done(self):
        """The Chassis Control actions the BMC carried out so far, in order."""
        log = self.folder / "bmc.log"
        return bmc.chassis_controls(log.read_text(errors="replace") if log.exists() else "")

    def at(self, moment):
        """A monotonic moment as boots.txt says it: seconds since the run began."""
        return f"{max(0.0, moment - self.started):.1f} s"

    def boots_lines(self, numbers):
        """boots.txt: one line per boot, in order (when it started and what
        started it, the clear requests before it and any that lapsed, how
        it ended, cut off or failed), then the run's failures, what the BMC
        carried out and, last, the session's end."""
        log = self.folder / "bmc.log"
        events = bmc.bmc_events(log.read_text(errors="replace") if log.exists() else "")
        controls = [event.control for event in events if event.control]
        whose, asked = [], list(self.asked)
        for index, control in enumerate(controls):
            if asked and asked[0] == control:
                asked.pop(0)
                whose.append(f"the run's {WORDS.get(control, control)}")
            elif self.session_from is not None and index >= self.session_from:
                whose.append(f"the operator's {WORDS.get(control, control)}")
            else:
                whose.append(f"a {WORDS.get(control, control)} no one in the run asked for")
        starts = [index for index, control in enumerate(controls) if control in STARTS]
        used = set()
        stop_reason = self.stop_reason
        if self.bmc_end is not None:
            stop_reason = f"the BMC's end ({self.bmc_end})"
        elif self.session_end == OPERATOR:
            stop_reason = "the operator's end of the session"
        elif self.session_end is not None:
            stop_reason = f"the end of the session ({self.session_end})"
        stop_at = self.stop_at if self.stop_at is not None else time.monotonic()
        lines, previous = [], float("-inf")
        for number in sorted(set(numbers) | {boot.number for boot in self.hub.boots}):
            name = power_on.BOOT_FOLDER.format(number)
            boot = self.hub.boot(number)
            start = starts[number - 1] if number - 1 < len(starts) else None
            cause = whose[start] if start is not None else "no power action the BMC logged"
            failure = self.failures.get(number)
            if boot is None:
                lines.append(f"{name}: " + (f"asked for by {cause}; " if start is not None else "")
                             + (failure.text if failure else "never started: no QEMU connected "
                                                             "its console"))
                continue
            line = f"{name}: started at {self.at(boot.started)} by {cause}"
            line += self.requests_between(events, previous, boot.started)
            previous = boot.started
            ended = self.how_qemu_ended(number)
            if not boot.ended or number in self.running_at_stop:
                end = (f"{'powered off' if number in self.finished else 'cut off'} at "
                       f"{self.at(stop_at)} by {stop_reason}")
            elif ended is not None and ended[1] and number in self.typed_reset:
                end = f"ended at {self.at(boot.ended_at)} by the run's `reset -s`"
            else:
                # A power-off through the BMC ends QEMU with exit status 0 too
                # (over its VM connection): the BMC's log is read first.
                index = _ending_control(controls, used, start)
                if index is not None:
                    end = f"ended at {self.at(boot.ended_at)} by {whose[index]}"
                elif ended is not None and ended[1]:
                    end = (f"ended at {self.at(boot.ended_at)} by the board itself (QEMU's exit "
                           f"status 0)")
                elif self.bmc_end is not None:
                    end = f"ended at {self.at(boot.ended_at)} with the BMC ({self.bmc_end})"
                else:
                    status = ended[0] if ended else "no exit status"
                    end = (f"ended at {self.at(boot.ended_at)}: QEMU ended ({status}) with no "
                           f"power action through the BMC")
            if number in self.finished:
                line += f"; its steps done; {end}"
            elif failure is not None:
                line += f"; {end}; failed: {failure.text}"
            else:
                line += (f"; {end}, before its steps were done: its records were not read and "
                         f"its checks not run")
            lines.append(line)
        trailing = self.requests_between(events, previous, float("inf"))
        if trailing:
            lines.append("after the last boot:" + trailing[1:])
        lines += self.run_lines
        lines.append("the BMC carried out: " + (", ".join(controls) or "no Chassis Control")
                     + " (bmc.log)")
        if self.session_end is not None:
            lines.append(f"the session: the board and the BMC kept up for the operator; ended "
                         f"at {self.at(stop_at)} by the operator" if self.session_end == OPERATOR
                         else f"the session: the board and the BMC kept up for the operator; "
                              f"ended at {self.at(stop_at)}: {self.session_end}")
        return lines

    def requests_between(self, events, after, before):
        """"; a CMOS clear asked at 12.4 s" for each clear asked of the BMC
        in (after, before], or "; a CMOS clear asked at 12.4 s lapsed after
        60 s without a power action, as IPMI requires" when its valid bit
        was cleared on the timeout in that span."""
        words, asked = {}, None
        for event in events:
            if event.at is None:
                continue
            if event.flags is not None:
                asked = event
            if not after < event.at <= before:
                continue
            if event.asks_for_clear:
                words[event] = f"a CMOS clear asked at {self.at(event.at)}"
            elif event.lapsed and asked is not None:
                what = ("a CMOS clear" if asked.asks_for_clear
                        else "boot flags " + asked.flags.hex(" "))
                words.pop(asked, None)
                words[event] = (f"{what} asked at {self.at(asked.at)} lapsed after "
                                f"{event.at - asked.at:.0f} s without a power action, as IPMI "
                                f"requires")
        return "".join(f"; {word}" for word in words.values())

    def how_qemu_ended(self, number):
        """(boot number's QEMU's end in words, whether the board did it
        itself), or None while power_on has not said."""
        folder = boot_folder(self.folder, number)
        exit_file = folder / power_on.EXIT_FILE
        if not exit_file.exists():
            return None
        status = exit_file.read_text(errors="replace").strip()
        stderr = folder / "qemu-stderr.txt"
        signalled = _TERMINATED.search(stderr.read_text(errors="replace")) if stderr.exists() else None
        if signalled:
            return f"{status}, on signal {signalled.group(1)}", False
        return status, status == "exit status 0"

    def qemu_end_words(self, number):
        """" (signal 9; see boot-N/qemu-exit.txt)": how boot number's QEMU
        ended and the files that say it, those that hold anything."""
        folder = boot_folder(self.folder, number)
        exit_file = folder / power_on.EXIT_FILE
        self.hub.wait(exit_file.exists, EXIT_FILE_SECONDS)
        ended = self.how_qemu_ended(number)
        name = power_on.BOOT_FOLDER.format(number)
        files = [f"{name}/{path.name}" for path in (exit_file, folder / "qemu-stderr.txt")
                 if path.exists() and path.read_text(errors="replace").strip()]
        words = ([ended[0]] if ended else []) + (["see " + " and ".join(files)] if files else [])
        return f" ({'; '.join(words)})" if words else ""

    def session_ended(self):
        """Why the session cannot go on, or None: the BMC ended, or a boot's
        QEMU ended on its own with an error or a signal that no power
        action through the BMC explains. A power-off the board did itself
        (QEMU's exit status 0: the shell's reset) or one the BMC carried out
        keeps the session."""
        if bmc.stopped(self.machine) is not None:
            return "the BMC (ipmi_sim) ended: " + bmc.stopped(self.machine)
        now = time.monotonic()
        for boot in list(self.hub.boots):
            number = boot.number
            if not boot.ended or number in self.endings:
                continue
            first = self.seen_ended.setdefault(number, now)
            late = now - first >= ENDING_GRACE_SECONDS
            ended = self.how_qemu_ended(number)
            if ended is None:
                if not late:
                    return None
                ended = ("with no exit status (power_on.py ended before it)", False)
            status, by_board = ended
            controls = self.controls_done()
            starts = [index for index, control in enumerate(controls) if control in STARTS]
            start = starts[number - 1] if number - 1 < len(starts) else None
            used = {index for kind, index in self.endings.values() if kind == BY_BMC}
            index = _ending_control(controls, used, start)
            if index is not None:
                self.endings[number] = (BY_BMC, index)
                continue
            if by_board:
                self.endings[number] = (BY_BOARD, status)
                continue
            if not late:
                return None
            self.endings[number] = (LOST, status)
            return (f"the board's QEMU ({power_on.BOOT_FOLDER.format(number)}) ended "
                    f"({status}), with no power action through the BMC")
        return None

    def wait_steps(self, number):
        """Waits for boot number to finish its steps; True when it did,
        else its failure is noted."""
        asked = time.monotonic()
        deadline = asked + self.run.timeout

        def settled():
            boot = self.hub.boot(number)
            if bmc.stopped(self.machine) is not None:
                return "bmc"
            if boot is None:
                stderr = boot_folder(self.folder, number) / "qemu-stderr.txt"
                return ("no start" if (stderr.exists() and stderr.stat().st_size)
                        or time.monotonic() > asked + CONNECT_SECONDS else None)
            return boot.steps_done or boot.aborted or boot.ended

        while not self.hub.wait(settled, max(0.0, min(1.0, deadline - time.monotonic()))):
            if time.monotonic() >= deadline:
                break
        self.check_bmc()
        boot = self.hub.boot(number)
        failure = None
        if boot is None:
            stderr = boot_folder(self.folder, number) / "qemu-stderr.txt"
            said = stderr.read_text(errors="replace").strip().splitlines() if stderr.exists() else []
            name = power_on.BOOT_FOLDER.format(number)
            failure = (f"QEMU did not start: {said[0]} (see {name}/qemu-stderr.txt)" if said
                       else f"the board did not power on: no QEMU connected its console "
                            f"within {CONNECT_SECONDS} s (see bmc.log)")
        elif boot.steps_done:
            self.finished.add(number)
            return True
        elif boot.ended and self.run.with_os:
            # With Linux, the probes run before the kernel, and Linux's
            # power-off ends the boot: its view says how far it got.
            self.finished.add(number)
            return True
        elif boot.aborted:
            failure = (f"the shell abandoned startup.nsh, so the board was powered off "
                       f"(see {power_on.BOOT_FOLDER.format(number)}/console.log)")
        elif boot.ended:
            unasked = self.unasked_controls()
            if unasked:
                failure = (f"the BMC did a {', then a '.join(unasked)} that the run did not "
                           f"ask for, before the boot's steps were done (bmc.log)")
            else:
                failure = (f"the board powered off before its steps were done, and no "
                           f"one asked the BMC for it: QEMU exited{self.qemu_end_words(number)}")
        else:
            failure = f"the boot's steps were not done within {self.run.timeout:g} s"
        self.failures[number] = Failure(failure, POWER, number)
        return False

    def power_off(self, number):
        """Ends boot number as its script would have: `reset -s` typed at the
        shell's prompt; the BMC's power-off when QEMU does not exit."""
        boot = self.hub.boot(number)
        if boot.ended:
            return
        self.typed_reset.add(number)
        self.hub.type_line("reset -s")
        if not self.hub.wait(lambda: boot.ended, POWER_OFF_SECONDS):
            self.check_bmc()
            self.power("off")
            self.hub.wait(lambda: boot.ended, POWER_OFF_SECONDS)

    def cycle_into(self, number, expected):
        """A power cycle through the BMC from boot number - 1 into number."""
        if not (boot_folder(self.folder, number - 1) / "bmc-after.txt").exists():
            self.read_after(number - 1)
        self.read_before(number)
        self.expected[number] = expected
        self.power("cycle")
        return self.wait_steps(number)

    def persistent_boots(self, taken):
        """After the boot that took a persistent request: a power cycle
        into a boot that must not take it again (parameter 4's BIOS/POST
        bit is 0), then the bit set again, as the operator re-arms it, and a
        power cycle into a boot that takes it. The last boot's number, or
        None when one failed."""
        handled = results.BmcExpectation(asked=True, persistent=True, take=False)
        if not self.cycle_into(taken + 1, handled):
            return None
        self.read_after(taken + 1)
        bmc.run_ipmitool(self.machine, REARM)
        if not self.cycle_into(taken + 2, self.expected[taken]):
            return None
        return taken + 2

    def steps(self, session):
        settings = self.run.board.bmc
        timing = settings.clear_cmos
        expected = results.BmcExpectation(asked=True, persistent=settings.persistent, take=True)
        if timing == BEFORE_POWER_ON:
            self.request_clear()
        self.read_before(1)
        self.expected[1] = expected if timing == BEFORE_POWER_ON else results.BmcExpectation()
        self.power("on")
        if not self.wait_steps(1):
            return
        last = 1
        if timing == WHILE_RUNNING:
            self.read_after(1)
            self.request_clear()
            self.read_before(2)
            self.expected[2] = expected
            self.power("cycle")
            if not self.wait_steps(2):
                return
            last = 2
        if settings.persistent:
            last = self.persistent_boots(last)
            if last is None:
                return
        if session is None:
            self.power_off(last)
            self.read_after(last)
            return
        # The run's last boot is over for the run: its component has run.
        self.read_after(last)
        session.announce(bmc.session_command(self.machine))
        self.session_from = len(self.controls_done())
        ended = session.wait(self.session_ended)
        self.session_end = OPERATOR if ended is None else ended
        self.check_bmc()
        lost = [number for number, (kind, _) in self.endings.items() if kind == LOST]
        if len(self.hub.boots) > last:
            self.read_after(len(self.hub.boots))
        if lost:
            raise BoardLost(lost[0], self.endings[lost[0]][1])


def power(run, folder, command_for):
    """The power stage behind the BMC, in folder; command_for(console
    chardev, BMC arguments): QEMU's command line, each boot's files under
    power_on.BOOT_PLACEHOLDER. Returns a Powered: each boot to collect, in
    its folder (a run of one boot has its files moved up into the run's),
    and the BMC's failures; no boot when the BMC did not start."""
    started = time.monotonic()
    folder = Path(folder)
    scratch = folder / "scratch"
    failures = []
    with proc.reaping(), console.Hub() as hub, contextlib.ExitStack() as stack:
        try:
            machine = bmc.prepare(scratch, sol_port=hub.sol_port, powers_board=True)
            command = command_for(console_chardev(hub.console_port), bmc.qemu_arguments(machine))
            bmc.write_power_on(machine, command)
            qemu.write_command(scratch / "qemu-command.txt", command)
            machine = stack.enter_context(bmc.served(machine, folder / "bmc.log"))
        except bmc.BmcError as error:
            return Powered([], [Failure(f"the BMC did not start: {error}", BMC)])
        steps = _Run(run, folder, hub, machine, started)
        try:
            steps.steps(run.session)
        except BoardLost as lost:
            failures.append(Failure(
                f"the board's QEMU ended during the session, with no power action through the "
                f"BMC{steps.qemu_end_words(lost.number)}", POWER, lost.number))
            steps.stop_reason = "the end of the session"
        except BmcStopped as stop:
            failures.append(Failure(f"the BMC (ipmi_sim) stopped during the run ({stop}): the "
                                    f"board lost its power with it (see bmc.log)", BMC))
            steps.bmc_end = str(stop)
        except bmc.BmcError as error:
            why = bmc.stopped(machine)
            failures.append(Failure(f"the BMC (ipmi_sim) stopped during the run ({why}): {error} "
                                    f"(see bmc.log)" if why
                                    else f"the BMC stopped answering: {error} (see bmc.log)", BMC))
            steps.bmc_end = why
            steps.stop_reason = "the end of the run: the BMC stopped answering"
        steps.stop_at = time.monotonic()
        steps.running_at_stop = {boot.number for boot in hub.boots if not boot.ended}
        steps.run_lines = [failure.text for failure in failures if failure.kind == BMC]
        finished = steps.finished | {boot.number for boot in hub.boots if boot.steps_done}
        steps.finished = finished
    # ipmi_sim and QEMU are stopped: every boot's files are whole. The
    # boots: each folder QEMU ran in, and the first, which holds
    # bmc-before.txt even when the board never powered on.
    numbers = sorted(int(path.name.split("-", 1)[1]) for path in folder.glob("boot-*")
                     if path.name.split("-", 1)[1].isdigit())
    numbers = [number for number in numbers
               if number == 1 or number in steps.failures
               or (boot_folder(folder, number) / "qemu-stderr.txt").exists()]
    story = steps.boots_lines(numbers)
    if len(numbers) == 1:
        # Every path a message names is where the one-boot layout puts it.
        _move_up(boot_folder(folder, numbers[0]), folder)
        inside = power_on.BOOT_FOLDER.format(numbers[0]) + "/"
        story = [line.replace(inside, "") for line in story]
        failures = [dataclasses.replace(failure, text=failure.text.replace(inside, ""))
                    for failure in failures]
        steps.failures = {number: dataclasses.replace(failure, text=failure.text.replace(inside, ""))
                          for number, failure in steps.failures.items()}
    (folder / BOOTS_FILE).write_text("".join(line + "\n" for line in story))
    boots = []
    for number in numbers:
        where = folder if len(numbers) == 1 else boot_folder(folder, number)
        # power_on makes it, for the boot's captures: not for a boot the
        # board never powered on.
        (where / "scratch").mkdir(exist_ok=True)
        # A boot that did not finish its steps is reported up to where it
        # got: its failure, or the BMC's, or the end of the run, says why.
        boots.append(Boot(where, steps.failures.get(number), steps.expected.get(number),
                          number not in finished, number))
    return Powered(boots, failures)


def _move_up(boot, folder):
    """A one-boot run's files into the run's folder, the layout of a run
    without a BMC."""
    shutil.copytree(boot, folder, dirs_exist_ok=True)
    shutil.rmtree(boot)
