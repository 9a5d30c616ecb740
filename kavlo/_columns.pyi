"""Type stubs for the compiled module kavlo._columns."""

from collections.abc import Sequence

_Buffers = tuple[bytes | None, bytes | None, bytes]

def extract(
    records: list[object],
    message_class: type,
    tags: Sequence[int],
    kinds: bytes,
    base: int = ...,
    start: int = ...,
    end: int = ...,
) -> tuple[int, int, bytes, tuple[bytes | None, bytes], list[_Buffers], list[int]]: ...
