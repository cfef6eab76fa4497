import unittest

from boardtools.depex import DepexError, encode
from boardtools.guid import guid_bytes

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
        cases = ["", "TRUE FALSE", "AND TRUE", f"({A}", f"{A})", f"{A} OR",
                 "1E5668E2-8481-11D4-BCF1", f"BEFORE {A} AND TRUE", "BEFORE TRUE",
                 f"TRUE AND BEFORE {A}", "gEfiVariableArchProtocolGuid", f"NOT SOR {A}"]
        for expression in cases:
            with self.subTest(expression), self.assertRaises(DepexError):
                encode(expression)


if __name__ == "__main__":
    unittest.main()
