"""Reading FIX logs: messages with their line prefixes (timestamps, directions) and garble, from files,
compressed files, chunk iterables and asyncio streams.

>>> for record in read("engine.log"):                    # doctest: +SKIP
...     match record:
...         case LogMessage(offset, prefix, message):
...             print(offset, prefix, message.get(35))
...         case LogGarble(offset, data, reason):
...             print("garble", offset, reason, data[:40])
"""

from __future__ import annotations

import inspect
import os
from collections.abc import AsyncIterable, AsyncIterator, Callable, Iterable, Iterator, Sequence
from typing import IO, Any, Generic, Protocol, TypeVar, Union

from kavlo._decompress import DecompressionError, Decompressor
from kavlo._log_records import LogGarble, LogMessage, LogRecord
from kavlo._log_scan import SOH, DelimiterDetector, Scanner, log_scanner

__all__ = ["read", "aread", "LogMessage", "LogGarble", "LogRecord", "DecompressionError"]
__all__ += ["to_arrow", "to_arrow_batches", "to_parquet"]  # tables: need the extra kavlo[arrow]

DEFAULT_CHUNK_SIZE = 1 << 20
MAX_CHUNK_SIZE = 1 << 30
_U32_MAX = 0xFFFFFFFF


class _ReadsBytes(Protocol):
    def read(self, size: int = ..., /) -> bytes: ...


class _AsyncReadsBytes(Protocol):
    async def read(self, n: int = ..., /) -> bytes: ...


Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", _ReadsBytes, IO[bytes], Iterable[bytes]]
AsyncSource = Union[_AsyncReadsBytes, AsyncIterable[bytes]]


class Options:
    """The checked arguments of read() and aread()."""

    __slots__ = ("delimiter", "extra_length_tags", "chunk_size", "strict", "copy")

    def __init__(
        self, delimiter: object, extra_length_tags: object, chunk_size: object, strict: object, copy: object
    ) -> None:
        self.delimiter = check_delimiter(delimiter)
        self.extra_length_tags = _tags(extra_length_tags)
        self.chunk_size = check_chunk_size(chunk_size)
        self.strict = bool(strict)
        self.copy = bool(copy)


def check_delimiter(value: object) -> bytes | str | None:
    """None for SOH, "auto", or the bytes that stand for SOH."""
    if value is None or value == "auto":
        return value
    if isinstance(value, str):
        value = value.encode("utf-8")
    if not isinstance(value, bytes):
        raise TypeError(f"delimiter must be None, 'auto', a str or bytes, not {type(value).__name__}")
    if not value:
        raise ValueError("delimiter must not be empty")
    if value == SOH:
        return None
    if SOH in value:
        raise ValueError("a delimiter that stands for SOH must not contain SOH")
    return value


def _tags(value: object) -> tuple[int, ...]:
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"extra_length_tags must be a sequence of tag numbers, not {type(value).__name__}")
    tags = tuple(value)
    for tag in tags:
        if type(tag) is not int or not 0 <= tag <= _U32_MAX:
            raise ValueError(f"extra_length_tags holds {tag!r}, which is not a tag number from 0 to {_U32_MAX}")
    return tags


def check_chunk_size(value: object) -> int:
    """Return the chunk size if it is a whole number of bytes from 1 to MAX_CHUNK_SIZE, else raise."""
    if type(value) is not int:
        raise TypeError(f"chunk_size must be an int, not {type(value).__name__}")
    if not 1 <= value <= MAX_CHUNK_SIZE:
        raise ValueError(f"chunk_size must be from 1 to {MAX_CHUNK_SIZE} bytes, not {value}")
    return value


T = TypeVar("T")
# Makes the scanner of one input, given the delimiter chosen for it (None: SOH).
ScannerFactory = Callable[[Options, Union[bytes, None]], Scanner[T]]


def record_scanner(options: Options, delimiter: bytes | None) -> Scanner[LogRecord]:
    return log_scanner(
        delimiter=delimiter, extra_length_tags=options.extra_length_tags, strict=options.strict, copy=options.copy
    )


