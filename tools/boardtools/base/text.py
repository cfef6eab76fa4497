"""Text every room prints or reads: aligned tables, the shell's colour
codes, signal names."""

import re
import signal

# The shell's colour codes (and any other ANSI escape a console carries).
ANSI = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


def table_text(rows):
    """rows of text cells as aligned columns, each line indented by two spaces."""
    widths = [max(map(len, column)) for column in zip(*rows)]
    return "".join("  " + "  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() + "\n"
                   for row in rows)


def signal_name(number):
    """SIGKILL, or "signal 40" for one without a name."""
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def records_text(type9):
    """type9.txt's records as the report prints them."""
    if not type9.strip():
        return "  (no Type 9 record)\n"
    return type9.strip("\n") + "\n"
