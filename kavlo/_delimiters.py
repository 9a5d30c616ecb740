"""Translation of an SOH stand-in (such as ``|`` or ``^A``) back to SOH, with offsets mapped back."""

from __future__ import annotations

from bisect import bisect_left
from itertools import repeat

SOH = b"\x01"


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
