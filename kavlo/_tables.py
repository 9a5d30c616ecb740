"""FIX logs into Arrow tables: the column plan, batches built by kavlo._columns, and tables.

kavlo._columns.Reader runs the native log engine over the input, whatever its delimiter, and
fills the column buffers straight from its messages; each closed batch comes with its counts
(conversion failures per column, garble records) as numbers, which the tables sum and write
into their schema metadata once.
"""

from __future__ import annotations

import json
from collections.abc import Callable, Iterable, Iterator, Sequence
from dataclasses import dataclass, replace
from functools import partial
from typing import Any

from kavlo import _columns, tags as _tags
from kavlo._extras import require
from kavlo._filters import Filter
from kavlo._group_layout import ENTRY_COLUMN, GroupShape, layout_of
from kavlo._options import PREFIX_FORMATS, PrefixOptions, ReadOptions, TableOptions
from kavlo._pipeline import scanned
from kavlo._prefixes import prefix_arrays, prefix_fields, prefix_plan
from kavlo._replace import Replaceable

__all__ = ["ColumnPlan", "Counted", "plan_columns", "counted_batches", "table_of"]

FAILURES_KEY = b"kavlo.conversion_failures"
GARBLE_KEY = b"kavlo.garble_records"
# Written only for a read with repair=True: the repaired messages among the rows.
REPAIRED_KEY = b"kavlo.repaired_records"
TEXT_KEY = b"kavlo.text_records"
MISMATCHES_KEY = b"kavlo.group_mismatches"
MISSING_DELIMITERS_KEY = b"kavlo.group_missing_delimiters"
RESERVED = ("source", "offset", "prefix_time", "direction", "prefix")

# Makes a kavlo._columns.Reader given start, line_start, window_start and window_end (keywords).
MakeReader = Callable[..., Any]

# The column kind of each FIX type under types="auto" (letters as kavlo._columns reads them).
_INTEGER_TYPES = frozenset({"INT", "SEQNUM", "LENGTH", "NUMINGROUP"})
_FLOAT_TYPES = frozenset({"PRICE", "QTY", "AMT", "FLOAT", "PRICEOFFSET", "PERCENTAGE"})


def _pyarrow(feature: str = "kavlo's tables") -> Any:
    return require("pyarrow", feature)


@dataclass(frozen=True)
class ColumnPlan(Replaceable):
    """The columns of a table: the tags' numbers, the names of the columns that count conversion
    failures (the prefix columns, then the tags), the tags' kinds (one letter each), the Arrow
    schema; with groups, their shape, the native layout, and the names of the nested groups' entry
    columns; and how prefixes are read (with the letters kavlo._columns takes for it)."""

    tags: tuple[int, ...]
    names: tuple[str, ...]
    kinds: bytes
    schema: Any  # pyarrow.Schema, without metadata
    groups: GroupShape | None = None
    layout: bytes | None = None
    entry_names: tuple[str, ...] = ()  # "NoMDEntries.MDEntryPx", ... in the nested columns' order
    prefix: PrefixOptions = PrefixOptions()
    prefix_names: tuple[str, ...] = ("prefix_time",)
    native_prefix: bytes | None = b"a"
    native_prefix_columns: bytes = b"t"

    @property
    def counted_names(self) -> tuple[str, ...]:
        """The columns whose conversion failures are counted: the prefix columns' and the tags'
        (`names`), then the entry tags'."""
        return self.names + self.entry_names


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


