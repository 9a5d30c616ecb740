"""Repeating groups of a RawMessage by the message layouts of its FIX version, and its FIX JSON encoding."""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING, Any, overload

from kavlo import _dictionary, _group_layout, tags
from kavlo._dictionary import Scope
from kavlo._group_access import EntrySlice, GroupAccess, GroupSlice, find as _find

if TYPE_CHECKING:
    from kavlo._core import RawMessage
    from kavlo.dictionary import Dictionary

__all__ = ["Group", "GroupEntry", "Sections", "sections", "groups", "fix_json", "message_version"]

Field = tuple[int, bytes]


class GroupEntry(EntrySlice):
    """The fields of one group entry (or of a header, body or trailer) in order, with its nested groups.

    `fields` holds every (tag, value) in order, a nested group's count field included; the entries
    of each nested group are in `groups`, by the position of its count field in `fields`.

    An entry that groups() found natively (one without nested groups) holds only its message and
    the index range of its fields (EntrySlice, native): `get(tag)` finds a value in that range, and
    `fields` is made on first use. `get` of a field name, and of an entry the Python walk filled,
    comes to _get_walked."""

    __slots__ = ("_fields", "_groups")

    def __init__(self) -> None:
        self._fields: list[Field] = []
        self._groups: dict[int, Group] = {}

    @property
    def fields(self) -> list[Field]:
        try:
            return self._fields
        except AttributeError:  # an entry of the native walk (see _access): made on first use
            assert self._message is not None
            fields = self._fields = self._message.entries()[self._start : self._end]
            return fields

    def __reduce__(self) -> tuple[Any, ...]:
        # The native part (a message and a range) does not pickle or copy: an entry goes as its
        # fields and groups, and comes back as one the Python walk would have filled.
        return (_filled_entry, (self.fields, getattr(self, "_groups", _NO_GROUPS)))

    def _get_walked(self, tag: int | str) -> bytes | None:
        number = _tag(tag)
        message = self._message
        if message is not None:
            return _find(message, self._start, self._end, number) if 0 <= number <= 0xFFFFFFFF else None
        for found, value in self.fields:
            if found == number:
                return value
        return None

    @property
    def groups(self) -> list[Group]:
        """The groups of this entry, in order."""
        at = getattr(self, "_groups", _NO_GROUPS)
        return [at[position] for position in sorted(at)]

    def group(self, tag: int | str) -> Group | None:
        """The first group of this entry with this count tag (a number or a field name), or None."""
        number = _tag(tag)
        for group in self.groups:
            if group.tag == number:
                return group
        return None

    def items(self) -> Iterator[Field | Group]:
        """The fields in order, each group's count field followed by the group itself."""
        at = getattr(self, "_groups", _NO_GROUPS)
        for position, field in enumerate(self.fields):
            yield field
            group = at.get(position)
            if group is not None:
                yield group

    def __repr__(self) -> str:
        return f"GroupEntry({self.fields!r})"


def _filled_entry(fields: list[Field], groups: dict[int, Group]) -> GroupEntry:
    entry = GroupEntry()
    entry._fields = list(fields)
    entry._groups = dict(groups)
    return entry


# The groups of an entry of the native walk, which holds none (and never gains one).
_NO_GROUPS: dict[int, Group] = {}


class Group(GroupSlice):
    """The entries of one repeating group, named by its count tag; `problems` says where they disagree
    with the count or the layout (nothing is repaired: the entries are as found).

    Its attributes live in the native base (GroupSlice), which also iterates over the entries and
    gives their number, so that groups() makes a group without an attribute lookup."""

    __slots__ = ()
    tag: int
    delimiter: int
    # The count field's value as a number; None when it is not one.
    count: int | None
    entries: list[GroupEntry]
    problems: list[str]

    def __init__(self, tag: int, delimiter: int, count: int | None) -> None:
        self.tag = tag
        self.delimiter = delimiter
        self.count = count
        self.entries = []
        self.problems = []

    def __reduce__(self) -> tuple[Any, ...]:
        # The native base does not pickle by itself: a group goes as its five attributes.
        return (_filled_group, (self.tag, self.delimiter, self.count, self.entries, self.problems))

    @overload
    def __getitem__(self, index: int) -> GroupEntry: ...
    @overload
    def __getitem__(self, index: slice) -> list[GroupEntry]: ...
    def __getitem__(self, index: int | slice) -> GroupEntry | list[GroupEntry]:
        return self.entries[index]

    if TYPE_CHECKING:  # GroupSlice's, native: len() and iteration over the entries

        def __len__(self) -> int: ...
        def __iter__(self) -> Iterator[GroupEntry]: ...

    def __repr__(self) -> str:
        return f"Group({_label(self.tag)}, count={self.count}, entries={len(self.entries)}, problems={self.problems!r})"


