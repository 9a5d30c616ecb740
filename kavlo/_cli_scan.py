"""The command line's read loop: feeds one input through a MessageStream and hands items to a renderer."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from itertools import accumulate, compress, repeat
from operator import attrgetter, gt, is_

from kavlo._delimiters import DelimiterTranslator
from kavlo._cli_progress import Progress
from kavlo._cli_render import MISSING_BEGIN_STRING, PREVIEW_BYTES, Renderer
from kavlo._core import Garble, MessageStream, RawMessage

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
_BEGIN = b"8=FIX"
_BARE_BREAKS = frozenset({b"\n", b"\r\n"})
_bytes_of = attrgetter("bytes")
_reason_names: dict[object, str] = {}


def reason_name(garble: Garble) -> str:
    """Return the reason's name, such as "checksum_mismatch"."""
    reason = garble.reason
    name = _reason_names.get(reason)
    if name is None:
        name = _reason_names[reason] = reason.name
    return name


class _IdentityOffsets:
    def advance(self, raws: list[bytes]) -> int:
        return sum(map(len, raws))

    def lengths(self, raws: list[bytes]) -> list[int]:
        return list(map(len, raws))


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
    a missing_begin_string garble that directly follows a structurally skipped garble (only
    possible where a chunk ended) is the rest of it, which a larger buffer would have cut off
    in one piece.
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
        self._offsets = self._translator or _IdentityOffsets()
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
            kinds = list(map(type, items))
            if Garble in kinds:
                self._mixed(items, raws, kinds)
            else:
                self._run(items, raws)  # type: ignore[arg-type]
        self._emit(flush)

    def _emit(self, flush: Callable[[], object] | None) -> None:
        out = self._renderer.take_output()
        if out:
            self._write(out)
            if flush is not None:
                flush()

    def _mixed(self, items: list[RawMessage | Garble], raws: list[bytes], kinds: list[type]) -> None:
        # Inside one chunk no garble can merge with another: a structural skip stops at the next
        # "8=FIX" or leaves only a frame's start, which waits for more input. So only a garble at
        # the chunk's start (joining the pending one) or at its end (which the next chunk may
        # continue) goes through _garble; the rest is handed on in bulk, with C-speed passes.
        count = len(items)
        head = 1 if kinds[0] is Garble and self._pending is not None else 0
        tail = count - 1 if kinds[-1] is Garble and count > head else count
        if head:
            self._garble(items[0], raws[0])  # type: ignore[arg-type]
        if head < tail:
            self._interior(items[head:tail], raws[head:tail], kinds[head:tail])
        if tail < count:
            self._garble(items[-1], raws[-1])  # type: ignore[arg-type]

    def _interior(self, items: list[RawMessage | Garble], raws: list[bytes], kinds: list[type]) -> None:
        if self._pending is not None:
            self._flush_pending()
        garbles = kinds.count(Garble)
        if not garbles:
            self._run(items, raws)  # type: ignore[arg-type]
            return
        garble = list(map(is_, kinds, repeat(Garble)))
        newlines = raws.count(b"\n")
        crlfs = raws.count(b"\r\n")
        loud: list[int] = []
        reasons: list[str] = []
        if self._strict or newlines + crlfs != garbles:
            # Bare line breaks between messages are never reported, unless --strict.
            flags = garble if self._strict else list(map(gt, garble, map(_BARE_BREAKS.__contains__, raws)))
            for index in compress(range(len(items)), flags):
                raw = raws[index]
                if not self._strict and not raw.strip(_LINE_BREAKS):
                    continue
                loud.append(index)
                reasons.append(self._reason(items[index], raw))  # type: ignore[arg-type]
        renderer = self._renderer
        position = self._position
        starts: list[int] | None = None
        lengths: list[int] | None = None
        if loud or renderer.per_message_lengths:
            lengths = self._offsets.lengths(raws)
            starts = list(accumulate(lengths, initial=position))
            total = starts[-1] - position
            garble_size = sum(compress(lengths, garble))
        else:
            # Only bare line breaks: they hold no delimiter text, so their input length is their own.
            total = self._offsets.advance(raws)
            garble_size = newlines + 2 * crlfs
        renderer.segment(items, raws, total - garble_size, garble, loud, reasons, starts, lengths)
        self.problems += len(loud)
        self._position = position + total

    def _run(self, items: list[RawMessage], raws: list[bytes]) -> None:
        """Hand on a run of messages."""
        if self._pending is not None:
            self._flush_pending()
        renderer = self._renderer
        offsets = self._offsets
        position = self._position
        if renderer.per_message_lengths:
            lengths = offsets.lengths(raws)
            size = sum(lengths)
            renderer.messages(items, raws, size, list(accumulate(lengths, initial=position)), lengths)
        else:
            size = offsets.advance(raws)
            renderer.messages(items, raws, size, None, None)
        self._position = position + size

    @staticmethod
    def _reason(garble: Garble, raw: bytes) -> str:
        # Bytes that neither start with "8=FIX" nor could start it are missing_begin_string by the
        # scanner's first rule; that saves the lookup of Garble.reason for most garble.
        if raw.startswith(_BEGIN) or _BEGIN.startswith(raw):
            return reason_name(garble)
        return MISSING_BEGIN_STRING

    def _garble(self, garble: Garble, raw: bytes) -> None:
        reason = self._reason(garble, raw)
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
            head = raw[: PREVIEW_BYTES + 1]
            self._pending = _Pending(reason, self._position, length, head, not raw.strip(_LINE_BREAKS))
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
