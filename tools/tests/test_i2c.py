"""The board's I2C bus (i2cbus.py) against what the firmware wrote in the
emulator tests, and the checks of expander.txt and os-i2c.txt on small
boards: every disagreement named by its address, register and both values."""

import unittest

from boardtools.board import i2cbus
from boardtools.board.board import parse_board, read_board
from boardtools.checks import i2c_checks, osview

from .support import ROOT

EXPECTED = ROOT / "tests" / "emulator" / "expected"
BOARDS = [ROOT / "boards" / "example.toml"] + sorted((ROOT / "tests" / "emulator" / "boards").glob("*.toml"))


def board(master, *operations):
    """A board with the master ('"smbus"', '"model"', 'false') and the
    operations, each (op, address, register[, value])."""
    text = f"i2c_master = {master}\n"
    for op, address, register, *value in operations:
        text += f'[[expander]]\nop = "{op}"\naddress = {address:#x}\nregister = {register:#x}\n'
        text += f"value = {value[0]:#x}\n" if value else ""
    return parse_board(text, "b.toml")


def lines(*texts):
    return "".join(text + "\n" for text in texts)


class BusModelTest(unittest.TestCase):
    def test_the_model_writes_what_the_firmware_wrote_in_every_emulator_test(self):
        checked = 0
        for path in BOARDS:
            expected = EXPECTED / path.stem / "expander.txt"
            if not expected.exists():
                continue
            with self.subTest(board=path.stem):
                the_board = read_board(path)
                self.assertEqual(lines(*(i2cbus.expander_line(operation, outcome) for operation, outcome
                                         in zip(the_board.expander, i2cbus.outcomes(the_board)))),
                                 expected.read_text())
                checked += 1
        self.assertGreaterEqual(checked, 4)   # example, slot-rules, gate-closed, smbus

    def test_outcomes_on_each_master(self):
        cases = [  # (master, operations, the probe's lines)
            ('"smbus"', [("write", 0x50, 0x10, 0xA5), ("read", 0x50, 0x10), ("read", 0x51, 0x10),
                         ("write", 0x57, 0xFF, 0x01), ("write", 0x57, 0xFF, 0xC3), ("read", 0x57, 0xFF),
                         ("read", 0x30, 0), ("write", 0x58, 0, 1), ("read", 0x4F, 0),
                         ("read", 0x7F, 0), ("read", 0x80, 0), ("write", 0x41, 3, 0xF0)],
             ["write 50 10 A5 -> Success", "read 50 10 -> A5 Success", "read 51 10 -> 00 Success",
              "write 57 FF 01 -> Success", "write 57 FF C3 -> Success", "read 57 FF -> C3 Success",
              "read 30 00 -> No Response", "write 58 00 01 -> No Response", "read 4F 00 -> No Response",
              "read 7F 00 -> No Response", "read 80 00 -> Unsupported",
              "write 41 03 F0 -> No Response"]),
            ('"model"', [("read", 0x41, 0), ("read", 0x41, 1), ("read", 0x41, 2), ("read", 0x41, 3),
                         ("write", 0x41, 3, 0xF0), ("write", 0x41, 1, 0xFA), ("read", 0x41, 0),
                         ("write", 0x41, 2, 0x03), ("read", 0x41, 0), ("read", 0x41, 2),
                         ("write", 0x41, 0, 0x00), ("read", 0x41, 4), ("read", 0x50, 0)],
             ["read 41 00 -> F0 Success", "read 41 01 -> FF Success", "read 41 02 -> 00 Success",
              "read 41 03 -> FF Success", "write 41 03 F0 -> Success", "write 41 01 FA -> Success",
              "read 41 00 -> FA Success", "write 41 02 03 -> Success", "read 41 00 -> F9 Success",
              "read 41 02 -> 03 Success", "write 41 00 00 -> Success", "read 41 04 -> Device Error",
              "read 50 00 -> No Response"]),
            ("true", [("read", 0x41, 1)], ["read 41 01 -> FF Success"]),
            ("false", [("write", 0x50, 0, 1), ("read", 0x41, 0)],
             ["write 50 00 01 -> Not Found", "read 41 00 -> Not Found"]),
        ]
        for master, operations, expected in cases:
            with self.subTest(master=master):
                the_board = board(master, *operations)
                self.assertEqual([i2cbus.expander_line(operation, outcome) for operation, outcome
                                  in zip(the_board.expander, i2cbus.outcomes(the_board))], expected)

    def test_the_registers_linux_reads_and_what_each_must_hold(self):
        the_board = board('"smbus"', ("write", 0x57, 0xFF, 0x01), ("read", 0x50, 0x00),
                          ("write", 0x57, 0xFF, 0xC3), ("read", 0x30, 0), ("write", 0x31, 2, 9),
                          ("read", 0x7F, 0), ("read", 0x80, 0), ("read", 0x53, 7, 0x44))
        self.assertEqual(i2cbus.bus_registers(the_board),
                         {(0x57, 0xFF): 0xC3, (0x50, 0x00): 0, (0x30, 0): None, (0x31, 2): None,
                          (0x7F, 0): None, (0x53, 7): 0x44})
        self.assertEqual(i2c_checks.os_register_lines(the_board),
                         ["57 FF", "50 00", "30 00", "31 02", "7F 00", "53 07"])
        self.assertEqual(i2cbus.bus_registers(board('"model"', ("write", 0x41, 1, 5))), {})


SMBUS = board('"smbus"', ("write", 0x50, 0x10, 0xA5), ("read", 0x50, 0x10), ("read", 0x57, 0x20, 0x3C),
              ("read", 0x30, 0))