class Sections:
    """A message's header, body and trailer with their groups, by the layouts of `version`.

    `problems` gathers the problems of every group, and says when the layouts do not define the
    message (then its body is taken field by field, with no groups)."""

    __slots__ = ("version", "msg_type", "header", "body", "trailer", "problems")

    def __init__(self, version: str | None, msg_type: bytes | None) -> None:
        self.version = version
        self.msg_type = msg_type
        self.header = GroupEntry()
        self.body = GroupEntry()
        self.trailer = GroupEntry()
        self.problems: list[str] = []


def _tag(tag: int | str) -> int:
    if isinstance(tag, int):
        return tag
    number = tags.tag_of(tag)
    if number is None:
        raise ValueError(f"{tag!r} is neither a tag number nor a field name")
    return number


def _label(tag: int) -> str:
    name = tags.name(tag)
    return f"{tag}({name})" if name else str(tag)


def message_version(message: RawMessage, default_version: str = _dictionary.DEFAULT_APPLICATION_VERSION) -> str | None:
    """The version whose layouts a message's body follows: its BeginString; under FIXT.1.1 the version
    its ApplVerID (1128) names, else `default_version` (session messages are FIXT.1.1's own). None
    for a BeginString the shipped dictionary lacks."""
    begin = message.get(8)
    version = begin.decode("latin-1") if begin is not None else None
    if version != _dictionary.SESSION_VERSION:
        return version if version in _dictionary.VERSIONS else None
    session = _dictionary.layouts(version)
    msg_type = message.get(35)
    if session is not None and msg_type is not None and session.body(msg_type.decode("latin-1")) is not None:
        return version
    applied = message.get(1128)
    return _dictionary.APPL_VER_IDS.get(applied, default_version) if applied is not None else default_version


def sections(message: RawMessage, *, default_version: str = _dictionary.DEFAULT_APPLICATION_VERSION, dictionary: Dictionary | None = None) -> Sections:
    """Split a message into its header, body and trailer, each field in order and each repeating group
    as its entries, by the layouts of the message's version (see message_version), or of `dictionary`
    (a kavlo.dictionary.Dictionary, such as one read from XML) for every message."""
    if default_version not in _dictionary.VERSIONS or default_version == _dictionary.SESSION_VERSION:
        raise ValueError(f"{default_version!r} is not an application version of the dictionary")
    if dictionary is not None:
        return _sections_by(message, dictionary)
    version = message_version(message, default_version)
    msg_type = message.get(35)
    result = Sections(version, msg_type)
    layouts = _dictionary.layouts(version) if version is not None else None
    body = None
    if layouts is None:
        result.problems.append(f"BeginString {_text(message.get(8))} is not a version of the dictionary: no groups are known")
        layouts = _dictionary.layouts(_dictionary.SESSION_VERSION if default_version.startswith("FIX.5") else default_version)
    elif msg_type is not None:
        body = layouts.body(msg_type.decode("latin-1"))
    if body is None and version is not None:
        result.problems.append(f"MsgType {_text(msg_type)} is not a message of {version}: its body's groups are not known")
    assert layouts is not None
    framing = layouts if not layouts.version.startswith("FIX.5") else _dictionary.layouts(_dictionary.SESSION_VERSION)
    assert framing is not None
    header, trailer = framing.section("header"), framing.section("trailer")
    body_scope = body if body is not None else Scope("body", 0)
    _walk(message.entries(), header, body_scope, trailer, result)
    return result


def _sections_by(message: RawMessage, dictionary: Dictionary) -> Sections:
    msg_type = message.get(35)
    result = Sections(dictionary.version, msg_type)
    layouts = dictionary.layouts
    body = layouts.body(msg_type.decode("latin-1")) if msg_type is not None else None
    if body is None:
        result.problems.append(f"MsgType {_text(msg_type)} is not a message of {dictionary.version}: its body's groups are not known")
    framing = layouts if layouts.has_header else _dictionary.layouts(_dictionary.SESSION_VERSION)
    assert framing is not None
    _walk(message.entries(), framing.section("header"), body or Scope("body", 0), framing.section("trailer"), result)
    return result