class _Pipeline(Generic[T]):
    """Decompression, then the choice of delimiter, then the scanner; fed input chunks as they arrive."""

    def __init__(self, options: Options, make: ScannerFactory[T]) -> None:
        self._options = options
        self._make = make
        self._decompressor = Decompressor(options.chunk_size)
        self._detector = DelimiterDetector() if options.delimiter == "auto" else None
        self._scanner: Scanner[T] | None = None
        if self._detector is None:
            self._start(options.delimiter)  # type: ignore[arg-type]

    def _start(self, delimiter: bytes | None) -> Scanner[T]:
        self._scanner = self._make(self._options, delimiter)
        return self._scanner

    def feed(self, chunk: bytes) -> list[T]:
        pieces = self._decompressor.feed(chunk)
        if len(pieces) == 1 and self._scanner is not None:
            return self._scanner.feed(pieces[0])
        out: list[T] = []
        for piece in pieces:
            out += self._take(piece)
        return out

    def finish(self) -> list[T]:
        out: list[T] = []
        for piece in self._decompressor.finish():
            out += self._take(piece)
        scanner = self._scanner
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


def _pieces(chunk: Any, limit: int) -> Iterator[bytes]:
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


def _check_source(source: object) -> None:
    if isinstance(source, (bytes, bytearray, memoryview)):
        raise TypeError("source must be a path, a binary file or an iterable of bytes chunks; pass bytes as [data]")
    if not isinstance(source, (str, os.PathLike)) and not hasattr(source, "read") and not isinstance(source, Iterable):
        raise TypeError(
            f"source must be a path, a binary file or an iterable of bytes chunks, not {type(source).__name__}"
        )


def _chunks(source: Any, chunk_size: int) -> Iterator[bytes]:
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


def read(
    source: Source,
    *,
    delimiter: str | bytes | None = None,
    extra_length_tags: Sequence[int] = (),
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    strict: bool = False,
    copy: bool = False,
) -> Iterator[LogRecord]:
    """Yield the records of a log, in input order: LogMessage and LogGarble.

    `source` is a path, a binary file object or an iterable of bytes chunks; gzip, bz2, xz and
    zstd input is decompressed, chosen by its first bytes. `delimiter` is the text that stands
    for SOH in the log (None: SOH), such as "|" or "^A"; "auto" chooses SOH, "|" or "^A" from the
    first frame. Offsets count bytes of the input as given (after decompression).
    `strict=True` reports line breaks between messages as garble. `copy=True` gives each message
    its own frame bytes, so keeping a few messages does not keep the read blocks they came from.
    """
    options = Options(delimiter, extra_length_tags, chunk_size, strict, copy)
    _check_source(source)
    return _read(source, options)


def _read(source: Any, options: Options) -> Iterator[LogRecord]:
    for batch in batches(source, options):
        yield from batch


def batches(source: Any, options: Options) -> Iterator[list[LogRecord]]:
    """The records of read(), in the lists that each chunk of input completes (never empty)."""
    return scanned(source, options, record_scanner)


def scanned(source: Any, options: Options, make: ScannerFactory[T]) -> Iterator[list[T]]:
    """What the scanners that `make` gives for each input make of its chunks, in the lists that
    each chunk completes (never empty)."""
    pipeline = _Pipeline(options, make)
    limit = options.chunk_size
    for chunk in _chunks(source, limit):
        for piece in _pieces(chunk, limit):
            records = pipeline.feed(piece)
            if records:
                yield records
    records = pipeline.finish()
    if records:
        yield records


def aread(
    source: AsyncSource,
    *,
    delimiter: str | bytes | None = None,
    extra_length_tags: Sequence[int] = (),
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    strict: bool = False,
    copy: bool = False,
) -> AsyncIterator[LogRecord]:
    """The records of a log read from an asyncio.StreamReader (by read(n)) or any async iterable of
    bytes: the same records, with the same arguments, as read() gives for the same bytes."""
    options = Options(delimiter, extra_length_tags, chunk_size, strict, copy)
    reader = getattr(source, "read", None)
    if reader is not None and inspect.iscoroutinefunction(reader):
        return _aread_stream(reader, options)
    if isinstance(source, AsyncIterable):
        return _aread_iterable(source, options)
    raise TypeError(f"source must be an asyncio.StreamReader or an async iterable of bytes, not {type(source).__name__}")


