"""The package's rooms: each subpackage imports only from those before it
(imports inside functions included), no module imports itself back through
others, and check-slots on a real machine loads nothing of the emulator."""

import ast
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

from .support import ROOT

PACKAGE = ROOT / "tools" / "boardtools"
# Each may use those before it, never one after.
ROOMS = ("base", "tables", "firmware", "supply", "board", "checks", "emulator", "cli")


def module_name(path, package):
    parts = path.relative_to(package.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def imports(path, package):
    """(line, the imported module's full name) for every import of the
    package's own modules in path, at any depth of the code."""
    name = module_name(path, package)
    is_package = path.name == "__init__.py"
    found = []
    for node in ast.walk(ast.parse(path.read_text(), str(path))):
        if isinstance(node, ast.Import):
            found += [(node.lineno, alias.name) for alias in node.names
                      if alias.name.split(".")[0] == package.name]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                base = name.split(".")
                base = base[:len(base) - node.level + (1 if is_package else 0)]
                origin = ".".join(base + ([node.module] if node.module else []))
            elif (node.module or "").split(".")[0] == package.name:
                origin = node.module
            else:
                continue
            # `from . import a`: a is a module of the origin package.
            for alias in node.names:
                candidate = f"{origin}.{alias.name}"
                found.append((node.lineno, candidate if _exists(candidate, package) else origin))
    return found


def _exists(name, package):
    relative = Path(*name.split(".")[1:])
    return (package / relative).with_suffix(".py").exists() or (package / relative / "__init__.py").exists()


def room(name):
    parts = name.split(".")
    return parts[1] if len(parts) > 1 else None


def wrong_way(package, rooms=ROOMS):
    """Every import that points to a later room, or into no room, and every
    cycle, as lines naming the file, the line and the import."""
    graph, problems = {}, []
    for path in sorted(package.rglob("*.py")):
        name = module_name(path, package)
        here = room(name)
        graph.setdefault(name, set())
        for line, target in imports(path, package):
            there = room(target)
            if here is None or there is None or here not in rooms or there not in rooms:
                if here is not None and target != package.name:
                    problems.append(f"{path.relative_to(package)}:{line}: {name} imports {target}, "
                                    f"outside the rooms")
                continue
            if rooms.index(there) > rooms.index(here):
                problems.append(f"{path.relative_to(package)}:{line}: {name} imports {target}: "
                                f"{here} may not use {there}, which comes after it")
            if target != name and not target.endswith(".__init__"):
                graph[name].add(target)
    problems += [f"import cycle: {' -> '.join(cycle)}" for cycle in cycles(graph)]
    return problems


def cycles(graph):
    """One cycle per strongly connected set of modules, as a path back to its start."""
    found, state = [], {}

    def visit(node, stack):
        state[node] = "open"
        stack.append(node)
        for target in sorted(graph.get(node, ())):
            if state.get(target) == "open":
                found.append(stack[stack.index(target):] + [target])
            elif target not in state:
                visit(target, stack)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node, [])
    return found


def plant(folder, files):
    package = Path(folder) / "planted"
    for name, text in {"__init__.py": "", **files}.items():
        (package / name).parent.mkdir(parents=True, exist_ok=True)
        (package / name).write_text(textwrap.dedent(text))
    return package


class RoomsTest(unittest.TestCase):
    def test_every_import_points_back(self):
        self.assertEqual(wrong_way(PACKAGE), [])

    def test_every_module_is_in_a_room(self):
        loose = [path.name for path in PACKAGE.glob("*.py") if path.name != "__init__.py"]
        self.assertEqual(loose, [])
        self.assertEqual(sorted(path.name for path in PACKAGE.iterdir()
                                if path.is_dir() and path.name != "__pycache__"), sorted(ROOMS))

    def test_a_planted_package_is_caught(self):
        # (name, files, the problems wrong_way names)
        cases = [
            ("a good package", {"base/__init__.py": "", "base/a.py": "",
                                "board/__init__.py": "", "board/b.py": "from ..base import a\n"}, []),
            ("a wrong-way import at the top",
             {"base/__init__.py": "", "base/a.py": "from ..board import b\n",
              "board/__init__.py": "", "board/b.py": ""},
             ["base/a.py:1: planted.base.a imports planted.board.b: base may not use board, "
              "which comes after it"]),
            ("a wrong-way import inside a function",
             {"base/__init__.py": "", "base/a.py": "def f():\n    import planted.board.b\n",
              "board/__init__.py": "", "board/b.py": ""},
             ["base/a.py:2: planted.base.a imports planted.board.b: base may not use board, "
              "which comes after it"]),
            ("a cycle inside one room",
             {"base/__init__.py": "", "base/a.py": "from . import b\n",
              "base/b.py": "def f():\n    from .a import x\n"},
             ["import cycle: planted.base.a -> planted.base.b -> planted.base.a"]),
        ]
        for name, files, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                self.assertEqual(wrong_way(plant(folder, files), ("base", "board")), expected)


class CheckSlotsLoadsTest(unittest.TestCase):
    def loaded(self, code):
        # The modules loaded, on standard error: the command prints its own on standard output.
        result = subprocess.run([sys.executable, "-c", code + "\nimport sys\nprint('\\n'.join("
                                 "sorted(m for m in sys.modules if m.startswith('boardtools'))), file=sys.stderr)"],
                                cwd=ROOT / "tools", capture_output=True, text=True)
        return set(result.stderr.split())

    def test_check_slots_and_an_audit_load_no_emulator_and_no_supply(self):
        for code in ("from boardtools.cli import check_slots\n"
                     "try:\n    check_slots.main(['--help'])\nexcept SystemExit:\n    pass",
                     "from boardtools.cli import check_slots\n"
                     "check_slots.main(['--smbios', 'tests/finished-boot/smbios.bin'])"):
            with self.subTest(code.splitlines()[1]):
                rooms = {module.split(".")[1] for module in self.loaded(code) if module.count(".") >= 1}
                self.assertEqual(rooms, {"base", "tables", "board", "checks", "cli"})


if __name__ == "__main__":
    unittest.main()