def _text(value: bytes | None) -> str:
    return "(absent)" if value is None else repr(value.decode("latin-1"))


def _walk(entries: list[Field], header: Scope, body: Scope, trailer: Scope, result: Sections) -> None:
    position = 0
    count = len(entries)
    while position < count:
        tag, value = entries[position]
        if tag in header.members:
            target, scope = result.header, header
        elif tag in trailer.members:
            target, scope = result.trailer, trailer
        else:
            target, scope = result.body, body
        target.fields.append((tag, value))
        position += 1
        inner = scope.members.get(tag)
        if inner is not None:
            group, position = _read_group(entries, position, tag, value, inner, (scope,))
            target._groups[len(target.fields) - 1] = group
            result.problems += group.problems


def _read_group(entries: list[Field], position: int, tag: int, value: bytes, scope: Scope, outer: tuple[Scope, ...]) -> tuple[Group, int]:
    """Read the entries of the group whose count field (tag, value) came just before `position`."""
    declared = int(value) if value.isdigit() and value.isascii() else None
    group = Group(tag, scope.delimiter, declared)
    label = _label(tag)
    if declared is None:
        group.problems.append(f"{label}: the count {_text(value)} is not a number")
    current: GroupEntry | None = None
    seen: set[int] = set()
    count = len(entries)
    while position < count:
        field_tag, field_value = entries[position]
        if field_tag not in scope.members:
            break
        if current is None or field_tag == scope.delimiter or field_tag in seen:
            if field_tag != scope.delimiter:
                # A field of the group that cannot continue the entry: the enclosing level's, if it
                # has the tag, else an entry without its delimiter.
                if any(field_tag in level.members for level in outer):
                    break
                group.problems.append(
                    f"{label}: entry {len(group.entries) + 1} begins with {_label(field_tag)}, not with its delimiter {_label(scope.delimiter)}"
                )
            current = GroupEntry()
            group.entries.append(current)
            seen = set()
        seen.add(field_tag)
        current.fields.append((field_tag, field_value))
        position += 1
        inner = scope.members[field_tag]
        if inner is not None:
            nested, position = _read_group(entries, position, field_tag, field_value, inner, (*outer, scope))
            current._groups[len(current.fields) - 1] = nested
            group.problems += [f"{label} entry {len(group.entries)}: {problem}" for problem in nested.problems]
    if declared is not None and declared != len(group.entries):
        group.problems.insert(0, f"{label}: the count is {declared} but {len(group.entries)} entries follow")
    return group, position


def _filled_group(tag: int, delimiter: int, count: int | None, entries: list[GroupEntry], problems: list[str]) -> Group:
    group = Group(tag, delimiter, count)
    group.entries = list(entries)
    group.problems = list(problems)
    return group


def groups(message: RawMessage, tag: int | str, *, default_version: str = _dictionary.DEFAULT_APPLICATION_VERSION, dictionary: Dictionary | None = None) -> Group:
    """The entries of the repeating group with this count tag (a number or a field name) at the top
    level of the message (its header, body or trailer), by the layouts of the message's version.

    A group the layout defines but the message lacks gives no entries (count None). A tag that is no
    top-level group of this message in its version is a ValueError; groups inside groups are those
    of the enclosing entries (GroupEntry.group)."""
    if dictionary is None:
        # The common call (an int tag, the default version) finds its native walk in one look-up.
        access = _default_accesses.get(tag) if default_version is _DEFAULT_VERSION else None
        if access is None:
            number = tag if type(tag) is int else _tag(tag)
            access = _accesses.get((number, default_version)) or _access(number, default_version)
        if access is not None:
            try:
                group = access.walk(message)
            except TypeError:  # not a RawMessage: the Python walk reads it by get() and entries()
                group = None
            if group is not None:
                return group
    return _groups_by_walk(message, tag, default_version, dictionary)


_DEFAULT_VERSION = _dictionary.DEFAULT_APPLICATION_VERSION