def plan_columns(tags: Iterable[int | str], types: str | None = "auto", decimals: bool = False,
                 groups: GroupShape | None = None, prefix: PrefixOptions = PrefixOptions()) -> ColumnPlan:
    """Resolve `tags` (numbers or names) to columns; ValueError for unknown names and repeats. With
    `groups`, an `entry` column after them for an exploded group and a list<struct> column per nested
    one; `prefix` says which prefix columns follow the offset."""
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
    prefix_fields_, native_prefix, native_columns = prefix_plan(pa, prefix)
    prefix_names = tuple(field_.name for field_ in prefix_fields_)
    for column in prefix_names:
        if column in names or column in ("source", "offset"):
            raise ValueError(f"the prefix column {column!r} has the name of another column")
    kinds = "".join(_kind(number, types, decimals) for number in numbers)
    fields = [pa.field("offset", pa.int64(), nullable=False), *prefix_fields_]
    fields += [pa.field(column, _arrow_type(pa, kind)) for column, kind in zip(names, kinds)]
    if groups is None:
        return ColumnPlan(numbers, (*prefix_names, *names), kinds.encode("ascii"), pa.schema(fields), prefix=prefix,
                          prefix_names=prefix_names, native_prefix=native_prefix, native_prefix_columns=native_columns)
    taken = set(names) | set(prefix_names) | set(RESERVED)
    if groups.explode is not None:
        if ENTRY_COLUMN in taken:
            raise ValueError(f"a tag column may not be named {ENTRY_COLUMN!r} beside an exploded group")
        taken.add(ENTRY_COLUMN)
        fields.append(pa.field(ENTRY_COLUMN, pa.int64()))
    entry_names: list[str] = []
    entry_kinds: list[bytes] = []
    for number, entry_tags in groups.nested:
        column = _tags.name(number) or str(number)
        if column in taken:
            raise ValueError(f"the group column {column!r} is already a column of the table")
        taken.add(column)
        letters = "".join(_kind(tag, types, decimals) for tag in entry_tags)
        members = [_tags.name(tag) or str(tag) for tag in entry_tags]
        struct = pa.struct([pa.field(name, _arrow_type(pa, kind)) for name, kind in zip(members, letters)])
        fields.append(pa.field(column, pa.list_(struct)))
        entry_names += [f"{column}.{name}" for name in members]
        entry_kinds.append(letters.encode("ascii"))
    layout = layout_of(groups, numbers, tuple(entry_kinds))
    return ColumnPlan(numbers, (*prefix_names, *names), kinds.encode("ascii"), pa.schema(fields), groups, layout,
                      tuple(entry_names), prefix=prefix, prefix_names=prefix_names, native_prefix=native_prefix,
                      native_prefix_columns=native_columns)


def counts_metadata(
    names: Sequence[str], failures: Sequence[int], garbles: int, texts: int = 0, repaired: int | None = None,
    group_problems: tuple[int, int] | None = None,
) -> dict[bytes, bytes]:
    """The schema metadata that carries the conversion failures per column, and the garble and text
    counts; the repaired messages when the log was read with repair (`repaired` not None); for a
    table with groups, the groups' count mismatches and entries without their delimiter."""
    metadata = {
        FAILURES_KEY: json.dumps(dict(zip(names, failures))).encode(),
        GARBLE_KEY: str(garbles).encode(),
        TEXT_KEY: str(texts).encode(),
    }
    if repaired is not None:
        metadata[REPAIRED_KEY] = str(repaired).encode()
    if group_problems is not None:
        metadata[MISMATCHES_KEY] = str(group_problems[0]).encode()
        metadata[MISSING_DELIMITERS_KEY] = str(group_problems[1]).encode()
    return metadata


def sum_repaired(counts: Iterable[int | None]) -> int | None:
    """The repaired messages of batches or parts summed; None when none was read with repair."""
    taken = [count for count in counts if count is not None]
    return sum(taken) if taken else None


def read_counts(metadata: dict[bytes, bytes] | None) -> tuple[dict[str, int], int]:
    """The conversion failures per column and the garble records in the metadata of a file written
    with counts_metadata (a Parquet part)."""
    metadata = metadata or {}
    failures: dict[str, int] = json.loads(metadata.get(FAILURES_KEY, b"{}"))
    return failures, int(metadata.get(GARBLE_KEY, b"0"))


@dataclass(frozen=True)
class Counted(Replaceable):
    """A RecordBatch with what its rows left out: conversion failures per column, garble and text
    records; and the repaired messages among its rows (None when read without repair)."""

    batch: Any
    failures: tuple[int, ...]
    garbles: int
    texts: int = 0
    repaired: int | None = None
    group_problems: tuple[int, int] | None = None  # (count mismatches, entries without delimiter)


