"""The options of reading a log and of making tables of it, each checked once, in one place."""

from __future__ import annotations

import re
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

from kavlo._filters import Filter, compile_filter
from kavlo._replace import Replaceable

if TYPE_CHECKING:
    from kavlo._group_layout import GroupShape

__all__ = ["ReadOptions", "TableOptions", "PrefixOptions", "PREFIX_FORMATS", "DEFAULT_CHUNK_SIZE", "MAX_CHUNK_SIZE", "DEFAULT_BATCH_SIZE", "SOH"]

DEFAULT_CHUNK_SIZE = 1 << 20
MAX_CHUNK_SIZE = 1 << 30
DEFAULT_BATCH_SIZE = 65536
SOH = b"\x01"
_U32_MAX = 0xFFFFFFFF
_I64_MAX = (1 << 63) - 1


def check_delimiter(value: object) -> bytes | str | None:
    """None for SOH, "auto", or the bytes that stand for SOH."""
    if value is None or value == "auto":
        return value
    if isinstance(value, str):
        value = value.encode("utf-8")
    if not isinstance(value, bytes):
        raise TypeError(f"delimiter must be None, 'auto', a str or bytes, not {type(value).__name__}")
    if not value:
        raise ValueError("delimiter must not be empty")
    if value == SOH:
        return None
    if SOH in value:
        raise ValueError("a delimiter that stands for SOH must not contain SOH")
    return value


def check_tags(value: object) -> tuple[int, ...]:
    """extra_length_tags as a tuple of tag numbers."""
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"extra_length_tags must be a sequence of tag numbers, not {type(value).__name__}")
    tags = tuple(value)
    for tag in tags:
        if type(tag) is not int or not 0 <= tag <= _U32_MAX:
            raise ValueError(f"extra_length_tags holds {tag!r}, which is not a tag number from 0 to {_U32_MAX}")
    return tags


def check_chunk_size(value: object) -> int:
    """Return the chunk size if it is a whole number of bytes from 1 to MAX_CHUNK_SIZE, else raise."""
    if type(value) is not int:
        raise TypeError(f"chunk_size must be an int, not {type(value).__name__}")
    if not 1 <= value <= MAX_CHUNK_SIZE:
        raise ValueError(f"chunk_size must be from 1 to {MAX_CHUNK_SIZE} bytes, not {value}")
    return value


def check_batch_size(value: object) -> int:
    """Return the batch size if it is a whole number of rows from 1 to 2**63 - 1, else raise."""
    if isinstance(value, bool) or not isinstance(value, int) or not 1 <= value <= _I64_MAX:
        raise ValueError(f"batch_size must be a positive int of at most {_I64_MAX}, not {value!r}")
    return value


@dataclass(frozen=True)
class ReadOptions(Replaceable):
    """How a log is read: kavlo.logs.read's keywords, checked; `delimiter` is None for SOH, "auto"
    or the bytes that stand for SOH. Frozen and picklable, so it travels to worker processes."""

    delimiter: bytes | str | None = None
    # Any sequence of tag numbers is taken; the checked value is a tuple.
    extra_length_tags: Sequence[int] = ()
    chunk_size: int = DEFAULT_CHUNK_SIZE
    strict: bool = False
    copy: bool = False
    # Whole lines that are one frame but for one fault become repaired messages (the log engine's rule).
    repair: bool = False
    # The messages kept (where=): a filter's text, checked and compiled here (kavlo._filters).
    where: Filter | str | None = None

    def __post_init__(self) -> None:
        object.__setattr__(self, "delimiter", check_delimiter(self.delimiter))
        object.__setattr__(self, "extra_length_tags", check_tags(self.extra_length_tags))
        object.__setattr__(self, "chunk_size", check_chunk_size(self.chunk_size))
        object.__setattr__(self, "strict", bool(self.strict))
        object.__setattr__(self, "copy", bool(self.copy))
        object.__setattr__(self, "repair", bool(self.repair))
        if self.where is not None:
            if not isinstance(self.where, (str, Filter)):
                raise TypeError(f"where must be a filter's text (a str) or None, not {type(self.where).__name__}")
            object.__setattr__(self, "where", compile_filter(self.where))


# The named prefix formats and their letters as kavlo._columns reads them (kavlo-logs/prefix_formats.hpp).
PREFIX_FORMATS = {
    "auto": "a", "timestamp": "t", "quickfix": "q", "log4j": "l", "iso8601": "i", "viewer": "v",
    "epoch_s": "s", "epoch_ms": "m", "epoch_us": "u", "epoch_ns": "n",
}
# The prefix columns every format offers; a regular expression adds its other named groups.
PREFIX_COLUMNS = ("time", "direction", "prefix")


