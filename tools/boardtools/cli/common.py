"""What the commands share: their exit statuses for a stop, the stop itself
as an exception, and argument types."""

import argparse
import math
import signal

SIGNAL_STATUS = {signal.SIGINT: 130, signal.SIGTERM: 143}


class Interrupted(Exception):
    """SIGINT or SIGTERM arrived; the run's cleanup runs as it unwinds."""

    def __init__(self, number):
        super().__init__(signal.Signals(number).name)
        self.number = number


def positive(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number of seconds, not {text!r}")
    # inf and nan read as numbers, but QEMU's supervision needs a deadline.
    if not math.isfinite(value) or not value > 0:
        raise argparse.ArgumentTypeError(f"must be a number of seconds above 0, not {text}")
    return value
