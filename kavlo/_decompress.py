"""Decompression of log input chosen by its magic bytes (gzip, bz2, xz, zstd), fed in chunks."""

from __future__ import annotations

import importlib
from collections.abc import Callable, Iterator
from typing import Any, Protocol, Union

# The longest magic below; the input is held until this many bytes have arrived or it ends.
_MAGIC_BYTES = 6
_GZIP = b"\x1f\x8b"
_BZ2 = b"BZh"
_XZ = b"\xfd7zXZ\x00"
_ZSTD = b"\x28\xb5\x2f\xfd"
# A zstd skippable frame: 0x184D2A50 to 0x184D2A5F, little-endian (pzstd begins its output with one).
_ZSTD_SKIPPABLE = b"\x2a\x4d\x18"
# Kinds whose magic is plain text that a log may begin with: when the first stream fails before
# giving any output, such input is read as plain bytes.
_WEAK_MAGIC = frozenset({"bz2"})
# Kinds that allow NUL bytes behind a stream: gzip (as `gzip -d` does, and only NULs up to the
# end), and xz (stream padding, in multiples of four bytes, possibly between streams).
_PADDED = frozenset({"gzip", "xz"})
# A gzip header still unfinished after this many bytes (an endless name or comment) is refused.
_GZIP_HEADER_LIMIT = 1 << 20
ZSTD_MISSING = (
    "reading zstd-compressed input needs Python's compression.zstd (3.14 and later) or the zstandard "
    "package: pip install 'kavlo[zstd]'"
)


# Input bytes, and what a decoder leaves of them: a view into the caller's chunk, not a copy.
Data = Union[bytes, memoryview]


class DecompressionError(ValueError):
    """The input began with the magic bytes of a compressed format but does not decompress."""


class _Decoder(Protocol):
    @property
    def eof(self) -> bool: ...
    @property
    def unused_data(self) -> Data: ...

    def pieces(self, data: Data) -> Iterator[bytes]: ...


def gzip_header_size(data: bytes) -> int | None:
    """The length of the gzip member header that `data` begins with, or None while it is incomplete."""
    if not data.startswith(_GZIP[: len(data)]):
        raise ValueError("not a gzip member")
    if len(data) < 10:
        return None
    if data[2] != 8:
        raise ValueError(f"unknown compression method {data[2]}")
    flags = data[3]
    if flags & 0xE0:
        raise ValueError("reserved header flags are set")
    size = 10
    if flags & 0x04:  # FEXTRA
        if len(data) < size + 2:
            return None
        size += 2 + int.from_bytes(data[size : size + 2], "little")
    for flag in (0x08, 0x10):  # FNAME, FCOMMENT: zero-terminated
        if flags & flag:
            end = data.find(0, size)
            if end < 0:
                return None
            size = end + 1
    if flags & 0x02:  # FHCRC
        if len(data) < size + 2:
            return None
        import zlib

        if zlib.crc32(data[:size]) & 0xFFFF != int.from_bytes(data[size : size + 2], "little"):
            raise ValueError("header CRC check failed")
        size += 2
    return size if len(data) >= size else None


def inflate_module() -> Any:
    """The module whose decompressobj and crc32 decode gzip members: python-isal's isal_zlib (the
    extra kavlo[gzip]; the same interface, about three times zlib's speed) when it is installed,
    else zlib."""
    global _INFLATE
    if _INFLATE is None:
        try:
            _INFLATE = importlib.import_module("isal.isal_zlib")
        except ImportError:
            _INFLATE = importlib.import_module("zlib")
    return _INFLATE


_INFLATE: Any = None


# Bytes of input looked at for a member header before all of it is (a name or comment may be long).
_HEADER_PEEK = 4096


def bgzf_deflate_size(header: bytes, size: int) -> int | None:
    """The deflate bytes of the BGZF block whose header (of `size` bytes) `header` begins with:
    its "BC" extra subfield gives the block's whole size; None for a member without one."""
    if not header[3] & 0x04 or size < 12:
        return None
    field, extra_end = 12, min(size, 12 + int.from_bytes(header[10:12], "little"))
    while field + 4 <= extra_end:
        length = int.from_bytes(header[field + 2 : field + 4], "little")
        if header[field : field + 2] == b"BC" and length == 2 and field + 6 <= extra_end:
            deflate = int.from_bytes(header[field + 4 : field + 6], "little") + 1 - size - 8
            return deflate if deflate > 0 else None
        field += 4 + length
    return None


