"""FIX logs into Arrow tables: the column plan, batches built by kavlo._columns, and tables.

Two routes give the same tables. For input delimited by SOH (to_arrow with delimiter=None, and
the parts of to_parquet whose delimiter resolves to SOH), kavlo._columns.Reader runs the native
log engine over the input and fills the column buffers straight from its records.
Other delimiters go the record route: kavlo.logs forms LogMessage and LogGarble records, and
kavlo._columns.extract reads lists of them. `native_columns = False` sends every table the
record route, the reference that the tests compare the native one with.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass
from functools import partial
from typing import Any

from kavlo import _columns, tags as _tags
from kavlo._extras import require
from kavlo._replace import Replaceable

__all__ = ["ColumnPlan", "plan_columns", "batches_from_records", "table_from_batches"]

FAILURES_KEY = b"kavlo.conversion_failures"
GARBLE_KEY = b"kavlo.garble_records"
RESERVED = ("source", "offset", "prefix_time")
_NO_END = (1 << 63) - 1

# False: every table takes the record route (see the module's docstring).
native_columns = True

# Makes a kavlo._columns.Reader given start, line_start, window_start and window_end (keywords).
MakeReader = Callable[..., Any]

# The column kind of each FIX type under types="auto" (letters as kavlo._columns reads them).
_INTEGER_TYPES = frozenset({"INT", "SEQNUM", "LENGTH", "NUMINGROUP"})
_FLOAT_TYPES = frozenset({"PRICE", "QTY", "AMT", "FLOAT", "PRICEOFFSET", "PERCENTAGE"})


def _pyarrow(feature: str = "kavlo's tables") -> Any:
    return require("pyarrow", feature)


@dataclass(frozen=True)
class ColumnPlan(Replaceable):
    """The tag columns of a table: numbers, names, kinds (one letter each) and the Arrow schema."""

    tags: tuple[int, ...]
    names: tuple[str, ...]
    kinds: bytes
    schema: Any  # pyarrow.Schema, without metadata


def _tag_number(tag: object) -> int:
    if isinstance(tag, bool) or not isinstance(tag, (int, str)):
        raise TypeError(f"a tag is a number or a FIX field name, not {type(tag).__name__}")
    number = _tags.tag_of(tag) if isinstance(tag, str) else tag
    if number is None:
        raise ValueError(f"{tag!r} is not a FIX field name or tag number")
    if not 0 <= number <= 0xFFFFFFFF:
        raise ValueError(f"tag {number} is out of range (0 to 4294967295)")
    return number


def _kind(tag: int, types: str | None, decimals: bool) -> str:
    if types is None:
        return "y"
    fix_type = _tags.type(tag)
    if fix_type in _INTEGER_TYPES:
        return "i"
    if fix_type in _FLOAT_TYPES:
        return "d" if decimals else "f"
    if fix_type == "BOOLEAN":
        return "b"
    if fix_type == "UTCTIMESTAMP":
        return "t"
    return "s"


def _arrow_type(pa: Any, kind: str) -> Any:
    return {
        "i": pa.int64(),
        "f": pa.float64(),
        "d": pa.decimal128(38, 10),
        "b": pa.bool_(),
        "t": pa.timestamp("ns", tz="UTC"),
        "s": pa.string(),
        "y": pa.binary(),
    }[kind]


def plan_columns(tags: Iterable[int | str], types: str | None = "auto", decimals: bool = False) -> ColumnPlan:
    """Resolve `tags` (numbers or names) to columns; ValueError for unknown names and repeats."""
    pa = _pyarrow()
    if types not in ("auto", None):
        raise ValueError(f"types must be 'auto' or None, not {types!r}")
    if isinstance(tags, (str, bytes)):
        raise TypeError("tags must be a list of tag numbers or names, not one string")
    numbers = tuple(_tag_number(tag) for tag in tags)
    seen: set[int] = set()
    for number in numbers:
        if number in seen:
            raise ValueError(f"tag {number} is requested twice")
        seen.add(number)
    names = tuple(_tags.name(number) or str(number) for number in numbers)
    for column in names:
        if column in RESERVED:
            raise ValueError(f"a tag column may not be named {column!r}")
    kinds = "".join(_kind(number, types, decimals) for number in numbers)
    fields = [pa.field("offset", pa.int64(), nullable=False), pa.field("prefix_time", pa.timestamp("ns"))]
    fields += [pa.field(column, _arrow_type(pa, kind)) for column, kind in zip(names, kinds)]
    return ColumnPlan(numbers, names, kinds.encode("ascii"), pa.schema(fields))


def counts_metadata(names: Sequence[str], failures: Sequence[int], garbles: int) -> dict[bytes, bytes]:
    """The schema metadata that carries the conversion failures per column and the garble count."""
    return {
        FAILURES_KEY: json.dumps(dict(zip(names, failures))).encode(),
        GARBLE_KEY: str(garbles).encode(),
    }


def read_counts(schema: Any) -> tuple[dict[str, int], int]:
    """The conversion failures per column and the garble records of a table's or batch's schema."""
    metadata = schema.metadata or {}
    failures: dict[str, int] = json.loads(metadata.get(FAILURES_KEY, b"{}"))
    return failures, int(metadata.get(GARBLE_KEY, b"0"))


def _array(pa: Any, arrow_type: Any, rows: int, buffers: Sequence[bytes | None]) -> Any:
    return pa.Array.from_buffers(arrow_type, rows, [None if b is None else pa.py_buffer(b) for b in buffers])


def record_batch(pa: Any, plan: ColumnPlan, parts: tuple[Any, ...]) -> Any:
    """One RecordBatch of the buffers that kavlo._columns gives for a batch, its counts in the metadata."""
    rows, garbles, offsets, prefix, columns, failures = parts
    arrays = [
        _array(pa, pa.int64(), rows, [None, offsets]),
        _array(pa, pa.timestamp("ns"), rows, list(prefix)),
    ]
    for field, buffers in zip(list(plan.schema)[2:], columns):
        validity, value_offsets, data = buffers
        arrays.append(_array(pa, field.type, rows, [validity, data] if value_offsets is None else buffers))
    schema = plan.schema.with_metadata(counts_metadata(plan.names, failures, garbles))
    return pa.RecordBatch.from_arrays(arrays, schema=schema)


def _batches(pa: Any, plan: ColumnPlan, message_class: type, records: list[Any], window: tuple[int, int, int]) -> list[Any]:
    base, start, end = window
    try:
        parts = _columns.extract(records, message_class, plan.tags, plan.kinds, base, start, end)
    except OverflowError:
        # More than 2 GiB of one string column in one batch: halve the batch until it fits.
        if len(records) < 2:
            raise
        half = len(records) // 2
        return _batches(pa, plan, message_class, records[:half], window) + _batches(
            pa, plan, message_class, records[half:], window
        )
    return [record_batch(pa, plan, parts)]


def check_batch_size(batch_size: object) -> None:
    if isinstance(batch_size, bool) or not isinstance(batch_size, int) or batch_size < 1:
        raise ValueError(f"batch_size must be a positive int, not {batch_size!r}")


def batches_from_records(
    record_lists: Iterable[list[Any]],
    plan: ColumnPlan,
    message_class: type,
    batch_size: int,
    window: tuple[int, int, int] = (0, 0, _NO_END),
) -> Iterator[Any]:
    """RecordBatches of the messages among the records, `batch_size` records at a time.

    The records come in lists (as the reader completes them, chunk by chunk), so that no Python
    step runs per record on the way to the native extraction.

    `window` is (base, start, end): `base` is added to every record's offset, and only the
    records whose offset then lies in [start, end) count. A batch holding garble only still
    comes out, with no rows, so that every batch's counts add up to the whole.
    """
    check_batch_size(batch_size)
    pa = _pyarrow()
    pending: list[Any] = []
    for records in record_lists:
        if not pending and len(records) == batch_size:
            yield from _batches(pa, plan, message_class, records, window)
            continue
        pending += records
        while len(pending) >= batch_size:
            chunk = pending[:batch_size]
            del pending[:batch_size]
            yield from _batches(pa, plan, message_class, chunk, window)
    if pending:
        yield from _batches(pa, plan, message_class, pending, window)


def reader_of(plan: ColumnPlan, batch_size: int, extra_length_tags: Sequence[int], strict: bool) -> MakeReader:
    """What makes a native reader of the plan's columns; its keywords place it in a file."""
    check_batch_size(batch_size)
    return partial(
        _columns.Reader, plan.tags, plan.kinds, batch_size, extra_length_tags=tuple(extra_length_tags), strict=strict
    )


