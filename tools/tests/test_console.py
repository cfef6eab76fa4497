"""The console hub on real sockets, with stand-ins for QEMU's serial port
and ipmi_sim's Serial over LAN: no QEMU, no BMC."""

import socket
import unittest

from boardtools.emulator import console, shell


def connect(port):
    client = socket.create_connection((console.HOST, port), timeout=5)
    client.settimeout(5)
    return client


class HubTest(unittest.TestCase):
    def setUp(self):
        self.hub = console.Hub().__enter__()
        self.addCleanup(self.hub.__exit__, None, None, None)

    def test_a_boot_from_connection_to_close(self):
        board = connect(self.hub.console_port)
        self.assertTrue(self.hub.wait(lambda: self.hub.boot(1), 5))
        # The key at the shell's countdown, once.
        board.sendall(b"Press ESC in 5 seconds to skip startup.nsh or " + shell.COUNTDOWN_PROMPT
                      + b" to continue.")
        self.assertEqual(board.recv(16), b"\r")
        # The shell echoes the script's line: that is not the end of the steps.
        board.sendall(b"\r\nShell> echo " + shell.STEPS_DONE.encode() + b"\r\n")
        self.assertFalse(self.hub.wait(lambda: self.hub.boot(1).steps_done, 0.3))
        board.sendall(shell.STEPS_DONE.encode() + b"\r\nShell> ")
        self.assertTrue(self.hub.wait(lambda: self.hub.boot(1).steps_done, 5))
        self.hub.type_line("reset -s")
        self.assertEqual(board.recv(64), b"reset -s\r\n")
        board.close()
        self.assertTrue(self.hub.wait(lambda: self.hub.boot(1).ended, 5))
        # The next power-on: a boot of its own.
        board = connect(self.hub.console_port)
        self.assertTrue(self.hub.wait(lambda: self.hub.boot(2), 5))
        board.sendall(b"Script Error Status: Not Found\r\n")
        self.assertTrue(self.hub.wait(lambda: self.hub.boot(2).aborted, 5))
        self.assertFalse(self.hub.boot(2).steps_done)
        board.close()

    def test_serial_over_lan_both_ways(self):
        board = connect(self.hub.console_port)
        self.assertTrue(self.hub.wait(lambda: self.hub.boot(1), 5))
        sol = connect(self.hub.sol_port)
        sol.sendall(b"ver\r\n")
        self.assertEqual(board.recv(64), b"ver\r\n")
        board.sendall(b"UEFI Interactive Shell v2.2\r\n")
        self.assertEqual(sol.recv(64), b"UEFI Interactive Shell v2.2\r\n")
        # SOL may come and go; the board's console stays.
        sol.close()
        board.sendall(b"Shell> ")
        self.assertTrue(self.hub.wait(lambda: self.hub.boot(1).watcher.tail.endswith(b"Shell> "), 5))
        sol = connect(self.hub.sol_port)
        sol.sendall(b"\r\n")
        self.assertEqual(board.recv(64), b"\r\n")
        for sock in (sol, board):
            sock.close()


if __name__ == "__main__":
    unittest.main()
