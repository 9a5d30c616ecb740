"""FIX dictionaries (the built-in one of each version, or one read from a QuickFIX-format XML file) and
validation of messages against them.

>>> from kavlo.dictionary import Dictionary, validate
>>> Dictionary.builtin("FIX.4.4").field(54).values[b"1"]
'BUY'
>>> validate(message)  # doctest: +SKIP
[Problem(kind='required_missing', tag=55, name='Symbol', detail='required in the body')]

Each message is validated by the dictionary of its version: its BeginString, and under FIXT.1.1 the
application version its ApplVerID (1128) names, else `default_version` (FIXT.1.1's own session
messages by FIXT.1.1). Given one Dictionary, every message is validated by it (an application
dictionary without a header of its own takes FIXT.1.1's header and trailer, and FIXT.1.1's session
messages stay FIXT.1.1's); given several, each replaces the built-in one of its version.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any, NamedTuple, Self

from kavlo import _dictionary
from kavlo._xml_dictionary import DictionaryError

if TYPE_CHECKING:
    from kavlo._core import RawMessage
    from kavlo._log_records import LogRecord

__all__ = ["Dictionary", "DictionaryError", "Field", "Problem", "validate", "validate_log", "PROBLEM_KINDS"]


class Field(NamedTuple):
    """A field of a dictionary: its tag, name, FIX type and enumerated values (value: description)."""

    number: int
    name: str
    type: str
    values: Mapping[bytes, str]

    def __replace__(self, **changes: Any) -> Self:
        # What copy.replace() calls; namedtuple gains it only in Python 3.13.
        return self._replace(**changes)


class Dictionary:
    """The fields, message layouts, header and trailer of one FIX version."""

    __slots__ = ("version", "kind", "_fields", "_values", "_numbers", "layouts", "path")

    _builtin: dict[str, Dictionary] = {}

    def __init__(
        self,
        version: str,
        kind: str,
        fields: dict[int, tuple[str, str]],
        values: dict[int, dict[bytes, str]],
        layouts: _dictionary.Layouts,
        path: str | None = None,
    ) -> None:
        self.version = version
        self.kind = kind  # "FIX" or "FIXT"
        self._fields = fields
        self._values = values
        self._numbers: dict[str, int] | None = None
        self.layouts = layouts
        self.path = path  # the XML file it was read from, None for a built-in one

    @classmethod
    def builtin(cls, version: str) -> Dictionary:
        """The shipped dictionary of a version such as "FIX.4.4", "FIX.5.0SP2" or "FIXT.1.1" (read on first use)."""
        found = cls._builtin.get(version)
        if found is None:
            layouts = _dictionary.layouts(version)
            if layouts is None:
                raise ValueError(f"{version!r} is not a version of the built-in dictionary: {', '.join(_dictionary.VERSIONS)}")
            from kavlo import tags

            fields = tags.fields()
            every = tags._all_values()
            values = {tag: tags.values(tag) if tag == 35 else dict(every[tag]) for tag in sorted(every)}
            # BeginString's values list only some versions, and MsgType's are the messages.
            values.pop(8, None)
            found = cls._builtin[version] = cls(version, "FIXT" if version.startswith("FIXT") else "FIX", fields, values, layouts)
        return found

    @classmethod
    def from_xml(cls, path: str | os.PathLike[str]) -> Dictionary:
        """Read a dictionary in the QuickFIX XML format; DictionaryError when it is malformed, OSError when unreadable."""
        from kavlo import _xml_dictionary

        read = _xml_dictionary.read(path)
        layouts = _dictionary.Layouts(read.version, read.data)
        return cls(read.version, read.kind, read.fields, read.values, layouts, os.fspath(path))

    @property
    def has_header(self) -> bool:
        """Whether it defines a header and trailer (FIX 5.0 application dictionaries take FIXT.1.1's)."""
        return self.layouts.has_header

    def field(self, tag: int | str) -> Field | None:
        """The field with this tag number or name, or None."""
        number = self.tag_of(tag) if isinstance(tag, str) else tag
        entry = self._fields.get(number) if number is not None else None
        if entry is None or number is None:
            return None
        return Field(number, entry[0], entry[1], self._values.get(number, {}))

    def fields(self) -> dict[int, tuple[str, str]]:
        """Every field as tag: (name, type), a new dictionary."""
        return dict(self._fields)

    def tag_of(self, name: str) -> int | None:
        """The tag of a field name (or of a number written out), or None."""
        text = name.strip()
        if text.isascii() and text.isdigit():
            return int(text)
        if self._numbers is None:
            self._numbers = {field_name: tag for tag, (field_name, _) in self._fields.items()}
        return self._numbers.get(text)

    def name(self, tag: int) -> str | None:
        entry = self._fields.get(tag)
        return entry[0] if entry is not None else None

    def enumeration(self, tag: int) -> Mapping[bytes, str]:
        return self._values.get(tag, {})

    def messages(self) -> dict[str, str]:
        """Each MsgType it defines with the message's name."""
        return {msg_type: self.layouts.message_name(msg_type) or "" for msg_type in self.layouts.msg_types()}

    def __repr__(self) -> str:
        where = f" from {self.path!r}" if self.path else ""
        return f"Dictionary({self.version!r}{where})"


class Problem(NamedTuple):
    """One thing a message does that its dictionary does not allow.

    `kind` is one of PROBLEM_KINDS; `tag` the field it concerns (None for none), `name` its name in
    the dictionary; `detail` says where and what, in words."""

    kind: str
    tag: int | None
    name: str | None
    detail: str

    def __replace__(self, **changes: Any) -> Self:
        return self._replace(**changes)


PROBLEM_KINDS = (
    "unknown_version",
    "unknown_msg_type",
    "required_missing",
    "tag_not_defined",
    "user_defined_tag",
    "group_count",
    "group_delimiter",
    "value_not_enumerated",
    "bad_value",
    "empty_value",
    "out_of_section",
    "repeated_tag",
)

Dictionaries = Dictionary | Iterable[Dictionary] | None


def validate(message: RawMessage, dictionary: Dictionaries = None, *, default_version: str = _dictionary.DEFAULT_APPLICATION_VERSION) -> list[Problem]:
    """The problems of one message against its version's dictionary (see the module's text); empty when it is valid."""
    from kavlo._validation import checker

    return checker(dictionary, default_version).message(message)


def validate_log(
    source: Any, dictionary: Dictionaries = None, *, default_version: str = _dictionary.DEFAULT_APPLICATION_VERSION, **options: Any
) -> Iterator[tuple[LogRecord, list[Problem]]]:
    """Each record of a log (kavlo.logs.read(source, **options)) with the problems of its message (garble and text have none)."""
    from kavlo import logs
    from kavlo._validation import checker

    check = checker(dictionary, default_version)
    batch: list[Any] = []
    for record in logs.read(source, **options):
        batch.append(record)
        if len(batch) == 4096:
            yield from check.records(batch)
            batch = []
    yield from check.records(batch)
