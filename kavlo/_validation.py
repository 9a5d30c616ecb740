"""Validation plans: which dictionary validates which message, compiled into the flat blocks that the
native validator (kavlo._validate, kavlo-logs/include/kavlo/logs/validation.hpp) reads, and its
problems made into Problem records."""

from __future__ import annotations

import struct
from collections.abc import Iterable
from typing import TYPE_CHECKING, Any

from kavlo import _dictionary
from kavlo._dictionary import Scope
from kavlo.dictionary import PROBLEM_KINDS, Dictionaries, Dictionary, Problem

if TYPE_CHECKING:
    from kavlo._core import RawMessage

NONE = 0xFFFFFFFF
MULTIPLE = 0x100
# The value format each FIX type is checked for (validation.hpp's Format); other types take any value.
FORMATS = {
    "INT": 1, "DAYOFMONTH": 1, "TAGNUM": 1,
    "SEQNUM": 2, "LENGTH": 2, "NUMINGROUP": 2,
    "PRICE": 3, "QTY": 3, "AMT": 3, "FLOAT": 3, "PRICEOFFSET": 3, "PERCENTAGE": 3,
    "BOOLEAN": 4, "CHAR": 5, "UTCTIMESTAMP": 6,
    "UTCDATEONLY": 7, "UTCDATE": 7, "LOCALMKTDATE": 7, "DATE": 7,
    "MONTHYEAR": 8,
    "MULTIPLEVALUESTRING": MULTIPLE, "MULTIPLESTRINGVALUE": MULTIPLE, "MULTIPLECHARVALUE": MULTIPLE,
}  # fmt: skip
SECTIONS = ("header", "body", "trailer")


class Unit:
    """One dictionary for bodies with the one whose header and trailer its messages travel with."""

    def __init__(self, body: Dictionary, framing: Dictionary) -> None:
        self.body = body
        self.framing = framing

    def name(self, tag: int) -> str | None:
        return self.body.name(tag) or self.framing.name(tag)

    def field_type(self, tag: int) -> str | None:
        field = self.body.field(tag) or self.framing.field(tag)
        return field.type if field is not None else None

    def scopes(self) -> tuple[Scope, Scope, dict[bytes, Scope]]:
        """The header, the trailer, and each MsgType's body."""
        layouts = self.body.layouts
        bodies: dict[bytes, Scope] = {}
        for msg_type in layouts.msg_types():
            scope = layouts.body(msg_type)
            if scope is not None:
                bodies[msg_type.encode("latin-1")] = scope
        return self.framing.layouts.section("header"), self.framing.layouts.section("trailer"), bodies

    def fields(self) -> dict[int, tuple[int, list[bytes]]]:
        """Each tag with its format code and sorted values."""
        out: dict[int, tuple[int, list[bytes]]] = {}
        for source in (self.framing, self.body):
            for tag, (_, kind) in source.fields().items():
                out[tag] = (FORMATS.get(kind, 0), sorted(source.enumeration(tag)))
        return out


class Plan:
    """Which unit validates which message, as validation.hpp's router takes it; units made on first use."""

    def __init__(self, dictionary: Dictionaries, default_version: str) -> None:
        if default_version not in _dictionary.VERSIONS or default_version == _dictionary.SESSION_VERSION:
            raise ValueError(f"{default_version!r} is not an application version of the dictionary")
        self._makers: list[Any] = []
        self.versions: list[tuple[bytes, int]] = []
        self.appl_ver_ids: list[tuple[bytes, int]] = []
        self.single = self.session = self.default = NONE
        session = Dictionary.builtin  # called on first use only
        if isinstance(dictionary, Dictionary):
            self.mode = 1
            given = dictionary
            if given.has_header:
                self.single = self._unit(lambda: Unit(given, given))
            else:
                self.single = self._unit(lambda: Unit(given, session(_dictionary.SESSION_VERSION)))
                self.session = self._unit(lambda: _session_unit(None))
            return
        self.mode = 0
        given_by_version: dict[str, Dictionary] = {}
        for item in dictionary or ():
            if not isinstance(item, Dictionary):
                raise TypeError(f"dictionary must be a Dictionary or an iterable of them, not {type(item).__name__}")
            given_by_version[item.version] = item
        transport = given_by_version.get(_dictionary.SESSION_VERSION)
        index: dict[str, int] = {}
        for version in [*_dictionary.VERSIONS, *(v for v in given_by_version if v not in _dictionary.VERSIONS)]:
            index[version] = self._unit(_maker(version, given_by_version.get(version), transport))
            self.versions.append((version.encode("latin-1"), index[version]))
        self.session = index[_dictionary.SESSION_VERSION]
        # Under FIXT.1.1 a FIX 4.x body travels with FIXT.1.1's header and trailer: a unit of its own.
        under_fixt: dict[str, int] = {}
        for version in sorted({default_version, *_dictionary.APPL_VER_IDS.values()}):
            if version.startswith("FIX.5"):
                under_fixt[version] = index[version]
            else:
                under_fixt[version] = self._unit(_maker(version, given_by_version.get(version), transport, framed=True))
        self.default = under_fixt[default_version]
        for value, version in _dictionary.APPL_VER_IDS.items():
            self.appl_ver_ids.append((value, under_fixt[version]))

    def _unit(self, maker: Any) -> int:
        self._makers.append(maker)
        return len(self._makers) - 1

    def unit(self, index: int) -> Unit:
        maker = self._makers[index]
        if not isinstance(maker, Unit):
            made: Unit = maker()
            maker = self._makers[index] = made
        return maker

    @property
    def unit_count(self) -> int:
        return len(self._makers)

    def router_block(self) -> bytes:
        strings = bytearray()
        keys: list[list[tuple[int, int, int]]] = [[], []]
        for table, pairs in zip(keys, (self.versions, self.appl_ver_ids)):
            for value, unit in pairs:
                table.append((len(strings), len(value), unit))
                strings += value
        words = [0x3152564B, self.mode, self.single, self.session, self.default, self.unit_count, len(keys[0]), len(keys[1]), len(strings)]
        for table in keys:
            for key in table:
                words += key
        return struct.pack(f"<{len(words)}I", *words) + bytes(strings)


