"""The way every log input goes: chunks read from a source, decompressed, the delimiter chosen, then scanned."""

from __future__ import annotations

import os
from collections.abc import Callable, Iterable, Iterator
from typing import IO, Any, Generic, Protocol, TypeVar, Union

from kavlo._decompress import DecompressionError, Decompressor
from kavlo._log_scan import DelimiterDetector, Scanner
from kavlo._options import ReadOptions

__all__ = ["Source", "ScannerFactory", "Pipeline", "scanned", "check_source", "chunks_of", "pieces"]

T = TypeVar("T")


class _ReadsBytes(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...


Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", _ReadsBytes, IO[bytes], Iterable[bytes]]
# Makes the scanner of one input, given the delimiter chosen for it (None: SOH).
ScannerFactory = Callable[[ReadOptions, Union[bytes, None]], Scanner[T]]


class Pipeline(Generic[T]):
    """Decompression, then the choice of delimiter, then the scanner; fed input chunks as they arrive.

    feed() and finish() give the records of each decompressed piece as it is decoded, so a chunk
    that unpacks to far more than its size is never held whole. When decompression fails, the
    records of everything decoded before the fault come out (the scanner is finished there), then
    the error. `notice` is told how the input was taken when that is not what its first bytes
    suggest.
    """

    def __init__(self, options: ReadOptions, make: ScannerFactory[T], notice: Callable[[str], None] | None = None) -> None:
        self._options = options
        self._make = make
        self._decompressor = Decompressor(options.chunk_size, notice)
        self._detector = DelimiterDetector() if options.delimiter == "auto" else None
        self._scanner: Scanner[T] | None = None
        if self._detector is None:
            self._start(options.delimiter)  # type: ignore[arg-type]

    def _start(self, delimiter: bytes | None) -> Scanner[T]:
        self._scanner = self._make(self._options, delimiter)
        return self._scanner

    def feed(self, chunk: bytes) -> Iterator[list[T]]:
        """The records that each decompressed piece of the chunk completes (no empty lists)."""
        return self._run(self._decompressor.feed(chunk))

    def finish(self) -> Iterator[list[T]]:
        yield from self._run(self._decompressor.finish())
        records = self._close()
        if records:
            yield records

    def _run(self, pieces: Iterator[bytes]) -> Iterator[list[T]]:
        try:
            for piece in pieces:
                records = self._take(piece)
                if records:
                    yield records
        except DecompressionError:
            records = self._close()
            if records:
                yield records
            raise

    def _close(self) -> list[T]:
        scanner = self._scanner
        out: list[T] = []
        if scanner is None:
            assert self._detector is not None
            scanner = self._start(self._detector.finish())
            out += scanner.feed(self._detector.held())
        out += scanner.finish()
        return out

    def _take(self, piece: bytes) -> list[T]:
        scanner = self._scanner
        if scanner is None:
            assert self._detector is not None
            chosen = self._detector.feed(piece)
            if chosen is None:
                return []
            scanner = self._start(chosen)
            piece = self._detector.held()
        return scanner.feed(piece)


def pieces(chunk: Any, limit: int) -> Iterator[bytes]:
    """The chunk as bytes, in pieces of at most `limit` bytes."""
    if type(chunk) is not bytes:
        if isinstance(chunk, str) or not isinstance(chunk, (bytes, bytearray, memoryview)):
            raise TypeError(f"a chunk of input must be bytes, not {type(chunk).__name__}")
        chunk = bytes(chunk)
    if len(chunk) <= limit:
        yield chunk
    else:
        view = memoryview(chunk)
        for start in range(0, len(chunk), limit):
            yield bytes(view[start : start + limit])


def check_source(source: object) -> None:
    if isinstance(source, (bytes, bytearray, memoryview)):
        raise TypeError("source must be a path, a binary file or an iterable of bytes chunks; pass bytes as [data]")
    if not isinstance(source, (str, os.PathLike)) and not hasattr(source, "read") and not isinstance(source, Iterable):
        raise TypeError(
            f"source must be a path, a binary file or an iterable of bytes chunks, not {type(source).__name__}"
        )


def chunks_of(source: Any, chunk_size: int) -> Iterator[bytes]:
    """The chunks of a path, a binary file or an iterable of bytes."""
    if isinstance(source, (str, os.PathLike)):
        with open(source, "rb", buffering=0) as file:
            while chunk := file.read(chunk_size):
                yield chunk
        return
    read = getattr(source, "read", None)
    if read is not None:
        # read1 gives what has arrived, so a live pipe is read as it comes.
        read = getattr(source, "read1", read)
        while chunk := read(chunk_size):
            yield chunk
        return
    yield from source


def scanned(
    source: Any, options: ReadOptions, make: ScannerFactory[T], notice: Callable[[str], None] | None = None
) -> Iterator[list[T]]:
    """What the scanners that `make` gives for each input make of its chunks, in the lists that
    each piece of (decompressed) input completes (never empty). `notice` is told how the input was
    taken when that is not what its first bytes suggest."""
    pipeline = Pipeline(options, make, notice)
    limit = options.chunk_size
    for chunk in chunks_of(source, limit):
        for piece in pieces(chunk, limit):
            yield from pipeline.feed(piece)
    yield from pipeline.finish()
