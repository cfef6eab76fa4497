"""The board file: TOML in, a checked Board out.

Only the file's own rules live here: its keys, types and ranges, and what
the drivers accept, which is every port the PCIe topology can name (any
bus, device and function in PCI segment 0, with or without function 0 of
its device, behind a switch or not). A real machine's board file is held
to these alone (check-slots). What the emulator can build (QEMU's q35
machine and OVMF's bus numbering) is layout.py's, for boots only.
"""

import difflib
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

from . import topology
from ..base.guid import GuidError, guid_bytes, guid_text

IPMI_CMOS_CLEAR_GUID = "675B8766-7F03-4181-9BE1-73BC45DFF799"

# The Maximum Link Widths PCI Express defines (QEMU's x-width takes the same).
LINK_WIDTHS = (1, 2, 4, 8, 12, 16, 32)
CARDS = ("nvme", "virtio-blk", "nic")

BOARD_KEYS = ("debug_gate", "cmos_clear", "cmos_clear_guid", "i2c_master", "topology", "port",
              "expander", "bmc")
PORT_KEYS = ("segment", "bus", "device", "function", "slot", "width", "hotplug", "card", "port_type",
             "in_topology", "present", "designation")
EXPANDER_KEYS = ("op", "address", "register", "value")
BMC_KEYS = ("clear_cmos", "persistent", "running")
# The I2C master the board installs: the fixture's, in front of the
# expander model, or the one over q35's SMBus controller; None: no master.
I2C_MODEL, I2C_SMBUS = "model", "smbus"
I2C_MASTERS = (I2C_MODEL, I2C_SMBUS)
# When the operator asks for the clear: before the board's power-on, or
# while it runs, followed by a power cycle through the BMC.
BEFORE_POWER_ON, WHILE_RUNNING = "before-power-on", "while-running"
CLEAR_TIMINGS = (BEFORE_POWER_ON, WHILE_RUNNING)


class BoardError(Exception):
    """A board that cannot be read or laid out. Carries where the fault is:
    the file, the table and its index (from 1, in file order), the key, and
    for a port its address where the table gives one."""

    def __init__(self, message, file=None, table=None, index=None, key=None, address=None):
        super().__init__(message)
        self.message = message
        self.file = file
        self.table = table
        self.index = index
        self.key = key
        self.address = address

    def where(self):
        parts = [str(self.file)] if self.file is not None else []
        if self.table is not None:
            table = self.table if self.index is None else f"{self.table} {self.index}"
            parts.append(table if self.address is None else f"{table} ({self.address})")
        return ": ".join(parts)

    def __str__(self):
        where = self.where()
        return f"{where}: {self.message}" if where else self.message


@dataclass
class Port:
    number: int            # position in the board file, from 1
    bus: int = 0
    device: int = 0
    function: int = 0
    slot: int = 0
    width: int = 16
    hotplug: bool = True
    card: str | None = None
    port_type: int = 1
    in_topology: bool = True
    present: bool = True
    designation: str | None = None   # the name the board author expects the record to carry

    @property
    def address(self):
        return f"{self.bus:02X}:{self.device:02X}.{self.function}"


@dataclass
class ExpanderOperation:
    op: str
    address: int
    register: int
    value: int | None = None   # a write's byte, or the byte a read must return (None: predicted)


@dataclass
class BmcSettings:
    clear_cmos: str | None = None   # when the operator asks for a CMOS clear through ipmitool
    persistent: bool = False        # the request is for every boot, not the next one only
    running: bool = True            # false: the KCS interface with no ipmi_sim behind it


@dataclass
class Board:
    name: str
    file: str | None = None   # where it was read from, for messages
    debug_gate: bool = False
    cmos_clear: list[int] | None = None
    cmos_clear_guid: str = IPMI_CMOS_CLEAR_GUID
    i2c_master: str | None = I2C_MODEL   # I2C_MODEL, I2C_SMBUS or None
    topology: bool = True
    ports: list[Port] = field(default_factory=list)
    expander: list[ExpanderOperation] = field(default_factory=list)
    bmc: BmcSettings | None = None   # absent: no BMC attached


