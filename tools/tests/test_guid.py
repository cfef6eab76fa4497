"""GUID text and bytes, against the one GUID whose memory bytes the
firmware itself shows: OVMF's own drivers push the Variable Architectural
Protocol in their dependency expressions as these 16 bytes."""

import unittest

from boardtools.base.guid import GuidError, guid_bytes, guid_text

VARIABLE_ARCH = "1E5668E2-8481-11D4-BCF1-0080C73C8881"
VARIABLE_ARCH_BYTES = bytes.fromhex("E268561E8184D411BCF10080C73C8881")


class GuidTest(unittest.TestCase):
    def test_memory_order_both_ways(self):
        self.assertEqual(guid_bytes(VARIABLE_ARCH), VARIABLE_ARCH_BYTES)
        self.assertEqual(guid_bytes(VARIABLE_ARCH.lower()), VARIABLE_ARCH_BYTES)
        self.assertEqual(guid_text(VARIABLE_ARCH_BYTES), VARIABLE_ARCH)

    def test_only_the_registry_form(self):
        for text in ["", "1E5668E2-8481-11D4-BCF1", "1E5668E2848111D4BCF10080C73C8881",
                     "{1E5668E2-8481-11D4-BCF1-0080C73C8881}", "1E5668E2-8481-11D4-BCF1-0080C73C888G",
                     VARIABLE_ARCH + "\n", " " + VARIABLE_ARCH, 0x1E5668E2, None]:
            with self.subTest(text=text):
                with self.assertRaises(GuidError) as caught:
                    guid_bytes(text)
                self.assertEqual(str(caught.exception), f"not a GUID: {text!r}")


if __name__ == "__main__":
    unittest.main()