GOOD = ["write 50 10 A5 -> Success", "read 50 10 -> A5 Success", "read 57 20 -> 3C Success",
        "read 30 00 -> No Response"]


def replaced(index, line):
    copy = list(GOOD)
    copy[index] = line
    return lines(*copy)


class ExpanderCheckTest(unittest.TestCase):
    def test_each_disagreement_names_the_operation_and_both_values(self):
        cases = [  # (expander.txt, failures)
            (lines(*GOOD), []),
            (replaced(1, "read 50 10 -> 00 Success"),
             ["expander 2: the read at address 50, register 10 returned 00, not A5 (the last value "
              "written to that register of that device, 0 at power-on)"]),
            (replaced(2, "read 57 20 -> 00 Success"),
             ["expander 3: the read at address 57, register 20 returned 00, not 3C (the value the "
              "board file states)"]),
            (replaced(0, "write 50 10 A5 -> No Response"),
             ["expander 1: the write at address 50, register 10 returned No Response, not Success "
              "(the device takes the write)"]),
            (replaced(3, "read 30 00 -> 00 Success"),
             ["expander 4: the read at address 30, register 00 returned 00 Success, not No Response "
              "(no device answers at 30)"]),
            (replaced(1, "read 50 10 -> Device Error"),
             ["expander 2: the read at address 50, register 10 returned Device Error, not A5 Success "
              "(the last value written to that register of that device, 0 at power-on)"]),
            (replaced(1, "read 51 10 -> A5 Success"),
             ["expander 2: the read at address 50, register 10: expander.txt reads "
              "'read 51 10 -> A5 Success', expected 'read 50 10 -> A5 Success'"]),
            (lines(*GOOD[:2]),
             ["expander 3: the read at address 57, register 20 has no line in expander.txt (the probe "
              "wrote 2 for 4 operations)",
              "expander 4: the read at address 30, register 00 has no line in expander.txt (the probe "
              "wrote 2 for 4 operations)"]),
            (lines(*GOOD, "ExpanderAccessProtocol -> Not Found"),
             ["expander.txt has 5 lines for 4 operations: 'ExpanderAccessProtocol -> Not Found' and "
              "after"]),
            ("ExpanderAccessProtocol -> Not Found\n",
             ["expander 1: the write at address 50, register 10: expander.txt reads "
              "'ExpanderAccessProtocol -> Not Found', expected 'write 50 10 A5 -> Success'"]
             + [f"expander {number}: the read at address {address}, register {register} has no line "
                f"in expander.txt (the probe wrote 1 for 4 operations)"
                for number, address, register in ((2, "50", "10"), (3, "57", "20"), (4, "30", "00"))]),
        ]
        for text, failures in cases:
            with self.subTest(text=text):
                self.assertEqual(i2c_checks.check_expander(SMBUS, text), failures)

    def test_the_model_masters_reasons(self):
        the_board = board('"model"', ("read", 0x41, 1), ("read", 0x41, 9))
        self.assertEqual(i2c_checks.check_expander(the_board, lines("read 41 01 -> 0F Success",
                                                                    "read 41 09 -> 00 Success")),
                         ["expander 1: the read at address 41, register 01 returned 0F, not FF (the "
                          "expander model's register)",
                          "expander 2: the read at address 41, register 09 returned 00 Success, not "
                          "Device Error (the expander has registers 0 to 3 only)"])


class OsCheckTest(unittest.TestCase):
    def test_linux_must_read_what_the_operations_left(self):
        cases = [  # (os-i2c.txt, failures)
            (lines("50 10 A5", "57 20 3C", "30 00 none"), []),
            (lines("30 00 none", "57 20 3C", "50 10 A5"), []),   # any order
            (lines("50 10 00", "57 20 3C", "30 00 none"),
             ["Linux's read at address 50, register 10 gave 00, not A5 (what the operations left "
              "there)"]),
            (lines("50 10 A5", "57 20 3C", "30 00 00"),
             ["Linux's read at address 30, register 00 gave 00, not none (no device answers there)"]),
            (lines("50 10 A5", "30 00 none"),
             ["Linux's read at address 57, register 20 is missing from os-i2c.txt (see os-init.log)"]),
            (lines("50 10 A5", "57 20 0x3c"),
             ["os-i2c.txt: '57 20 0x3c' is not `ADDR REG VALUE` (see os-init.log)"]),
        ]
        for text, failures in cases:
            with self.subTest(text=text):
                self.assertEqual(i2c_checks.check_os_i2c(SMBUS, text), failures)


class LinuxI2cPartTest(unittest.TestCase):
    def test_the_inits_lines_read_into_os_i2c_and_its_failures(self):
        cases = [  # (the I2C part's lines, os-i2c.txt, failures)
            (["insmod i2c-smbus status 0", "adapter 0", "50 10 0xa5", "", "30 00 none"],
             "50 10 A5\n30 00 none\n", []),
            (["insmod i2c-i801 status 2", "adapter none"], "",
             ["insmod i2c-i801 in Linux failed (status 2; see os-init.log)",
              "Linux has no SMBus I801 adapter, so it read no register of the SMBus (see "
              "os-init.log)"]),
            (["Error: Read failed " + "x" * 70], "",
             [f"unreadable line in Linux's I2C part: {('Error: Read failed ' + 'x' * 70)[:60]!r} "
              f"(see os-init.log)"]),
        ]
        for lines, text, failures in cases:
            with self.subTest(lines=lines):
                self.assertEqual(osview.i2c_results(lines), (text, failures))


if __name__ == "__main__":
    unittest.main()
