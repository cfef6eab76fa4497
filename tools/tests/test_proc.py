"""Process supervision: the stop, and the children the tool leaves behind."""

import signal
import subprocess
import sys
import time
import unittest

from boardtools.base import proc


class FakeProcess:
    """A child stand-in: poll() answers returncode (None: running); a
    stubborn one ignores every signal but SIGKILL."""

    def __init__(self, returncode=None, stubborn=False, output=None):
        self.returncode, self.stubborn, self.output = returncode, stubborn, output
        self.calls = []

    def poll(self):
        return self.returncode

    def send_signal(self, number):
        self.calls.append(("signal", number))
        if not self.stubborn:
            self.returncode = -number

    def communicate(self, timeout=None):
        self.calls.append(("communicate", timeout))
        if self.returncode is None:
            raise subprocess.TimeoutExpired("child", timeout)
        return self.output, None

    def kill(self):
        self.calls.append("kill")
        self.returncode = -9


class StopTest(unittest.TestCase):
    def test_a_signal_then_a_kill_for_a_child_that_stays(self):
        # (process, signal, what stop asks of it)
        cases = [
            (FakeProcess(), signal.SIGTERM, [("signal", signal.SIGTERM), ("communicate", 3)]),
            (FakeProcess(), signal.SIGINT, [("signal", signal.SIGINT), ("communicate", 3)]),
            (FakeProcess(stubborn=True), signal.SIGTERM,
             [("signal", signal.SIGTERM), ("communicate", 3), "kill", ("communicate", None)]),
            (FakeProcess(1), signal.SIGTERM, [("communicate", 3)]),   # ended already: no signal
        ]
        for process, number, expected in cases:
            with self.subTest(expected):
                proc.stop(process, 3, number)
                self.assertEqual(process.calls, expected)
                self.assertIsNotNone(process.poll())

    def test_a_real_child_and_its_last_output(self):
        child = subprocess.Popen([sys.executable, "-c", "import signal, sys, time\n"
                                  "signal.signal(signal.SIGTERM, lambda *_: (print('bye'), sys.exit(7)))\n"
                                  "print('up', flush=True); time.sleep(30)"],
                                 stdout=subprocess.PIPE, text=True)
        self.assertEqual(child.stdout.readline(), "up\n")
        started = time.monotonic()
        self.assertEqual(proc.stop(child, 5), "bye\n")
        self.assertEqual(child.returncode, 7)
        self.assertLess(time.monotonic() - started, 5)

    def test_a_failed_command_says_so(self):
        self.assertEqual(proc.run(["sh", "-c", "echo fine"]), "fine\n")
        with self.assertRaisesRegex(proc.CommandError, r"sh -c exit 4 failed \(4\)"):
            proc.run(["sh", "-c", "exit 4"])


if __name__ == "__main__":
    unittest.main()
