"""The filter language of --where and where=: parsed and checked here, compiled to a program the native readers run.

    MsgType in (D, 8) and not (Side = SELL or 38 < 100)
    direction = in and time >= 2026-03-02T09:00
    SendingTime >= "20260302-09:00:00.000" OR Text = 'two words'

A comparison is a subject, an operator and a value: `=`, `!=`, `<`, `<=`, `>`, `>=`, or `in`
(and `not in`) with a parenthesised list. Subjects are tags by number or FIX name, `time` (the
line prefix's time) and `direction` (the prefix's direction: `in` or `out`). Comparisons join
with AND, OR and NOT (any case) and parentheses; NOT binds tightest, then AND, then OR. A value
is a word (any text without spaces or the characters ( ) , = ! < > " ') or is quoted with " or ',
and runs to the next same quote.

A field compares by its FIX type: numeric types (INT, SEQNUM, LENGTH, NUMINGROUP, PRICE, QTY,
AMT, FLOAT, PRICEOFFSET, PERCENTAGE) as exact decimals ("1.50" = "1.5"), UTCTIMESTAMP as
instants, every other type as exact bytes (ordered bytewise). A field with enumerated values
takes one of its values or its name (Side = SELL; a value first, then a name); other fields take
any value of their type. A tag that repeats holds a comparison when any occurrence holds it, and
`!=` when no occurrence equals; an absent tag holds no comparison but `!=`. Time literals are
YYYY-MM-DD or YYYYMMDD, then optionally 'T', ' ' or '-' and HH:MM[:SS[.fraction]], then
optionally Z or an offset (+01:00); one without an offset is in `timezone` (default UTC).

Errors are FilterError (a ValueError) naming the position in the text.
"""

from __future__ import annotations

import datetime
import re
import struct
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Union

from kavlo import tags as _tags
from kavlo._replace import Replaceable

__all__ = ["Filter", "FilterError", "Term", "All", "AnyOf", "Not", "Node", "compile_filter", "parse", "program_of"]

# The FIX types compared as numbers, and as instants.
NUMERIC_TYPES = frozenset({"INT", "SEQNUM", "LENGTH", "NUMINGROUP", "PRICE", "QTY", "AMT", "FLOAT", "PRICEOFFSET",
                           "PERCENTAGE"})
TIME_TYPES = frozenset({"UTCTIMESTAMP"})
# The most results a program holds at once (kavlo/logs/filter.hpp MAX_FILTER_DEPTH).
MAX_DEPTH = 64
NUMBER = re.compile(r"-?(?:[0-9]+\.?[0-9]*|\.[0-9]+)\Z")
DIRECTIONS = {"in": 1, "out": 2}

# Codes of the native program (kavlo/logs/filter.hpp).
_SUBJECTS = {"field": 0, "time": 1, "direction": 2}
_COMPARES = {"=": 0, "!=": 1, "<": 2, "<=": 3, ">": 4, ">=": 5, "in": 6}
_KINDS = {"bytes": 0, "number": 1, "time": 2, "direction": 3}
_TERM, _AND, _OR, _NOT = range(4)


class FilterError(ValueError):
    """A filter that cannot be parsed or names what does not exist; says where."""

    def __init__(self, message: str, text: str, position: int) -> None:
        self.message = message
        self.text = text
        self.position = position
        super().__init__(f"{message} (at position {position + 1} of the filter)\n  {text}\n  {' ' * position}^")


@dataclass(frozen=True)
class Term(Replaceable):
    """One comparison: `subject` is "field" (of `tag`), "time" or "direction"; `kind` is how
    values compare: "bytes", "number" (values are the numbers' texts), "time" (nanoseconds
    since the epoch, UTC) or "direction" (1 in, 2 out). `op` is one of = != < <= > >= in."""

    subject: str
    tag: int
    op: str
    kind: str
    values: tuple[bytes | str | int, ...]


@dataclass(frozen=True)
class All(Replaceable):
    """Every child holds."""

    children: tuple[Node, ...]


@dataclass(frozen=True)
class AnyOf(Replaceable):
    """Some child holds."""

    children: tuple[Node, ...]


@dataclass(frozen=True)
class Not(Replaceable):
    child: Node


Node = Union[Term, All, AnyOf, Not]


@dataclass(frozen=True)
class Filter(Replaceable):
    """A checked filter: its text, its tree, and the program the native readers run."""

    text: str
    tree: Node
    program: bytes

    @property
    def uses_prefix(self) -> bool:
        return _uses_prefix(self.tree)


