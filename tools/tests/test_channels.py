"""The channel constants against the firmware side's header, and the fw_cfg
files a board gives."""

import re
import struct
import unittest

from boardtools.emulator import channels
from boardtools.board.board import parse_board

from .support import ROOT

HEADER = ROOT / "tests" / "emulator" / "EmulatorSupport.h"


def header_facts():
    """#define values, struct sizes and field offsets from the header's
    static_asserts."""
    text = HEADER.read_text()
    defines = {}
    for name, value in re.findall(r"^#define (BOARD_\w+) (\S+)", text, re.MULTILINE):
        defines[name] = value.strip('"') if value.startswith('"') else int(value, 0)
    sizes = {name: int(size) for name, size in
             re.findall(r"static_assert\(sizeof\((\w+)\) == (\d+)", text)}
    offsets = {(struct_name, field): int(offset) for struct_name, field, offset in
               re.findall(r"static_assert\(OFFSET_OF\((\w+), (\w+)\) == (\d+)", text)}
    return defines, sizes, offsets


class ChannelsTest(unittest.TestCase):
    def test_constants_match_the_firmware_side(self):
        defines, sizes, offsets = header_facts()
        self.assertEqual(
            {name: defines[name] for name in (
                "BOARD_DEBUG_TEXT_PORT", "BOARD_I2C_LOG_PORT", "BOARD_EXPANDER_PORT",
                "BOARD_SMBIOS_DUMP_PORT", "BOARD_MCFG_PORT", "BOARD_BOOT_OPTIONS_PORT", "BOARD_FW_CFG_SETTINGS",
                "BOARD_FW_CFG_TOPOLOGY_HOB",
                "BOARD_FW_CFG_EXPANDER", "BOARD_EXPANDER_WRITE", "BOARD_EXPANDER_READ",
                "BOARD_I2C_MASTER_NONE", "BOARD_I2C_MASTER_MODEL", "BOARD_I2C_MASTER_SMBUS")},
            {"BOARD_DEBUG_TEXT_PORT": channels.DEBUG_TEXT_PORT,
             "BOARD_I2C_LOG_PORT": channels.I2C_LOG_PORT,
             "BOARD_EXPANDER_PORT": channels.EXPANDER_PORT,
             "BOARD_SMBIOS_DUMP_PORT": channels.SMBIOS_DUMP_PORT,
             "BOARD_MCFG_PORT": channels.MCFG_PORT,
             "BOARD_BOOT_OPTIONS_PORT": channels.BOOT_OPTIONS_PORT,
             "BOARD_FW_CFG_SETTINGS": channels.FW_CFG_SETTINGS,
             "BOARD_FW_CFG_TOPOLOGY_HOB": channels.FW_CFG_TOPOLOGY_HOB,
             "BOARD_FW_CFG_EXPANDER": channels.FW_CFG_EXPANDER,
             "BOARD_EXPANDER_WRITE": channels.EXPANDER_WRITE,
             "BOARD_EXPANDER_READ": channels.EXPANDER_READ,
             "BOARD_I2C_MASTER_NONE": channels.I2C_MASTER_NONE,
             "BOARD_I2C_MASTER_MODEL": channels.I2C_MASTER_MODEL,
             "BOARD_I2C_MASTER_SMBUS": channels.I2C_MASTER_SMBUS})
        self.assertEqual(sizes["BOARD_SETTINGS"], channels.SETTINGS.size)
        self.assertEqual(sizes["BOARD_EXPANDER_OPERATION"], channels.EXPANDER_OPERATION.size)
        # The Python layouts' field offsets, in their order.
        self.assertEqual([offsets[("BOARD_SETTINGS", field)] for field in ("DebugGate", "I2cMaster")],
                         [0, 1])
        self.assertEqual([offsets[("BOARD_EXPANDER_OPERATION", field)]
                          for field in ("Operation", "Register", "Value", "SlaveAddress")],
                         [struct.calcsize(channels.EXPANDER_OPERATION.format[:end])
                          for end in (1, 2, 3, 5)])
        # Every debugcon channel has its own port and file.
        every = {**channels.DEBUGCON_FILES, **channels.BMC_DEBUGCON_FILES}
        self.assertEqual(len(every), len(channels.DEBUGCON_FILES) + len(channels.BMC_DEBUGCON_FILES))
        self.assertEqual(len(set(every.values())), len(every))

    def test_boot_options_outcomes_are_the_components_own(self):
        source = (ROOT / "tests" / "emulator" / "IpmiBootOptions.cpp").read_text()
        written = re.findall(r'Append\(&Line, "([a-z ]+): ', source)
        self.assertEqual(sorted(written), sorted(channels.BOOT_OPTIONS_OUTCOMES))

    def test_every_line_the_host_tests_expect_is_recognised_whole(self):
        # The component's lines as its host tests expect them: adjacent C++
        # string literals, joined, that end in a newline.
        source = (ROOT / "tests" / "host" / "emulator" / "IpmiBootOptionsTest.cpp").read_text()
        lines = []
        for literals in re.findall(r'((?:"(?:[^"\\]|\\.)*"\s*)+)', source):
            text = "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', literals))
            if text.endswith("\\n") and text.split(":")[0] in channels.BOOT_OPTIONS_OUTCOMES:
                lines.append(text[:-2])
        self.assertGreater(len({line.split(":")[0] for line in lines}), 6)
        for line in lines:
            with self.subTest(line=line):
                self.assertEqual(channels.boot_options_outcome(line + "\n"),
                                 (line.split(":")[0], line))

    def test_a_line_is_held_whole_to_its_outcome(self):
        cases = [
            ("clear acknowledged: boot flags 80 80 00 00 00\n",
             ("clear acknowledged", "clear acknowledged: boot flags 80 80 00 00 00")),
            ("no answer: Get System Boot Options 5: completion code D2 after 31 tries\n",
             ("no answer", "no answer: Get System Boot Options 5: completion code D2 after 31 tries")),
            ("", (None, "")),
            ("no request: boot flags 80 00 00 00 00\nno request: again\n",
             (None, "no request: boot flags 80 00 00 00 00\nno request: again")),
            ("garbage\n", (None, "garbage")),
            # A known outcome with details it never writes.
            ("clear acknowledged: boot flags 80 80 00 00\n",
             (None, "clear acknowledged: boot flags 80 80 00 00")),
            ("clear acknowledged: boot flags 80 80 00 00 00; the BMC says so\n",
             (None, "clear acknowledged: boot flags 80 80 00 00 00; the BMC says so")),
            ("no request: boot flags 80 80 00 00 0g\n", (None, "no request: boot flags 80 80 00 00 0g")),
            ("no answer: boot flags 80 80 00 00 00\n", (None, "no answer: boot flags 80 80 00 00 00")),
            ("clear ignored: boot flags 80 80 00 00 00\n",
             (None, "clear ignored: boot flags 80 80 00 00 00")),
            ("flags locked\n", (None, "flags locked")),
        ]
        for text, expected in cases:
            with self.subTest(text=text):
                self.assertEqual(channels.boot_options_outcome(text), expected)

    def test_fw_cfg_files_of_a_board(self):
        board = parse_board('debug_gate = true\ni2c_master = false\n'
                            '[[expander]]\nop = "write"\naddress = 0x41\nregister = 3\nvalue = 0xF0\n'
                            '[[expander]]\nop = "read"\naddress = 0x42\nregister = 0\n', "b.toml")
        self.assertEqual(channels.fw_cfg_files(board, b"HOB"), {
            "opt/board/settings": b"\x01\x00",
            "opt/board/topology-hob": b"HOB",
            "opt/board/expander": bytes.fromhex("0003F00041000000" "0100000042000000"),
        })
        self.assertEqual(channels.fw_cfg_files(parse_board("", "b.toml"), None),
                         {"opt/board/settings": b"\x00\x01", "opt/board/expander": b""})

    def test_the_settings_name_the_boards_master_and_a_read_sends_no_value(self):
        read = '[[expander]]\nop = "read"\naddress = 0x50\nregister = 0x10\nvalue = 0xA5\n'
        for text, settings in (('i2c_master = "smbus"\n', b"\x00\x02"),
                               ('i2c_master = "model"\n', b"\x00\x01"),
                               ("i2c_master = true\n", b"\x00\x01"),
                               ("i2c_master = false\n", b"\x00\x00")):
            with self.subTest(text=text):
                files = channels.fw_cfg_files(parse_board(text + read, "b.toml"), None)
                self.assertEqual(files["opt/board/settings"], settings)
                self.assertEqual(files["opt/board/expander"], bytes.fromhex("0110000050000000"))


if __name__ == "__main__":
    unittest.main()