def _array(pa: Any, arrow_type: Any, rows: int, buffers: Sequence[bytes | None]) -> Any:
    return pa.Array.from_buffers(arrow_type, rows, [None if b is None else pa.py_buffer(b) for b in buffers])


# The all-null columns made last, by (type, rows): a tag that no message of a batch holds comes
# as (None, None, None), and batches of one size share one immutable array of nulls.
_NULLS: dict[tuple[Any, int], Any] = {}
_MOST_NULLS = 32


def _nulls(pa: Any, arrow_type: Any, rows: int) -> Any:
    key = (arrow_type, rows)
    found = _NULLS.get(key)
    if found is None:
        if len(_NULLS) >= _MOST_NULLS:
            _NULLS.clear()
        found = _NULLS[key] = pa.nulls(rows, arrow_type)
    return found


def _column(pa: Any, arrow_type: Any, rows: int, buffers: Sequence[bytes | None]) -> Any:
    """A column from its (validity, offsets or None, data) buffers; data None: all null."""
    validity, value_offsets, data = buffers
    if data is None:
        return _nulls(pa, arrow_type, rows)
    return _array(pa, arrow_type, rows, [validity, data] if value_offsets is None else buffers)


def counted_batch(pa: Any, plan: ColumnPlan, parts: tuple[Any, ...], repair: bool = False) -> Counted:
    """The RecordBatch (with no metadata) of the buffers that kavlo._columns gives for a batch, and
    its counts (the repaired ones when the batch was read with `repair`)."""
    rows, garbles, offsets, prefix, columns, failures, texts, repaired = parts[:8]
    groups = parts[8] if len(parts) > 8 else None
    prefix_columns, prefix_failures = prefix_arrays(pa, plan.prefix, rows, prefix)
    arrays = [_array(pa, pa.int64(), rows, [None, offsets]), *prefix_columns]
    for field, buffers in zip(list(plan.schema)[1 + len(prefix_columns):], columns):
        arrays.append(_column(pa, field.type, rows, buffers))
    failures = [*prefix_failures, *failures]
    problems = None
    if groups is not None:
        entry, lists, mismatches, missing = groups
        if entry is not None:
            arrays.append(_array(pa, pa.int64(), rows, list(entry)))
        group_fields = list(plan.schema)[len(arrays):]
        for field, (validity, list_offsets, entries, children, child_failures) in zip(group_fields, lists):
            struct = field.type.value_type
            members = [_child(pa, struct.field(i).type, entries, buffers) for i, buffers in enumerate(children)]
            values = pa.StructArray.from_arrays(members, fields=list(struct)) if members else pa.array([{}] * entries, struct)
            arrays.append(pa.Array.from_buffers(field.type, rows, [_buffer(pa, validity), pa.py_buffer(list_offsets)],
                                                children=[values]))
            failures = [*failures, *child_failures]
        problems = (mismatches, missing)
    return Counted(pa.RecordBatch.from_arrays(arrays, schema=plan.schema), tuple(failures), garbles, texts,
                   repaired if repair else None, problems)


def _buffer(pa: Any, data: bytes | None) -> Any:
    return None if data is None else pa.py_buffer(data)


def _child(pa: Any, arrow_type: Any, rows: int, buffers: Sequence[bytes | None]) -> Any:
    return _column(pa, arrow_type, rows, buffers)


def reader_of(plan: ColumnPlan, read: ReadOptions, table: TableOptions) -> MakeReader:
    """What makes a native reader of the plan's columns for input whose delimiter is chosen; its
    keywords place it in a file."""
    where = read.where.program if isinstance(read.where, Filter) else None
    return partial(
        _columns.Reader, plan.tags, plan.kinds, table.batch_size, extra_length_tags=read.extra_length_tags,
        strict=read.strict, repair=read.repair, groups=plan.layout, where=where, prefix=plan.native_prefix,
        prefix_columns=plan.native_prefix_columns,
    )


# How far into a file the readers of its later byte ranges look for the prefix that decides "auto".
HEAD_PREFIX_BYTES = 4 << 20
HEAD_PIECE_BYTES = 16 << 10