def _check_timezone(value: object) -> str:
    if not isinstance(value, str):
        raise TypeError(f"timezone must be an IANA time zone name, not {type(value).__name__}")
    import zoneinfo

    try:
        zoneinfo.ZoneInfo(value)
    except (zoneinfo.ZoneInfoNotFoundError, ValueError) as error:
        raise ValueError(f"timezone {value!r} is not a known IANA time zone name") from error
    return value


@dataclass(frozen=True)
class PrefixOptions(Replaceable):
    """How line prefixes become columns: `format` is a name of PREFIX_FORMATS, None (no parse) or
    the text of a regular expression with named groups; `columns` the prefix columns of the table
    ("time", "direction", "prefix" or a group of the expression); `timezone` the zone of naive
    times; `time_format` the strptime format of a regular expression's `time` group."""

    # A compiled pattern is taken too; the checked value is its text.
    format: str | re.Pattern[str] | None = "auto"
    # None: the time column for a named format, every named group for a regular expression. The
    # checked value is a tuple.
    columns: Sequence[str] | None = None
    timezone: str = "UTC"
    time_format: str | None = None

    def __post_init__(self) -> None:
        value: object = self.format
        if isinstance(value, re.Pattern):
            value = value.pattern
        if value is not None and not isinstance(value, str):
            raise TypeError(f"prefix must be a format name, a regular expression or None, not {type(value).__name__}")
        groups: tuple[str, ...] = ()
        if isinstance(value, str) and value not in PREFIX_FORMATS:
            if "(?P<" not in value:
                names = ", ".join(repr(name) for name in PREFIX_FORMATS)
                raise ValueError(f"prefix {value!r} is neither a format ({names}) nor a regular expression with named groups")
            try:
                groups = tuple(re.compile(value).groupindex)
            except re.error as error:
                raise ValueError(f"prefix {value!r} is not a regular expression: {error}") from error
        object.__setattr__(self, "format", value)
        object.__setattr__(self, "timezone", _check_timezone(self.timezone))
        if self.time_format is not None and not isinstance(self.time_format, str):
            raise TypeError(f"time_format must be a str, not {type(self.time_format).__name__}")
        if self.time_format is not None and not groups:
            raise ValueError("time_format applies only to a prefix regular expression with a 'time' group")
        if "time" in groups and self.time_format is None:
            raise ValueError("a prefix regular expression with a 'time' group needs time_format")
        offered = (*PREFIX_COLUMNS, *(g for g in groups if g not in PREFIX_COLUMNS)) if groups else PREFIX_COLUMNS
        columns = self.columns
        if columns is None:
            columns = ("time",) if value is not None and not groups else groups
        if isinstance(columns, str) or not isinstance(columns, Iterable):
            raise TypeError(f"prefix_columns must be a sequence of column names, not {type(columns).__name__}")
        columns = tuple(columns)
        for name in columns:
            if name not in offered or (groups and name in ("time", "direction") and name not in groups):
                raise ValueError(f"prefix_columns holds {name!r}; this prefix offers {', '.join(map(repr, offered))}"
                                 + (" of its groups" if groups else ""))
            if value is None and name != "prefix":
                raise ValueError(f"prefix=None reads no {name!r} column; only 'prefix' (the raw text) is offered")
        if len(set(columns)) != len(columns):
            raise ValueError(f"prefix_columns names a column twice: {columns!r}")
        object.__setattr__(self, "columns", columns)

    @property
    def pattern(self) -> str | None:
        """The text of the regular expression; None for a named format or None."""
        value = self.format
        return value if isinstance(value, str) and value not in PREFIX_FORMATS else None

    @property
    def name(self) -> str | None:
        """The named format; None for a regular expression or None."""
        value = self.format
        return value if isinstance(value, str) and value in PREFIX_FORMATS else None

    @property
    def column_names(self) -> tuple[str, ...]:
        """The prefix columns, checked."""
        return tuple(self.columns or ())

    @property
    def groups(self) -> tuple[str, ...]:
        """The named groups of a regular expression; empty for a named format."""
        pattern = self.pattern
        return () if pattern is None else tuple(re.compile(pattern).groupindex)


@dataclass(frozen=True)
class TableOptions(Replaceable):
    """How messages become table rows: to_arrow's keywords beside the tags and the read options."""

    types: str | None = "auto"
    decimals: bool = False
    batch_size: int = DEFAULT_BATCH_SIZE
    groups: GroupShape | None = None  # the exploded and nested groups (kavlo._group_layout.group_shape)
    prefix: PrefixOptions = PrefixOptions()

    def __post_init__(self) -> None:
        if not isinstance(self.prefix, PrefixOptions):
            raise TypeError(f"prefix must be PrefixOptions, not {type(self.prefix).__name__}")
        if self.types not in ("auto", None):
            raise ValueError(f"types must be 'auto' or None, not {self.types!r}")
        object.__setattr__(self, "decimals", bool(self.decimals))
        check_batch_size(self.batch_size)

