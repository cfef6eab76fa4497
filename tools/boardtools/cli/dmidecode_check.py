"""python3 -m boardtools.cli.dmidecode_check: dmidecode 3.6 from the shared
cache (--fetch), or dumps' System Slots records read by dmidecode and held
to our reader's (checks/dmidecode.py)."""

import argparse
import os
import sys

from ..checks import dmidecode
from ..supply import archive, dmidecode_release
from ..tables import smbios, type9

PROGRAM = dmidecode.PROGRAM


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m boardtools.cli.dmidecode_check",
        description="dmidecode 3.6 from the shared cache (--fetch), or a dump's System Slots "
                    "records read by the dmidecode on PATH and held to our reader's (DUMP). Exit "
                    "status 0 when they agree, 1 on a difference, 2 when the dump or dmidecode "
                    "cannot be had.")
    parser.add_argument("--fetch", action="store_true",
                        help="print the path of the cached dmidecode 3.6, fetching it from "
                             "Debian 13's archive when the cache lacks it")
    parser.add_argument("--cached", action="store_true",
                        help="run the cached dmidecode 3.6 (as --fetch leaves it) in place of the "
                             "one on PATH")
    parser.add_argument("dumps", nargs="*", metavar="DUMP",
                        help="an SMBIOS dump (`dmidecode --dump-bin`, a boot's smbios.bin)")
    arguments = parser.parse_args(argv)  # None: argparse reads sys.argv[1:]
    if arguments.fetch == bool(arguments.dumps):
        parser.error("give --fetch, or one or more dumps")
    if arguments.fetch:
        try:
            print(dmidecode_release.fetch_36())
        except archive.FetchError as error:
            print(f"{PROGRAM}: {error}", file=sys.stderr)
            return 2
        return 0
    if arguments.cached:
        binary = dmidecode_release.cached_36()
        if binary is None:
            print(f"{PROGRAM}: dmidecode 3.6 is not in the cache "
                  f"({dmidecode_release.RELEASE_36.cache_folder()}): --fetch fetches it",
                  file=sys.stderr)
            return 2
        os.environ["PATH"] = f"{binary.parent}{os.pathsep}{os.environ.get('PATH', '')}"
    try:
        dmidecode.version()
    except dmidecode.DmidecodeError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 2
    status = 0
    for dump in arguments.dumps:
        try:
            _, records = type9.read_file(dump)
        except smbios.DumpError as error:
            print(f"{PROGRAM}: {error}", file=sys.stderr)
            return 2
        line, failures = dmidecode.check(dump, records)
        print(f"{dump}: {line}", end="")
        for failure in failures:
            print(f"  {failure}")
        status = status or (1 if failures else 0)
    return status


if __name__ == "__main__":
    sys.exit(main())