class GzipMember:
    """One gzip member: header and trailer read here, the deflate data through zlib (or isal_zlib).

    zlib's own gzip mode drops everything a call has decoded when the call ends in an error, so a
    bad CRC (checked only at the end of the member) would lose the member's last piece; reading
    raw deflate data and checking CRC and length here gives every decoded byte first. Output
    comes in pieces of at most `limit` bytes.

    A chunk may hold many small members (BGZF blocks are 64 KiB at most), so the input is walked
    as a view, never sliced into copies: what follows the member (unused_data) is a view into the
    caller's chunk, and zlib is given only the deflate bytes that a BGZF header announces, since
    it copies whatever it is given past the stream's end. A header whose announced size is wrong
    costs nothing but that saving: the deflate data is read on to its real end.
    """

    def __init__(self, limit: int) -> None:
        inflate = inflate_module()
        self._crc32 = inflate.crc32
        self._inflate = inflate.decompressobj(wbits=-15)
        self._limit = limit
        self._held = b""  # header or trailer bytes that are not complete yet
        self._in_body = False
        self._in_trailer = False
        self._body_left: int | None = None  # deflate bytes still to come, when the header says
        self._crc = 0
        self._size = 0
        self.eof = False
        self.unused_data: Data = b""

    def _header(self, data: Data) -> Data | None:
        """The data behind the member header, or None while the header is incomplete (held)."""
        if self._held:
            data = self._held + bytes(data)
        head = bytes(data[:_HEADER_PEEK])
        size = gzip_header_size(head)
        if size is None and len(data) > len(head):
            head = bytes(data)
            size = gzip_header_size(head)
        if size is None:
            if len(data) > _GZIP_HEADER_LIMIT:
                raise ValueError(f"the member header is longer than {_GZIP_HEADER_LIMIT} bytes")
            self._held = bytes(data)
            return None
        self._held = b""
        self._body_left = bgzf_deflate_size(head, size)
        return memoryview(data)[size:]

    def pieces(self, data: Data) -> Iterator[bytes]:
        if not self._in_body and not self._in_trailer:
            body = self._header(data)
            if body is None:
                return
            data = body
            self._in_body = True
        if self._in_body:
            inflate, limit, crc32 = self._inflate, self._limit, self._crc32
            view = memoryview(data)
            while True:
                bound = self._body_left
                fed = view if bound is None or bound >= len(view) else view[:bound]
                out = inflate.decompress(fed, limit)
                if out:
                    self._crc = crc32(out, self._crc)
                    self._size += len(out)
                    yield out
                if inflate.eof:
                    unused = inflate.unused_data
                    data = view[len(fed) :]
                    if unused:  # the header's size was short of the real end, or none was given
                        data = unused + bytes(data)
                    self._in_body = False
                    self._in_trailer = True
                    break
                taken = len(fed) - len(inflate.unconsumed_tail)
                view = view[taken:]
                if bound is not None:
                    # A stream longer than its header said is read on to its end.
                    self._body_left = bound - taken if bound > taken else None
                # A full piece may leave output inside zlib even when all input was taken.
                if not view and len(out) < limit:
                    return
        if self._held:
            data = self._held + bytes(data)
        if len(data) < 8:
            self._held = bytes(data)
            return
        self._held = b""
        if int.from_bytes(data[:4], "little") != self._crc:
            raise ValueError("CRC check failed")
        if int.from_bytes(data[4:8], "little") != self._size & 0xFFFFFFFF:
            raise ValueError("length check failed")
        self.eof = True
        self.unused_data = data[8:]


class _BufferedDecoder:
    """bz2, xz and the standard library's zstd, which share one interface: decompress(data, max_length)."""

    def __init__(self, factory: Callable[[], object], limit: int) -> None:
        self._object: object = factory()
        self._limit = limit

    @property
    def eof(self) -> bool:
        return bool(getattr(self._object, "eof"))

    @property
    def unused_data(self) -> bytes:
        return bytes(getattr(self._object, "unused_data"))

    def pieces(self, data: Data) -> Iterator[bytes]:
        decompress = getattr(self._object, "decompress")
        out: bytes = decompress(data, self._limit)
        while True:
            if out:
                yield out
            if self.eof or getattr(self._object, "needs_input"):
                return
            out = decompress(b"", self._limit)


