"""A run's failures as values: each carries the boot it belongs to (None
for the run as a whole), its kind and its text. The order they are shown
in and the boot-N: prefix come from these, at the end of the run.

    failures = [Failure("QEMU exited with 1 (see qemu-stderr.txt)", POWER, boot=2), ...]
    lines = render(failures, several_boots=True)
"""

from dataclasses import dataclass

# The kinds, in the order they are shown (a boot's own failures after the
# run's, boot by boot; a kind not named here keeps its place).
IMAGES = "images"      # the images that booted are not the shipped ones
BMC = "bmc"            # the BMC did not start or stopped: the run as a whole
POWER = "power"        # the boot did not come up, or did not end as asked
WINDOW = "window"      # images and firmware disagree on the PCI Express window: said first
CHECK = "check"        # what the boot left, held to what it must be


@dataclass(frozen=True)
class Failure:
    text: str
    kind: str = CHECK
    boot: int | None = None

    def line(self, several_boots):
        """The failure as the report says it: a power failure always names
        its boot (its text is boots.txt's line too); any other one when the
        run had several boots."""
        if self.boot is not None and (several_boots or self.kind == POWER):
            return f"boot-{self.boot}: {self.text}"
        return self.text


def ordered(failures):
    """The failures in the order they are shown: the images, then the run's
    own, then each boot's in boot order, a window disagreement first among
    them; otherwise in the order they were found."""
    def key(failure):
        return (failure.kind != IMAGES, failure.boot or 0, failure.kind != WINDOW)
    return sorted(failures, key=key)


def render(failures, several_boots=False):
    return [failure.line(several_boots) for failure in ordered(failures)]


def as_values(texts, kind=CHECK, boot=None):
    """A check's failure lines as values."""
    return [Failure(text, kind, boot) for text in texts]


def to_json(failures, several_boots=False):
    return [{"boot": failure.boot, "kind": failure.kind, "text": failure.line(several_boots)}
            for failure in ordered(failures)]
