import unittest

import boardtools


class PackageTest(unittest.TestCase):
    def test_package_describes_its_modules(self):
        self.assertIn("layout", boardtools.__doc__)


if __name__ == "__main__":
    unittest.main()
