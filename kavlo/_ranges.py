"""Parts of log files for parallel reading: whole files, or byte ranges of one large uncompressed file.

A range [start, end) of a file holds exactly the records whose first byte lies in it, so the
ranges of a file together give the records of one whole read:

- the reader looks back for a place where a whole read starts afresh and scans on from there,
  dropping the records before `start`: the last "8=FIX" before `start` (a frame or a garble
  begins there, and nothing before it carries over), else the last line break, else one
  look-back's worth before `start`. The look-back is the longest frame plus one prefix, so the
  first message's prefix and the frame or garble that straddles `start` come out as in a whole
  read, even in a raw capture with no line breaks or a log of lines longer than any prefix;
- it reads on past `end` by at most one frame limit plus one prefix, enough to finish the last
  frame that began before `end`, and stops at the first record at or after `end`.

The limits: an "8=FIX" inside a data field of a frame that straddles `start` begins a false
frame in the later range (and a line break inside such a field may give its first message a
different prefix); and in a line longer than a look-back that begins with a broken frame, the
pieces after `start` that look like FIX take the reason missing_begin_string, where a whole read
gives them the broken frame's.

A gzip file of many members (concatenated gzip, BGZF) is split the same way in its decoded bytes,
at member boundaries (kavlo._gzip_members): a part decodes from the member that holds its
look-back on to the one that holds its read-past end. Other compressed files, and gzip files of
one member, are read whole.
"""

from __future__ import annotations

import bisect
import os
import re
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass
from itertools import chain
from typing import Any, BinaryIO

from kavlo._decompress import Decompressor, inflate_module
from kavlo._gzip_members import UNKNOWN, Members, decoded, members_of
from kavlo._log_scan import FRAME_LIMIT, MAX_PREFIX, DelimiterDetector
from kavlo._options import ReadOptions
from kavlo._pipeline import ahead, chunks_of, joined, scanned
from kavlo._replace import Replaceable

__all__ = ["Part", "parse_blocksize", "split_files", "part_buffers", "NO_END"]

NO_END = (1 << 63) - 1
# Gzip, bz2, xz and zstd: such files are read whole, through the log reader's decompression.
_COMPRESSED_MAGIC = (b"\x1f\x8b", b"BZh", b"\xfd7zXZ\x00", b"\x28\xb5\x2f\xfd")
_UNITS = {"": 1, "B": 1, "K": 1000, "KB": 1000, "M": 10**6, "MB": 10**6, "G": 10**9, "GB": 10**9,
          "KIB": 1 << 10, "MIB": 1 << 20, "GIB": 1 << 30, "TB": 10**12, "TIB": 1 << 40}
_SIZE = re.compile(r"\s*(\d+(?:\.\d+)?)\s*([a-zA-Z]*)\s*")

Progress = Callable[[int], object]  # called with a count of bytes just read from a file


@dataclass(frozen=True)
class Part(Replaceable):
    """One task: a whole file (end is None) or the byte range [start, end) of an uncompressed one,
    or of the decoded bytes of a gzip file of many members, when `members` holds the table
    (kavlo._gzip_members) of the members the range reads, from its look-back to its read-past end."""

    path: str
    start: int = 0
    end: int | None = None
    members: Members = ()
    # Compressed bytes this part reports as read when it ends: its share of a gzip file of one
    # member, which every part decodes from the start (members' own parts report their members).
    share: int = 0


def parse_blocksize(value: int | str | None) -> int | None:
    """Bytes per range: an int, a text such as "256 MiB" or "64MB", or None for whole files."""
    if value is None:
        return None
    if isinstance(value, str):
        match = _SIZE.fullmatch(value)
        unit = match.group(2).upper() if match else ""
        if match is None or unit not in _UNITS:
            raise ValueError(f"{value!r} is not a size such as '256 MiB'")
        value = int(float(match.group(1)) * _UNITS[unit])
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"blocksize must be an int, a size text or None, not {type(value).__name__}")
    if value < 1:
        raise ValueError(f"blocksize must be positive, not {value}")
    return value


def is_compressed(path: str) -> bool:
    with open(path, "rb") as file:
        head = file.read(6)
    return head.startswith(_COMPRESSED_MAGIC)


def is_gzip(path: str) -> bool:
    with open(path, "rb") as file:
        return file.read(2) == _COMPRESSED_MAGIC[0]


def _reach(width: int) -> int:
    """How far a range's reader may look back before its start (and read on past its end): the
    longest frame in input bytes (a stand-in of `width` bytes for each SOH) and a prefix."""
    return FRAME_LIMIT * width + MAX_PREFIX + 2


# A gzip file of one member is split into at most this many parts, each decoding the member from
# its start: part k of n decodes k/n of the file before its range, so the decoding done in all
# grows with the square of the parts. With isal's inflate (about 1.2 GB/s of output on the
# machines measured, six times the scan) 4 parts finish in about 0.4x the time of one.
_MOST_ONE_MEMBER_PARTS = 4