def _uses_prefix(node: Node) -> bool:
    if isinstance(node, Term):
        return node.subject != "field"
    if isinstance(node, Not):
        return _uses_prefix(node.child)
    return any(_uses_prefix(child) for child in node.children)


# ---- tokens ----------------------------------------------------------------------------------

_TOKEN = re.compile(r"""\s*(?:(?P<op><=|>=|!=|=|<|>)|(?P<punct>[(),])|(?P<quoted>"[^"]*"|'[^']*')|(?P<word>[^\s()=!<>,"']+)|(?P<bad>\S))""")


@dataclass(frozen=True)
class _Token(Replaceable):
    kind: str  # "op", "punct", "quoted", "word", "end"
    text: str  # quoted: without its quotes
    position: int

    def keyword(self) -> str | None:
        return self.text.upper() if self.kind == "word" else None


def _tokens(text: str) -> list[_Token]:
    found = []
    at = 0
    while True:
        match = _TOKEN.match(text, at)
        if match is None:  # only spaces are left
            break
        kind = match.lastgroup
        assert kind is not None
        start = match.start(kind)
        value = match.group(kind)
        if kind == "bad":
            if value in "\"'":
                raise FilterError(f"the quote {value} is not closed", text, start)
            raise FilterError(f"unexpected {value!r}", text, start)
        found.append(_Token(kind, value[1:-1] if kind == "quoted" else value, start))
        at = match.end()
    found.append(_Token("end", "", len(text)))
    return found


# ---- the parser ------------------------------------------------------------------------------


