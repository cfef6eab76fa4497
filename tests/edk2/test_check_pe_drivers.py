"""The image check against headers made wrong one field at a time: each
must be named, and no input, however short, may crash the check."""
import importlib.util
import struct
import unittest
from importlib.machinery import SourceFileLoader
from pathlib import Path


def load_check():
    """The check script, a file without the .py suffix, as a module."""
    loader = SourceFileLoader("check_pe_drivers", str(Path(__file__).with_name("check-pe-drivers")))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


check = load_check()

PE_OFFSET = 0x40
OPTIONAL = PE_OFFSET + 24


def image(machine=0x8664, magic=0x20B, subsystem=11, pe_offset=PE_OFFSET, signature=b"PE\0\0"):
    """The headers of a boot-service driver, with the given fields."""
    data = bytearray(OPTIONAL + 240)
    data[:2] = b"MZ"
    struct.pack_into("<I", data, 0x3C, pe_offset)
    data[PE_OFFSET:PE_OFFSET + 4] = signature
    struct.pack_into("<H", data, PE_OFFSET + 4, machine)
    struct.pack_into("<H", data, OPTIONAL, magic)
    struct.pack_into("<H", data, OPTIONAL + 68, subsystem)
    return bytes(data)


CASES = [
    # (what, image bytes, the words the problem must hold; None: no problem)
    ("a boot-service driver", image(), None),
    ("PE32, not PE32+", image(magic=0x10B), "magic 0x10b, should be 0x20b"),
    ("an application", image(subsystem=10), "subsystem 0xa, should be 0xb"),
    ("a runtime driver", image(subsystem=12), "subsystem 0xc, should be 0xb"),
    ("built for IA32", image(machine=0x14C), "machine 0x14c, should be 0x8664"),
    ("an ELF file", b"\x7fELF" + bytes(300), "no MZ header"),
    ("no PE signature", image(signature=b"NE\0\0"), "no PE signature at 0x40"),
    ("cut inside the DOS header", image()[:0x30], "too short for a DOS header"),
    ("cut inside the optional header", image()[:OPTIONAL + 10], "run past the end"),
    ("PE offset past the end", image(pe_offset=0xFFFFFF00), "run past the end"),
    ("empty", b"", "no MZ header"),
]


class CheckPeDriversTest(unittest.TestCase):
    def test_cases(self):
        for what, data, words in CASES:
            with self.subTest(what):
                found = check.problems(data)
                if words is None:
                    self.assertEqual(found, [])
                else:
                    self.assertTrue(any(words in problem for problem in found), found)


if __name__ == "__main__":
    unittest.main()
