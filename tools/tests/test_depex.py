import contextlib
import io
import tempfile
import unittest
from pathlib import Path

from boardtools.firmware.depex import DepexError, encode, main
from boardtools.base.guid import guid_bytes

VARIABLE_ARCH = "1E5668E2-8481-11D4-BCF1-0080C73C8881"
# The 16 bytes as they stand after PUSH in the dependency expressions of
# OVMF's own drivers (PcRtc, BdsDxe and others).
VARIABLE_ARCH_BYTES = bytes.fromhex("E268561E8184D411BCF10080C73C8881")
A = "00000001-0000-0000-0000-000000000000"
B = "00000002-0000-0000-0000-000000000000"
C = "00000003-0000-0000-0000-000000000000"


def push(guid: str) -> str:
    return "02" + guid_bytes(guid).hex()


class DepexTest(unittest.TestCase):
    def test_encodings(self):
        cases = [
            ("TRUE", "0608"),
            ("FALSE", "0708"),
            (VARIABLE_ARCH, "02E268561E8184D411BCF10080C73C888108"),
            ("NOT TRUE", "0605" + "08"),
            (f"{A} AND {B}", push(A) + push(B) + "0308"),
            # NOT before AND before OR; parentheses regroup.
            (f"{A} OR {B} AND NOT {C}", push(A) + push(B) + push(C) + "05" + "03" + "04" + "08"),
            (f"({A} OR {B}) AND {C}", push(A) + push(B) + "04" + push(C) + "03" + "08"),
            (f"{A} and not ({B})", push(A) + push(B) + "05" + "03" + "08"),
            (f"BEFORE {A}", "00" + guid_bytes(A).hex() + "08"),
            (f"AFTER {A}", "01" + guid_bytes(A).hex() + "08"),
            (f"SOR {A}", "09" + push(A) + "08"),
        ]
        for expression, expected in cases:
            with self.subTest(expression):
                self.assertEqual(encode(expression).hex(), expected.lower())

    def test_refusals(self):
        # (expression, what is wrong with it: the message after the quoted expression)
        cases = [
            ("TRUE FALSE", "unexpected 'FALSE'"),
            ("AND TRUE", "unexpected 'AND'"),
            (f"({A}", "ends too early"),
            (f"({A} TRUE)", "')' expected"),
            (f"{A})", "unexpected ')'"),
            (f"{A} OR", "ends too early"),
            ("1E5668E2-8481-11D4-BCF1", "unexpected '1E5668E2-8481-11D4-BCF1'"),
            ("gEfiVariableArchProtocolGuid", "unexpected 'gEfiVariableArchProtocolGuid'"),
            (f"BEFORE {A} AND TRUE", "BEFORE takes one file GUID and nothing else"),
            ("AFTER TRUE", "AFTER takes one file GUID and nothing else"),
            ("BEFORE", "ends too early"),
            (f"TRUE AND BEFORE {A}", "unexpected 'BEFORE'"),
            (f"NOT SOR {A}", "unexpected 'SOR'"),
            ("SOR", "ends too early"),
        ]
        for expression, fault in cases:
            with self.subTest(expression):
                with self.assertRaises(DepexError) as caught:
                    encode(expression)
                self.assertEqual(str(caught.exception), f"{expression!r}: {fault}")
        for blank in ("", " "):
            with self.subTest(blank=blank), self.assertRaises(DepexError) as caught:
                encode(blank)
            self.assertEqual(str(caught.exception), "empty dependency expression")

    def test_command(self):
        with tempfile.TemporaryDirectory() as folder:
            out = Path(folder) / "x.depex"
            self.assertEqual(main([VARIABLE_ARCH, str(out)]), 0)
            self.assertEqual(out.read_bytes(), bytes([0x02]) + VARIABLE_ARCH_BYTES + bytes([0x08]))
            stderr = io.StringIO()
            with contextlib.redirect_stderr(stderr):
                self.assertEqual(main(["TRUE AND", str(Path(folder) / "y.depex")]), 1)
            self.assertEqual(stderr.getvalue(), "depex: 'TRUE AND': ends too early\n")
            self.assertFalse((Path(folder) / "y.depex").exists())

if __name__ == "__main__":
    unittest.main()
