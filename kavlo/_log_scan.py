"""Turns input bytes, fed in chunks, into log records: messages with their line prefix, and joined garble.

How records are formed from the stream's items, so that they never depend on where chunks end:

- A garble absorbs the missing_begin_string pieces behind it. Every other reason starts with
  "8=FIX", so joined garble ends only where a frame or an "8=FIX" begins, wherever the stream
  happened to cut it (a structural skip stops early when a chunk ends in the middle of a text).
- A joined garble directly in front of a message gives the message its prefix: the bytes after
  its last line break, or all of it when it starts a line, unless they begin with "8=FIX" (a
  broken frame on the same line is no prefix) or are longer than MAX_PREFIX.
  `12:00:01 : 8=FIX...` -> prefix b"12:00:01 : "; `8=FIX...<message> trailing 8=FIX...` ->
  garble b" trailing ", since that text does not start a line.
- Without `strict`, line breaks are taken out: each line of a garble is garble of its own, with
  the garble's reason, and empty lines vanish. The line break that ends a line is neither garble
  nor prefix. With `strict`, a garble stays whole, line breaks and all.
- At the end of the input, a frame still waiting in the stream becomes garble with no reason,
  up to the next "8=FIX" after its first byte; the rest is scanned again by a fresh stream, so
  the messages behind a truncated line still come out.
"""

from __future__ import annotations

from itertools import accumulate, compress, repeat
from operator import and_, attrgetter, getitem, is_, not_
from typing import Any, Protocol, TypeVar, cast

from kavlo._core import Garble, MessageStream, RawMessage, Tokenizer
from kavlo._delimiters import DelimiterTranslator
from kavlo._log_records import LogGarble, LogMessage, LogRecord
from kavlo._logs import Reader, regular_records
from kavlo.errors import GarbledReason

BEGIN = b"8=FIX"
SOH = b"\x01"
# The stream's frame limit: the most input a frame, or the choice of an automatic delimiter, waits for.
FRAME_LIMIT = 1 << 20
MAX_PREFIX = 64 * 1024
_MISSING = GarbledReason.missing_begin_string
_new = tuple.__new__
_bytes_of = attrgetter("bytes")
# Whether regular stretches go to the native assembler; the Python passes below are its reference.
# False also keeps input away from the native engine, so that everything runs in Python.
native_regular = True
# Whether input whose delimiter is SOH goes to the native engine (kavlo._logs.Reader), which
# forms the same records as LogScanner by the same rules; LogScanner stays their reference.
native_engine = True

T = TypeVar("T")


class Scanner(Protocol[T]):
    """What scans one input: feed() and finish() give what each step completed, in input order."""

    @property
    def position(self) -> int: ...

    def feed(self, chunk: bytes, /) -> list[T]: ...

    def finish(self) -> list[T]: ...


def uses_engine(delimiter: bytes | None) -> bool:
    """Whether input with this delimiter (None: SOH) goes to the native engine."""
    return (delimiter is None or delimiter == SOH) and native_engine and native_regular


def log_scanner(
    *,
    delimiter: bytes | None = None,
    extra_length_tags: tuple[int, ...] = (),
    strict: bool = False,
    copy: bool = False,
    start: int = 0,
    line_start: bool = True,
) -> Scanner[LogRecord]:
    """The scanner of one input: the native engine where it applies, else LogScanner; the same records."""
    if uses_engine(delimiter):
        reader: Any = Reader(
            extra_length_tags=extra_length_tags, strict=strict, copy=copy, start=start, line_start=line_start
        )
        return cast(Scanner[LogRecord], reader)
    return LogScanner(
        delimiter=delimiter,
        extra_length_tags=extra_length_tags,
        strict=strict,
        copy=copy,
        start=start,
        line_start=line_start,
    )


