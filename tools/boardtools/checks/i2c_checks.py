"""The expander operations' results held to the board's bus (i2cbus.py):
the probe's lines (expander.txt), and Linux's reading of the SMBus
devices' registers (os-i2c.txt: `ADDR REG VALUE` in hex, or `ADDR REG
none` where nothing answers). Each disagreement names the operation or the
register, what was read and what was expected."""

import re

from ..board import i2cbus
from ..board.board import I2C_SMBUS

# The probe's line: `read 41 00 -> F5 Success`, `write 41 03 F0 -> Success`.
_RESULT = re.compile(r"^(?:write|read) [0-9A-F]+ [0-9A-F]{2}(?: [0-9A-F]{2})? -> (.*)$")
_OS_LINE = re.compile(r"^([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2}|none)$")
NONE = "none"


def _why(board, operation, outcome):
    if outcome.stated:
        return "the value the board file states"
    if outcome.status != i2cbus.SUCCESS:
        return {i2cbus.NO_RESPONSE: f"no device answers at {operation.address:02X}",
                i2cbus.DEVICE_ERROR: "the expander has registers 0 to 3 only",
                i2cbus.UNSUPPORTED: "an address beyond seven bits, which the SMBus cannot carry",
                i2cbus.NOT_FOUND: "the board has no I2C master"}[outcome.status]
    if operation.op == "write":
        return "the device takes the write"
    if board.i2c_master == I2C_SMBUS:
        return "the last value written to that register of that device, 0 at power-on"
    return "the expander model's register"


def check_expander(board, text):
    """Failure lines for expander.txt against the board's operations."""
    lines = text.splitlines()
    failures = []
    for number, (operation, outcome) in enumerate(zip(board.expander, i2cbus.outcomes(board)),
                                                  start=1):
        want_line = i2cbus.expander_line(operation, outcome)
        what = (f"expander {number}: the {operation.op} at address {operation.address:02X}, "
                f"register {operation.register:02X}")
        if number > len(lines):
            failures.append(f"{what} has no line in expander.txt (the probe wrote "
                            f"{len(lines)} for {len(board.expander)} operations)")
            continue
        line = lines[number - 1]
        if line == want_line:
            continue
        match = _RESULT.match(line)
        if match is None or not line.startswith(want_line.partition(" -> ")[0] + " -> "):
            failures.append(f"{what}: expander.txt reads {line!r}, expected {want_line!r}")
            continue
        got, want = match.group(1), want_line.partition(" -> ")[2]
        if outcome.status == i2cbus.SUCCESS and operation.op == "read" and got.endswith(" Success"):
            got, want = got.split()[0], want.split()[0]
        failures.append(f"{what} returned {got}, not {want} "
                        f"({_why(board, operation, outcome)})")
    if len(lines) > len(board.expander):
        failures.append(f"expander.txt has {len(lines)} lines for {len(board.expander)} "
                        f"operations: {lines[len(board.expander)]!r} and after")
    return failures


def os_register_lines(board):
    """The registers Linux reads, `ADDR REG` each, in order."""
    return [f"{address:02X} {register:02X}" for address, register in i2cbus.bus_registers(board)]


def check_os_i2c(board, text):
    """Failure lines for Linux's reading (os-i2c.txt's text) against the
    byte each register must hold after the operations."""
    held = i2cbus.bus_registers(board)
    read = {}
    for line in text.splitlines():
        match = _OS_LINE.match(line)
        if match is None:
            return [f"os-i2c.txt: {line!r} is not `ADDR REG VALUE` (see os-init.log)"]
        read[(int(match.group(1), 16), int(match.group(2), 16))] = match.group(3)
    failures = []
    for (address, register), value in held.items():
        want = NONE if value is None else f"{value:02X}"
        got = read.get((address, register))
        where = f"Linux's read at address {address:02X}, register {register:02X}"
        if got is None:
            failures.append(f"{where} is missing from os-i2c.txt (see os-init.log)")
        elif got != want:
            why = ("no device answers there" if value is None
                   else "what the operations left there")
            failures.append(f"{where} gave {got}, not {want} ({why})")
    return failures
