"""tools/README.md lists every module of the package, in its room's section."""

import re
import unittest

from .support import ROOT

PACKAGE = ROOT / "tools" / "boardtools"


class ModuleTableTest(unittest.TestCase):
    def test_every_module_has_a_row_in_its_rooms_section(self):
        readme = (ROOT / "tools" / "README.md").read_text()
        sections = re.split(r"^### `boardtools/(\w+)`$", readme, flags=re.MULTILINE)[1:]
        listed = {room: sorted(re.findall(r"^\| `(\w+\.py)` \|[^|\n]*\|[^|\n]+\|$", text, re.MULTILINE))
                  for room, text in zip(sections[::2], sections[1::2])}
        modules = {room.name: sorted(path.name for path in room.glob("*.py") if path.name != "__init__.py")
                   for room in PACKAGE.iterdir() if room.is_dir() and room.name != "__pycache__"}
        self.assertEqual(listed, modules)


if __name__ == "__main__":
    unittest.main()
