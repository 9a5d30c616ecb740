"""Type stubs for the compiled module kavlo._logs, the native log reader of kavlo.logs and the command line."""

from collections.abc import Sequence
from typing import Any, Literal, final

from kavlo._core import RawMessage

@final
class Reader:
    """The log records of one input, fed in chunks (see kavlo._log_scan)."""

    def __new__(
        cls,
        *,
        extra_length_tags: Sequence[int] = (),
        strict: bool = False,
        copy: bool = False,
        start: int = 0,
        line_start: bool = True,
        output: Literal["records", "summary", "json"] = "records",
        selected: tuple[int, ...] | None = None,
        delimiter: bytes | None = None,
        where: bytes | tuple[tuple[int, bytes], ...] | None = None,
        repair: bool = False,
    ) -> Reader: ...
    @property
    def position(self) -> int: ...
    @property
    def garbles(self) -> int: ...
    @property
    def texts(self) -> int: ...
    @property
    def malformed(self) -> int: ...
    @property
    def repaired(self) -> int: ...
    def feed(self, chunk: bytes, /) -> list[Any]: ...
    def finish(self) -> list[Any]: ...
    def summary(
        self,
    ) -> tuple[int, int, int, list[tuple[bytes | None, int]], tuple[int, ...], int, int, int, dict[str, int]]: ...

def repaired_message(frame: bytes, *, extra_length_tags: tuple[int, ...] = ()) -> RawMessage: ...