class _Parser:
    def __init__(self, text: str, timezone: datetime.tzinfo) -> None:
        self.text = text
        self.tokens = _tokens(text)
        self.at = 0
        self.timezone = timezone
        self.nesting = 0

    def peek(self) -> _Token:
        return self.tokens[self.at]

    def take(self) -> _Token:
        token = self.tokens[self.at]
        self.at += 1
        return token

    def fail(self, message: str, token: _Token) -> FilterError:
        return FilterError(message, self.text, token.position)

    def parse(self) -> Node:
        if self.peek().kind == "end":
            raise self.fail("the filter is empty", self.peek())
        node = self.either()
        token = self.peek()
        if token.kind != "end":
            raise self.fail(f"expected AND, OR or the end of the filter, not {_shown(token)}", token)
        return node

    def either(self) -> Node:
        children = [self.both()]
        while self.peek().keyword() == "OR":
            self.take()
            children.append(self.both())
        return children[0] if len(children) == 1 else AnyOf(tuple(children))

    def both(self) -> Node:
        children = [self.negated()]
        while self.peek().keyword() == "AND":
            self.take()
            children.append(self.negated())
        return children[0] if len(children) == 1 else All(tuple(children))

    def negated(self) -> Node:
        count = 0
        while self.peek().keyword() == "NOT":
            self.take()
            count += 1
        node = self.primary()
        for _ in range(count):
            node = Not(node)
        return node

    def primary(self) -> Node:
        token = self.take()
        if token.kind == "punct" and token.text == "(":
            self.nesting += 1
            if self.nesting > MAX_DEPTH:
                raise self.fail(f"the filter nests more than {MAX_DEPTH} parentheses deep", token)
            node = self.either()
            self.nesting -= 1
            self.expect(")", "to close the '(' at position " + str(token.position + 1))
            return node
        if token.kind != "word" or token.keyword() in ("AND", "OR", "NOT", "IN"):
            raise self.fail(f"expected a comparison (a tag, a field name, time or direction), not {_shown(token)}",
                            token)
        subject, tag = self.subject(token)
        operator = self.take()
        if operator.kind == "op":
            value = self.take()
            if value.kind not in ("word", "quoted"):
                raise self.fail(f"expected a value after {operator.text!r}, not {_shown(value)}", value)
            return self.term(subject, tag, operator.text, [value])
        negate = operator.keyword() == "NOT"
        if negate:
            operator = self.take()
        if operator.keyword() == "IN":
            values = self.listed()
            term = self.term(subject, tag, "in", values)
            return Not(term) if negate else term
        raise self.fail(f"expected =, !=, <, <=, >, >=, IN or NOT IN after {token.text!r}, not {_shown(operator)}",
                        operator)

    def expect(self, punct: str, why: str) -> None:
        token = self.take()
        if token.kind != "punct" or token.text != punct:
            raise self.fail(f"expected {punct!r} {why}, not {_shown(token)}", token)

    def listed(self) -> list[_Token]:
        self.expect("(", "to open the list of IN")
        values = []
        while True:
            value = self.take()
            if value.kind not in ("word", "quoted"):
                raise self.fail(f"expected a value in the list, not {_shown(value)}", value)
            values.append(value)
            token = self.take()
            if token.kind == "punct" and token.text == ")":
                return values
            if token.kind != "punct" or token.text != ",":
                raise self.fail(f"expected ',' or ')' in the list, not {_shown(token)}", token)

    def subject(self, token: _Token) -> tuple[str, int]:
        if token.text in ("time", "direction"):
            return token.text, 0
        tag = _tags.tag_of(token.text)
        if tag is None:
            if token.text.isascii() and token.text.isdigit():
                raise self.fail(f"tag {token.text} is out of range (0 to 4294967295)", token)
            raise self.fail(f"{token.text!r} is neither a tag number nor a FIX field name (nor time or direction)",
                            token)
        return "field", tag

    def term(self, subject: str, tag: int, op: str, values: list[_Token]) -> Term:
        if subject == "direction":
            if op not in ("=", "!=", "in"):
                raise self.fail("direction takes =, != or IN", values[0])
            return Term(subject, 0, op, "direction", tuple(self.direction(value) for value in values))
        if subject == "time":
            return Term(subject, 0, op, "time", tuple(self.instant(value) for value in values))
        fix_type = _tags.type(tag)
        resolved = [self.field_value(tag, value) for value in values]
        if fix_type in NUMERIC_TYPES:
            for value, given in zip(resolved, values):
                if not NUMBER.match(value.decode("latin-1")):
                    raise self.fail(f"{given.text!r} is not a number: {_label(tag)} is a {fix_type} field", given)
            return Term(subject, tag, op, "number", tuple(value.decode("latin-1") for value in resolved))
        if fix_type in TIME_TYPES:
            times = tuple(self.instant(_Token(given.kind, value.decode("latin-1"), given.position))
                          for value, given in zip(resolved, values))
            return Term(subject, tag, op, "time", times)
        return Term(subject, tag, op, "bytes", tuple(resolved))

    def direction(self, token: _Token) -> int:
        found = DIRECTIONS.get(token.text.lower())
        if found is None:
            raise self.fail(f"{token.text!r} is not a direction: in or out", token)
        return found

    def instant(self, token: _Token) -> int:
        found = parse_time(token.text, self.timezone)
        if found is None:
            raise self.fail(f"{token.text!r} is not a time such as 2026-03-02T09:00, 2026-03-02 09:00:00.5+01:00 "
                            "or 20260302-09:00:00", token)
        return found

    def field_value(self, tag: int, token: _Token) -> bytes:
        """The value a field's text stands for (today's rule of TAG=VALUE): a field with enumerated
        values takes one of them or its name, a value first (as "CORP" of SecurityType is a value
        and another value's name); other fields take any value. BeginString is left open: the
        dictionary names only three of its values, and logs hold the others."""
        try:
            given: bytes | None = token.text.encode("latin-1")
        except UnicodeEncodeError:
            given = None
        known = _tags.values(tag) if tag != 8 else {}
        if not known or (given is not None and given in known):
            if given is None:
                raise self.fail(f"the value {token.text!r} is not latin-1 text", token)
            return given
        named = [found for found, name in known.items() if name == token.text]
        if len(named) == 1:
            return named[0]
        field = _tags.name(tag) or str(tag)
        if named:
            choices = " or ".join(found.decode("latin-1") for found in named)
            raise self.fail(f"{token.text!r} names several values of {field}: give the value, {choices}", token)
        names = ", ".join(sorted(set(known.values())))
        raise self.fail(f"{token.text!r} is neither a value of {field} nor the name of one: the names are {names}",
                        token)


def _shown(token: _Token) -> str:
    return "the end of the filter" if token.kind == "end" else repr(token.text)


def _label(tag: int) -> str:
    name = _tags.name(tag)
    return f"{tag} ({name})" if name else str(tag)


