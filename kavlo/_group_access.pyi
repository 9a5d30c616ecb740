"""Type stubs for the compiled module kavlo._group_access (one message's group entries, for kavlo._groups)."""

from collections.abc import Iterator
from typing import Any, final

from typing_extensions import disjoint_base

from kavlo._core import RawMessage

# The base of kavlo._groups.GroupEntry (native fields: no other native base can join it).
@disjoint_base
class EntrySlice:
    def get(self, tag: int | str, /) -> bytes | None: ...
    @property
    def _message(self) -> RawMessage | None: ...
    @property
    def _start(self) -> int: ...
    @property
    def _end(self) -> int: ...

# The base of kavlo._groups.Group: its five attributes, iteration over and the length of `entries`.
@disjoint_base
class GroupSlice:
    tag: int
    delimiter: int
    count: int | None
    entries: list[Any]
    problems: list[str]
    def __iter__(self) -> Iterator[Any]: ...
    def __len__(self) -> int: ...

@final
class GroupAccess:
    def __new__(cls, layout: bytes, group_class: type, entry_class: type, undecided: int, /) -> GroupAccess: ...
    # A new group_class instance, or None where kavlo._groups walks the message itself.
    def walk(self, message: RawMessage, /) -> Any: ...

def find(message: RawMessage, start: int, end: int, tag: int, /) -> bytes | None: ...
