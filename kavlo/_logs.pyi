"""Type stubs for the compiled module kavlo._logs, native helpers of kavlo.logs and the command line."""

from typing import Any

def json_lines(
    records: list[Any],
    message_class: type,
    extra_length_tags: tuple[int, ...],
    selected: tuple[int, ...] | None,
    /,
) -> tuple[bytes, int]: ...
def regular_records(
    out: list[Any],
    items: list[Any],
    start: int,
    stop: int,
    position: int,
    message_class: type,
    window: bytes | bytearray,
    window_start: int,
    /,
) -> int | None: ...
def summary_counts(
    records: list[Any], message_class: type, msg_types: dict[Any, int], /
) -> tuple[int, int, int, list[Any]]: ...