class LogScanner:
    """Scans one input from input offset `start`; `line_start` says whether a line begins there.

    feed() and finish() return the records completed so far, in input order. `delimiter` is the
    text that stands for SOH in the input (None: SOH itself); offsets and garble bytes always
    refer to the input as given.
    """

    def __init__(
        self,
        *,
        delimiter: bytes | None = None,
        extra_length_tags: tuple[int, ...] = (),
        strict: bool = False,
        copy: bool = False,
        start: int = 0,
        line_start: bool = True,
    ) -> None:
        if delimiter == SOH:
            delimiter = None
        self._delimiter = delimiter
        self._extra_length_tags = extra_length_tags
        self._strict = strict
        self._tokenize = Tokenizer(extra_length_tags=extra_length_tags).tokenize if copy else None
        # A garble starting here starts a line; -1 when the scan starts inside a line.
        self._line_start = start if line_start else -1
        # The garble not yet handed out, since missing_begin_string pieces may still join it.
        self._pending: list[bytes] | None = None
        self._pending_offset = 0
        self._pending_reason: GarbledReason | None = None
        self._restart(start)

    def _restart(self, start: int) -> None:
        self._stream = MessageStream(extra_length_tags=self._extra_length_tags)
        self._translator = DelimiterTranslator(self._delimiter) if self._delimiter is not None else None
        self._position = start  # input offset of the stream's next item
        # The input from the stream's first unconsumed byte on (the stream cannot give it back).
        self._window = bytearray()
        self._window_start = start

    @property
    def position(self) -> int:
        """The input offset up to which records have been formed or are pending."""
        return self._position

    def feed(self, chunk: bytes) -> list[LogRecord]:
        out: list[LogRecord] = []
        if chunk:
            self._window += chunk
            translator = self._translator
            self._stream.feed(translator.translate(chunk) if translator is not None else chunk)
            self._drain(out)
        return out

    def finish(self) -> list[LogRecord]:
        """Form the last records: the unfinished frame, and what a fresh stream finds behind it."""
        out: list[LogRecord] = []
        if self._translator is not None:
            self._stream.feed(self._translator.flush())
            self._drain(out)
        while True:
            tail = bytes(self._window[self._position - self._window_start :])
            if not tail:
                break
            cut = tail.find(BEGIN, 1)
            end = len(tail) if cut < 0 else cut
            self._close(out, False)
            self._pending = [tail[:end]]
            self._pending_offset = self._position
            self._pending_reason = None
            self._restart(self._position + end)
            rest = tail[end:]
            if rest:
                self._window += rest
                translator = self._translator
                self._stream.feed(translator.translate(rest) + translator.flush() if translator is not None else rest)
                self._drain(out)
        self._close(out, False)
        return out

    def _drain(self, out: list[LogRecord]) -> None:
        items: list[RawMessage | Garble] = list(iter(self._stream.next_message, None))
        if items:
            if self._translator is None and not self._strict and self._tokenize is None and native_regular:
                self._native(out, items)
                items = []
        if items:
            raws = list(map(_bytes_of, items))
            if self._translator is None and not self._strict:
                self._fast(out, items, raws)
            else:
                self._each(out, items, raws)
        consumed = self._position - self._window_start
        if consumed:
            del self._window[:consumed]
            self._window_start = self._position

    def _fast(self, out: list[LogRecord], items: list[RawMessage | Garble], raws: list[bytes]) -> None:
        """Most of a timestamped log in C-speed passes: between its first and its last message, a
        chunk whose every garble is one line break and a prefix, between two messages."""
        kinds = list(map(type, items))
        try:
            head = kinds.index(RawMessage) + 1
        except ValueError:
            self._each(out, items, raws)
            return
        tail = len(kinds) - kinds[::-1].index(RawMessage)
        self._each(out, items[:head], raws[:head])
        if head < tail:
            middle = slice(head, tail)
            if not self._regular(out, items[middle], raws[middle], kinds[middle]):
                self._each(out, items[middle], raws[middle])
        self._each(out, items[tail:], raws[tail:])

    def _native(self, out: list[LogRecord], items: list[RawMessage | Garble]) -> None:
        """_fast with the stretch between the first and the last message handed to kavlo._logs,
        which reads each item's bytes itself; the ends go through _each as before."""
        # The first and the last message are near the ends: a chunk starts and ends within a line or two.
        head = next((i for i, item in enumerate(items) if type(item) is RawMessage), -1) + 1
        if not head:
            self._each(out, items, list(map(_bytes_of, items)))
            return
        tail = next(i for i in range(len(items) - 1, -1, -1) if type(items[i]) is RawMessage) + 1
        first = items[:head]
        self._each(out, first, list(map(_bytes_of, first)))
        if head < tail:
            base = self._window_start
            end = regular_records(out, items, head, tail, self._position, LogMessage, self._window, base)
            if end is None:
                middle = items[head:tail]
                self._each(out, middle, list(map(_bytes_of, middle)))
            else:
                self._position = end
        last = items[tail:]
        self._each(out, last, list(map(_bytes_of, last)))

    def _regular(
        self, out: list[LogRecord], items: list[RawMessage | Garble], raws: list[bytes], kinds: list[type]
    ) -> bool:
        """Hand out items that follow a message and end with one, if every garble among them is a
        line break and a prefix between two messages; else do nothing and return False."""
        half = len(kinds) // 2
        if len(kinds) % 2 == 0 and kinds[1::2].count(RawMessage) == half and kinds[0::2].count(Garble) == half:
            return self._alternating(out, items, raws)
        garble = list(map(is_, kinds, repeat(Garble)))
        if any(map(and_, garble, garble[1:])):
            return False  # two garbles in a row may join
        messages = list(map(not_, garble))
        pieces = list(compress(raws, garble))
        prefixes: list[bytes] = []
        if pieces:
            breaks = list(map(bytes.rfind, pieces, repeat(b"\n")))
            width = breaks[0] + 1  # "\n" or "\r\n" before the prefix, the same in every garble
            if width not in (1, 2) or breaks.count(width - 1) != len(breaks):
                return False
            if width == 2 and sum(map(bytes.startswith, pieces, repeat(b"\r\n"))) != len(pieces):
                return False
            prefixes = list(map(getitem, pieces, repeat(slice(width, None))))  # type: ignore[arg-type]
            if any(map(bytes.startswith, prefixes, repeat(BEGIN))) or max(map(len, prefixes)) > MAX_PREFIX:
                return False
        count = len(items) - len(pieces)
        if len(prefixes) != count:  # some messages have no garble in front
            behind = compress([False, *garble], messages)
            found = iter(prefixes)
            prefixes = [next(found) if flag else b"" for flag in behind]
        starts = list(accumulate(map(len, raws), initial=self._position))
        kept = compress(items, messages) if self._tokenize is None else map(self._tokenize, compress(raws, messages))
        out.extend(map(_new, repeat(LogMessage), zip(compress(starts, messages), prefixes, kept)))
        self._position = starts[-1]
        return True

    def _alternating(self, out: list[LogRecord], items: list[RawMessage | Garble], raws: list[bytes]) -> bool:
        """_regular for the commonest stretch: garble, message, garble, message, ... (one message a line)."""
        pieces = raws[0::2]
        breaks = list(map(bytes.rfind, pieces, repeat(b"\n")))
        width = breaks[0] + 1
        if width not in (1, 2) or breaks.count(width - 1) != len(breaks):
            return False
        if width == 2 and sum(map(bytes.startswith, pieces, repeat(b"\r\n"))) != len(pieces):
            return False
        prefixes: list[bytes] = cast(list[bytes], list(map(getitem, pieces, repeat(slice(width, None)))))
        if any(map(bytes.startswith, prefixes, repeat(BEGIN))) or max(map(len, prefixes)) > MAX_PREFIX:
            return False
        starts = list(accumulate(map(len, raws), initial=self._position))
        kept = items[1::2] if self._tokenize is None else list(map(self._tokenize, raws[1::2]))
        out.extend(map(_new, repeat(LogMessage), zip(starts[1::2], prefixes, kept)))
        self._position = starts[-1]
        return True

    def _each(self, out: list[LogRecord], items: list[RawMessage | Garble], raws: list[bytes]) -> None:
        """Hand out items one by one, joining garble and finding prefixes."""
        translator = self._translator
        advance = translator.advance if translator is not None else None
        tokenize = self._tokenize
        append = out.append
        position = self._position
        pending = self._pending
        for item, raw in zip(items, raws):
            length = len(raw) if advance is None else advance([raw])
            if type(item) is RawMessage:
                prefix = b""
                if pending is not None:
                    self._position = position
                    prefix = self._close(out, True)
                    pending = None
                append(_new(LogMessage, (position, prefix, item if tokenize is None else tokenize(raw))))
            else:
                data = raw if advance is None else self._input(position, position + length)
                # Only missing_begin_string pieces fail to start with "8=FIX".
                begins = raw.startswith(BEGIN)
                if pending is not None and not begins:
                    pending.append(data)
                else:
                    if pending is not None:
                        self._close(out, False)
                    pending = self._pending = [data]
                    self._pending_offset = position
                    self._pending_reason = item.reason if begins else _MISSING
            position += length
        self._position = position

    def _input(self, start: int, end: int) -> bytes:
        base = self._window_start
        return bytes(self._window[start - base : end - base])

    def _close(self, out: list[LogRecord], before_message: bool) -> bytes:
        """Hand out the pending garble; return the prefix it gives the message that follows, if any."""
        pending = self._pending
        if pending is None:
            return b""
        self._pending = None
        data = pending[0] if len(pending) == 1 else b"".join(pending)
        offset = self._pending_offset
        prefix = b""
        if before_message:
            cut = data.rfind(b"\n") + 1
            if (
                (cut or offset == self._line_start)
                and cut < len(data)
                and len(data) - cut <= MAX_PREFIX
                and not data.startswith(BEGIN, cut)
            ):
                prefix = data[cut:]
                data = data[:cut]
        reason = self._pending_reason
        if self._strict:
            if data:
                out.append(_new(LogGarble, (offset, data, reason)))
        elif data != b"\n" and data != b"\r\n":
            _lines(out, data, offset, reason)
        return prefix


