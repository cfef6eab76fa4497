"""The channels between the tool and what runs inside OVMF.

In: fw_cfg files that the board fixture and the probes read. Out:
isa-debugcon ports that QEMU records byte for byte in host files. The
firmware side is tests/emulator/EmulatorSupport.h; the unit tests read that
header and hold these values to it.
"""

import re
import struct

from ..board.board import I2C_MODEL, I2C_SMBUS

FW_CFG_SETTINGS = "opt/board/settings"
FW_CFG_TOPOLOGY_HOB = "opt/board/topology-hob"
FW_CFG_EXPANDER = "opt/board/expander"

DEBUG_TEXT_PORT = 0x4F0     # the debug service's text
I2C_LOG_PORT = 0x4F1        # every request the I2C master saw
EXPANDER_PORT = 0x4F2       # the expander probe's lines
SMBIOS_DUMP_PORT = 0x4F3    # the SMBIOS table, as dmidecode --from-dump reads it
MCFG_PORT = 0x4F4           # the firmware's PCI Express window, from its MCFG table

# Each debugcon port's file in the results folder.
DEBUGCON_FILES = {
    DEBUG_TEXT_PORT: "debug.log",
    I2C_LOG_PORT: "i2c.log",
    EXPANDER_PORT: "expander.txt",
    SMBIOS_DUMP_PORT: "smbios.bin",
    MCFG_PORT: "mcfg.txt",
}
# The boot-options component's one line, on a port of its own: attached
# only for a board with a BMC, whose flash image or shell script holds the
# component.
BOOT_OPTIONS_PORT = 0x4F7
BOOT_OPTIONS_FILE = "boot-options.txt"
BMC_DEBUGCON_FILES = {BOOT_OPTIONS_PORT: BOOT_OPTIONS_FILE}
# The line reads "<outcome>: <details>"; the outcomes, as
# tests/emulator/IpmiBootOptions.cpp writes them, each with the whole line
# it writes.
_HEX = r"[0-9A-F]{2}"
_FLAGS = rf"boot flags {_HEX}(?: {_HEX}){{4}}"
_STEP = (rf"(?:Get|Set) System Boot Options \d+: "
         rf"(?:no KCS interface \(status reads FF\)"
         rf"|(?:no reply in time, KCS aborted|KCS error state, aborted|KCS [A-Za-z ]+)"
         rf"(?: \(status code {_HEX}\))?"
         rf"|completion code {_HEX}(?: after \d+ tries)?"
         rf"|wrong (?:network function|command|length|parameter): {_HEX}(?: {_HEX})*)")
_NO_ACKNOWLEDGE = rf"no boot info acknowledge \(completion code {_HEX}\)"
BOOT_OPTIONS_LINES = {
    "no answer": _STEP,
    "no request": _FLAGS,
    "flags locked": rf"{_FLAGS}; parameter 5 marked invalid or locked",
    "clear ignored": (rf"{_FLAGS}; (?:boot info acknowledge {_HEX} {_HEX}: the BIOS/POST bit is 0"
                      rf"|persistent, and {_NO_ACKNOWLEDGE})"),
    "clear acknowledged": rf"{_FLAGS}(?:; persistent: flags left set)?(?:; {_NO_ACKNOWLEDGE})?",
    "clear not acknowledged": rf"{_FLAGS}; {_STEP}",
    "clear not taken": rf"{_FLAGS}; IpmiCmosClear: [A-Za-z ]+",
}
BOOT_OPTIONS_OUTCOMES = tuple(BOOT_OPTIONS_LINES)

# Extended CMOS index and data: QEMU does not emulate them, so a debugcon
# on each records what the clear driver writes.
CMOS_PORTS = (0x72, 0x73)

# BOARD_SETTINGS: DebugGate, I2cMaster.
SETTINGS = struct.Struct("<BB")
# BOARD_I2C_MASTER_*: the settings' I2cMaster byte for each board's master.
I2C_MASTER_NONE, I2C_MASTER_MODEL, I2C_MASTER_SMBUS = 0, 1, 2
I2C_MASTER_BYTES = {None: I2C_MASTER_NONE, I2C_MODEL: I2C_MASTER_MODEL,
                    I2C_SMBUS: I2C_MASTER_SMBUS}
# BOARD_EXPANDER_OPERATION: Operation, Register, Value, Reserved, SlaveAddress.
EXPANDER_OPERATION = struct.Struct("<BBBBI")
EXPANDER_WRITE = 0
EXPANDER_READ = 1


def fw_cfg_files(board, topology_hob):
    """The fw_cfg files for board, by name; topology_hob is the plan's HOB,
    or None for a board without one."""
    files = {FW_CFG_SETTINGS: SETTINGS.pack(int(board.debug_gate),
                                                 I2C_MASTER_BYTES[board.i2c_master])}
    if topology_hob is not None:
        files[FW_CFG_TOPOLOGY_HOB] = topology_hob
    files[FW_CFG_EXPANDER] = b"".join(
        EXPANDER_OPERATION.pack(EXPANDER_WRITE if operation.op == "write" else EXPANDER_READ,
                                operation.register,
                                # A read's stated value is the tool's to check, not the probe's.
                                operation.value if operation.op == "write" else 0, 0,
                                operation.address)
        for operation in board.expander)
    return files


def boot_options_outcome(text):
    """boot-options.txt's outcome and its line: ("clear acknowledged",
    "clear acknowledged: boot flags 80 80 00 00 00"). (None, "") when the
    component wrote nothing (it did not run); (None, the text) for anything
    but one line that is, whole, what the component writes for its outcome."""
    line = text.strip("\n")
    outcome, _, details = line.partition(": ")
    pattern = BOOT_OPTIONS_LINES.get(outcome)
    if "\n" in line or pattern is None or not re.fullmatch(pattern, details):
        return None, line
    return outcome, line
