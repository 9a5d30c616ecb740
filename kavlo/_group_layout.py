"""The groups of a table: the exploded and nested groups asked for, and the compact group layout the native walk follows.

The layout (kavlo-logs/include/kavlo/logs/group_walk.hpp lays out its words) holds, for every
message type whose header, body or trailer has one of the groups at its top level, those three
scopes with every group nested in them, so that the walk skips and attributes fields as
kavlo._groups does. With no version given, each message's layouts are those of its BeginString
(under FIXT.1.1, of its ApplVerID, else FIX.5.0SP2: see kavlo._groups.message_version); with a
version, that version's for every message.
"""

from __future__ import annotations

import struct
from collections.abc import Iterable, Iterator, Mapping
from dataclasses import dataclass

from kavlo import _dictionary, tags as _tags
from kavlo._dictionary import Scope
from kavlo._replace import Replaceable

__all__ = ["GroupShape", "group_shape", "layout_of", "access_layout", "ENTRY_COLUMN"]

ENTRY_COLUMN = "entry"
_ANY = 0xFFFFFFFF


@dataclass(frozen=True)
class GroupShape(Replaceable):
    """The groups of a table, checked: the exploded group's count tag (or None), each nested group's
    count tag with its entry tags, and the version whose layouts every message takes (None: its own)."""

    explode: int | None = None
    nested: tuple[tuple[int, tuple[int, ...]], ...] = ()
    version: str | None = None


def _tag(tag: object, what: str) -> int:
    if isinstance(tag, bool) or not isinstance(tag, (int, str)):
        raise TypeError(f"{what} is a tag number or a FIX field name, not {type(tag).__name__}")
    number = _tags.tag_of(tag) if isinstance(tag, str) else tag
    if number is None or not 0 < number <= 0xFFFFFFFE:
        raise ValueError(f"{what} {tag!r} is not a FIX field name or tag number")
    return number


def group_shape(explode: object = None, groups: object = None, version: object = None) -> GroupShape | None:
    """The checked shape of to_arrow's explode=, groups= and version= keywords; None when none is given."""
    if explode is None and not groups and version is None:
        return None
    if version is not None and (not isinstance(version, str) or version not in _dictionary.VERSIONS):
        raise ValueError(f"version must be one of {', '.join(_dictionary.VERSIONS)} or None, not {version!r}")
    exploded = _tag(explode, "explode") if explode is not None else None
    nested: list[tuple[int, tuple[int, ...]]] = []
    if groups:
        if not isinstance(groups, Mapping):
            raise TypeError(f"groups must map count tags to lists of entry tags, not {type(groups).__name__}")
        for key, entry_tags in groups.items():
            if isinstance(entry_tags, (str, bytes)) or not isinstance(entry_tags, Iterable):
                raise TypeError(f"the entry tags of group {key!r} must be a list of tag numbers or names")
            number = _tag(key, "a group")
            numbers = tuple(_tag(tag, "an entry tag") for tag in entry_tags)
            if len(set(numbers)) != len(numbers):
                raise ValueError(f"group {key!r} asks for an entry tag twice")
            if any(number == seen for seen, _ in nested):
                raise ValueError(f"group {key!r} is asked for twice")
            nested.append((number, numbers))
    return GroupShape(exploded, tuple(nested), version)


def _words(*values: int) -> bytes:
    return struct.pack(f"<{len(values)}I", *values)


def _text(value: str | None) -> bytes:
    if value is None:
        return _words(_ANY)
    data = value.encode("latin-1")
    return _words(len(data)) + data + b"\0" * (-len(data) % 4)


class _Scopes:
    """The scopes of a layout, each once (children before their parents, as the walk requires)."""

    def __init__(self) -> None:
        self.parts: list[bytes] = []
        self._index: dict[tuple[int, tuple[tuple[int, int], ...]], int] = {}
        self._seen: dict[int, int] = {}
        self._kept: list[Scope] = []  # keeps the ids of _seen meaning the same objects

    def add(self, scope: Scope) -> int:
        known = self._seen.get(id(scope))
        if known is not None:
            return known
        members = tuple((tag, 0 if inner is None else self.add(inner) + 1) for tag, inner in scope.members.items())
        key = (scope.delimiter, members)
        index = self._index.get(key)
        if index is None:
            index = self._index[key] = len(self.parts)
            self.parts.append(_words(scope.delimiter, len(members), *(word for member in members for word in member)))
        self._seen[id(scope)] = index
        self._kept.append(scope)
        return index


# A rule: BeginString (None: any), ApplVerID (None: any), MsgType, and the version whose layouts apply.
_Rule = tuple[str | None, str | None, str, str]


def _rules(version: str | None, default: str = _dictionary.DEFAULT_APPLICATION_VERSION) -> Iterator[_Rule]:
    if version is not None:
        for msg_type in _msg_types(version):
            yield None, None, msg_type, version
        return
    session_version = _dictionary.SESSION_VERSION
    session = set(_msg_types(session_version))
    for begin in _dictionary.VERSIONS:
        if begin == session_version:
            continue
        for msg_type in _msg_types(begin):
            yield begin, None, msg_type, begin
    for msg_type in session:
        yield session_version, None, msg_type, session_version
    for appl, applied in _dictionary.APPL_VER_IDS.items():
        for msg_type in _msg_types(applied):
            if msg_type not in session:
                yield session_version, appl.decode("latin-1"), msg_type, applied
    for msg_type in _msg_types(default):
        if msg_type not in session:
            yield session_version, None, msg_type, default


