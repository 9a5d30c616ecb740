"""Type stubs for the compiled module kavlo._logs, native helpers of kavlo.logs and the command line."""

from typing import Any, Literal, final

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

@final
class Reader:
    """The log records of one input whose delimiter is SOH, fed in chunks (see kavlo._log_scan)."""

    def __new__(
        cls,
        *,
        extra_length_tags: tuple[int, ...] = (),
        strict: bool = False,
        copy: bool = False,
        start: int = 0,
        line_start: bool = True,
        output: Literal["records", "summary", "json"] = "records",
        selected: tuple[int, ...] | None = None,
    ) -> Reader: ...
    @property
    def position(self) -> int: ...
    @property
    def garbles(self) -> int: ...
    def feed(self, chunk: bytes, /) -> list[Any]: ...
    def finish(self) -> list[Any]: ...
    def summary(
        self,
    ) -> tuple[int, int, int, list[tuple[bytes | None, int]], tuple[int, ...], int]: ...
