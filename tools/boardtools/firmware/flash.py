"""The flash image command: the platform image with the drivers in its DXE
volume, or what each driver costs in compressed flash.

    python3 -m boardtools.firmware.flash BASE.fd OUT.fd --driver IMAGE.efi GUID IMAGE.depex ...
    python3 -m boardtools.firmware.flash --cost BASE.fd --driver IMAGE.efi GUID IMAGE.depex ...

Each driver's file is named by its GUID and, in its USER_INTERFACE section,
by the image's file name without .efi. Files go in the order given.
"""
import argparse
import os
import sys
import tempfile
from pathlib import Path

from .firmware_volume import Driver, FlashError, add_drivers, added_drivers, compressed_size, read_flash


def load_driver(image: str, guid: str, depex: str) -> Driver:
    try:
        return Driver(Path(image).stem, guid, Path(image).read_bytes(), Path(depex).read_bytes())
    except OSError as error:
        raise FlashError(f"cannot read {error.filename}: {error.strerror}") from None


def read_base(base: Path) -> bytes:
    try:
        return base.read_bytes()
    except OSError as error:
        raise FlashError(f"cannot read {base}: {error.strerror}") from None


def write_flash(base: Path, out: Path, drivers: list[Driver]) -> None:
    """Writes out whole or not at all: a refused build also removes an
    earlier image, so no stale flash is booted."""
    data = read_base(base)
    try:
        result = add_drivers(data, drivers)
    except FlashError:
        out.unlink(missing_ok=True)
        raise
    # A file of its own, unique at creation, so no file of anyone else's
    # beside the image is overwritten.
    handle, name = tempfile.mkstemp(prefix=out.name + ".", suffix=".partial", dir=out.parent)
    temporary = Path(name)
    try:
        with os.fdopen(handle, "wb") as stream:
            stream.write(result)
        os.chmod(temporary, 0o644)
        os.replace(temporary, out)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def reflash(base: Path, built: Path, out: Path, images: dict[str, Driver]) -> None:
    """out: the flash image built as built was from base, each of its added
    drivers named in images replaced by that one (same file GUID, the new
    image and dependency expression), the others kept as they are."""
    added = added_drivers(read_base(base), read_base(built))
    missing = sorted(set(images) - {driver.name for driver in added})
    if missing:
        raise FlashError(f"{built} holds no driver file {', '.join(missing)} to replace")
    write_flash(base, out, [Driver(driver.name, driver.guid, images[driver.name].image,
                                   images[driver.name].depex) if driver.name in images else driver
                            for driver in added])


def cost_report(base: Path, drivers: list[Driver]) -> str:
    """Compressed bytes each driver adds to the DXE volume alone, and all
    together, against the builder's own recompression of the unchanged
    volume (LZMA cost is not additive)."""
    flash = read_flash(read_base(base))
    baseline = compressed_size(flash, [])
    lines = [f"baseline: {baseline} bytes of LZMA stream"]
    for driver in drivers:
        lines.append(f"{driver.name}: {compressed_size(flash, [driver]) - baseline}")
    lines.append(f"all together: {compressed_size(flash, drivers) - baseline}")
    return "\n".join(lines)


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m boardtools.firmware.flash", description=__doc__.split("\n\n")[0])
    parser.add_argument("base", help="the platform flash image")
    parser.add_argument("out", nargs="?", help="the flash image to write")
    parser.add_argument("--cost", action="store_true", help="print each driver's flash cost instead")
    parser.add_argument("--driver", nargs=3, action="append", default=[], metavar=("IMAGE", "GUID", "DEPEX"))
    arguments = parser.parse_args(argv)
    if (arguments.out is None) != arguments.cost:
        parser.error("give OUT, or --cost without OUT")
    try:
        drivers = [load_driver(*d) for d in arguments.driver]
        if arguments.cost:
            print(cost_report(Path(arguments.base), drivers))
        else:
            write_flash(Path(arguments.base), Path(arguments.out), drivers)
    except FlashError as error:
        print(f"flash: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
