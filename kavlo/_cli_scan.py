"""The command line's read loop: feeds one input through a MessageStream and hands items to a renderer."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from operator import attrgetter

from kavlo._cli_offsets import DelimiterTranslator, IdentityOffsets
from kavlo._cli_progress import Progress
from kavlo._cli_render import PREVIEW_BYTES, Renderer
from kavlo._core import Garble, MessageStream, RawMessage

MISSING_BEGIN_STRING = "missing_begin_string"
# Reasons whose skip the scanner computes from what is buffered; the bytes behind such a garble
# may come out as a further missing_begin_string garble only because a chunk ended there.
_STRUCTURAL = frozenset(
    {
        "missing_begin_string",
        "malformed_begin_string",
        "missing_body_length",
        "malformed_body_length",
        "body_length_mismatch",
        "frame_too_large",
    }
)
_LINE_BREAKS = b"\r\n"
_bytes_of = attrgetter("bytes")
_reason_names: dict[object, str] = {}


def reason_name(garble: Garble) -> str:
    """Return the reason's name, such as "checksum_mismatch"."""
    reason = garble.reason
    name = _reason_names.get(reason)
    if name is None:
        value = getattr(reason, "value", None)
        name = value if isinstance(value, str) else str(getattr(reason, "name", reason))
        _reason_names[reason] = name
    return name


class _Pending:
    """A garble not yet written: a following missing_begin_string piece may still belong to it."""

    __slots__ = ("reason", "offset", "length", "head", "breaks_only")

    def __init__(self, reason: str, offset: int, length: int, head: bytes, breaks_only: bool) -> None:
        self.reason = reason
        self.offset = offset
        self.length = length
        self.head = head
        self.breaks_only = breaks_only


class InputScan:
    """Scans one input as its own stream; offsets count bytes from the start of that input.

    Garble is merged across chunk boundaries, so the output never depends on the chunk size:
    a missing_begin_string garble that directly follows a structurally skipped garble is the
    continuation of it that a larger buffer would have cut off in one piece.
    """

    def __init__(
        self,
        renderer: Renderer,
        write: Callable[[bytes], object],
        *,
        extra_length_tags: Sequence[int],
        delimiter: bytes | None,
        strict: bool,
    ) -> None:
        self._renderer = renderer
        self._write = write
        self._stream = MessageStream(extra_length_tags=extra_length_tags)
        self._translator = DelimiterTranslator(delimiter) if delimiter else None
        self._offsets = self._translator or IdentityOffsets()
        self._strict = strict
        self._position = 0  # input offset of the next item
        self._pending: _Pending | None = None
        self.input_bytes = 0
        self.problems = 0  # garbles written and unfinished tails: what --check fails on

    def run(
        self,
        read: Callable[[int], bytes],
        chunk_size: int,
        progress: Progress | None,
        flush: Callable[[], object] | None,
    ) -> None:
        """Scan everything that read() gives; flush, if given, runs after each chunk's output."""
        translator = self._translator
        take = self._take
        while True:
            chunk = read(chunk_size)
            if not chunk:
                break
            self.input_bytes += len(chunk)
            take(translator.translate(chunk) if translator else chunk, flush)
            if progress is not None:
                progress.update(self.input_bytes)
        if translator:
            take(translator.flush(), flush)
        self._flush_pending()
        remaining = self.input_bytes - self._position
        if remaining:
            self.problems += 1
            self._renderer.unfinished(self._position, remaining)
        self._emit(flush)

    def _take(self, data: bytes, flush: Callable[[], object] | None) -> None:
        stream = self._stream
        stream.feed(data)
        items: list[RawMessage | Garble] = list(iter(stream.next_message, None))
        if items:
            raws = list(map(_bytes_of, items))
            if Garble in map(type, items):
                self._mixed(items, raws)
            else:
                self._messages(items, raws)  # type: ignore[arg-type]
        self._emit(flush)

    def _emit(self, flush: Callable[[], object] | None) -> None:
        out = self._renderer.take_output()
        if out:
            self._write(out)
            if flush is not None:
                flush()

    def _mixed(self, items: list[RawMessage | Garble], raws: list[bytes]) -> None:
        run = 0
        for index in [i for i, kind in enumerate(map(type, items)) if kind is Garble]:
            if run < index:
                self._messages(items[run:index], raws[run:index])  # type: ignore[arg-type]
            self._garble(items[index], raws[index])  # type: ignore[arg-type]
            run = index + 1
        if run < len(items):
            self._messages(items[run:], raws[run:])  # type: ignore[arg-type]

    def _messages(self, items: list[RawMessage], raws: list[bytes]) -> None:
        if self._pending is not None:
            self._flush_pending()
        renderer = self._renderer
        if renderer.per_message_lengths:
            lengths = self._offsets.lengths(raws)
            size = sum(lengths)
        else:
            lengths = None
            size = self._offsets.advance(raws)
        renderer.messages(items, raws, self._position, lengths)
        self._position += size

    def _garble(self, garble: Garble, raw: bytes) -> None:
        reason = reason_name(garble)
        length = self._offsets.advance([raw])
        pending = self._pending
        if pending is not None and reason == MISSING_BEGIN_STRING and pending.reason in _STRUCTURAL:
            pending.length += length
            pending.breaks_only = pending.breaks_only and not raw.strip(_LINE_BREAKS)
            if len(pending.head) <= PREVIEW_BYTES:
                pending.head += raw[: PREVIEW_BYTES + 1 - len(pending.head)]
        else:
            if pending is not None:
                self._flush_pending()
            self._pending = _Pending(reason, self._position, length, raw[: PREVIEW_BYTES + 1], not raw.strip(_LINE_BREAKS))
        self._position += length

    def _flush_pending(self) -> None:
        pending = self._pending
        if pending is None:
            return
        self._pending = None
        if pending.breaks_only and not self._strict:
            self._renderer.line_breaks(pending.length)
        else:
            self.problems += 1
            self._renderer.garble(pending.reason, pending.offset, pending.length, pending.head)
