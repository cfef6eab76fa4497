"""The test modules themselves: each one, run directly (python3 -m
tests.test_NAME), runs every test it holds."""

import ast
import unittest
from pathlib import Path

TESTS = Path(__file__).resolve().parent


def is_main_guard(statement):
    """`if __name__ == "__main__":`"""
    return (isinstance(statement, ast.If) and isinstance(statement.test, ast.Compare)
            and isinstance(statement.test.left, ast.Name) and statement.test.left.id == "__name__"
            and [ast.literal_eval(c) for c in statement.test.comparators] == ["__main__"])


class TestModulesTest(unittest.TestCase):
    def test_unittest_main_comes_last(self):
        # unittest.main() runs the tests defined before it and exits, so
        # every test after it would be skipped.
        for path in sorted(TESTS.glob("test_*.py")):
            with self.subTest(path.name):
                body = ast.parse(path.read_text()).body
                guards = [index for index, statement in enumerate(body) if is_main_guard(statement)]
                self.assertEqual(guards, [len(body) - 1])


if __name__ == "__main__":
    unittest.main()
