"""Type stubs for the compiled module kavlo._columns."""

from collections.abc import Sequence
from typing import Any, final

_Buffers = tuple[bytes | None, bytes | None, bytes]
# The eighth item is the repaired count; a table with groups (a Reader given groups=) has a ninth:
# its group columns (see extension/columns/python.cpp).
_Batch = tuple[Any, ...]

def extract(
    records: list[object],
    message_class: type,
    tags: Sequence[int],
    kinds: bytes,
    base: int = ...,
    start: int = ...,
    end: int = ...,
) -> _Batch: ...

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
    ) -> Reader: ...
    def feed(self, data: bytes, /) -> list[_Batch]: ...
    def finish(self) -> list[_Batch]: ...
    @property
    def past_end(self) -> bool: ...
