"""Type stubs for the compiled module kavlo._group_access (one message's group entries, for kavlo._groups)."""

from typing import Any, final

from kavlo._core import RawMessage

@final
class GroupAccess:
    def __new__(cls, spec: bytes, group_class: type, entry_class: type, undecided: int, /) -> GroupAccess: ...
    # A new group_class instance, or None where kavlo._groups walks the message itself.
    def walk(self, message: RawMessage, /) -> Any: ...

def find(message: RawMessage, start: int, end: int, tag: int, /) -> bytes | None: ...
