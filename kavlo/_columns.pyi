"""Type stubs for the compiled module kavlo._columns."""

from collections.abc import Buffer, Sequence
from typing import Any, final

# (validity, offsets, data); a column that took no value in its batch is (None, None, None): all null.
# Offsets and data (and a batch's offsets and prefix times) are read-only buffers that show the
# native batch's vectors in place; bitmaps are bytes.
_Buffers = tuple[bytes | None, Buffer | None, Buffer | None]
# (time validity, times, direction validity, directions, raw buffers, naive bits, unmatched, bad times)
_Prefix = tuple[bytes | None, Buffer, bytes | None, bytes, _Buffers | None, bytes | None, int, int]
# (rows, garbles, offsets, prefix, columns, failures, texts, repaired); a table with groups (a Reader
# given groups=) has a ninth item, its group columns (see extension/columns/python.cpp).
_Batch = tuple[Any, ...]

def extract(
    records: list[object],
    message_class: type,
    tags: Sequence[int],
    kinds: bytes,
    base: int = ...,
    start: int = ...,
    end: int = ...,
    *,
    prefix: bytes | None = ...,
    prefix_columns: bytes = ...,
) -> _Batch: ...
def parse_prefix(prefix: bytes, format: bytes) -> tuple[bool, int | None, int, bool, str]: ...
# Keep (True) or stop keeping (False) the column vectors that batches give back, between one reader
# and the next (one reader per part of a write): a matching False ends a True.
def hold_buffers(keep: bool, /) -> None: ...

@final
class Reader:
    def __new__(
        cls,
        tags: Sequence[int],
        kinds: bytes,
        batch_size: int,
        *,
        extra_length_tags: Sequence[int] = ...,
        strict: bool = ...,
        start: int = ...,
        line_start: bool = ...,
        window_start: int = ...,
        window_end: int = ...,
        delimiter: bytes | None = ...,
        repair: bool = ...,
        groups: bytes | None = ...,
        where: bytes | None = ...,
        prefix: bytes | None = ...,
        prefix_columns: bytes = ...,
        pass_over: bool = ...,
    ) -> Reader: ...
    def feed(self, data: bytes, /) -> list[_Batch]: ...
    def finish(self) -> list[_Batch]: ...
    @property
    def past_end(self) -> bool: ...