def _session_unit(transport: Dictionary | None) -> Unit:
    fixt = transport or Dictionary.builtin(_dictionary.SESSION_VERSION)
    return Unit(fixt, fixt)


def _maker(version: str, given: Dictionary | None, transport: Dictionary | None, framed: bool = False) -> Any:
    """The unit of a version; `framed`: with FIXT.1.1's header and trailer whatever its own."""

    def make() -> Unit:
        body = given or Dictionary.builtin(version)
        if body.has_header and not framed:
            return Unit(body, body)
        return Unit(body, transport or Dictionary.builtin(_dictionary.SESSION_VERSION))

    return make


def compile_unit(unit: Unit) -> bytes:
    """The unit's dictionary as validation.hpp's compiled block."""
    header, trailer, bodies = unit.scopes()
    strings = bytearray()
    field_words: list[int] = []
    enum_words: list[int] = []
    for tag, (form, values) in sorted(unit.fields().items()):
        field_words += (tag, form, len(enum_words) // 2, len(values))
        for value in values:
            enum_words += (len(strings), len(value))
            strings += value
    scope_rows: list[list[int]] = []
    member_words: list[int] = []
    required_words: list[int] = []
    seen: dict[int, int] = {}

    def add(scope: Scope) -> int:
        found = seen.get(id(scope))
        if found is not None:
            return found
        index = seen[id(scope)] = len(scope_rows)
        row = [scope.delimiter, 0, 0, 0, 0]
        scope_rows.append(row)
        members = [(tag, NONE if inner is None else add(inner)) for tag, inner in sorted(scope.members.items())]
        row[1:3] = [len(member_words) // 2, len(members)]
        for member in members:
            member_words.extend(member)
        required = list(dict.fromkeys(scope.required))
        row[3:5] = [len(required_words), len(required)]
        required_words.extend(required)
        return index

    header_index, trailer_index = add(header), add(trailer)
    message_words: list[int] = []
    for msg_type, scope in sorted(bodies.items()):
        body_index = add(scope)
        message_words += (len(strings), len(msg_type), body_index)
        strings += msg_type
    counts = [len(field_words) // 4, len(enum_words) // 2, len(scope_rows), len(member_words) // 2, len(required_words), len(message_words) // 3]
    words = [0x3144564B, *counts, len(strings), header_index, trailer_index, *field_words, *enum_words]
    for row in scope_rows:
        words += row
    words += member_words + required_words + message_words
    return struct.pack(f"<{len(words)}I", *words) + bytes(strings)


class Checker:
    """A plan with its native validator, loading units as routing asks for them."""

    def __init__(self, plan: Plan) -> None:
        from kavlo._validate import Validator

        self.plan = plan
        self._validator = Validator(plan.router_block())

    def _load(self, index: int) -> None:
        self._validator.load(index, compile_unit(self.plan.unit(index)))

    def raw(self, message: RawMessage) -> list[tuple[int, ...]]:
        while True:
            need, problems = self._validator.check(message)
            if need < 0:
                return problems
            self._load(need)

    def message(self, message: RawMessage) -> list[Problem]:
        return [self.problem(message, found) for found in self.raw(message)]

    def packed_records(self, records: list[Any]) -> tuple[bytes, int]:
        """The problems of the message records (LogMessage) of a list, ten native 32-bit words each
        (see kavlo._validate), and how many messages have one."""
        from kavlo._log_records import LogMessage

        parts: list[bytes] = []
        invalid = start = 0
        while True:
            start, need, packed, found = self._validator.check_records(records, LogMessage, start)
            parts.append(packed)
            invalid += found
            if need < 0:
                return (parts[0] if len(parts) == 1 else b"".join(parts)), invalid
            self._load(need)

    def raw_records(self, records: list[Any]) -> list[tuple[int, ...]]:
        """The problem tuples of the message records of a list, by record index (positions and units of NONE as -1)."""
        words = memoryview(self.packed_records(records)[0]).cast("I")
        return [
            tuple(-1 if word == NONE and k in (4, 9) else word for k, word in enumerate(words[at : at + 10]))
            for at in range(0, len(words), 10)
        ]

    def by_record(self, records: list[Any]) -> dict[int, list[Problem]]:
        found: dict[int, list[Problem]] = {}
        for raw in self.raw_records(records):
            found.setdefault(raw[0], []).append(self.problem(records[raw[0]].message, raw))
        return found

    def records(self, records: list[Any]) -> list[tuple[Any, list[Problem]]]:
        found = self.by_record(records)
        return [(record, found.get(index, [])) for index, record in enumerate(records)]

    def problem(self, message: RawMessage, raw: tuple[int, ...]) -> Problem:
        _, kind_code, section, tag, position, group, entry, declared, found, unit_index = raw
        kind = PROBLEM_KINDS[kind_code]
        unit = self.plan.unit(unit_index) if unit_index >= 0 else None
        name = unit.name(tag) if unit is not None else None
        value = message.entries()[position][1].decode("latin-1") if position >= 0 else None
        where = f"entry {entry} of {_label(unit, group)}" if group else f"the {SECTIONS[section]}"
        if kind == "unknown_version":
            detail = f"BeginString {value!r} is not a version of the dictionaries"
        elif kind == "unknown_msg_type":
            detail = f"MsgType {value!r} is not a message of {unit.body.version if unit else 'the dictionary'}"
        elif kind == "required_missing":
            detail = f"required in {where}"
        elif kind in ("tag_not_defined", "user_defined_tag"):
            msg_type = message.get(35)
            text = msg_type.decode("latin-1") if msg_type is not None else "(none)"
            kind_text = "a user-defined tag" if kind == "user_defined_tag" else "a tag"
            detail = f"{kind_text} that MsgType {text!r} does not define"
        elif kind == "group_count":
            detail = f"the count is {declared} but {found} entries follow" + (f" (in {where})" if group else "")
        elif kind == "group_delimiter":
            detail = f"{where} begins with it, not with the group's delimiter"
        elif kind == "value_not_enumerated":
            detail = f"{value!r} is not one of its values (in {where})"
        elif kind == "bad_value":
            kind_name = unit.field_type(tag) if unit is not None else None
            detail = f"{value!r} is not a valid {kind_name} (in {where})"
        elif kind == "empty_value":
            detail = f"an empty value (in {where})"
        elif kind == "repeated_tag":
            detail = f"a second {_label(unit, tag)} in the {SECTIONS[section]}, outside any repeating group"
        else:
            detail = f"a {SECTIONS[section]} field after the {SECTIONS[found]} began"
        return Problem(kind, tag, name, detail)


def _label(unit: Unit | None, tag: int) -> str:
    name = unit.name(tag) if unit is not None else None
    return f"{name} ({tag})" if name else str(tag)


_checkers: dict[tuple[Any, ...], tuple[Any, Checker]] = {}


def checker(dictionary: Dictionaries, default_version: str) -> Checker:
    """The checker of these dictionaries (kept for the next call with the same ones)."""
    given: Any = dictionary if isinstance(dictionary, Dictionary) or dictionary is None else tuple(dictionary)
    items = (given,) if isinstance(given, Dictionary) else given or ()
    key = (isinstance(given, Dictionary), *(id(item) for item in items), default_version)
    kept = _checkers.get(key)
    if kept is None:
        if len(_checkers) > 32:
            _checkers.clear()
        kept = _checkers[key] = (given, Checker(Plan(given, default_version)))
    return kept[1]


def dictionaries(paths: Iterable[str]) -> list[Dictionary]:
    return [Dictionary.from_xml(path) for path in paths]
