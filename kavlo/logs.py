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
import re
from collections.abc import AsyncIterable, AsyncIterator, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, Protocol, Union, cast

from kavlo._decompress import DecompressionError
from kavlo._log_records import LogGarble, LogMessage, LogRecord, LogText
from kavlo._log_scan import record_scanner
from kavlo._options import DEFAULT_BATCH_SIZE, DEFAULT_CHUNK_SIZE, MAX_CHUNK_SIZE, PrefixOptions, ReadOptions, TableOptions
from kavlo._pipeline import Pipeline, Source, check_source, pieces, scanned
from kavlo._prefixes import PrefixFields

if TYPE_CHECKING:
    from kavlo._arrow_types import ArrowRecordBatch, ArrowTable
    from kavlo._parquet import ParquetSummary

__all__ = ["read", "aread", "LogMessage", "LogGarble", "LogText", "LogRecord", "PrefixFields", "DecompressionError"]
__all__ += ["to_arrow", "to_arrow_batches", "to_parquet"]  # tables: need the extra kavlo[arrow]
__all__ += ["ReadOptions", "DEFAULT_CHUNK_SIZE", "MAX_CHUNK_SIZE"]


class _AsyncReadsBytes(Protocol):
    async def read(self, n: int = ..., /) -> bytes: ...


AsyncSource = Union[_AsyncReadsBytes, AsyncIterable[bytes]]


def read(
    source: Source,
    *,
    delimiter: str | bytes | None = None,
    extra_length_tags: Sequence[int] = (),
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    strict: bool = False,
    copy: bool = False,
    repair: bool = False,
    where: str | None = None,
) -> Iterator[LogRecord]:
    """Yield the records of a log, in input order: LogMessage and LogGarble.

    `source` is a path, a binary file object or an iterable of bytes chunks; gzip, bz2, xz and
    zstd input is decompressed, chosen by its first bytes. `delimiter` is the text that stands
    for SOH in the log (None: SOH), such as "|" or "^A"; "auto" chooses SOH, "|" or "^A" from the
    first frame. Offsets count bytes of the input as given (after decompression).
    `strict=True` reports line breaks between messages as garble. `copy=True` gives each message
    its own frame bytes, so keeping a few messages does not keep the read blocks they came from.
    `repair=True` reads a whole line that is one message but for a missing final delimiter or a
    BodyLength that disagrees (its CheckSum right) as a message whose `repaired` says which.
    `where` keeps only the messages a filter keeps, such as "MsgType in (D, 8) and Price > 10"
    (see kavlo._filters; garble and text records are all kept); ValueError for a filter that
    does not parse or names what does not exist.
    """
    options = ReadOptions(delimiter, extra_length_tags, chunk_size, strict, copy, repair=repair, where=where)
    check_source(source)
    return _read(source, options)


def _read(source: Any, options: ReadOptions) -> Iterator[LogRecord]:
    for batch in scanned(source, options, record_scanner):
        yield from batch


def aread(
    source: AsyncSource,
    *,
    delimiter: str | bytes | None = None,
    extra_length_tags: Sequence[int] = (),
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    strict: bool = False,
    copy: bool = False,
    repair: bool = False,
    where: str | None = None,
) -> AsyncIterator[LogRecord]:
    """The records of a log read from an asyncio.StreamReader (by read(n)) or any async iterable of
    bytes: the same records, with the same arguments, as read() gives for the same bytes."""
    options = ReadOptions(delimiter, extra_length_tags, chunk_size, strict, copy, repair=repair, where=where)
    reader = getattr(source, "read", None)
    if reader is not None and inspect.iscoroutinefunction(reader):
        return _aread_stream(reader, options)
    if isinstance(source, AsyncIterable):
        return _aread_iterable(source, options)
    raise TypeError(f"source must be an asyncio.StreamReader or an async iterable of bytes, not {type(source).__name__}")


async def _aread_stream(read: Any, options: ReadOptions) -> AsyncIterator[LogRecord]:
    async def chunks() -> AsyncIterator[bytes]:
        while chunk := await read(options.chunk_size):
            yield chunk

    async for record in _aread_iterable(chunks(), options):
        yield record


