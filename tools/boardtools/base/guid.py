"""EFI_GUID in its two forms: the registry text that files and command lines
use, and the 16 bytes that stand in memory and in firmware images. The one
converter between them in the package.

    guid_bytes("1E5668E2-8481-11D4-BCF1-0080C73C8881")
        -> E2 68 56 1E 81 84 D4 11 BC F1 00 80 C7 3C 88 81
    guid_text(those bytes) -> "1E5668E2-8481-11D4-BCF1-0080C73C8881"
"""
import re
import uuid

# 8-4-4-4-12 hexadecimal digits, either case; nothing around them.
GUID_PATTERN = re.compile(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")
GUID_SIZE = 16


class GuidError(ValueError):
    """Text that is not a GUID in registry form."""


def is_guid(text) -> bool:
    return isinstance(text, str) and GUID_PATTERN.fullmatch(text) is not None


def guid_bytes(text: str) -> bytes:
    """The 16 bytes of EFI_GUID as they stand in memory: Data1, Data2 and
    Data3 little-endian, Data4 as written. A GUID written in text order
    names another GUID, and whatever looks for it silently finds nothing."""
    if not is_guid(text):
        raise GuidError(f"not a GUID: {text!r}")
    return uuid.UUID(text).bytes_le


def guid_text(raw: bytes) -> str:
    """The registry form, upper case, of an EFI_GUID in memory order."""
    return str(uuid.UUID(bytes_le=bytes(raw))).upper()