class _ZstandardDecoder:
    """One zstd frame (or skippable frame) through the zstandard package.

    Its decompressor takes no output limit: it gives all that its input makes. So the frame's
    structure is followed here, and the decompressor is handed one block at a time (a block gives
    at most 128 KiB), and the content checksum on its own. Skippable frames are passed over here.
    """

    _HEADER, _BLOCK_HEADER, _BODY, _CHECKSUM, _SKIP, _DONE = range(6)

    def __init__(self, module: Any, limit: int) -> None:
        self._module = module
        self._object: Any = None
        self._limit = limit
        self._held = b""  # a frame or block header that is not complete yet
        self._state = self._HEADER
        self._left = 0  # bytes left of the current block body, checksum or skippable frame
        self._last = False  # the current block is the frame's last
        self._checksum = 0  # bytes of the content checksum behind the last block
        self.eof = False
        self.unused_data = b""

    def _frame_header(self, data: bytes) -> int | None:
        """The frame header's length (setting up the frame), or None while it is incomplete."""
        head = data[:4]
        skippable = (not head or 0x50 <= head[0] <= 0x5F) and _ZSTD_SKIPPABLE.startswith(head[1:])
        if not skippable and not _ZSTD.startswith(head):
            raise ValueError("not a zstd frame")
        if len(data) < 5:
            return None
        if skippable:
            if len(data) < 8:
                return None
            self._state = self._SKIP
            self._left = int.from_bytes(data[4:8], "little")
            return 8
        descriptor = data[4]
        single_segment = descriptor >> 5 & 1
        size = 5 + (1 - single_segment) + (0, 1, 2, 4)[descriptor & 3] + (single_segment, 2, 4, 8)[descriptor >> 6]
        if len(data) < size:
            return None
        self._checksum = 4 if descriptor & 4 else 0
        self._object = self._module.ZstdDecompressor().decompressobj()
        self._state = self._BLOCK_HEADER
        return size

    def pieces(self, data: Data) -> Iterator[bytes]:
        if self._held:
            data, self._held = self._held + data, b""
        view = memoryview(data)
        position = fed = 0  # data[fed:position] is still to be handed to the decompressor
        end = len(data)
        while position < end and self._state != self._DONE:
            state = self._state
            if state == self._HEADER:
                size = self._frame_header(bytes(view[position : position + 18]))
                if size is None:
                    break
                position += size
                if self._state == self._SKIP:
                    fed = position
                    if not self._left:
                        self._state = self._DONE
                continue
            if state == self._BLOCK_HEADER:
                if end - position < 3:
                    break
                header = int.from_bytes(view[position : position + 3], "little")
                kind, size = header >> 1 & 3, header >> 3
                # One block at a time: a corrupt block loses no output of those before it.
                if fed < position:
                    yield from self._decompress(view[fed:position])
                    fed = position
                position += 3
                self._last = bool(header & 1)
                self._left = 1 if kind == 1 else size
                self._state = self._BODY
            step = min(self._left, end - position)
            self._left -= step
            position += step
            if self._state == self._SKIP:
                fed = position
            if self._left:
                continue
            if self._state == self._BODY and not self._last:
                self._state = self._BLOCK_HEADER
            elif self._state == self._BODY and self._checksum:
                # The checksum alone, so that a bad one is found with all the output given.
                yield from self._decompress(view[fed:position])
                fed = position
                self._state, self._left = self._CHECKSUM, self._checksum
            else:
                self._state = self._DONE
        if self._state != self._DONE:
            self._held = bytes(view[position:])
        if fed < position:
            yield from self._decompress(view[fed:position])
        if self._state == self._DONE:
            if self._object is not None and not self._object.eof:
                raise ValueError("the frame ends before the decompressor has finished it")
            self.eof = True
            self.unused_data = bytes(view[position:])

    def _decompress(self, data: memoryview) -> Iterator[bytes]:
        out: bytes = self._object.decompress(data)
        limit = self._limit
        if len(out) <= limit:
            if out:
                yield out
            return
        for start in range(0, len(out), limit):
            yield out[start : start + limit]


def _zstd_decoder(limit: int) -> _Decoder:
    try:
        module = importlib.import_module("compression.zstd")
    except ImportError:
        pass
    else:
        return _BufferedDecoder(getattr(module, "ZstdDecompressor"), limit)
    try:
        return _ZstandardDecoder(importlib.import_module("zstandard"), limit)
    except ImportError as error:
        raise ImportError(ZSTD_MISSING, name="zstandard") from error


def _decoder(kind: str, limit: int) -> _Decoder:
    if kind == "gzip":
        return GzipMember(limit)
    if kind == "bz2":
        import bz2

        return _BufferedDecoder(bz2.BZ2Decompressor, limit)
    if kind == "xz":
        import lzma

        return _BufferedDecoder(lzma.LZMADecompressor, limit)
    return _zstd_decoder(limit)


def compression_of(head: bytes) -> str | None:
    """Return "gzip", "bz2", "xz" or "zstd" for input starting with these bytes, or None for plain input."""
    if head.startswith(_GZIP):
        return "gzip"
    if head.startswith(_BZ2):
        return "bz2"
    if head.startswith(_XZ):
        return "xz"
    if head.startswith(_ZSTD) or head[1:4] == _ZSTD_SKIPPABLE and 0x50 <= head[0] <= 0x5F:
        return "zstd"
    return None


