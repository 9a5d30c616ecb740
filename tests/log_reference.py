"""The reference model of log records: how records are formed from a stream's items, in plain Python.

The native log engine (kavlo-logs/include/kavlo/logs/engine.hpp) forms exactly these records,
JSON lines and summary counts; the tests compare the two over every delimiter, option, chunk size
and byte range. A change to a record rule changes this model in the same commit.

The rules:

- A garble absorbs the missing_begin_string pieces behind it. Every other reason starts with
  "8=FIX", so joined garble ends only where a frame or an "8=FIX" begins, wherever the stream
  happened to cut it (a structural skip stops early when a chunk ends in the middle of a text).
- A joined garble directly in front of a message gives the message its prefix: the bytes after
  its last line break, or all of it when it starts a line, unless they begin with "8=FIX" (a
  broken frame on the same line is no prefix) or are longer than MAX_PREFIX.
- A line break is "\n", "\r\n" or a lone "\r"; "\r\r\n" is two.
- Without `strict`, line breaks are taken out: each line of a garble is garble of its own, with
  the garble's reason, and empty lines vanish. With `strict`, a garble stays whole.
- A garble record (a line, or with `strict` a whole garble) is cut at every multiple of
  GARBLE_PIECE that lies more than MAX_PREFIX bytes before its end, each piece a record.
- At the end of the input, a frame still waiting in the stream becomes garble with no reason,
  up to the next "8=FIX" after its first byte; the rest is scanned again by a fresh stream.
- A delimiter other than SOH is replaced by SOH (DelimiterTranslator, exactly as one replace of
  the whole input), and offsets, garble bytes and prefixes map back to the input as given.
- With `repair`, the first line of a garble that begins with "8=FIX" where a line begins, when
  it is whole (a line break ends it within the garble, or the input ends there), becomes a
  repaired message if its SOH form (the line translated alone), no longer than MAX_FRAME, is
  one frame but for one fault (repaired_frame): missing_final_delimiter (no SOH at its end; the
  line and an SOH are exactly one valid frame) or body_length_mismatch (its BodyLength digits
  differ from its body's length, its checksum verifies as written, and with the body's length
  and that frame's checksum it is one valid frame; the message is the line as written). An
  input line longer than MAX_FRAME times the stand-in's width (at most 2) is never repaired.
  The rest of the garble then goes on as garble behind a message would (missing_begin_string).
"""

from __future__ import annotations

import json
import re
from bisect import bisect_left
from collections import Counter
from itertools import repeat
from typing import Any

from kavlo._core import Garble, MessageStream, RawMessage, Tokenizer
from kavlo._log_records import LogGarble, LogMessage, LogRecord, LogText
from kavlo._logs import repaired_message
from kavlo.errors import FrameError, GarbledReason

BEGIN = b"8=FIX"
SOH = b"\x01"
MAX_PREFIX = 64 * 1024
# Garble records are cut at the multiples of this input offset that lie more than a prefix before their end.
GARBLE_PIECE = 1 << 20
_LINE_BREAK = re.compile(rb"\r\n|\r|\n")
# The stream's frame limit, which no repaired frame passes.
MAX_FRAME = 1 << 20
# A line whose SOH form ends in SOH: BeginString up to its SOH, BodyLength, body, CheckSum.
_WRITTEN = re.compile(rb"([^\x01]*\x01)9=([0-9]{1,10})\x01(.*\x01)10=([0-9]{3})\x01", re.S)
_MISSING = GarbledReason.missing_begin_string
_new = tuple.__new__


