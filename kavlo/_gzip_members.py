"""gzip files of many members (concatenated gzip, BGZF): where the members lie, and their bytes decoded from any member on.

Every gzip member starts a fresh deflate stream, so a file of many members can be read from any
member's start; what a reader needs to place that start in the whole input is its uncompressed
offset, the sum of the earlier members' lengths, which each member's trailer (ISIZE, the length
modulo 2**32) gives without decoding it:

- BGZF (the "BC" subfield of the header's extra field holds the block's compressed size) gives
  exact boundaries: a walk from header to header, reading 18 bytes and a trailer per block;
- any other file is searched for gzip headers (1f 8b 08); a candidate counts when its header
  parses and the first VERIFY_BYTES of its deflate data decode. A candidate that passes by chance
  inside deflate data, or a member of 4 GiB or more (whose ISIZE wrapped), is caught when the
  member before it is decoded: every member is checked to end exactly where the next begins,
  with the planned length (MemberPlanError). A member read from a false boundary may instead
  fail to decode (DecompressionError): to_parquet reads a file whole again after either, which
  gives the serial read's result, whatever it is.

The members' table is [(compressed offset, uncompressed offset), ...] of each member, then
(file size, total length or UNKNOWN) for the end.
"""

from __future__ import annotations

import mmap
import os
from collections.abc import Callable, Generator
from typing import BinaryIO

from kavlo._decompress import DecompressionError, GzipMember, gzip_header_size

__all__ = ["Members", "members_of", "decoded", "MemberPlanError", "UNKNOWN"]

Members = tuple[tuple[int, int], ...]
UNKNOWN = -1
_MAGIC = b"\x1f\x8b\x08"
# Deflate data decoded to accept a candidate header found by search.
VERIFY_BYTES = 4096
# The smallest gzip member: a 10-byte header, an empty final block, the 8-byte trailer.
_SMALLEST = 20


class MemberPlanError(DecompressionError):
    """A member did not end where the file's plan of members said it would (see the module docs)."""


def _bgzf_block_size(data: mmap.mmap, at: int) -> int | None:
    """The compressed size of the BGZF block whose header is at `at`, or None for no BGZF header."""
    if data[at : at + 4] != b"\x1f\x8b\x08\x04" or at + 12 > len(data):
        return None
    extra_end = at + 12 + int.from_bytes(data[at + 10 : at + 12], "little")
    field = at + 12
    while field + 4 <= extra_end:
        length = int.from_bytes(data[field + 2 : field + 4], "little")
        if data[field : field + 2] == b"BC" and length == 2:
            return int.from_bytes(data[field + 4 : field + 6], "little") + 1
        field += 4 + length
    return None


def _bgzf(data: mmap.mmap) -> list[tuple[int, int]] | None:
    members: list[tuple[int, int]] = []
    at = length = 0
    size = len(data)
    while at < size:
        block = _bgzf_block_size(data, at)
        if block is None or at + block > size:
            break
        members.append((at, length))
        length += int.from_bytes(data[at + block - 4 : at + block], "little")
        at += block
    if at < size and data[at:].strip(b"\0"):
        return None  # not BGZF to the end: left to the search
    members.append((size, length))
    return members


def _verified(data: mmap.mmap, at: int) -> bool:
    """Whether a gzip member plausibly starts at `at`: its header parses and its data begins to decode."""
    import zlib

    try:
        header = gzip_header_size(data[at : at + (1 << 16)])
    except ValueError:
        return False
    if header is None:
        return False
    inflate = zlib.decompressobj(wbits=-zlib.MAX_WBITS)
    try:
        inflate.decompress(data[at + header : at + header + VERIFY_BYTES], 1 << 16)
    except zlib.error:
        return False
    return True


def _searched(data: mmap.mmap) -> list[tuple[int, int]]:
    members = [(0, 0)]
    length = 0
    size = len(data)
    at = data.find(_MAGIC, _SMALLEST)
    while at >= 0:
        if at - members[-1][0] >= _SMALLEST and _verified(data, at):
            length += int.from_bytes(data[at - 4 : at], "little")
            members.append((at, length))
        at = data.find(_MAGIC, at + 1)
    # The last member's length is not known: NUL padding may follow its trailer, and a trailer
    # may end in NULs itself (any length below 2**24 does).
    members.append((size, UNKNOWN))
    return members


def members_of(path: str) -> list[tuple[int, int]] | None:
    """The table of members of a gzip file (see the module docs), or None when it has one member."""
    with open(path, "rb") as file:
        size = os.fstat(file.fileno()).st_size
        if size < 2 * _SMALLEST:
            return None
        with mmap.mmap(file.fileno(), 0, access=mmap.ACCESS_READ) as data:
            if not _verified(data, 0):
                return None
            members = _bgzf(data) or _searched(data)
    return members if len(members) > 2 else None


def decoded(
    file: BinaryIO, members: Members, limit: int, done: Callable[[int, int], object] | None = None
) -> Generator[bytes, None, None]:
    """The decoded bytes of the members of the table `members` (its last entry is where the last
    one ends) in pieces of at most `limit` bytes. Each member is checked to end where the next
    begins, with its planned length; bytes behind the file's last member may only be NULs.
    `done(start, end)` is told each member's compressed extent once it is decoded."""
    size = os.fstat(file.fileno()).st_size
    for (start, offset), (end, next_offset) in zip(members, members[1:]):
        member = GzipMember(limit)
        file.seek(start)
        position = start
        length = 0
        while position < end and not member.eof:
            chunk = file.read(min(limit, end - position))
            if not chunk:
                break
            position += len(chunk)
            try:
                for piece in member.pieces(chunk):
                    length += len(piece)
                    yield piece
            except (ImportError, MemoryError):
                raise
            except Exception as error:  # zlib.error, the trailer's checks
                raise DecompressionError(f"the gzip input is corrupt: {error}") from error
        rest = bytes(member.unused_data) + (file.read(end - position) if member.eof and position < end else b"")
        if not member.eof and end == size:
            raise DecompressionError("the gzip input ends before its end-of-stream marker")
        if not member.eof or (rest.strip(b"\0") if end == size else rest) or (next_offset != UNKNOWN and length != next_offset - offset):
            raise MemberPlanError(
                f"a gzip member at byte {start} did not end where its plan said (byte {end}, "
                f"{next_offset - offset} bytes decoded)"
            )
        if done is not None:
            done(start, end)
