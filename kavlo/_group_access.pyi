"""Type stubs for the compiled module kavlo._group_access (one message's group entries, for kavlo._groups)."""

from typing import final

from kavlo._core import RawMessage

@final
class GroupAccess:
    def __new__(cls, spec: bytes, /) -> GroupAccess: ...
    # None (no rule), or (rule, delimiter, state, starts): state 0 absent, 1 clean (starts given), 2 the Python walk's.
    def walk(self, message: RawMessage, /) -> tuple[int, int, int, tuple[int, ...] | None] | None: ...

def find(message: RawMessage, start: int, end: int, tag: int, /) -> bytes | None: ...