async def _aread_iterable(source: AsyncIterable[Any], options: ReadOptions) -> AsyncIterator[LogRecord]:
    pipeline = Pipeline(options, record_scanner)
    limit = options.chunk_size
    async for chunk in source:
        for piece in pieces(chunk, limit):
            for records in pipeline.feed(piece):
                for record in records:
                    yield record
    for records in pipeline.finish():
        for record in records:
            yield record


# ---- Tables: pyarrow is imported on the first call, never with this module ------------------------


def to_arrow(
    source: Source,
    tags: Iterable[int | str],
    *,
    delimiter: str | bytes | None = None,
    types: str | None = "auto",
    decimals: bool = False,
    batch_size: int = DEFAULT_BATCH_SIZE,
    extra_length_tags: Sequence[int] = (),
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    strict: bool = False,
    repair: bool = False,
    explode: int | str | None = None,
    groups: Mapping[int | str, Iterable[int | str]] | None = None,
    version: str | None = None,
    where: str | None = None,
    prefix: str | re.Pattern[str] | None = "auto",
    prefix_columns: Sequence[str] | None = None,
    timezone: str = "UTC",
    time_format: str | None = None,
) -> ArrowTable:
    """Return a pyarrow.Table with one row per message of the log, in input order.

    Columns: `offset` (int64, the message's "8"), the prefix columns, then one column per tag in
    `tags` (numbers or names), named by its FIX name (by its number when it has none), holding
    the value of its first occurrence or null.

    The line prefix is read by `prefix`: a format name ("auto", the default, picks one from the
    first prefix; "timestamp", "quickfix", "log4j", "iso8601", "viewer", "epoch_s", "epoch_ms",
    "epoch_us", "epoch_ns"), a regular expression with named groups (`time`, read with the
    strptime format `time_format`; `direction`; any other name, a string column), or None (no
    parse). `prefix_columns` chooses the columns: "time" (`prefix_time`, timestamp[ns, tz=UTC],
    offsets in the prefix applied, naive times taken in `timezone`), "direction" ("in"/"out",
    dictionary-encoded, null without a marker), "prefix" (the raw text) and a regular
    expression's groups; by default `prefix_time` alone for a format, every group for a regular
    expression. A prefix (not empty) that does not match, and a time that does not read, count as
    conversion failures of the first prefix column.

    types="auto" converts by FIX type: INT, SEQNUM, LENGTH, NUMINGROUP to int64; PRICE, QTY,
    AMT, FLOAT, PRICEOFFSET, PERCENTAGE to float64 (decimal128(38, 10) with decimals=True);
    BOOLEAN to bool; UTCTIMESTAMP to timestamp[ns, tz=UTC]; others to latin-1 strings.
    types=None keeps every value as binary. A value that does not convert is null, and counted:
    the schema metadata holds "kavlo.conversion_failures" (JSON, per column) and
    "kavlo.garble_records". With `repair=True` repaired messages are rows too, counted in
    "kavlo.repaired_records". `where` keeps only the rows of the messages a filter keeps, as in
    read() (the counts still cover every garble and text record). Needs the extra kavlo[arrow].

    Repeating groups, by the dictionary's layouts of each message's version (`version`, such as
    "FIX.4.4", for every message instead): explode="NoMDEntries" (or 268) gives one row per entry
    of the message's first occurrence of that group, numbered from 0 in an `entry` column after the
    tags; a requested tag that is a member of the group's entries comes from the entry, any other
    from the message outside the group; a message without entries gives one row with `entry` and
    the entry tags null. groups={"NoMDEntries": [269, 270]} adds a list<struct> column per group
    of those entry tags (null for a message without the group). Counts that disagree with the
    entries, and entries without their delimiter, are counted in "kavlo.group_mismatches" and
    "kavlo.group_missing_delimiters".
    """
    from kavlo import _tables
    from kavlo._group_layout import group_shape

    read_options = ReadOptions(delimiter, extra_length_tags, chunk_size, strict, repair=repair, where=where)
    table_options = TableOptions(types, decimals, batch_size, group_shape(explode, groups, version),
        PrefixOptions(prefix, prefix_columns, timezone, time_format))
    check_source(source)
    return cast("ArrowTable", _tables.to_arrow(source, tags, read_options, table_options))


