"""FIX tag and MsgType names and the FIX type of each tag, for showing names beside numbers.

>>> name(35), number("MsgType"), msg_type_name(b"D"), type(44)
('MsgType', 35, 'NewOrderSingle', 'PRICE')

Unknown tags, names and values give None. The table covers FIX 4.0 to FIX 5.0 SP2 and FIXT 1.1.
"""

from __future__ import annotations

from collections.abc import Buffer

__all__ = ["name", "number", "msg_type_name", "type", "tag_of", "fields"]

_fields: dict[int, tuple[str, str]] = {}
_numbers: dict[str, int] = {}
_msg_types: dict[bytes, str] = {}


def _load() -> None:
    # The table is text, split here on first use, so importing kavlo.tags costs next to nothing.
    from kavlo._tag_table import FIELDS, MSG_TYPES

    fields = {}
    for line in FIELDS.splitlines():
        tag, field_name, kind = line.split("\t")
        fields[int(tag)] = (field_name, kind)
        _numbers[field_name] = int(tag)
    for line in MSG_TYPES.splitlines():
        value, msg_name = line.split("\t")
        _msg_types[value.encode("ascii")] = msg_name
    _fields.update(fields)  # last, since a filled _fields says the table is loaded


def fields() -> dict[int, tuple[str, str]]:
    """Return every known tag with its (name, FIX type), as a new dictionary."""
    if not _fields:
        _load()
    return dict(_fields)


def name(tag: int) -> str | None:
    """Return the field name of a tag number, such as "MsgType" for 35."""
    if not _fields:
        _load()
    entry = _fields.get(tag)
    return entry[0] if entry is not None else None


def type(tag: int) -> str | None:  # noqa: A001 - the FIX word for it
    """Return the FIX data type of a tag, such as "PRICE" for 44 or "UTCTIMESTAMP" for 52."""
    if not _fields:
        _load()
    entry = _fields.get(tag)
    return entry[1] if entry is not None else None


def number(field_name: str) -> int | None:
    """Return the tag number of a field name, such as 35 for "MsgType" (names are case-sensitive)."""
    if not _fields:
        _load()
    return _numbers.get(field_name)


def msg_type_name(value: Buffer | str) -> str | None:
    """Return the name of a MsgType (35) value, such as "NewOrderSingle" for b"D"."""
    if not _fields:
        _load()
    if isinstance(value, str):
        try:
            key = value.encode("ascii")
        except UnicodeEncodeError:
            return None
    else:
        key = value if isinstance(value, bytes) else memoryview(value).tobytes()
    return _msg_types.get(key)


def tag_of(text: str) -> int | None:
    """Return the tag that a text names: a field name such as "MsgType", or a tag number such as "35"."""
    text = text.strip()
    if text.isascii() and text.isdigit():
        tag = int(text)
        return tag if tag <= 0xFFFFFFFF else None
    return number(text)
