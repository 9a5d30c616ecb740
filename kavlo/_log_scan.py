"""The scanner of one log input, the native log engine (kavlo._logs.Reader), and the choice of delimiter.

Every route of the package (kavlo.logs.read, the tables, byte ranges, the command line) reads
through reader(), so records are formed by one set of rules, written in kavlo-logs/ (engine.hpp):

- A garble absorbs the missing_begin_string pieces behind it. Every other reason starts with
  "8=FIX", so joined garble ends only where a frame or an "8=FIX" begins, wherever the stream
  happened to cut it.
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
- A delimiter other than SOH ("|", "^A") is replaced by SOH before the scan, exactly as one
  replace of the whole input would; offsets, garble and prefixes are of the input as given.
- With `repair` only, a whole line (its "8=FIX" at the line's start, its frame at the line's end)
  that is one frame but for a missing final delimiter, or a BodyLength that disagrees where the
  CheckSum verifies, is a LogMessage with `repaired` set to why.

The reference model of these rules is tests/log_reference.py.
"""

from __future__ import annotations

from typing import Any, Literal, Protocol, TypeVar, cast

from kavlo._filters import Filter
from kavlo._logs import Reader
from kavlo._options import SOH, ReadOptions

BEGIN = b"8=FIX"
# The stream's frame limit: the most input a frame, or the choice of an automatic delimiter, waits for.
FRAME_LIMIT = 1 << 20
MAX_PREFIX = 64 * 1024

T = TypeVar("T")


class Scanner(Protocol[T]):
    """What scans one input: feed() and finish() give what each step completed, in input order."""

    def feed(self, chunk: bytes, /) -> list[T]: ...

    def finish(self) -> list[T]: ...


def reader(
    options: ReadOptions,
    delimiter: bytes | None,
    *,
    start: int = 0,
    line_start: bool = True,
    output: Literal["records", "summary", "json"] = "records",
    selected: tuple[int, ...] | None = None,
) -> Any:
    """The native reader of one input whose delimiter is `delimiter` (None: SOH; "auto" already
    chosen), from input offset `start`; `output` is "records", "summary" or "json". It keeps the
    messages that options.where keeps (kavlo._filters), and every garble and text record."""
    where = options.where.program if isinstance(options.where, Filter) else None
    return Reader(
        extra_length_tags=options.extra_length_tags, strict=options.strict, copy=options.copy, start=start,
        line_start=line_start, output=output, selected=selected, delimiter=delimiter, where=where,
        repair=options.repair,
    )


def record_scanner(options: ReadOptions, delimiter: bytes | None) -> Scanner[Any]:
    """The scanner of kavlo.logs.read: LogMessage and LogGarble records."""
    return cast(Scanner[Any], reader(options, delimiter))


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