def _lines(out: list[LogRecord], data: bytes, offset: int, reason: GarbledReason | None) -> None:
    """Hand out each line of a garble as garble of its own, without its line break; skip empty lines."""
    start = 0
    end = data.find(b"\n")
    while end >= 0:
        stop = end - 1 if end > start and data[end - 1] == 13 else end  # "\r\n" ends a line too
        if stop > start:
            out.append(_new(LogGarble, (offset + start, data[start:stop], reason)))
        start = end + 1
        end = data.find(b"\n", start)
    if start < len(data):
        out.append(_new(LogGarble, (offset + start, data[start:] if start else data, reason)))


def _first_delimiter(window: bytes) -> bytes | None:
    """The stand-in for SOH closing a BeginString, given the bytes from the fifth on; None if none."""
    best: tuple[int, bytes] | None = None
    # The BeginString's SOH stands at index 5 to 16 of a frame, so in the first 12 bytes here.
    for candidate in (SOH, b"|", b"^A"):
        found = window.find(candidate, 0, 11 + len(candidate))
        if found >= 0 and (best is None or found < best[0]):
            best = (found, candidate)
    return None if best is None else best[1]


class DelimiterDetector:
    """Chooses SOH, "|" or "^A" from the first frame of the input, whatever the chunks.

    The choice is the stand-in that closes the BeginString of the first "8=FIX" that has one,
    within the first FRAME_LIMIT bytes; SOH when there is none. feed() gives None until it is
    made; held() then gives the input seen so far.
    """

    _WINDOW = 13  # the bytes after "8=FIX" that can hold the BeginString's closing stand-in

    def __init__(self) -> None:
        self._head = bytearray()
        self._search = 0  # where to look for the next "8=FIX"
        self._found = -1  # the "8=FIX" being examined

    def feed(self, chunk: bytes) -> bytes | None:
        self._head += chunk
        return self._decide(final=False)

    def finish(self) -> bytes:
        decided = self._decide(final=True)
        assert decided is not None
        return decided

    def held(self) -> bytes:
        head = bytes(self._head)
        self._head = bytearray()
        return head

    def _decide(self, final: bool) -> bytes | None:
        head = self._head
        full = final or len(head) >= FRAME_LIMIT
        limit = min(len(head), FRAME_LIMIT)
        while True:
            if self._found < 0:
                self._found = head.find(BEGIN, self._search, limit)
                if self._found < 0:
                    self._search = max(limit - len(BEGIN) + 1, 0)
                    return SOH if full else None
            start = self._found + len(BEGIN)
            if start + self._WINDOW > limit and not full:
                return None
            chosen = _first_delimiter(bytes(head[start : min(start + self._WINDOW, limit)]))
            if chosen is not None:
                return chosen
            self._search = self._found + 1
            self._found = -1