# The native walks of groups() by (count tag, default version); None for a tag the native walk
# cannot name. Kept small: the tags come from callers.
_accesses: dict[tuple[int, str], GroupAccess | None] = {}
# Those of the default version, by tag number.
_default_accesses: dict[int | str, GroupAccess] = {}  # int keys only; a name finds none


def _access(number: int, default_version: str) -> GroupAccess | None:
    """The native walk of one group: it gives the Group of a message whose entries are clean and hold
    no nested group, each entry only its message and the index range of its fields (GroupEntry.get
    finds values there; its _fields and _groups are left unset: see GroupEntry.fields and .groups),
    and None for the rest, which the Python walk takes."""
    if default_version not in _dictionary.VERSIONS or default_version == _dictionary.SESSION_VERSION:
        raise ValueError(f"{default_version!r} is not an application version of the dictionary")
    if type(number) is not int or not 0 < number <= 0xFFFFFFFE:
        return None
    if len(_accesses) >= 64:
        _accesses.clear()
        _default_accesses.clear()
    layout, undecided = _group_layout.access_layout(number, default_version)
    made = _accesses[(number, default_version)] = GroupAccess(layout, Group, GroupEntry, undecided)
    if default_version == _DEFAULT_VERSION:
        _default_accesses[number] = made
    return made


def _groups_by_walk(message: RawMessage, tag: int | str, default_version: str, dictionary: Dictionary | None) -> Group:
    """groups() by the Python walk of the whole message: the reference of the native walk, and the
    way for what that leaves (problems to word, nested groups, a dictionary given)."""
    number = dictionary.tag_of(tag) if dictionary is not None and isinstance(tag, str) else _tag(tag)
    if number is None:
        raise ValueError(f"{tag!r} is neither a tag number nor a field name of {dictionary!r}")
    found = sections(message, default_version=default_version, dictionary=dictionary)
    for section in (found.header, found.body, found.trailer):
        group = section.group(number)
        if group is not None:
            return group
    layouts = _dictionary.layouts(found.version) if found.version is not None else None
    scopes: list[Scope | None] = []
    if layouts is not None and found.msg_type is not None:
        framing = layouts if not layouts.version.startswith("FIX.5") else _dictionary.layouts(_dictionary.SESSION_VERSION)
        assert framing is not None
        scopes = [framing.section("header"), layouts.body(found.msg_type.decode("latin-1")), framing.section("trailer")]
    for scope in scopes:
        inner = scope.members.get(number) if scope is not None else None
        if inner is not None:
            return Group(number, inner.delimiter, None)
    where = f"MsgType {_text(found.msg_type)} in {found.version}" if found.version else "this message"
    problems = f" ({'; '.join(found.problems)})" if found.problems else ""
    raise ValueError(f"{_label(number)} is not a repeating group at the top level of {where}{problems}")


def fix_json(message: RawMessage, *, default_version: str = _dictionary.DEFAULT_APPLICATION_VERSION) -> dict[str, Any]:
    """The FIX JSON encoding of a message: {"Header": {...}, "Body": {...}, "Trailer": {...}}.

    Fields are keyed by name (by number when the dictionary has none), values are strings (bytes
    as latin-1), and each repeating group is an array of objects under its count field's name.
    A field that repeats within one object (which the layouts do not allow) keeps every value,
    as an array of strings."""
    found = sections(message, default_version=default_version)
    return {"Header": _object(found.header), "Body": _object(found.body), "Trailer": _object(found.trailer)}


def _object(entry: GroupEntry) -> dict[str, Any]:
    out: dict[str, Any] = {}
    repeated: set[str] = set()  # keys whose value became an array of strings
    groups_at = getattr(entry, "_groups", _NO_GROUPS)
    for position, (tag, value) in enumerate(entry.fields):
        key = tags.name(tag) or str(tag)
        group = groups_at.get(position)
        item: Any = [_object(inner) for inner in group.entries] if group is not None else value.decode("latin-1")
        kept = out.get(key)
        if kept is None:
            out[key] = item
        elif isinstance(item, str) and key in repeated:
            kept.append(item)
        elif isinstance(item, str) and isinstance(kept, str):
            out[key] = [kept, item]
            repeated.add(key)
        elif isinstance(item, list) and isinstance(kept, list) and key not in repeated:
            kept += item  # a group given twice: its entries in order
        else:
            out.setdefault(str(tag), item)  # a group and a field under one name: the later by its number
    return out