def table_from_batches(batches: Iterable[Any], plan: ColumnPlan) -> Any:
    """One table of the batches, whose metadata holds the counts summed over all of them."""
    pa = _pyarrow()
    kept = list(batches)
    failures = [0] * len(plan.names)
    garbles = 0
    for batch in kept:
        batch_failures, batch_garbles = read_counts(batch.schema)
        failures = [total + batch_failures[column] for total, column in zip(failures, plan.names)]
        garbles += batch_garbles
    schema = plan.schema.with_metadata(counts_metadata(plan.names, failures, garbles))
    return pa.Table.from_batches([batch.replace_schema_metadata(None) for batch in kept], schema=schema)


def to_arrow_batches(
    source: Any,
    tags: Iterable[int | str],
    *,
    delimiter: str | bytes | None = None,
    types: str | None = "auto",
    decimals: bool = False,
    batch_size: int = 65536,
    extra_length_tags: Sequence[int] = (),
    chunk_size: int = 1 << 20,
    strict: bool = False,
) -> Iterator[Any]:
    """The log's messages as pyarrow RecordBatches of at most `batch_size` rows (kavlo.logs.to_arrow)."""
    from kavlo import logs
    from kavlo._log_records import LogMessage

    plan = plan_columns(tags, types, decimals)
    options = logs.Options(delimiter, extra_length_tags, chunk_size, strict, False)
    logs._check_source(source)
    if native_columns and options.delimiter is None:
        return _native_batches(source, plan, options, batch_size)
    return batches_from_records(logs.batches(source, options), plan, LogMessage, batch_size)


def _native_batches(source: Any, plan: ColumnPlan, options: Any, batch_size: int) -> Iterator[Any]:
    """RecordBatches of a native reader fed the input as kavlo.logs.read takes it (decompressed),
    as the reader closes them. Every batch but the last holds exactly batch_size rows; the last
    comes out when it holds a row or a garble record, so that the batches' counts add up.

    A generator, as the record route's: nothing is checked or read before the first batch is
    asked for."""
    from kavlo import logs

    make_reader = reader_of(plan, batch_size, options.extra_length_tags, options.strict)
    pa = _pyarrow()
    for closed in logs.scanned(source, options, lambda _options, _delimiter: make_reader()):
        for parts in closed:
            yield record_batch(pa, plan, parts)


def to_arrow(source: Any, tags: Iterable[int | str], **options: Any) -> Any:
    """The log's messages as one pyarrow Table (kavlo.logs.to_arrow)."""
    plan = plan_columns(tags, options.get("types", "auto"), options.get("decimals", False))
    return table_from_batches(to_arrow_batches(source, tags, **options), plan)