class DelimiterTranslator:
    """Replaces every occurrence of a delimiter by SOH, chunk by chunk, exactly as one replace of the whole input.

    The scanned (translated) stream is shorter than the input by len(delimiter) - 1 bytes for each
    replaced delimiter. Items leave the stream in order and without gaps, so the input length of
    an item is its own length plus that excess for each replaced delimiter inside it; a replaced
    delimiter is an SOH of the item that was not already an SOH in the input. SOH bytes of the
    input are rare in such logs, so their translated positions are simply kept in a sorted list.
    """

    def __init__(self, delimiter: bytes) -> None:
        if not delimiter or (SOH in delimiter and delimiter != SOH):
            raise ValueError("the delimiter must be non-empty and must not contain SOH")
        self._delimiter = delimiter
        self._width = len(delimiter)
        self._excess = self._width - 1
        # With a self-overlapping delimiter ("aa") the leftmost-first choice of matches depends on
        # everything before, so the end of the last match must be found by scanning in order.
        self._overlapping = any(delimiter[-j:] == delimiter[:j] for j in range(1, self._width))
        self._carry = b""
        self._translated = 0  # translated bytes handed out so far
        self._scanned = 0  # translated position up to which items have been accounted for
        self._input_soh: list[int] = []  # translated positions of SOH bytes that were SOH in the input
        self._next_soh = 0  # first entry of _input_soh at or after _scanned

    def translate(self, chunk: bytes) -> bytes:
        """Translate the next chunk of input; a tail that may start a delimiter is held back."""
        data = self._carry + chunk if self._carry else chunk
        cut = self._safe_cut(data)
        head = data if cut == len(data) else data[:cut]
        self._carry = data[cut:]
        return self._replace(head)

    def flush(self) -> bytes:
        """Return the held-back tail at end of input; it is shorter than the delimiter, so holds none."""
        tail, self._carry = self._carry, b""
        return self._replace(tail)

    def advance(self, raws: list[bytes]) -> int:
        """Return the input length of these consecutive items, which follow those accounted for."""
        length = sum(map(len, raws))
        if not self._excess:
            return length
        soh = sum(map(bytes.count, raws, repeat(SOH)))
        end = self._scanned + length
        return length + self._excess * (soh - self._input_soh_before(end))

    def lengths(self, raws: list[bytes]) -> list[int]:
        """Return the input length of each of these consecutive items."""
        if not self._excess:
            return list(map(len, raws))
        return [self.advance([raw]) for raw in raws]

    def _replace(self, head: bytes) -> bytes:
        if self._excess and SOH in head:
            self._note_input_soh(head)
        out = head.replace(self._delimiter, SOH) if self._delimiter != SOH else head
        self._translated += len(out)
        return out

    def _note_input_soh(self, head: bytes) -> None:
        # A delimiter holds no SOH, so no match spans an SOH and counting restarts cleanly after each.
        base = self._translated
        delimiter = self._delimiter
        replaced = 0
        previous = 0
        position = head.find(SOH)
        while position >= 0:
            replaced += head.count(delimiter, previous, position)
            self._input_soh.append(base + position - replaced * self._excess)
            previous = position + 1
            position = head.find(SOH, previous)

    def _input_soh_before(self, end: int) -> int:
        """Count input SOH bytes between the last accounted position and end, and move past them."""
        self._scanned = end
        marks = self._input_soh
        if not marks:
            return 0
        start = self._next_soh
        stop = bisect_left(marks, end, start)
        if stop > 65536:
            del marks[:stop]
            self._next_soh = 0
        else:
            self._next_soh = stop
        return stop - start

    def _safe_cut(self, data: bytes) -> int:
        """Return the first position from which the bytes may still begin a delimiter with more input."""
        n = len(data)
        width = self._width
        if width == 1:
            return n
        floor = n - width + 1
        if self._overlapping:
            floor = max(floor, self._last_match_end(data))
        delimiter = self._delimiter
        for start in range(max(floor, 0), n):
            if delimiter.startswith(data[start:]):
                return start
        return n

    def _last_match_end(self, data: bytes) -> int:
        delimiter = self._delimiter
        end = 0
        position = data.find(delimiter)
        while position >= 0:
            end = position + self._width
            position = data.find(delimiter, end)
        return end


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
        repair: bool = False,
    ) -> None:
        if delimiter == SOH:
            delimiter = None
        self._delimiter = delimiter
        self._extra_length_tags = extra_length_tags
        self._strict = strict
        self._repair = repair
        # The input in front of the stream's next item ends a line (or a line begins there).
        self._after_break = line_start
        # The pending garble began with "8=FIX" where a line begins (with repair).
        self._candidate = False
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
            self._candidate = self._repair and self._after_break and tail.startswith(BEGIN)
            self._after_break = tail[end - 1 : end] in (b"\n", b"\r")
            self._restart(self._position + end)
            rest = tail[end:]
            if rest:
                self._window += rest
                translator = self._translator
                self._stream.feed(translator.translate(rest) + translator.flush() if translator is not None else rest)
                self._drain(out)
        self._close(out, False, final=True)
        return out

    def _drain(self, out: list[LogRecord]) -> None:
        items: list[RawMessage | Garble] = list(iter(self._stream.next_message, None))
        if items:
            self._each(out, items, [item.bytes for item in items])
        consumed = self._position - self._window_start
        if consumed:
            del self._window[:consumed]
            self._window_start = self._position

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
                append(_new(LogMessage, (position, prefix, item if tokenize is None else tokenize(raw), None)))
                self._after_break = False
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
                    self._candidate = self._repair and begins and self._after_break
                self._after_break = data[-1:] in (b"\n", b"\r")
            position += length
        self._position = position

    def _input(self, start: int, end: int) -> bytes:
        base = self._window_start
        return bytes(self._window[start - base : end - base])

    def _close(self, out: list[LogRecord], before_message: bool, final: bool = False) -> bytes:
        """Hand out the pending garble; return the prefix it gives the message that follows, if any.
        `final`: the input ends behind it."""
        pending = self._pending
        if pending is None:
            return b""
        self._pending = None
        data = pending[0] if len(pending) == 1 else b"".join(pending)
        offset = self._pending_offset
        reason = self._pending_reason
        if self._candidate:
            self._candidate = False
            found = _LINE_BREAK.search(data)
            if found is not None or final:
                end = len(data) if found is None else found.start()
                repaired = repaired_frame(data[:end], self._delimiter, self._extra_length_tags)
                if repaired is not None:
                    out.append(_new(LogMessage, (offset, b"", *repaired)))
                    data, offset, reason = data[end:], offset + end, _MISSING
                    if not data:
                        return b""
        prefix = b""
        reach = offset + len(data)  # how far the garble reaches, prefix included
        if before_message:
            cut = max(data.rfind(b"\n"), data.rfind(b"\r")) + 1  # past the last line break
            if (
                (cut or offset == self._line_start)
                and cut < len(data)
                and len(data) - cut <= MAX_PREFIX
                and not data.startswith(BEGIN, cut)
            ):
                prefix = data[cut:]
                data = data[:cut]
        if self._strict:
            _pieces(out, data, offset, reach, reason, None)
        else:
            _lines(out, data, offset, reason, self._delimiter or SOH)
        return prefix


