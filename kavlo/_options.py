"""The options of reading a log and of making tables of it, each checked once, in one place."""

from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING

from kavlo._filters import Filter, compile_filter
from kavlo._replace import Replaceable

if TYPE_CHECKING:
    from kavlo._group_spec import GroupShape

__all__ = ["ReadOptions", "TableOptions", "DEFAULT_CHUNK_SIZE", "MAX_CHUNK_SIZE", "DEFAULT_BATCH_SIZE", "SOH"]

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


@dataclass(frozen=True)
class TableOptions(Replaceable):
    """How messages become table rows: to_arrow's keywords beside the tags and the read options."""

    types: str | None = "auto"
    decimals: bool = False
    batch_size: int = DEFAULT_BATCH_SIZE
    groups: GroupShape | None = None  # the exploded and nested groups (kavlo._group_spec.group_shape)

    def __post_init__(self) -> None:
        if self.types not in ("auto", None):
            raise ValueError(f"types must be 'auto' or None, not {self.types!r}")
        object.__setattr__(self, "decimals", bool(self.decimals))
        check_batch_size(self.batch_size)
