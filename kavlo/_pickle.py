"""Pickling of kavlo._core's RawMessage, so that messages and the log records holding them travel to worker processes.

A RawMessage is its frame's bytes split by a tokenizer with its length tags. Its pickle is the
frame and the extra length tags the split needs, and unpickling tokenizes the frame again: the
fields come out as they were, and no instance is ever made but by the tokenizer. The length tags
are read off the fields themselves: only a length-counted data field can hold an SOH, so the tag
in front of each field whose value holds one is a length tag of the split (a built-in one given
again changes nothing). Registered through copyreg when the package first hands out a kavlo._core
class, or a log record, so pickle, copy and deepcopy use it.
"""

from __future__ import annotations

import copyreg
from typing import Any

from kavlo._core import RawMessage, Tokenizer
from kavlo.errors import FrameError

_registered = False


def _length_tags(message: RawMessage) -> tuple[int, ...]:
    entries = message.entries()
    return tuple(sorted({entries[i - 1][0] for i in range(1, len(entries)) if b"\x01" in entries[i][1]}))


def rebuild(frame: bytes, extra_length_tags: tuple[int, ...]) -> RawMessage:
    """The message of `frame` split with these extra length tags (what a pickle holds). A message
    that a log read with repair=True took as written, its BodyLength declared wrong, is split as
    written (only such a frame: any other fault raises as tokenize does)."""
    try:
        return Tokenizer(extra_length_tags=extra_length_tags).tokenize(frame)
    except FrameError as error:
        from kavlo._logs import repaired_message

        try:
            return repaired_message(frame, extra_length_tags=extra_length_tags)
        except ValueError:
            raise error from None


def _reduce(message: RawMessage) -> tuple[Any, tuple[bytes, tuple[int, ...]]]:
    return rebuild, (message.bytes, _length_tags(message))


def register() -> None:
    """Make pickle, copy and deepcopy take RawMessage apart and put it together as above."""
    global _registered
    if not _registered:
        copyreg.pickle(RawMessage, _reduce)
        _registered = True
