"""Type stubs for the compiled module kavlo._columns."""

from collections.abc import Sequence
from typing import final

_Buffers = tuple[bytes | None, bytes | None, bytes]
_Batch = tuple[int, int, bytes, tuple[bytes | None, bytes], list[_Buffers], list[int], int]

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
        where: bytes | None = ...,
    ) -> Reader: ...
    def feed(self, data: bytes, /) -> list[_Batch]: ...
    def finish(self) -> list[_Batch]: ...
    @property
    def past_end(self) -> bool: ...
