"""Decompression of log input chosen by its magic bytes (gzip, bz2, xz, zstd), fed in chunks."""

from __future__ import annotations

import importlib
from collections.abc import Callable, Iterator
from typing import Protocol

# The longest magic below; the input is held until this many bytes have arrived or it ends.
_MAGIC_BYTES = 6
_GZIP = b"\x1f\x8b"
_BZ2 = b"BZh"
_XZ = b"\xfd7zXZ\x00"
_ZSTD = b"\x28\xb5\x2f\xfd"
ZSTD_MISSING = (
    "reading zstd-compressed input needs Python's compression.zstd (3.14 and later) or the zstandard "
    "package: pip install 'kavlo[zstd]'"
)


class DecompressionError(ValueError):
    """The input began with the magic bytes of a compressed format but does not decompress."""


class _Decoder(Protocol):
    @property
    def eof(self) -> bool: ...
    @property
    def unused_data(self) -> bytes: ...

    def pieces(self, data: bytes) -> Iterator[bytes]: ...


class _ZlibDecoder:
    """gzip through zlib; output comes in pieces of at most `limit` bytes."""

    def __init__(self, limit: int) -> None:
        import zlib

        self._object = zlib.decompressobj(wbits=16 + zlib.MAX_WBITS)
        self._limit = limit

    @property
    def eof(self) -> bool:
        return self._object.eof

    @property
    def unused_data(self) -> bytes:
        return self._object.unused_data

    def pieces(self, data: bytes) -> Iterator[bytes]:
        decoder = self._object
        while True:
            out = decoder.decompress(data, self._limit)
            if out:
                yield out
            data = decoder.unconsumed_tail
            # A full piece may leave output inside zlib even when all input was taken.
            if decoder.eof or (not data and len(out) < self._limit):
                return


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

    def pieces(self, data: bytes) -> Iterator[bytes]:
        decompress = getattr(self._object, "decompress")
        out: bytes = decompress(data, self._limit)
        while True:
            if out:
                yield out
            if self.eof or getattr(self._object, "needs_input"):
                return
            out = decompress(b"", self._limit)


class _ZstandardDecoder:
    """zstd through the zstandard package, whose decompressor has no output limit."""

    def __init__(self, module: object) -> None:
        self._object = getattr(module, "ZstdDecompressor")().decompressobj()

    @property
    def eof(self) -> bool:
        return bool(self._object.eof)

    @property
    def unused_data(self) -> bytes:
        return bytes(self._object.unused_data)

    def pieces(self, data: bytes) -> Iterator[bytes]:
        out: bytes = self._object.decompress(data)
        if out:
            yield out


def _zstd_decoder(limit: int) -> _Decoder:
    try:
        module = importlib.import_module("compression.zstd")
    except ImportError:
        pass
    else:
        return _BufferedDecoder(getattr(module, "ZstdDecompressor"), limit)
    try:
        return _ZstandardDecoder(importlib.import_module("zstandard"))
    except ImportError as error:
        raise ImportError(ZSTD_MISSING, name="zstandard") from error


def _decoder(kind: str, limit: int) -> _Decoder:
    if kind == "gzip":
        return _ZlibDecoder(limit)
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
    if head.startswith(_ZSTD):
        return "zstd"
    return None


class Decompressor:
    """Passes plain input through and decompresses compressed input, chunk by chunk.

    The kind is decided by the first bytes alone, never by a name. Concatenated streams (as
    `cat a.gz b.gz` makes) are read one after the other. Output pieces are at most `limit` bytes,
    except from the zstandard package, which cannot bound them.
    """

    def __init__(self, limit: int) -> None:
        self._limit = limit
        self._head = b""
        self._decided = False
        self.kind: str | None = None
        self._decoder: _Decoder | None = None

    def feed(self, chunk: bytes) -> list[bytes]:
        if not self._decided:
            self._head += chunk
            if len(self._head) < _MAGIC_BYTES:
                return []
            chunk = self._decide()
        if self.kind is None:
            return [chunk] if chunk else []
        return self._decode(chunk)

    def finish(self) -> list[bytes]:
        out = []
        if not self._decided:
            chunk = self._decide()
            out = self.feed(chunk)
        if self._decoder is not None and not self._decoder.eof:
            raise DecompressionError(f"the {self.kind} input ends before its end-of-stream marker")
        return out

    def _decide(self) -> bytes:
        self._decided = True
        self.kind = compression_of(self._head)
        head, self._head = self._head, b""
        return head

    def _decode(self, data: bytes) -> list[bytes]:
        out: list[bytes] = []
        while data:
            if self._decoder is None or self._decoder.eof:
                self._decoder = _decoder(self.kind or "", self._limit)
            decoder = self._decoder
            try:
                out.extend(decoder.pieces(data))
            except (ImportError, MemoryError):
                raise
            except Exception as error:  # each library has its own error types: zlib.error, OSError, LZMAError
                raise DecompressionError(f"the {self.kind} input is corrupt: {error}") from error
            # Bytes behind the end of one stream begin the next one.
            data = decoder.unused_data if decoder.eof else b""
        return out