def _head(path: str, size: int) -> list[bytes]:
    # Read at once, so that no file stays open in a generator left suspended by an early return.
    with open(path, "rb") as file:
        return [file.read(size)]


def head_prefix_format(path: str, plan: ColumnPlan, read: ReadOptions) -> bytes | None:
    """The letter of the prefix format that "auto" chooses for a whole read of the file at
    `path` (its first message prefix that is not empty decides), for the readers of its later
    byte ranges, found in its first HEAD_PREFIX_BYTES (else "auto" stays, deciding on the range's
    own first prefix); the plan's own letter when that is not "auto"."""
    if plan.native_prefix != PREFIX_FORMATS["auto"].encode():
        return plan.native_prefix
    from kavlo._log_records import LogMessage
    from kavlo._log_scan import record_scanner

    # In small pieces: the records of each piece are made as Python objects, under the interpreter
    # lock, and the first piece nearly always decides.
    for records in scanned(_head(path, HEAD_PREFIX_BYTES), replace(read, chunk_size=HEAD_PIECE_BYTES), record_scanner):
        for record in records:
            if type(record) is LogMessage and record.prefix:
                return PREFIX_FORMATS[prefix_fields(record.prefix, "auto").format].encode()
    return plan.native_prefix


def counted_batches(source: Any, plan: ColumnPlan, read: ReadOptions, table: TableOptions) -> Iterator[Counted]:
    """The batches of a log fed as kavlo.logs.read takes it (decompressed, its delimiter chosen),
    as the reader closes them. Every batch but the last holds exactly batch_size rows; the last
    comes out when it holds a row or a garble record, so that the batches' counts add up.

    A generator: nothing is read before the first batch is asked for."""
    make_reader = reader_of(plan, read, table)
    pa = _pyarrow()
    for closed in scanned(source, read, lambda _options, delimiter: make_reader(delimiter=delimiter)):
        for parts in closed:
            yield counted_batch(pa, plan, parts, read.repair)


def with_counts(plan: ColumnPlan, counted: Counted) -> Any:
    """The batch with its counts in its schema metadata, as to_arrow_batches gives it."""
    return counted.batch.replace_schema_metadata(
        counts_metadata(plan.counted_names, counted.failures, counted.garbles, counted.texts, counted.repaired,
                        counted.group_problems))


def sum_problems(counted: Iterable[Counted], groups: bool) -> tuple[int, int] | None:
    """The group problems of the batches, summed; None for a table without groups."""
    if not groups:
        return None
    problems = [item.group_problems or (0, 0) for item in counted]
    return sum(item[0] for item in problems), sum(item[1] for item in problems)


def table_of(pa: Any, schema: Any, names: Sequence[str], counted: Iterable[Counted], groups: bool = False) -> Any:
    """One table of the batches, whose metadata holds the counts summed over all of them."""
    kept = list(counted)
    failures = [sum(column) for column in zip(*(item.failures for item in kept))] or [0] * len(names)
    garbles = sum(item.garbles for item in kept)
    texts = sum(item.texts for item in kept)
    repaired = sum_repaired(item.repaired for item in kept)
    return pa.Table.from_batches([item.batch for item in kept], schema=schema.with_metadata(
        counts_metadata(names, failures, garbles, texts, repaired, sum_problems(kept, groups))))


def to_arrow_batches(source: Any, tags: Iterable[int | str], read: ReadOptions, table: TableOptions) -> Iterator[Any]:
    """The log's messages as pyarrow RecordBatches of at most `batch_size` rows (kavlo.logs.to_arrow_batches)."""
    plan = plan_columns(tags, table.types, table.decimals, table.groups, table.prefix)
    return (with_counts(plan, counted) for counted in counted_batches(source, plan, read, table))


def to_arrow(source: Any, tags: Iterable[int | str], read: ReadOptions, table: TableOptions) -> Any:
    """The log's messages as one pyarrow Table (kavlo.logs.to_arrow)."""
    plan = plan_columns(tags, table.types, table.decimals, table.groups, table.prefix)
    return table_of(_pyarrow(), plan.schema, plan.counted_names, counted_batches(source, plan, read, table),
                    plan.groups is not None)
