"""The board's serial console when the BMC owns its power.

ipmi_sim starts QEMU itself, so the tool holds no pipe to it: each QEMU
connects its serial port to the hub's console port (one connection, one
boot) and writes its own console.log (the chardev's logfile). The hub
forwards between that connection and ipmi_sim's Serial over LAN, which
connects to the hub's SOL port when a session activates SOL; each boot's
shell.Watcher presses a key at the shell's countdown and sees the end of
its steps or the shell giving up on startup.nsh.

Only Hub.start() starts a thread; the hub's sockets and thread end with
the with-block.
"""

import select
import socket
import threading
import time
from dataclasses import dataclass, field

from . import shell

HOST = "127.0.0.1"


@dataclass
class Boot:
    """One boot, one QEMU connection, as the hub saw it."""
    number: int
    steps_done: bool = False
    aborted: bool = False      # the shell abandoned startup.nsh
    ended: bool = False        # QEMU closed its console: it exited
    started: float = 0.0       # when QEMU connected (time.monotonic())
    ended_at: float | None = None   # when it closed its console
    watcher: shell.Watcher = field(default_factory=shell.Watcher, repr=False)

    def end(self):
        """QEMU closed its console: the boot is over, now."""
        self.ended, self.ended_at = True, time.monotonic()


def _listener():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((HOST, 0))
    server.listen(4)
    return server


class Hub:
    def __init__(self):
        self.console_listener = _listener()
        self.sol_listener = _listener()
        self.console_port = self.console_listener.getsockname()[1]
        self.sol_port = self.sol_listener.getsockname()[1]
        self.boots = []
        self.changed = threading.Condition()
        self._board = None
        self._sol = None
        self._wake_read, self._wake_write = socket.socketpair()
        self._stopping = False
        self._thread = threading.Thread(target=self._serve, name="console hub", daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *_):
        self._stopping = True
        self._wake_write.send(b"x")
        self._thread.join(timeout=5)
        for sock in (self._board, self._sol, self.console_listener, self.sol_listener,
                     self._wake_read, self._wake_write):
            if sock is not None:
                sock.close()

    # --- What the run asks ----------------------------------------------------

    def wait(self, predicate, timeout):
        """Waits until predicate() holds (checked under the hub's lock, and
        again each half second, for what is outside it); its last value."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while not (value := predicate()):
                left = deadline - time.monotonic()
                if left <= 0:
                    return value
                self.changed.wait(min(left, 0.5))
            return value

    def boot(self, number):
        """Boot number (from 1), or None before its QEMU connected."""
        return self.boots[number - 1] if len(self.boots) >= number else None

    def type_line(self, text):
        """Types a line into the current boot's shell (CR LF: the shell
        reads CR as Enter)."""
        board = self._board
        if board is not None:
            board.sendall(text.encode() + b"\r\n")

    # --- The thread --------------------------------------------------------------

    def _serve(self):
        while not self._stopping:
            sockets = [self.console_listener, self.sol_listener, self._wake_read]
            sockets += [sock for sock in (self._board, self._sol) if sock is not None]
            try:
                ready, _, _ = select.select(sockets, [], [], 1.0)
            except (OSError, ValueError):
                return
            for sock in ready:
                if sock is self.console_listener:
                    self._new_boot(*sock.accept())
                elif sock is self.sol_listener:
                    if self._sol is not None:
                        self._sol.close()
                    self._sol = sock.accept()[0]
                elif sock is self._board:
                    self._from_board()
                elif sock is self._sol:
                    self._from_sol()

    def _new_boot(self, connection, _address):
        with self.changed:
            if self._board is not None:
                self._board.close()
                self.boots[-1].end()
            self._board = connection
            self.boots.append(Boot(len(self.boots) + 1, started=time.monotonic()))
            self.changed.notify_all()

    def _from_board(self):
        try:
            chunk = self._board.recv(65536)
        except OSError:
            chunk = b""
        with self.changed:
            boot = self.boots[-1]
            if not chunk:
                self._board.close()
                self._board = None
                boot.end()
                self.changed.notify_all()
                return
            for event in boot.watcher.feed(chunk):
                if event == shell.PRESS_KEY:
                    self._board.sendall(shell.KEY)
                elif event == shell.DONE:
                    boot.steps_done = True
                elif event == shell.ABORTED:
                    boot.aborted = True
            self.changed.notify_all()
        if self._sol is not None:
            try:
                self._sol.sendall(chunk)
            except OSError:
                self._sol.close()
                self._sol = None

    def _from_sol(self):
        try:
            chunk = self._sol.recv(65536)
        except OSError:
            chunk = b""
        if not chunk:
            self._sol.close()
            self._sol = None
            return
        if self._board is not None:
            self._board.sendall(chunk)