def _msg_types(version: str) -> list[str]:
    layouts = _dictionary.layouts(version)
    assert layouts is not None
    return layouts.msg_types()


def _sections(version: str, msg_type: str) -> tuple[Scope, Scope, Scope]:
    layouts = _dictionary.layouts(version)
    assert layouts is not None
    framing = _dictionary.layouts(_dictionary.SESSION_VERSION) if version.startswith("FIX.5") else layouts
    assert framing is not None
    body = layouts.body(msg_type)
    assert body is not None
    return framing.section("header"), framing.section("trailer"), body


def _has_group(version: str, msg_type: str, wanted: set[int]) -> bool:
    """Whether a message's header, trailer or body has one of the groups at its top level, told
    without expanding the body into scopes (most messages of most versions have none of them)."""
    layouts = _dictionary.layouts(version)
    framing = _dictionary.layouts(_dictionary.SESSION_VERSION) if version.startswith("FIX.5") else layouts
    assert layouts is not None and framing is not None
    if not wanted.isdisjoint(layouts.top_groups(msg_type)):
        return True
    return any(framing.section(part).members.get(tag) is not None for part in ("header", "trailer") for tag in wanted)


_made: dict[tuple[GroupShape, tuple[int, ...], tuple[bytes, ...]], bytes] = {}


def layout_of(shape: GroupShape, tags: tuple[int, ...], kinds: tuple[bytes, ...]) -> bytes:
    """The layout of `shape` for a table of `tags` (the exploded group's columns); `kinds` holds the
    column kind letters of each nested group's entry tags, in order. Made once per process."""
    key = (shape, tags, kinds)
    made = _made.get(key)
    if made is None:
        if len(_made) >= 32:
            _made.clear()
        made = _made[key] = _built_layout(shape, tags, kinds)
    return made


def _built_layout(shape: GroupShape, tags: tuple[int, ...], kinds: tuple[bytes, ...]) -> bytes:
    wanted = {tag for tag in (shape.explode, *(number for number, _ in shape.nested)) if tag is not None}
    scopes = _Scopes()
    rules: list[bytes] = []
    for begin, appl, msg_type, version in _rules(shape.version):
        if not _has_group(version, msg_type, wanted):
            continue
        sections = _sections(version, msg_type)
        header, trailer, body = (scopes.add(section) for section in sections)
        rules.append(_words(header, trailer, body) + _text(begin) + _text(appl) + _text(msg_type))
    parts = [_words(len(scopes.parts)), *scopes.parts, _words(len(rules)), *rules]
    parts.append(_words(_ANY) if shape.explode is None else _words(shape.explode, len(tags), *tags))
    parts.append(_words(len(shape.nested)))
    for (number, entry_tags), letters in zip(shape.nested, kinds, strict=True):
        parts.append(_words(number, len(entry_tags), *(word for tag, kind in zip(entry_tags, letters) for word in (tag, kind))))
    return b"".join(parts)


def access_layout(tag: int, default_version: str) -> tuple[bytes, int]:
    """The layout by which kavlo._groups finds the group `tag` at the top level of one message (its
    layouts by its BeginString, under FIXT.1.1 by its ApplVerID, else `default_version`), and the
    number of its first rule whose messages the Python walk must decide (all rules from there on).

    Those are FIXT.1.1 messages whose ApplVerID names a version that lacks their MsgType, or lacks
    the group in it: the walk's rule of any ApplVerID (the default version's) would take them, where
    kavlo._groups.message_version gives the named version. Their rules come after the others."""
    wanted = {tag}
    scopes = _Scopes()
    rules: list[bytes] = []

    def add(begin: str | None, appl: str | None, msg_type: str, version: str) -> None:
        header, trailer, body = (scopes.add(section) for section in _sections(version, msg_type))
        rules.append(_words(header, trailer, body) + _text(begin) + _text(appl) + _text(msg_type))

    for begin, appl, msg_type, version in _rules(None, default_version):
        if _has_group(version, msg_type, wanted):
            add(begin, appl, msg_type, version)
    session_version = _dictionary.SESSION_VERSION
    session = set(_msg_types(session_version))
    defaults = [msg_type for msg_type in _msg_types(default_version)
                if msg_type not in session and _has_group(default_version, msg_type, wanted)]
    undecided = len(rules)
    for appl_ver_id, applied in _dictionary.APPL_VER_IDS.items():
        known = set(_msg_types(applied))
        for msg_type in defaults:
            if msg_type not in known or not _has_group(applied, msg_type, wanted):
                add(session_version, appl_ver_id.decode("latin-1"), msg_type, default_version)
    parts = [_words(len(scopes.parts)), *scopes.parts, _words(len(rules)), *rules, _words(tag, 0), _words(0)]
    return b"".join(parts), undecided