def repaired_frame(line: bytes, delimiter: bytes | None, extra_length_tags: tuple[int, ...]) -> tuple[RawMessage, str] | None:
    """The repaired message of a whole line (input bytes, no line break) and why, or None."""
    if not line.startswith(BEGIN) or len(line) > MAX_FRAME * min(len(delimiter or SOH), 2):
        return None
    frame = line
    if delimiter is not None:
        translator = DelimiterTranslator(delimiter)
        frame = translator.translate(line) + translator.flush()
    if not frame:
        return None
    tokenize = Tokenizer(extra_length_tags=extra_length_tags).tokenize
    if not frame.endswith(SOH):
        frame += SOH
        if len(frame) > MAX_FRAME:
            return None
        try:
            return tokenize(frame), "missing_final_delimiter"
        except FrameError:
            return None
    written = _WRITTEN.fullmatch(frame)
    if len(frame) > MAX_FRAME or written is None:
        return None
    head, declared, body, checksum = written.groups()
    if int(declared) == len(body) or sum(frame[:-7]) % 256 != int(checksum):
        return None
    fixed = head + b"9=%d\x01" % len(body) + body + b"10="
    try:
        tokenize(fixed + b"%03d\x01" % (sum(fixed[:-3]) % 256))
    except FrameError:
        return None
    return repaired_message(frame, extra_length_tags=extra_length_tags), "body_length_mismatch"


def _lines(out: list[LogRecord], data: bytes, offset: int, reason: GarbledReason | None, delimiter: bytes) -> None:
    """Hand out each line of a garble as a record of its own, without its line break ("\n",
    "\r\n" or a lone "\r"), in pieces; skip empty lines. A piece that looks like no FIX is text;
    the garble's reason covers its first line only, the others that look like FIX being
    missing_begin_string."""
    start = 0
    for found in _LINE_BREAK.finditer(data):
        if found.start() > start:
            _pieces(out, data[start : found.start()], offset + start, offset + found.start(), reason, delimiter)
        start = found.end()
        reason = _MISSING
    if start < len(data):
        _pieces(out, data[start:], offset + start, offset + len(data), reason, delimiter)


