"""check-slots prints the plan's warnings as --plan and a boot do: two
records with one ID, on one line naming both ports."""

import contextlib
import io
import tempfile
import unittest
from pathlib import Path

from boardtools.cli import check_slots
from tests.support import END_OF_TABLE, dump

FIXTURE = Path(__file__).parent / "finished-boot"
SHARED_ID = ('warning: port 1 (00:02.0) and port 2 (00:03.0) both publish ID 1, "Slot 1" (slot = 1 '
             'and slot = 257: only the low 8 bits of the Physical Slot Number name the slot): give '
             'each port a slot number of its own\n')


class WarningTest(unittest.TestCase):
    def test_a_shared_id_is_warned_once(self):
        board = (FIXTURE / "board.toml").read_text()
        # Slot 257's low 8 bits are 1, port 1's slot number.
        shared = board.replace("\nslot = 2\n", "\nslot = 257\n", 1)
        self.assertNotEqual(shared, board)
        for text, warnings in ((board, ""), (shared, SHARED_ID)):
            with self.subTest(shared=text is shared), tempfile.TemporaryDirectory() as folder:
                (Path(folder) / "board.toml").write_text(text)
                stdout = io.StringIO()
                with contextlib.redirect_stdout(stdout):
                    check_slots.main([str(Path(folder) / "board.toml"), "--smbios",
                                      str(FIXTURE / "smbios.bin")])
                self.assertEqual("".join(line + "\n" for line in stdout.getvalue().splitlines()
                                         if line.startswith("warning")), warnings)


class EmptyTableTest(unittest.TestCase):
    def test_a_table_without_slot_records_says_so(self):
        # With the board file every planned port then fails; the audit has no record to judge.
        with tempfile.TemporaryDirectory() as folder:
            empty = Path(folder) / "empty.bin"
            empty.write_bytes(dump([END_OF_TABLE]))
            for board in ([str(FIXTURE / "board.toml")], []):
                with self.subTest(board=bool(board)):
                    stdout = io.StringIO()
                    with contextlib.redirect_stdout(stdout):
                        status = check_slots.main([*board, "--smbios", str(empty)])
                    self.assertEqual(status, 1 if board else 0)
                    self.assertEqual(stdout.getvalue().splitlines()[1], "  (no Type 9 record)")


if __name__ == "__main__":
    unittest.main()
