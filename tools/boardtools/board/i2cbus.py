"""What answers on the board's I2C bus, and what each [[expander]]
operation must get from it: a board in, each operation's outcome out.

A model of the devices written from what they are, never from the
firmware's code, so that a fault on either side shows as a disagreement:

- the fixture's master ("model"): the four-register expander at 0x41
  (input, output, polarity inversion, configuration; pins 3..0, bits 7..4
  read as 1 except in the polarity register; no level is driven onto an
  input pin); another address gets No Response, a register above 3
  Device Error;
- the SMBus master ("smbus"): q35's eight SMBus EEPROMs at 0x50 to 0x57,
  256 one-byte registers each, zero at power-on: a write stores the byte,
  a read returns the last byte stored there. No device answers at another
  seven-bit address (No Response); an address beyond seven bits is one
  the SMBus host cannot send (Unsupported);
- no master: every operation gets Not Found.

A read that states its value must return that byte; without one, the
model's byte.
"""

from dataclasses import dataclass

from .board import I2C_MODEL, I2C_SMBUS

SUCCESS = "Success"
NO_RESPONSE = "No Response"
DEVICE_ERROR = "Device Error"
UNSUPPORTED = "Unsupported"
NOT_FOUND = "Not Found"

# The fixture's expander model.
EXPANDER_ADDRESS = 0x41
EXPANDER_REGISTERS = 4
INPUT, OUTPUT, POLARITY, CONFIGURATION = range(EXPANDER_REGISTERS)
PIN_MASK = 0x0F
UNUSED_BITS = 0xF0     # bits 7..4: no pin behind them, read as 1

# q35's SMBus EEPROMs.
EEPROM_ADDRESSES = range(0x50, 0x58)
SEVEN_BIT = 0x7F


@dataclass(frozen=True)
class Outcome:
    """One operation's expected status and, for a read that succeeds, its
    byte; stated: the byte is the board file's, not the model's."""
    status: str
    value: int | None = None
    stated: bool = False


class _Expander:
    """The fixture's four-register model, at its power-on values."""

    def __init__(self):
        self.registers = {OUTPUT: PIN_MASK, POLARITY: 0, CONFIGURATION: PIN_MASK}

    def request(self, address, register, value):
        if address != EXPANDER_ADDRESS:
            return NO_RESPONSE, None
        if register >= EXPANDER_REGISTERS:
            return DEVICE_ERROR, None
        if value is not None:
            if register != INPUT:   # the input port is read-only
                self.registers[register] = value & PIN_MASK
            return SUCCESS, None
        return SUCCESS, self.read(register)

    def read(self, register):
        unused = UNUSED_BITS
        if register == POLARITY:
            return self.registers[POLARITY]
        if register != INPUT:
            return unused | self.registers[register]
        configuration = self.registers[CONFIGURATION]
        # An input pin reads low (nothing drives it), an output pin its own
        # output bit; polarity inversion applies to what the register shows.
        pins = self.registers[OUTPUT] & ~configuration
        return unused | ((pins ^ self.registers[POLARITY]) & PIN_MASK)


class _Eeproms:
    """The SMBus EEPROMs, every register zero at power-on."""

    def __init__(self):
        self.registers = {}

    def request(self, address, register, value):
        if address > SEVEN_BIT:
            return UNSUPPORTED, None
        if address not in EEPROM_ADDRESSES:
            return NO_RESPONSE, None
        if value is not None:
            self.registers[(address, register)] = value
            return SUCCESS, None
        return SUCCESS, self.registers.get((address, register), 0)


class _NoMaster:
    def request(self, address, register, value):
        return NOT_FOUND, None


def _bus(master):
    return {I2C_MODEL: _Expander, I2C_SMBUS: _Eeproms}.get(master, _NoMaster)()


def outcomes(board):
    """Each expander operation's Outcome, in board order."""
    bus = _bus(board.i2c_master)
    found = []
    for operation in board.expander:
        write = operation.op == "write"
        status, value = bus.request(operation.address, operation.register,
                                    operation.value if write else None)
        if not write and operation.value is not None:
            found.append(Outcome(SUCCESS, operation.value, stated=True))
        else:
            found.append(Outcome(status, value))
    return found


def expander_line(operation, outcome):
    """The line the expander probe writes for the operation, in
    expander.txt's form: `write 41 03 F0 -> Success`, `read 41 00 -> F5
    Success`, `read 42 00 -> No Response`."""
    head = f"{operation.op} {operation.address:02X} {operation.register:02X}"
    if operation.op == "write":
        return f"{head} {operation.value:02X} -> {outcome.status}"
    if outcome.status == SUCCESS:
        return f"{head} -> {outcome.value:02X} {outcome.status}"
    return f"{head} -> {outcome.status}"


def bus_registers(board):
    """On the SMBus: every (address, register) the operations wrote or
    read, in the order first reached, each with the byte it must hold after
    them (the last written, or the last a read returned), or None where no
    device answers. Empty for another master."""
    if board.i2c_master != I2C_SMBUS:
        return {}
    held = {}
    for operation, outcome in zip(board.expander, outcomes(board)):
        key = (operation.address, operation.register)
        if operation.address > SEVEN_BIT:
            continue   # no request reaches the bus
        if operation.op == "write":
            held[key] = operation.value if outcome.status == SUCCESS else held.get(key)
        else:
            held[key] = outcome.value if outcome.status == SUCCESS else held.get(key)
    return held
