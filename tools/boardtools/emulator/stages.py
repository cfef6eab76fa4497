"""What each stage of a run hands the next (runner.py has the pipeline):
prepare -> Prepared -> power -> Powered (its Boots) -> collect."""

from dataclasses import dataclass
from pathlib import Path


@dataclass(frozen=True)
class Prepared:
    """What the power stage needs: the flash image and variable store QEMU
    boots (relative to the run's folder), and QEMU's extra arguments
    (Linux's)."""
    code: Path
    vars_file: Path
    extra: list


@dataclass(frozen=True)
class Boot:
    """One boot as the power stage leaves it, for collection: its folder,
    its Failure or None, what the BMC was asked for it, whether it was cut
    off before its steps were done, and its number (None for a run's one
    boot without a BMC)."""
    folder: Path
    failure: object = None
    expectation: object = None
    cut_short: bool = False
    number: int | None = None


@dataclass(frozen=True)
class Powered:
    """The power stage's result: the boots to collect, in order, and the
    failures of the run as a whole (the BMC's)."""
    boots: list
    failures: list
