"""Type stubs for the compiled module kavlo._analysis."""

from collections.abc import Sequence
from typing import Any, final

_Row = tuple[Any, ...]

@final
class Analyzer:
    def __new__(
        cls,
        *,
        prefix_times: bool = ...,
        heartbeat_margin_ns: int = ...,
        event_limit: int = ...,
        order_limit: int = ...,
        stretch_bytes: int = ...,
        keep_orders: bool = ...,
        slowest: int = ...,
        extra_length_tags: Sequence[int] = ...,
        strict: bool = ...,
        delimiter: bytes | None = ...,
    ) -> Analyzer: ...
    def feed(self, data: bytes, /) -> list[_Row]: ...
    def finish(self) -> list[_Row]: ...
    def summary(self) -> dict[str, Any]: ...
