"""Type stubs for the compiled module kavlo._core."""

import builtins
from collections.abc import Sequence
from typing import Final, final

from kavlo.errors import GarbledReason

__all__ = ["version", "Garble", "MessageStream", "RawMessage", "Tokenizer", "MALFORMED_TAG"]

MALFORMED_TAG: Final[int]
"""The tag given to a field whose tag cannot be read (0)."""

def version() -> str: ...
@final
class RawMessage:
    """One complete, checked FIX message: its frame bytes and its fields in frame order."""

    @property
    def bytes(self) -> builtins.bytes: ...
    def get(self, tag: int) -> builtins.bytes | None: ...
    def entries(self) -> list[tuple[int, builtins.bytes]]: ...

@final
class Garble:
    """Bytes between messages that cannot begin one."""

    @property
    def bytes(self) -> builtins.bytes: ...
    @property
    def reason(self) -> GarbledReason: ...

@final
class Tokenizer:
    """Checks that a bytes object holds exactly one valid frame and splits it into fields."""

    def __new__(cls, *, extra_length_tags: Sequence[int] = ...) -> Tokenizer: ...
    def tokenize(self, data: builtins.bytes) -> RawMessage: ...

@final
class MessageStream:
    """Cuts messages and garble, in stream order, from bytes fed in chunks of any size."""

    def __new__(cls, *, extra_length_tags: Sequence[int] = ...) -> MessageStream: ...
    def feed(self, data: builtins.bytes) -> None: ...
    def next_message(self) -> RawMessage | Garble | None: ...
