"""A soak's results as a program reads them: soak.json (one object, with a
version key), a JUnit XML file (one test case per seed, the format CI
systems aggregate), the summary line, and several shards' results merged.
All functions of their inputs.

soak.json:

    {"version": 1, "complete": true, "wall_seconds": 50.0,
     "options": ["--firmware", "2025.02"],
     "seeds": [{"seed": 1, "outcome": "passed", "detail": "25 s", "status": 0,
                "seconds": 25.0, "failure": null, "board": ".../seed-1/board.toml",
                "report": ".../seed-1.log"}, ...]}
"""

import json
import xml.etree.ElementTree as ElementTree
from dataclasses import asdict, dataclass
from pathlib import Path

VERSION = 1
SUMMARY_FILE = "soak.json"
JUNIT_FILE = "junit.xml"


class SoakResultError(Exception):
    """A soak.json that cannot be merged; the message names the file."""


@dataclass(frozen=True)
class SeedResult:
    seed: int
    outcome: str           # passed, FAILED, REFUSED, INTERRUPTED, TIMED OUT
    detail: str            # what the seed's line shows in parentheses
    status: int | None     # the run's exit status, None when it timed out
    seconds: float
    failure: str | None    # the first failure, None for a seed that passed
    board: str | None = None
    report: str | None = None

    @property
    def passed(self):
        return self.outcome == "passed"


def _duration(seconds):
    minutes, seconds = divmod(round(seconds), 60)
    return f"{minutes} min {seconds} s" if minutes else f"{seconds} s"


def summary_line(results, seeds, wall_seconds):
    """The soak's last line: seeds run (of the seeds asked), passed, failed."""
    failed = [result.seed for result in results if not result.passed]
    return (f"Seeds run: {seeds}, passed: {len(results) - len(failed)}, failed: {len(failed)}"
            f"{' (' + ', '.join(map(str, failed)) + ')' if failed else ''}; "
            f"wall time {_duration(wall_seconds)}")


def summary_text(results, wall_seconds, options, complete=True):
    return json.dumps({"version": VERSION, "complete": complete, "wall_seconds": round(wall_seconds, 1),
                       "options": list(options), "seeds": [asdict(result) for result in results]},
                      indent=1) + "\n"


def junit_text(results, name="soak-boards"):
    """One testcase per seed; a failure element, with the seed's outcome as
    its message and the first failure as its text, for each that did not
    pass."""
    suite = ElementTree.Element("testsuite", name=name, tests=str(len(results)),
                                failures=str(sum(not result.passed for result in results)),
                                time=f"{sum(result.seconds for result in results):.1f}")
    for result in results:
        case = ElementTree.SubElement(suite, "testcase", classname=name, name=f"seed {result.seed}",
                                      time=f"{result.seconds:.1f}")
        if not result.passed:
            failure = ElementTree.SubElement(case, "failure",
                                             message=f"{result.outcome} ({result.detail})")
            failure.text = result.failure or ""
    ElementTree.indent(suite)
    return ElementTree.tostring(suite, encoding="unicode", xml_declaration=True) + "\n"


def read_summary(path):
    """(the SeedResults, the wall time, whether complete) of a soak.json."""
    path = Path(path)
    try:
        data = json.loads(path.read_text())
        if data.get("version") != VERSION:
            raise SoakResultError(f"{path}: version {data.get('version')!r}, not {VERSION}: "
                                  f"merge results of this soak-boards only")
        results = [SeedResult(**seed) for seed in data["seeds"]]
        return results, float(data["wall_seconds"]), bool(data["complete"])
    except OSError as error:
        raise SoakResultError(f"{path}: {error.strerror}: give the --out folder of each shard") from None
    except (ValueError, KeyError, TypeError) as error:
        raise SoakResultError(f"{path}: not a soak summary ({error})") from None


def merge(paths):
    """Several shards' soak.json files as one: (the SeedResults in seed
    order, the wall times added, all complete). A seed in two shards is
    refused: the shards overlap."""
    merged, wall, complete = {}, 0.0, True
    for path in paths:
        results, seconds, done = read_summary(path)
        for result in results:
            if result.seed in merged:
                raise SoakResultError(f"seed {result.seed} is in two shards ({path}): merge the "
                                      f"shards of one soak, each once")
            merged[result.seed] = result
        wall += seconds
        complete = complete and done
    return [merged[seed] for seed in sorted(merged)], wall, complete


def shard(seeds, part, parts):
    """The part-th (from 1) of parts disjoint, deterministic shares of seeds:
    every parts-th seed from the part-th, so every seed is in exactly one."""
    return seeds[part - 1::parts]


def parse_shard(text):
    """"K/N" as (K, N), 1 <= K <= N; ValueError otherwise."""
    part, slash, parts = text.partition("/")
    if not slash or not part.isdigit() or not parts.isdigit():
        raise ValueError(f"a shard is K/N, as 2/5, not {text!r}")
    part, parts = int(part), int(parts)
    if not 1 <= part <= parts:
        raise ValueError(f"a shard K/N needs 1 <= K <= N, not {text}")
    return part, parts
