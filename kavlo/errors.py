"""Exceptions raised for bytes that are not exactly one valid FIX frame, and the reasons a frame is garbled."""

from __future__ import annotations

import operator
from enum import IntEnum

__all__ = [
    "FrameError",
    "GarbledError",
    "GarbledReason",
    "IncompleteError",
    "TooLargeToIndexError",
    "TrailingBytesError",
]

# The largest frame a message can index: its field offsets are unsigned 32-bit.
_MAX_INDEXABLE_FRAME = 4294967295


class GarbledReason(IntEnum):
    """Why a buffer cannot begin a valid frame; the codes are fixed and the names identify them in text."""

    missing_begin_string = 0
    malformed_begin_string = 1
    missing_body_length = 2
    malformed_body_length = 3
    body_length_mismatch = 4
    missing_msg_type = 5
    malformed_checksum = 6
    checksum_mismatch = 7
    frame_too_large = 8

    @classmethod
    def _missing_(cls, value: object) -> GarbledReason | None:
        # The native layer names reasons by text, so GarbledReason("checksum_mismatch") is the member.
        if isinstance(value, str):
            return cls.__members__.get(value)
        return None


class FrameError(ValueError):
    """Base of every error saying the bytes given are not exactly one valid frame."""


class GarbledError(FrameError):
    """The bytes cannot begin a valid frame; `reason` says why."""

    reason: GarbledReason

    def __init__(self, reason: str | int) -> None:
        # args stay exactly what the caller passed, so pickling rebuilds the same error.
        super().__init__(reason)
        # A name reaches its member through _missing_, which the enum's typed signature does not know.
        self.reason = GarbledReason(reason)  # type: ignore[arg-type]

    def __str__(self) -> str:
        return f"garbled frame: {self.reason.name}"


class IncompleteError(FrameError):
    """The bytes are only the beginning of a frame; more are needed to decide."""

    def __init__(self) -> None:
        super().__init__()

    def __str__(self) -> str:
        return "incomplete frame: more bytes are needed"


class TrailingBytesError(FrameError):
    """A valid frame of `frame_length` bytes starts the input, but more bytes follow it."""

    frame_length: int

    def __init__(self, frame_length: int) -> None:
        super().__init__(frame_length)
        self.frame_length = operator.index(frame_length)

    def __str__(self) -> str:
        return f"trailing bytes after a frame of {self.frame_length} bytes"


class TooLargeToIndexError(FrameError):
    """The frame's declared length is beyond what a message can index."""

    def __init__(self) -> None:
        super().__init__()

    def __str__(self) -> str:
        return f"frame too large to index: its declared length exceeds {_MAX_INDEXABLE_FRAME} bytes"