def _one_member_parts(path: str, blocksize: int, most: int) -> list[Part]:
    """Ranges of a gzip file of one member, each read by decoding from its start; or the file whole
    when isal's inflate is not installed (zlib's is too slow for the decoding to pay off) or
    `most` is below 2."""
    size = os.path.getsize(path)
    if most < 2 or inflate_module().__name__ == "zlib":
        return [Part(path)]
    with open(path, "rb") as file:
        file.seek(size - 4)
        trailer = int.from_bytes(file.read(4), "little")
    # The trailer's length (modulo 2**32, or NULs of padding) only places the cuts: any cuts
    # give the records of one read, as the last part reads to the end.
    total = trailer if trailer >= size else 4 * size
    count = min(most, -(-total // blocksize))
    if count < 2:
        return [Part(path)]
    bounds = [total * i // count for i in range(count)] + [NO_END]
    shares = [size * i // count for i in range(count + 1)]
    return [Part(path, start, end, ((0, 0), (size, UNKNOWN)), shares[i + 1] - shares[i])
            for i, (start, end) in enumerate(zip(bounds, bounds[1:]))]


def _gzip_parts(path: str, blocksize: int, width: int, one_member_parts: int) -> list[Part]:
    """The ranges of about `blocksize` decoded bytes of a gzip file of many members, cut at member
    boundaries; a file of one member in at most `one_member_parts` (see _one_member_parts)."""
    table = members_of(path)
    if table is None:
        return _one_member_parts(path, blocksize, min(one_member_parts, _MOST_ONE_MEMBER_PARTS))
    offsets = [offset for _, offset in table[:-1]]
    total = table[-1][1]
    if total == UNKNOWN:  # the last member's length hidden by padding: estimated from the rest
        last_start, last_offset = table[-2]
        total = last_offset + (last_offset * (table[-1][0] - last_start) // max(last_start, 1))
    count = -(-total // blocksize)
    if count < 2:
        return [Part(path)]
    cuts = sorted({bisect.bisect_left(offsets, total * i // count) for i in range(1, count)} - {0, len(offsets)})
    if not cuts:
        return [Part(path)]
    bounds = [0, *cuts, len(offsets)]
    reach = _reach(width)
    parts = []
    for first, last in zip(bounds, bounds[1:]):
        start = offsets[first]
        end = offsets[last] if last < len(offsets) else NO_END
        # From the member that holds the look-back's first byte to the first one past the read-past end.
        low = max(bisect.bisect_right(offsets, max(start - reach, 0)) - 1, 0)
        high = bisect.bisect_right(offsets, end + reach) if end != NO_END else len(offsets)
        parts.append(Part(path, start, end, tuple(table[low : high + 1])))
    return parts


def split_files(
    paths: Iterable[str | os.PathLike[str]], blocksize: int | None, delimiter: bytes | str | None = None,
    one_member_parts: int = 1,
) -> list[Part]:
    """The parts of each file in order: ranges of about `blocksize` bytes, or the file whole
    (`delimiter` as ReadOptions takes it, for how far a range reaches into its neighbours). A gzip
    file of one member is cut into at most `one_member_parts` (the workers that will read them)."""
    width = len(delimiter) if isinstance(delimiter, bytes) else 1 if delimiter is None else 2
    parts: list[Part] = []
    for given in paths:
        path = os.fspath(given)
        size = os.path.getsize(path)
        if blocksize is None or size <= blocksize // 8:
            parts.append(Part(path))
            continue
        if is_compressed(path):
            parts += _gzip_parts(path, blocksize, width, one_member_parts) if is_gzip(path) else [Part(path)]
            continue
        if size <= blocksize:
            parts.append(Part(path))
            continue
        count = -(-size // blocksize)
        bounds = [size * i // count for i in range(count + 1)]
        parts += [Part(path, start, end) for start, end in zip(bounds, bounds[1:])]
    return parts


def _delimiter_of(path: str, delimiter: bytes | str | None, compressed: bool = False) -> bytes | None:
    """The stand-in for SOH that "auto" chooses for the whole file, from its (decoded) head."""
    if delimiter != "auto":
        return delimiter  # type: ignore[return-value]
    detector = DelimiterDetector()
    decompressor = Decompressor(1 << 16) if compressed else None
    for chunk in chunks_of(path, 1 << 16):
        for piece in decompressor.feed(chunk) if decompressor is not None else (chunk,):
            if (chosen := detector.feed(piece)) is not None:
                return chosen
    return detector.finish()


class _CountingReader:
    """A binary file whose reads are reported to `progress` (compressed bytes, as they come)."""

    def __init__(self, file: Any, progress: Progress) -> None:
        self._file = file
        self._progress = progress

    def read(self, size: int = -1, /) -> bytes:
        data: bytes = self._file.read(size)
        self._progress(len(data))
        return data


def part_buffers(
    part: Part, options: ReadOptions, make_reader: Callable[..., Any], progress: Progress | None = None
) -> Iterator[tuple[Any, ...]]:
    """The batch buffers of a part from a native reader (kavlo._tables.reader_of), as it closes them.

    A whole file is read as kavlo.logs.read reads it (decompressed, its delimiter chosen); a
    range from the line holding its first prefix to its last frame, the reader's window keeping
    the range's own records.
    """
    if part.members:
        yield from _member_buffers(part, options, make_reader, progress)
        return
    if part.end is None:
        with open(part.path, "rb", buffering=0) as file:
            source = _CountingReader(file, progress) if progress is not None else file

            def make(_options: ReadOptions, delimiter: bytes | None) -> Any:
                return make_reader(delimiter=delimiter)

            yield from chain.from_iterable(scanned(source, options, make))
        return
    yield from _range_buffers(part.path, part.start, part.end, options, make_reader, progress)


def _scan_start(file: Any, start: int, width: int) -> tuple[int, bool]:
    """Where the reader of a range starting at `start` begins, and whether a line begins there
    (`width`: the bytes that stand for one SOH)."""
    look_from = max(0, start - _reach(width))
    file.seek(look_from)
    return _restart(file.read(start - look_from), look_from)


def _restart(before: bytes, look_from: int) -> tuple[int, bool]:
    """Where a reader begins given the input `before` its range, which begins at `look_from`, and
    whether a line begins there."""
    frame = before.rfind(b"8=FIX")
    if frame >= 0:
        return look_from + frame, False  # whether a line starts there does not matter to "8=FIX"
    line_break = max(before.rfind(b"\n"), before.rfind(b"\r"))  # "\n", "\r\n" or a lone "\r"
    if line_break >= 0:
        return look_from + line_break + 1, True
    return look_from, look_from == 0


def _range_chunks(
    file: BinaryIO, begin: int, stop: int, start: int, end: int, chunk_size: int, progress: Progress | None
) -> Iterator[bytes]:
    """The bytes [begin, stop) of `file` in chunks, each counted towards progress for the part
    of it inside the range [start, end); the caller stops early once its records are done."""
    position = begin
    file.seek(begin)
    while position < stop:
        chunk = file.read(min(chunk_size, stop - position))
        if not chunk:
            return
        if progress is not None:
            counted = min(position + len(chunk), end) - max(position, start)
            if counted > 0:
                progress(counted)
        position += len(chunk)
        yield chunk


def _range_buffers(
    path: str, start: int, end: int, options: ReadOptions, make_reader: Callable[..., Any], progress: Progress | None
) -> Iterator[tuple[Any, ...]]:
    delimiter = _delimiter_of(path, options.delimiter)
    with open(path, "rb", buffering=0) as file:
        size = os.fstat(file.fileno()).st_size
        begin, line_start = _scan_start(file, start, len(delimiter or b"\x01"))
        reader = make_reader(start=begin, line_start=line_start, window_start=start, window_end=end, delimiter=delimiter)
        # Past the end: the longest frame that can begin before it (in input bytes, which a
        # two-byte stand-in such as "^A" doubles), and a prefix's worth more.
        stop = min(size, end + FRAME_LIMIT * len(delimiter or b"\x01") + MAX_PREFIX)
        for chunk in _range_chunks(file, begin, stop, start, end, options.chunk_size, progress):
            yield from reader.feed(chunk)
            # Once a record at or past the end has come, no later one counts.
            if reader.past_end:
                break
        yield from reader.finish()


def _member_buffers(
    part: Part, options: ReadOptions, make_reader: Callable[..., Any], progress: Progress | None
) -> Iterator[tuple[Any, ...]]:
    """The batch buffers of a range of a gzip file's decoded bytes, read from its members' table."""
    start, end = part.start, part.end if part.end is not None else NO_END
    delimiter = _delimiter_of(part.path, options.delimiter, compressed=True)
    width = len(delimiter or b"\x01")
    look_from = max(0, start - _reach(width))
    stop = end + FRAME_LIMIT * width + MAX_PREFIX
    # Progress counts the compressed bytes of the members that begin inside the range.
    owned = {at for at, offset in part.members if start <= offset < end} if not part.share else set()

    def done(first: int, after: int) -> None:
        if progress is not None and first in owned:
            progress(after - first)

    with open(part.path, "rb", buffering=0) as file:
        pieces = ahead(joined(decoded(file, part.members, options.chunk_size, done), options.chunk_size))
        try:
            position = part.members[0][1]
            before: list[bytes] = []
            for piece in pieces:  # up to the range's start
                if position + len(piece) > look_from:
                    before.append(piece[max(look_from - position, 0) :])
                position += len(piece)
                if position >= start:
                    break
            head = b"".join(before)
            begin, line_start = _restart(head[: start - look_from], look_from)
            reader = make_reader(start=begin, line_start=line_start, window_start=start, window_end=end, delimiter=delimiter)
            rest = head[begin - look_from :]
            while True:
                yield from reader.feed(rest)
                if reader.past_end or position >= stop:
                    break
                rest = next(pieces, b"")
                if not rest:
                    break
                position += len(rest)
            yield from reader.finish()
            if progress is not None and part.share:
                progress(part.share)
        finally:
            pieces.close()