class _Table:
    """One table of the file, and the checks on its values."""

    def __init__(self, data, file, table=None, index=None, address=None):
        self.data, self.file, self.table, self.index = data, file, table, index
        self.address = address

    def error(self, message, key=None):
        return BoardError(message, self.file, self.table, self.index, key, self.address)

    def check_keys(self, allowed, required=()):
        if not isinstance(self.data, dict):
            raise self.error("expected a table")
        unknown = sorted(set(self.data) - set(allowed))
        if unknown:
            near = difflib.get_close_matches(unknown[0], allowed, n=1)
            if near:
                raise self.error(f"unknown key {unknown[0]}: did you mean {near[0]}?", unknown[0])
            raise self.error(f"unknown key {', '.join(unknown)} (known: {', '.join(allowed)})",
                             unknown[0])
        for key in required:
            if key not in self.data:
                raise self.error(f"{key} is required", key)

    def integer(self, key, default, low, high, beyond=None):
        """beyond(value): what the message adds for an integer above high."""
        value = self.data.get(key, default)
        if type(value) is not int or not low <= value <= high:
            why = f": {beyond(value)}" if beyond and type(value) is int and value > high else ""
            raise self.error(f"{key} must be an integer from {low} to {high:#x}, not {value!r}{why}",
                             key)
        return value

    def boolean(self, key, default):
        value = self.data.get(key, default)
        if type(value) is not bool:
            raise self.error(f"{key} must be true or false, not {value!r}", key)
        return value

    def text(self, key, default):
        value = self.data.get(key, default)
        if value is not default and type(value) is not str:
            raise self.error(f"{key} must be a string, not {value!r}", key)
        return value

    def choice(self, key, default, choices):
        value = self.data.get(key, default)
        if value is not default and (type(value) is not type(choices[0]) or value not in choices):
            raise self.error(f"{key} must be one of {sorted(choices)}, not {value!r}", key)
        return value


def read_board(path):
    """Reads and checks the board file at path; the board is named after
    the file."""
    try:
        with open(path, "rb") as handle:
            text = handle.read().decode("utf-8")
    except OSError as error:
        raise BoardError(error.strerror, path)
    except UnicodeDecodeError as error:
        raise BoardError(f"not UTF-8 text: {error}", path)
    return parse_board(text, path)


def parse_board(text, path):
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as error:
        raise BoardError(str(error), path)
    return check_board(data, path)


def check_board(data, path):
    """A Board from the file's parsed tables."""
    top = _Table(data, path)
    if "clear_cmos" in data:
        raise top.error("clear_cmos belongs under [bmc] (the operator's request through the "
                        "BMC); cmos_clear is the request stored in IpmiCmosClear", "clear_cmos")
    top.check_keys(BOARD_KEYS)
    board = Board(name=Path(path).stem, file=str(path))
    board.debug_gate = top.boolean("debug_gate", False)
    board.i2c_master = _i2c_master(top)
    board.topology = top.boolean("topology", True)
    if "cmos_clear" in data:
        value = data["cmos_clear"]
        if not isinstance(value, list) or not value:
            raise top.error(f"cmos_clear must be a list of one or more bytes, not {value!r}",
                            "cmos_clear")
        board.cmos_clear = [_Table({"cmos_clear": byte}, path).integer("cmos_clear", 0, 0, 0xFF)
                            for byte in value]
    if "cmos_clear_guid" in data:
        try:
            board.cmos_clear_guid = guid_text(guid_bytes(data["cmos_clear_guid"]))
        except GuidError:
            raise top.error(f"cmos_clear_guid is not a GUID: {data['cmos_clear_guid']!r}",
                            "cmos_clear_guid")

    if "bmc" in data:
        board.bmc = _bmc(_Table(data["bmc"], path, "bmc"))
        if board.cmos_clear is not None:
            raise top.error("[bmc] and cmos_clear are two ways to ask for the same CMOS clear: "
                            "keep one ([bmc] clear_cmos = true, or cmos_clear)", "cmos_clear")

    for number, table in enumerate(_array(top, "port"), start=1):
        board.ports.append(_port(_Table(table, path, "port", number, _address(table)), number))
    for number, table in enumerate(_array(top, "expander"), start=1):
        board.expander.append(_expander(_Table(table, path, "expander", number)))
    _check_ports(board)
    return board


def _array(top, key):
    value = top.data.get(key, [])
    if not isinstance(value, list):
        raise top.error(f"{key} must be an array of tables ([[{key}]])", key)
    return value


def _address(table):
    """The port's address for messages, when its keys give a valid one."""
    if not isinstance(table, dict):
        return None
    bus, device, function = (table.get("bus", 0), table.get("device"), table.get("function", 0))
    if not all(type(value) is int for value in (bus, device, function)):
        return None
    if not (0 <= bus <= 0xFF and 0 <= device <= 0x1F and 0 <= function <= 7):
        return None
    return Port(0, bus=bus, device=device, function=function).address


# A port the topology cannot name: its PciAddress holds an 8-bit bus, a 5-bit
# device and a 3-bit function, and no segment.
UNNAMED = ("the topology's PciAddress holds bus 0 to FF, device 0 to 1F and function 0 to 7 of "
           "segment 0 only, so the drivers are never told of such a port: leave it out of the "
           "board file")