_TIME = re.compile(
    r"(?P<year>\d{4})(?P<dash>-?)(?P<month>\d{2})(?P=dash)(?P<day>\d{2})"
    r"(?:[T -](?P<hour>\d{2}):(?P<minute>\d{2})(?::(?P<second>\d{2})(?:[.,](?P<fraction>\d+))?)?)?"
    r"(?P<zone>Z|[+-]\d{2}:?\d{2})?\Z"
)
_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def parse_time(text: str, timezone: datetime.tzinfo = datetime.timezone.utc) -> int | None:
    """Nanoseconds since the epoch (UTC) of a time literal, or None. Fraction digits past the
    ninth are dropped; second 60 is the first second of the next minute, as the tables read it."""
    match = _TIME.match(text.strip())
    if match is None:
        return None
    parts = match.groupdict()
    second = int(parts["second"] or 0)
    try:
        naive = datetime.datetime(int(parts["year"]), int(parts["month"]), int(parts["day"]),
                                  int(parts["hour"] or 0), int(parts["minute"] or 0), min(second, 59))
    except ValueError:
        return None
    zone = parts["zone"]
    if zone is None:
        moment = naive.replace(tzinfo=timezone)
    elif zone == "Z":
        moment = naive.replace(tzinfo=datetime.timezone.utc)
    else:
        digits = zone[1:].replace(":", "")
        offset = datetime.timedelta(hours=int(digits[:2]), minutes=int(digits[2:]))
        if offset >= datetime.timedelta(hours=24):
            return None
        moment = naive.replace(tzinfo=datetime.timezone(-offset if zone[0] == "-" else offset))
    whole = moment - _EPOCH
    seconds = whole.days * 86400 + whole.seconds + (1 if second == 60 else 0)
    fraction = (parts["fraction"] or "")[:9].ljust(9, "0")
    nanoseconds = seconds * 1_000_000_000 + int(fraction)
    return nanoseconds if -(1 << 63) <= nanoseconds < (1 << 63) else None


# ---- the program -----------------------------------------------------------------------------


def program_of(tree: Node) -> bytes:
    """The native program of a tree (the layout at decode_filter in kavlo/logs/filter.hpp)."""
    terms: list[bytes] = []
    code: list[bytes] = []
    depth = 0

    def push(node: Node) -> int:
        """Emits the node; returns the most results held at once while it runs."""
        nonlocal depth
        if isinstance(node, Term):
            encoded = struct.pack("<BBBII", _SUBJECTS[node.subject], _COMPARES[node.op], _KINDS[node.kind], node.tag,
                                  len(node.values))
            for value in node.values:
                if isinstance(value, int):
                    encoded += struct.pack("<q", value)
                else:
                    data = value.encode("latin-1") if isinstance(value, str) else value
                    encoded += struct.pack("<I", len(data)) + data
            code.append(struct.pack("<BI", _TERM, len(terms)))
            terms.append(encoded)
            return 1
        if isinstance(node, Not):
            most = push(node.child)
            code.append(struct.pack("<BI", _NOT, 0))
            return most
        joined = _AND if isinstance(node, All) else _OR
        most = push(node.children[0])
        for child in node.children[1:]:
            most = max(most, 1 + push(child))
            code.append(struct.pack("<BI", joined, 0))
        return most

    depth = push(tree)
    if depth > MAX_DEPTH:
        raise ValueError(f"the filter nests too deeply (more than {MAX_DEPTH} open results)")
    return b"KF1" + struct.pack("<I", len(terms)) + b"".join(terms) + struct.pack("<I", len(code)) + b"".join(code)


def parse(text: str, timezone: datetime.tzinfo = datetime.timezone.utc) -> Node:
    """The checked tree of a filter's text; FilterError when it is not one."""
    if not isinstance(text, str):
        raise TypeError(f"a filter is a str, not {type(text).__name__}")
    return _Parser(text, timezone).parse()


def compile_filter(where: str | Filter | Sequence[str | Filter], timezone: datetime.tzinfo = datetime.timezone.utc) -> Filter:
    """A Filter of one text, or of several that must all hold (a repeated --where); a Filter as it is."""
    if isinstance(where, Filter):
        return where
    given = [where] if isinstance(where, str) else list(where)
    if not given:
        raise ValueError("no filter was given")
    parsed = [item if isinstance(item, Filter) else Filter(item, parse(item, timezone), b"") for item in given]
    tree = parsed[0].tree if len(parsed) == 1 else All(tuple(item.tree for item in parsed))
    text = parsed[0].text if len(parsed) == 1 else " AND ".join(f"({item.text})" for item in parsed)
    try:
        program = program_of(tree)
    except ValueError as error:
        raise FilterError(str(error), text, 0) from None
    return Filter(text, tree, program)
