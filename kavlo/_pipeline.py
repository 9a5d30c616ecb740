"""The way every log input goes: chunks read from a source, decompressed, the delimiter chosen, then scanned."""

from __future__ import annotations

import os
import queue
import threading
from collections.abc import Callable, Generator, Iterable, Iterator
from itertools import chain
from typing import IO, Any, Generic, Protocol, TypeVar, Union

from kavlo._decompress import DecompressionError, Decompressor, compression_of
from kavlo._log_scan import DelimiterDetector, Scanner
from kavlo._options import ReadOptions

__all__ = ["Source", "ScannerFactory", "Pipeline", "scanned", "check_source", "chunks_of", "pieces", "ahead", "joined"]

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

    def decoded(self, pieces: Iterator[bytes]) -> Iterator[list[T]]:
        """The records of the whole input given as its decompressed pieces (feed and finish in
        one, with this pipeline's own decompression left out); a DecompressionError that the
        pieces raise comes after the records of the pieces before it, as from feed()."""
        yield from self._run(pieces)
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


# Decompressed pieces decoded ahead of the scanner, at most: enough to cover a scan's pause, few
# enough that memory stays at a few pieces.
_AHEAD = 4
_STOP_POLL_SECONDS = 0.05
_JOIN_SECONDS = 2.0


def ahead(produce: Iterator[bytes]) -> Generator[bytes, None, None]:
    """The pieces of `produce`, which runs in a thread of its own at most _AHEAD pieces ahead: the
    decompressors (zlib, isal, bz2, lzma, zstd) and file reads release the GIL, as the native
    readers do, so decoding overlaps the scan. An exception of `produce` is raised here after the
    pieces before it. Closing this generator stops the thread (and closes `produce`)."""
    handed: queue.Queue[tuple[bytes | None, BaseException | None]] = queue.Queue(_AHEAD)
    stop = threading.Event()

    def run() -> None:
        item: tuple[bytes | None, BaseException | None] = (None, None)
        try:
            for piece in produce:
                while not stop.is_set():
                    try:
                        handed.put((piece, None), timeout=_STOP_POLL_SECONDS)
                        break
                    except queue.Full:
                        continue
                if stop.is_set():
                    return
        except BaseException as error:  # handed on to the reader, in order
            item = (None, error)
        finally:
            close = getattr(produce, "close", None)
            if close is not None:
                close()
        while not stop.is_set():
            try:
                handed.put(item, timeout=_STOP_POLL_SECONDS)
                return
            except queue.Full:
                continue

    thread = threading.Thread(target=run, name="kavlo-decompress", daemon=True)
    thread.start()
    try:
        while True:
            piece, error = handed.get()
            if piece is None:
                if error is not None:
                    raise error
                return
            yield piece
    finally:
        stop.set()
        # A thread blocked in a read of a live pipe ends when the read returns; it is not waited for.
        thread.join(_JOIN_SECONDS)


def joined(produce: Iterator[bytes], limit: int) -> Generator[bytes, None, None]:
    """The bytes of `produce` in pieces of at most `limit` bytes, small neighbours joined: a
    BGZF file decodes in pieces of 64 KiB at most, and each piece costs a hand-over between
    threads and a scanner call. Pieces already half the limit pass unchanged. An exception of
    `produce` comes after the pieces before it."""
    held: list[bytes] = []
    size = 0
    try:
        for piece in produce:
            big = len(piece) * 2 >= limit
            if held and (big or size + len(piece) > limit):
                yield held[0] if len(held) == 1 else b"".join(held)
                held, size = [], 0
            if big:
                yield piece
                continue
            held.append(piece)
            size += len(piece)
    except GeneratorExit:
        raise
    except BaseException:
        if held:
            yield held[0] if len(held) == 1 else b"".join(held)
        raise
    finally:
        close = getattr(produce, "close", None)
        if close is not None:
            close()
    if held:
        yield held[0] if len(held) == 1 else b"".join(held)


def _decompressed(first: bytes, rest: Iterator[bytes], limit: int, notice: Callable[[str], None] | None) -> Iterator[bytes]:
    decompressor = Decompressor(limit, notice)
    for chunk in chain((first,), rest):
        yield from decompressor.feed(chunk)
    yield from decompressor.finish()


def scanned(
    source: Any, options: ReadOptions, make: ScannerFactory[T], notice: Callable[[str], None] | None = None
) -> Iterator[list[T]]:
    """What the scanners that `make` gives for each input make of its chunks, in the lists that
    each piece of (decompressed) input completes (never empty). `notice` is told how the input was
    taken when that is not what its first bytes suggest.

    A path or a binary file whose first chunk is compressed is read and decompressed in a thread
    of its own (see ahead()), the records coming out as they would without it."""
    pipeline = Pipeline(options, make, notice)
    limit = options.chunk_size
    chunks: Iterator[bytes] = (piece for chunk in chunks_of(source, limit) for piece in pieces(chunk, limit))
    if isinstance(source, (str, os.PathLike)) or hasattr(source, "read"):
        first = next(chunks, b"")
        if len(first) >= 6 and compression_of(first) is not None:
            yield from pipeline.decoded(ahead(joined(_decompressed(first, chunks, limit, notice), limit)))
            return
        chunks = chain((first,), chunks)
    for piece in chunks:
        yield from pipeline.feed(piece)
    yield from pipeline.finish()