def _port(table, number):
    table.check_keys(PORT_KEYS, required=["device"])
    segment = table.data.get("segment", 0)
    if segment != 0 or type(segment) is not int:
        raise table.error(f"segment = {segment!r}: the drivers reach PCI segment 0 only (neither "
                          f"the topology's PciAddress nor their configuration addresses have a "
                          f"segment), so a port of another segment gets no record: leave it out, "
                          f"or remove the key for a port the platform's topology lists at this "
                          f"bus, device and function, which the drivers then probe in segment 0",
                          "segment")
    return Port(
        number=number,
        bus=table.integer("bus", 0, 0, 0xFF, lambda bus: UNNAMED),
        device=table.integer("device", None, 0, 0x1F, lambda device: UNNAMED),
        # ARI's function numbers above 7 included.
        function=table.integer("function", 0, 0, 7, lambda function: UNNAMED),
        # Physical Slot Number is 13 bits of Slot Capabilities.
        slot=table.integer("slot", 0, 0, 0x1FFF, _slot_beyond),
        width=table.choice("width", 16, LINK_WIDTHS),
        hotplug=table.boolean("hotplug", True),
        card=table.choice("card", None, CARDS),
        port_type=table.integer("port_type", 1, 0, 0xFF),
        in_topology=table.boolean("in_topology", True),
        present=table.boolean("present", True),
        designation=table.text("designation", None))


def _slot_beyond(slot):
    return (f"the Physical Slot Number is 13 bits of Slot Capabilities, so no port reads {slot}; "
            f"the drivers keep its low 8 bits, so slot = {slot & 0xFF} says to them what {slot} "
            f"would")


def _check_ports(board):
    """The rules that take the ports together: one port per address, a
    card only behind a port the machine has, and a topology that fits in
    one HOB."""
    def error(port, message, key=None):
        return BoardError(message, board.file, "port", port.number, key, port.address)

    seen = {}
    for port in board.ports:
        key = (port.bus, port.device, port.function)
        if key in seen:
            raise error(port, f"port {seen[key]} is already at {port.address}: the board file "
                              f"lists each port once (a topology naming a port twice gets two "
                              f"equal records, which it cannot say): give each port an address "
                              f"of its own")
        seen[key] = port.number
        if port.card is not None and not port.present:
            raise error(port, "a card needs a port that is present: remove the card key or "
                              "present = false", "card")
    if board.topology:
        try:
            topology.topology_hob([port for port in board.ports if port.in_topology])
        except topology.TopologyError as error:
            raise BoardError(f"{error}, so no platform's topology lists them all: list fewer "
                             f"ports (in_topology = false for those it does not list, or remove "
                             f"ports with present = false)", board.file)


def _bmc(table):
    table.check_keys(BMC_KEYS)
    value = table.data.get("clear_cmos", False)
    if value is True:
        value = BEFORE_POWER_ON   # the timing true always meant
    elif value is False:
        value = None
    elif value not in CLEAR_TIMINGS:
        raise table.error(f"clear_cmos must be true, false, \"{BEFORE_POWER_ON}\" or "
                          f"\"{WHILE_RUNNING}\", not {value!r}", "clear_cmos")
    settings = BmcSettings(clear_cmos=value, persistent=table.boolean("persistent", False),
                           running=table.boolean("running", True))
    if value is not None and not settings.running:
        raise table.error("clear_cmos asks through the BMC, and running = false starts none: "
                          "remove clear_cmos, or running = false", "clear_cmos")
    if settings.persistent and value is None:
        raise table.error("persistent = true makes the clear request persistent, and no clear "
                          "is asked: add clear_cmos, or remove persistent", "persistent")
    return settings


def _i2c_master(top):
    value = top.data.get("i2c_master", True)
    if value is True:
        return I2C_MODEL   # what true always meant
    if value is False:
        return None
    if value not in I2C_MASTERS:
        raise top.error(f"i2c_master must be \"{I2C_SMBUS}\" (the master over q35's SMBus "
                        f"controller), \"{I2C_MODEL}\" (the fixture's, with the expander model; "
                        f"true says the same) or false (none), not {value!r}", "i2c_master")
    return value


def _expander(table):
    table.check_keys(EXPANDER_KEYS, required=["op", "address", "register"])
    op = table.data["op"]
    if op not in ("write", "read"):
        raise table.error(f"op must be \"write\" or \"read\", not {op!r}", "op")
    operation = ExpanderOperation(op=op, address=table.integer("address", None, 0, 0xFFFFFFFF),
                                  register=table.integer("register", None, 0, 0xFF))
    if op == "write" and "value" not in table.data:
        raise table.error("a write needs a value", "value")
    if "value" in table.data:
        # A read's value is the byte it must return.
        operation.value = table.integer("value", None, 0, 0xFF)
    return operation