async def _aread_stream(read: Any, options: Options) -> AsyncIterator[LogRecord]:
    pipeline = _Pipeline(options, record_scanner)
    limit = options.chunk_size
    while chunk := await read(limit):
        for piece in _pieces(chunk, limit):
            for record in pipeline.feed(piece):
                yield record
    for record in pipeline.finish():
        yield record


async def _aread_iterable(source: AsyncIterable[Any], options: Options) -> AsyncIterator[LogRecord]:
    pipeline = _Pipeline(options, record_scanner)
    limit = options.chunk_size
    async for chunk in source:
        for piece in _pieces(chunk, limit):
            for record in pipeline.feed(piece):
                yield record
    for record in pipeline.finish():
        yield record


# ---- Tables: pyarrow is imported on the first call, never with this module ------------------------


def to_arrow(
    source: Source,
    tags: Iterable[int | str],
    *,
    delimiter: str | bytes | None = None,
    types: str | None = "auto",
    decimals: bool = False,
    batch_size: int = 65536,
    extra_length_tags: Sequence[int] = (),
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    strict: bool = False,
) -> Any:
    """Return a pyarrow.Table with one row per message of the log, in input order.

    Columns: `offset` (int64, the message's "8"), `prefix_time` (timestamp[ns], from a
    timestamp in the line prefix such as 20231218-10:11:12.123 or 2023-12-18T10:11:12.123, else
    null), then one column per tag in `tags` (numbers or names), named by its FIX name (by its
    number when it has none), holding the value of its first occurrence or null.

    types="auto" converts by FIX type: INT, SEQNUM, LENGTH, NUMINGROUP to int64; PRICE, QTY,
    AMT, FLOAT, PRICEOFFSET, PERCENTAGE to float64 (decimal128(38, 10) with decimals=True);
    BOOLEAN to bool; UTCTIMESTAMP to timestamp[ns, tz=UTC]; others to latin-1 strings.
    types=None keeps every value as binary. A value that does not convert is null, and counted:
    the schema metadata holds "kavlo.conversion_failures" (JSON, per column) and
    "kavlo.garble_records". Needs the extra kavlo[arrow].
    """
    from kavlo._tables import to_arrow as build

    return build(
        source, tags, delimiter=delimiter, types=types, decimals=decimals, batch_size=batch_size,
        extra_length_tags=extra_length_tags, chunk_size=chunk_size, strict=strict,
    )


def to_arrow_batches(
    source: Source,
    tags: Iterable[int | str],
    *,
    delimiter: str | bytes | None = None,
    types: str | None = "auto",
    decimals: bool = False,
    batch_size: int = 65536,
    extra_length_tags: Sequence[int] = (),
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    strict: bool = False,
) -> Iterator[Any]:
    """Yield the rows of to_arrow() as pyarrow.RecordBatches of at most `batch_size` rows, for logs
    that do not fit in memory. Each batch's schema metadata holds its own counts."""
    from kavlo._tables import to_arrow_batches as build

    return build(
        source, tags, delimiter=delimiter, types=types, decimals=decimals, batch_size=batch_size,
        extra_length_tags=extra_length_tags, chunk_size=chunk_size, strict=strict,
    )


def to_parquet(
    sources: Iterable[str | os.PathLike[str]] | str | os.PathLike[str],
    path: str | os.PathLike[str],
    tags: Iterable[int | str],
    *,
    workers: int | None = None,
    **options: Any,
) -> Any:
    """Write the messages of many log files as one Parquet dataset (a directory of part files),
    with a pool of `workers` processes (None: one per CPU). Returns a ParquetSummary.

    A dictionary-encoded `source` column names each row's file. Large uncompressed files are
    read in byte ranges of `blocksize` (default "256 MiB"; None reads every file whole). Other
    options are those of to_arrow(), and `progress`, a callable given the bytes read so far.
    """
    from kavlo._parquet import to_parquet as write

    return write(sources, path, tags, workers=workers, **options)