class Decompressor:
    """Passes plain input through and decompresses compressed input, chunk by chunk.

    The kind is decided by the first bytes alone, never by a name: gzip, bz2, xz, or zstd (a zstd
    frame or a skippable frame, as pzstd writes first). Concatenated streams (as `cat a.gz b.gz`
    makes) are read one after the other, and skippable frames between zstd frames are passed over.
    NUL bytes behind the last gzip member are accepted as padding (as `gzip -d` accepts them), as
    is xz stream padding (NULs in multiples of four, after any stream). Anything else behind the end
    of a stream must begin another stream.

    feed() and finish() return iterators of output pieces that decompress as they are taken, so
    memory stays at about a piece and the stream's own buffer whatever the ratio; each must be
    used up before the next call. Pieces are at most `limit` bytes. When the input turns out to be
    corrupt, the pieces decoded before the fault come first, then DecompressionError. The one
    exception: the libraries of bz2 and xz drop what the failing call decoded (a piece at most), as
    does zlib for corrupt deflate data; a bad gzip CRC or length loses nothing.

    Input whose magic number can begin a text (bz2's "BZh") and whose first stream fails before
    giving any output is read as plain bytes instead, and `notice` (if given) is told why. gzip,
    xz and zstd magic numbers are binary, so such input that does not decompress raises
    DecompressionError, as does input that ends inside a stream.
    """

    def __init__(self, limit: int, notice: Callable[[str], None] | None = None) -> None:
        self._limit = limit
        self._notice = notice
        self._head = b""
        self._decided = False
        self.kind: str | None = None
        self._decoder: _Decoder | None = None
        # The input so far, while a kind of weak magic has given no output (else None).
        self._held: list[Data] | None = None
        self._padding = 0  # NUL bytes behind the end of the last stream

    def feed(self, chunk: bytes) -> Iterator[bytes]:
        if not self._decided:
            self._head += chunk
            if len(self._head) < _MAGIC_BYTES:
                return iter(())
            chunk = self._decide()
        if self.kind is None:
            return iter((chunk,) if chunk else ())
        return self._decode(chunk)

    def finish(self) -> Iterator[bytes]:
        if not self._decided:
            yield from self.feed(self._decide())
        if self.kind is None:
            return
        if self._decoder is not None and not self._decoder.eof:
            raise DecompressionError(f"the {self.kind} input ends before its end-of-stream marker")
        if self._padding % 4 and self.kind == "xz":
            raise DecompressionError("the xz stream padding is not a multiple of four bytes")

    def _decide(self) -> bytes:
        self._decided = True
        self.kind = compression_of(self._head)
        head, self._head = self._head, b""
        if self.kind in _WEAK_MAGIC:
            self._held = []
        return head

    def _decode(self, data: Data) -> Iterator[bytes]:
        kind = self.kind or ""
        if self._held is not None:
            self._held.append(data)
        while data:
            decoder = self._decoder
            if decoder is None or decoder.eof:
                if decoder is not None:
                    data = self._after_stream(data)
                    if not data:
                        return
                decoder = self._decoder = _decoder(kind, self._limit)
            try:
                for piece in decoder.pieces(data):
                    self._held = None
                    yield piece
            except (ImportError, MemoryError):
                raise
            except Exception as error:  # each library has its own error types: zlib.error, OSError, LZMAError
                if self._held is not None:
                    yield from self._as_plain()
                    return
                raise DecompressionError(f"the {kind} input is corrupt: {error}") from error
            if decoder.eof:
                self._held = None
                data = decoder.unused_data
            else:
                data = b""

    def _after_stream(self, data: Data) -> Data:
        """What begins the next stream, behind any padding; b"" if the data is all padding."""
        if self.kind not in _PADDED:
            return data
        rest = data if data[0] != 0 else bytes(data).lstrip(b"\0")  # no copy of a view without padding
        self._padding += len(data) - len(rest)
        if not rest or not self._padding:
            return rest
        if self.kind == "gzip":
            raise DecompressionError("the gzip input has bytes other than NUL behind its padding")
        if self._padding % 4:
            raise DecompressionError("the xz stream padding is not a multiple of four bytes")
        self._padding = 0
        return rest

    def _as_plain(self) -> Iterator[bytes]:
        """Turn to plain input, giving all of it so far."""
        held = b"".join(self._held or ())
        self._held = None
        self._decoder = None
        if self._notice is not None:
            self._notice(f"plain text (starts like {self.kind} but does not decode)")
        self.kind = None
        limit = self._limit
        for start in range(0, len(held), limit):
            yield held[start : start + limit]
