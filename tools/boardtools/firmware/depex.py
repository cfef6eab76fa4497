"""DXE dependency expressions: the text each driver's build declares, in
infix form, encoded as the opcode string of a DXE_DEPEX section.

    TRUE                                      dispatch as soon as possible
    1E5668E2-8481-11D4-BCF1-0080C73C8881      this protocol is installed
    A AND (B OR NOT C)                        NOT binds tightest, then AND, then OR
    BEFORE <file GUID>, AFTER <file GUID>     alone, as the firmware allows them
    SOR <expression>                          scheduled on request

    python3 -m boardtools.depex 'EXPRESSION' OUTPUT
"""
import re
import sys
from pathlib import Path

from ..base.guid import guid_bytes, is_guid

# Opcodes of the DXE dependency expression grammar (PI, DXE CIS).
BEFORE, AFTER, PUSH, AND, OR, NOT, TRUE, FALSE, END, SOR = range(10)

class DepexError(ValueError):
    """An expression that cannot be encoded; the message says where."""


def _tokens(text: str) -> list[str]:
    return re.findall(r"\(|\)|[^\s()]+", text)


def encode(expression: str) -> bytes:
    """The opcode string for an expression, END included."""
    tokens = _tokens(expression)
    if not tokens:
        raise DepexError("empty dependency expression")
    position = 0

    def peek():
        return tokens[position].upper() if position < len(tokens) else None

    def take():
        nonlocal position
        if position >= len(tokens):
            raise DepexError(f"{expression!r}: ends too early")
        position += 1
        return tokens[position - 1]

    def primary() -> bytes:
        token = take()
        word = token.upper()
        if word == "(":
            inner = disjunction()
            if take() != ")":
                raise DepexError(f"{expression!r}: ')' expected")
            return inner
        if word == "NOT":
            return primary() + bytes([NOT])
        if word == "TRUE":
            return bytes([TRUE])
        if word == "FALSE":
            return bytes([FALSE])
        if is_guid(token):
            return bytes([PUSH]) + guid_bytes(token)
        raise DepexError(f"{expression!r}: unexpected {token!r}")

    def conjunction() -> bytes:
        code = primary()
        while peek() == "AND":
            take()
            code += primary() + bytes([AND])
        return code

    def disjunction() -> bytes:
        code = conjunction()
        while peek() == "OR":
            take()
            code += conjunction() + bytes([OR])
        return code

    first = peek()
    if first in ("BEFORE", "AFTER"):
        # The firmware accepts these only as the whole expression.
        take()
        guid = take()
        if position != len(tokens) or not is_guid(guid):
            raise DepexError(f"{expression!r}: {first} takes one file GUID and nothing else")
        return bytes([BEFORE if first == "BEFORE" else AFTER]) + guid_bytes(guid) + bytes([END])
    prefix = b""
    if first == "SOR":
        take()
        prefix = bytes([SOR])
    code = prefix + disjunction()
    if position != len(tokens):
        raise DepexError(f"{expression!r}: unexpected {tokens[position]!r}")
    return code + bytes([END])


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print("usage: python3 -m boardtools.depex 'EXPRESSION' OUTPUT", file=sys.stderr)
        return 2
    try:
        code = encode(argv[0])
    except DepexError as error:
        print(f"depex: {error}", file=sys.stderr)
        return 1
    Path(argv[1]).write_bytes(code)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