def to_arrow_batches(
    source: Source,
    tags: Iterable[int | str],
    *,
    delimiter: str | bytes | None = None,
    types: str | None = "auto",
    decimals: bool = False,
    batch_size: int = DEFAULT_BATCH_SIZE,
    extra_length_tags: Sequence[int] = (),
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    strict: bool = False,
    repair: bool = False,
    explode: int | str | None = None,
    groups: Mapping[int | str, Iterable[int | str]] | None = None,
    version: str | None = None,
    where: str | None = None,
    prefix: str | re.Pattern[str] | None = "auto",
    prefix_columns: Sequence[str] | None = None,
    timezone: str = "UTC",
    time_format: str | None = None,
) -> Iterator[ArrowRecordBatch]:
    """Yield the rows of to_arrow() as pyarrow.RecordBatches of at most `batch_size` rows, for logs
    that do not fit in memory. Each batch's schema metadata holds its own counts."""
    from kavlo import _tables
    from kavlo._group_layout import group_shape

    read_options = ReadOptions(delimiter, extra_length_tags, chunk_size, strict, repair=repair, where=where)
    table_options = TableOptions(types, decimals, batch_size, group_shape(explode, groups, version),
        PrefixOptions(prefix, prefix_columns, timezone, time_format))
    check_source(source)
    return cast("Iterator[ArrowRecordBatch]", _tables.to_arrow_batches(source, tags, read_options, table_options))


_Path = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def to_parquet(
    sources: Iterable[_Path] | _Path,
    path: _Path,
    tags: Iterable[int | str],
    *,
    workers: int | None = None,
    blocksize: int | str | None = "256 MiB",
    delimiter: str | bytes | None = None,
    types: str | None = "auto",
    decimals: bool = False,
    batch_size: int = DEFAULT_BATCH_SIZE,
    extra_length_tags: Sequence[int] = (),
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    strict: bool = False,
    repair: bool = False,
    where: str | None = None,
    prefix: str | re.Pattern[str] | None = "auto",
    prefix_columns: Sequence[str] | None = None,
    timezone: str = "UTC",
    time_format: str | None = None,
    compression: str | None = "zstd",
    parquet_options: dict[str, Any] | None = None,
    overwrite: bool = False,
    progress: Any = None,
    executor: Any = None,
    explode: int | str | None = None,
    groups: Mapping[int | str, Iterable[int | str]] | None = None,
    version: str | None = None,
) -> ParquetSummary:
    """Write the messages of many log files as one Parquet dataset (a directory of part files),
    with a pool of `workers` processes (None: one per CPU this process may run on). Returns a
    ParquetSummary.

    A dictionary-encoded `source` column names each row's file (a name that is not UTF-8 is
    stored escaped: see kavlo._parquet.source_text). Large uncompressed files are read in byte
    ranges of `blocksize` (default "256 MiB"; None reads every file whole). `compression` is the
    Parquet codec of the part files; `parquet_options` are keywords of pyarrow's ParquetWriter
    that override kavlo's layout of the parts (see the README), "row_group_size" among them for
    the rows per row group; `overwrite=True` replaces a dataset already in `path` once
    the new one is complete; `progress` is a callable given the count of bytes just read (an
    increment; with `executor`, once per part as it completes); `executor` runs the parts in a
    pool of the caller's (for example one whose workers are pinned to cores), `workers` is then
    not used. Other options are those of to_arrow().

    Parts are written under hidden temporary names and renamed when all are complete; then
    "_common_metadata" and, last, an empty "_SUCCESS" are written. After any error no part of
    the run is left. An input that cannot be read (missing, corrupt) does not stop the others:
    none of its rows are written, and it is listed with its error in the summary's
    `failed_inputs` and in the "kavlo.failed_inputs" metadata (JSON) of "_common_metadata". A
    worker that dies raises kavlo._parquet.WorkerDiedError (a BrokenProcessPool) naming the input.
    An output that is one of the inputs, or holds one, is refused with ValueError.
    """
    from kavlo import _parquet
    from kavlo._group_layout import group_shape

    read_options = ReadOptions(delimiter, extra_length_tags, chunk_size, strict, repair=repair, where=where)
    table_options = TableOptions(types, decimals, batch_size, group_shape(explode, groups, version),
        PrefixOptions(prefix, prefix_columns, timezone, time_format))
    return _parquet.to_parquet(
        sources, path, tags, read_options, table_options, workers=workers, blocksize=blocksize,
        compression=compression, parquet_options=parquet_options, overwrite=overwrite, progress=progress,
        executor=executor,
    )
