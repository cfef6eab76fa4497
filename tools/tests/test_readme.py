"""tools/README.md's module table lists every module of the package."""

import re
import unittest

from .support import ROOT

PACKAGE = ROOT / "tools" / "boardtools"


class ModuleTableTest(unittest.TestCase):
    def test_every_module_has_a_row(self):
        readme = (ROOT / "tools" / "README.md").read_text()
        rows = re.findall(r"^\| `(\w+\.py)` \|[^|\n]*\|[^|\n]+\|$", readme, re.MULTILINE)
        modules = sorted(path.name for path in PACKAGE.glob("*.py") if path.name != "__init__.py")
        self.assertEqual(sorted(rows), modules)


if __name__ == "__main__":
    unittest.main()