def looks_like_fix(data: bytes, delimiter: bytes) -> bool:
    """Whether a line (or piece) holds "8=FIX", or two fields in a row: digits (not inside a
    longer run), "=", bytes up to a delimiter, then right after it digits, "=" and bytes up to
    another delimiter. A delimiter is `delimiter` or SOH (a real SOH stays SOH in a log written
    with a stand-in)."""
    if BEGIN in data:
        return True
    d = rb"(?:" + re.escape(delimiter) + rb"|\x01)"
    field = rb"[0-9]+=(?:(?!" + d + rb").)*" + d
    return re.search(rb"(?<![0-9])" + field + field, data, re.S) is not None


def _pieces(
    out: list[LogRecord], data: bytes, offset: int, reach: int, reason: GarbledReason | None, delimiter: bytes | None
) -> None:
    """One garble record cut at every multiple m of GARBLE_PIECE with offset < m and
    m + MAX_PREFIX + 1 <= reach, how far the record is known to reach. With a `delimiter` (not
    strict), each piece that starts no frame (its reason is missing_begin_string) and looks like
    no FIX is text."""
    if not data:
        return
    start = offset
    cut = (offset // GARBLE_PIECE + 1) * GARBLE_PIECE
    bounds = []
    while cut < offset + len(data) and cut + MAX_PREFIX + 1 <= reach:
        bounds.append((start, cut))
        start = cut
        cut += GARBLE_PIECE
    bounds.append((start, offset + len(data)))
    for begin, end in bounds:
        piece = data[begin - offset : end - offset]
        if delimiter is not None and reason is _MISSING and not looks_like_fix(piece, delimiter):
            out.append(_new(LogText, (begin, piece)))
        else:
            out.append(_new(LogGarble, (begin, piece, reason)))


def reference_records(data: bytes, chunk: int = 1 << 20, **options: Any) -> list[LogRecord]:
    """The records of `data` fed to the model in chunks of `chunk` bytes."""
    scanner = LogScanner(**options)
    out: list[LogRecord] = []
    for start in range(0, len(data), chunk):
        out += scanner.feed(data[start : start + chunk])
    return out + scanner.finish()


def reason_text(record: LogGarble) -> str:
    return "unfinished" if record.reason is None else record.reason.name


_encode = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False, check_circular=False).encode


def json_lines(records: list[LogRecord], selected: frozenset[int] | None = None) -> bytes:
    """The lines of --json for these records."""
    lines: list[str] = []
    for record in records:
        if type(record) is LogMessage:
            entries = record.message.entries()
            fields = [[tag, value.decode("latin-1")] for tag, value in entries if selected is None or tag in selected]
            malformed = ',"malformed":true' if any(tag == 0 for tag, _ in entries) else ""
            repaired = "" if record.repaired is None else f',"repaired":"{record.repaired}"'
            lines.append(
                f'{{"type":"message","offset":{record.offset},"prefix":{_encode(record.prefix.decode("latin-1"))},'
                f'"fields":{_encode(fields)}{malformed}{repaired}}}'
            )
        elif type(record) is LogText:
            lines.append(f'{{"type":"text","offset":{record.offset},"data":{_encode(record.data.decode("latin-1"))}}}')
        else:
            assert type(record) is LogGarble
            lines.append(
                f'{{"type":"garble","offset":{record.offset},"reason":"{reason_text(record)}",'
                f'"data":{_encode(record.data.decode("latin-1"))}}}'
            )
    return "".join(line + "\n" for line in lines).encode("utf-8")


def summary_counts(records: list[LogRecord]) -> dict[str, Any]:
    """What --summary counts of these records."""
    messages = [record for record in records if type(record) is LogMessage]
    garbles = [record for record in records if type(record) is LogGarble]
    texts = [record for record in records if type(record) is LogText]
    return {
        "texts": len(texts),
        "text_bytes": sum(len(record.data) for record in texts),
        "malformed": sum(1 for record in messages if record.message.get(0) is not None),
        "messages": len(messages),
        "message_bytes": sum(len(record.message.bytes) for record in messages),
        "prefix_bytes": sum(len(record.prefix) for record in messages),
        "msg_types": Counter(record.message.get(35) for record in messages),
        "reasons": Counter(reason_text(record) for record in garbles),  # type: ignore[arg-type]
        "garble_bytes": sum(len(record.data) for record in garbles),  # type: ignore[union-attr]
        "repaired": Counter(record.repaired for record in messages if record.repaired is not None),
    }


def holds(message: RawMessage, conditions: tuple[tuple[int, bytes], ...]) -> bool:
    """Whether every (tag, value) condition of --where holds: any field with the tag has the value."""
    entries = message.entries()
    return all((tag, value) in entries for tag, value in conditions)
