"""FIX tag and MsgType names and the FIX type of each tag, for showing names beside numbers.

>>> name(35), number("MsgType"), msg_type_name(b"D"), type(44)
('MsgType', 35, 'NewOrderSingle', 'PRICE')
>>> value_name(54, b"2"), value_of(54, "SELL"), value_name(35, b"D")
('SELL', b'2', 'NewOrderSingle')

Unknown tags, names and values give None. The table covers FIX 4.0 to FIX 5.0 SP2 and FIXT 1.1.
"""

from __future__ import annotations

from collections.abc import Buffer

__all__ = ["name", "number", "msg_type_name", "type", "tag_of", "fields", "value_name", "value_of", "values"]

_fields: dict[int, tuple[str, str]] = {}
_numbers: dict[str, int] = {}
_msg_types: dict[bytes, str] = {}
# The enumerated values of each tag with their names, in the table's order; MsgType's are _msg_types.
_values: dict[int, dict[bytes, str]] = {}

# Until a whole table is needed (number(), fields(), or many tags), tags are looked up one at a
# time in the shipped text, whose rows are sorted by tag: the first row of tag 54 is the one after
# b"\n54\t" (the "#" line comes first, so every row follows a newline), and its rows run on while
# they begin with that tag. A lookup is one search of the bytes, with no split and no decoding of
# the rest, so naming a few tags costs a small part of reading the table. What a lookup found (None
# too) is kept; past _LOOKUPS distinct tags the whole table is read instead.
_LOOKUPS = 64
_texts: dict[str, bytes] = {}
_field_lookups: dict[int, tuple[str, str] | None] = {}
_value_lookups: dict[int, dict[bytes, str]] = {}


def _text(name: str) -> bytes:
    text = _texts.get(name)
    if text is None:
        from kavlo._dictionary import table_bytes

        text = _texts[name] = table_bytes(name)
    return text


def _rows_of(name: str, tag: int) -> list[list[str]]:
    """The rows of one tag in a shipped table (cells after the tag), in the table's order."""
    text = _text(name)
    key = b"\n%d\t" % tag
    at = text.find(key)
    found: list[list[str]] = []
    while at >= 0:
        start = at + len(key)
        end = text.find(b"\n", start)
        if end < 0:
            end = len(text)
        found.append(text[start:end].decode("ascii").split("\t"))
        at = end if text.startswith(key, end) else -1
    return found


def _field(tag: int) -> tuple[str, str] | None:
    if _fields:
        return _fields.get(tag)
    if tag in _field_lookups:
        return _field_lookups[tag]
    if len(_field_lookups) >= _LOOKUPS or not isinstance(tag, int) or tag < 0:
        _load()
        return _fields.get(tag)
    rows = _rows_of("fields.tsv", tag)
    entry = (rows[0][0], rows[0][1]) if rows else None
    _field_lookups[tag] = entry
    return entry


def _load() -> None:
    # The shipped tables are text files, read and split here when a whole one is needed, so
    # importing kavlo.tags costs next to nothing.
    from kavlo._dictionary import columns

    _load_msg_types()
    tags, names, kinds = columns("fields.tsv", 3)
    numbers = list(map(int, tags))
    fields = dict(zip(numbers, zip(names, kinds)))
    _numbers.update(zip(names, numbers))
    _fields.update(fields)  # last, since a filled _fields says the table is loaded
    _field_lookups.clear()


def _load_msg_types() -> None:
    from kavlo._dictionary import columns

    values, msg_names = columns("msgtypes.tsv", 2)
    _msg_types.update(zip((value.encode("ascii") for value in values), msg_names))


def fields() -> dict[int, tuple[str, str]]:
    """Return every known tag with its (name, FIX type), as a new dictionary."""
    if not _fields:
        _load()
    return dict(_fields)


def name(tag: int) -> str | None:
    """Return the field name of a tag number, such as "MsgType" for 35."""
    entry = _field(tag)
    return entry[0] if entry is not None else None


def type(tag: int) -> str | None:  # noqa: A001 - the FIX word for it
    """Return the FIX data type of a tag, such as "PRICE" for 44 or "UTCTIMESTAMP" for 52."""
    entry = _field(tag)
    return entry[1] if entry is not None else None


def number(field_name: str) -> int | None:
    """Return the tag number of a field name, such as 35 for "MsgType" (names are case-sensitive)."""
    if not _fields:
        _load()
    return _numbers.get(field_name)


def msg_type_name(value: Buffer | str) -> str | None:
    """Return the name of a MsgType (35) value, such as "NewOrderSingle" for b"D"."""
    if not _msg_types:
        _load_msg_types()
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


def _load_values() -> None:
    from kavlo._dictionary import columns

    found: dict[int, dict[bytes, str]] = {}
    for tag, value, value_name in zip(*columns("values.tsv", 3)):
        found.setdefault(int(tag), {})[value.encode("ascii")] = value_name
    _values.update(found)  # last, since a filled _values says the table is loaded
    _value_lookups.clear()


def _key(value: Buffer | str) -> bytes | None:
    if isinstance(value, str):
        try:
            return value.encode("latin-1")
        except UnicodeEncodeError:
            return None
    return value if isinstance(value, bytes) else memoryview(value).tobytes()


def values(tag: int) -> dict[bytes, str]:
    """Return the enumerated values of a tag with their names, as a new dictionary (empty when it has none).

    For MsgType (35) they are the MsgType names, such as b"D": "NewOrderSingle"."""
    if tag == 35:
        if not _msg_types:
            _load_msg_types()
        return dict(_msg_types)
    return dict(_named_values(tag))


def value_name(tag: int, value: Buffer | str) -> str | None:
    """Return the name of a tag's value, such as "SELL" for 54 and b"2" (None when the value has no name)."""
    if tag == 35:
        return msg_type_name(value)
    of_tag = _named_values(tag)
    key = _key(value)
    return of_tag.get(key) if key is not None else None


def value_of(tag: int, value_name: str) -> bytes | None:
    """Return the value that a name stands for, such as b"2" for 54 and "SELL" (names are case-sensitive).

    A few names stand for more than one value of their tag: this is the first in byte order, and
    values() shows them all. None when no value of the tag has this name."""
    for value, found in (values(tag) if tag == 35 else _named_values(tag)).items():
        if found == value_name:
            return value
    return None


_NO_VALUES: dict[bytes, str] = {}


def _named_values(tag: int) -> dict[bytes, str]:
    """The values of a tag with their names (the table's own: never changed), empty when it has none."""
    if _values:
        return _values.get(tag, _NO_VALUES)
    found = _value_lookups.get(tag)
    if found is not None:
        return found
    if len(_value_lookups) >= _LOOKUPS or not isinstance(tag, int) or tag < 0:
        return _all_values().get(tag, _NO_VALUES)
    found = _value_lookups[tag] = {value.encode("ascii"): value_name for value, value_name in _rows_of("values.tsv", tag)}
    return found


def _all_values() -> dict[int, dict[bytes, str]]:
    """Every tag's values with their names (the tables themselves: never changed)."""
    if not _values:
        _load_values()
    return _values
