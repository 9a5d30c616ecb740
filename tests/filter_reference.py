"""The reference evaluator of the filter language: a checked tree (kavlo._filters) over a message's fields and prefix, in plain Python.

The native evaluator (kavlo-logs filter.hpp) must keep exactly the messages this keeps. The
prefix's fields are read here as the filter's stand-in reads them for now (filter_prefix.hpp):
the first timestamp of the prefix, as UTC, and the first direction marker.
"""

from __future__ import annotations

import datetime
import re
from decimal import Decimal

from kavlo._filters import All, AnyOf, Not, Term

_NUMBER = re.compile(rb"-?(?:[0-9]+\.?[0-9]*|\.[0-9]+)\Z")
_FIX_TIME = re.compile(rb"(\d{4})(\d{2})(\d{2})-(\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?\Z")
_ISO_TIME = re.compile(rb"(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2}):(\d{2})(?:[.,](\d+))?(?!\d)")
_COMPACT_TIME = re.compile(rb"(\d{4})(\d{2})(\d{2})[-T ](\d{2}):(\d{2}):(\d{2})(?:[.,](\d+))?(?!\d)")
_EPOCH = datetime.datetime(1970, 1, 1)
_IN_WORDS = {b"IN", b"RECEIVED", b"Received", b"RECV"}
_OUT_WORDS = {b"OUT", b"SENT", b"Sent", b"SEND"}


def _instant(groups: tuple[bytes | None, ...]) -> int | None:
    year, month, day, hour, minute, second = (int(part) for part in groups[:6])  # type: ignore[arg-type]
    if hour > 23 or minute > 59 or second > 60:
        return None
    try:
        moment = datetime.datetime(year, month, day, hour, minute)
    except ValueError:
        return None
    whole = moment - _EPOCH
    seconds = whole.days * 86400 + whole.seconds + second
    fraction = (groups[6] or b"")[:9].ljust(9, b"0")
    return seconds * 1_000_000_000 + int(fraction)


def utc_timestamp(value: bytes) -> int | None:
    match = _FIX_TIME.match(value)
    return _instant(match.groups()) if match else None


def prefix_time(prefix: bytes) -> int | None:
    """The first timestamp starting where a run of digits starts, in the first 256 bytes."""
    for at in range(min(len(prefix), 256)):
        if not prefix[at : at + 1].isdigit() or (at > 0 and prefix[at - 1 : at].isdigit()):
            continue
        pattern = _ISO_TIME if prefix[at + 4 : at + 5] == b"-" and prefix[at + 7 : at + 8] == b"-" else _COMPACT_TIME
        match = pattern.match(prefix, at)
        if match and (found := _instant(match.groups())) is not None:
            return found
    return None


def direction(prefix: bytes) -> int | None:
    """1 for in, 2 for out, None when the prefix shows neither."""
    data = prefix[:256]
    at = 0
    while at < len(data):
        rest = data[at:]
        if rest.startswith((b"<==", b"<-")):
            return 1
        if rest.startswith((b"==>", b"->")):
            return 2
        word = re.match(rb"[A-Za-z]+", rest)
        if word:
            if word.group() in _IN_WORDS:
                return 1
            if word.group() in _OUT_WORDS:
                return 2
            at += len(word.group())
            continue
        at += 1
    return None


def _order(value: object, constant: object) -> int:
    return (value > constant) - (value < constant)  # type: ignore[operator]


def _holds(op: str, order: int) -> bool:
    return {"=": order == 0, "in": order == 0, "<": order < 0, "<=": order <= 0, ">": order > 0,
            ">=": order >= 0}[op]


def _reading(kind: str, value: bytes) -> object | None:
    if kind == "bytes":
        return value
    if kind == "number":
        return Decimal(value.decode()) if _NUMBER.match(value) else None
    return utc_timestamp(value)


def _constant(kind: str, value: object) -> object:
    if kind == "number":
        return Decimal(str(value))
    return value


def _term(term: Term, fields: list[tuple[int, bytes]], prefix: bytes) -> bool:
    op = "=" if term.op == "!=" else term.op
    if term.subject == "field":
        readings = [_reading(term.kind, value) for tag, value in fields if tag == term.tag]
    else:
        readings = [prefix_time(prefix) if term.subject == "time" else direction(prefix)]
    constants = [_constant(term.kind, value) for value in term.values]
    found = any(reading is not None and _holds(op, _order(reading, constant))
                for reading in readings for constant in constants)
    return not found if term.op == "!=" else found


def evaluate(node: object, fields: list[tuple[int, bytes]], prefix: bytes = b"") -> bool:
    """Whether the filter's tree keeps a message with these fields behind this prefix."""
    if isinstance(node, Term):
        return _term(node, fields, prefix)
    if isinstance(node, Not):
        return not evaluate(node.child, fields, prefix)
    if isinstance(node, All):
        return all(evaluate(child, fields, prefix) for child in node.children)
    assert isinstance(node, AnyOf)
    return any(evaluate(child, fields, prefix) for child in node.children)
