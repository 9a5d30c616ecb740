"""FIX logs as a Dask DataFrame: one partition per file or byte range, on any Dask scheduler.

>>> from distributed import Client, LocalCluster          # doctest: +SKIP
>>> client = Client(LocalCluster(n_workers=4))
>>> frame = read_logs(["drop-copy-1.log", "drop-copy-2.log.gz"], ["MsgType", "Symbol", "LastQty"])
>>> frame[frame.MsgType == "8"].groupby("Symbol").LastQty.sum().compute()

Needs the extra kavlo[dask]. Columns are pandas ArrowDtype columns (nullable, typed as in
kavlo.logs.to_arrow), with a `source` column naming each row's file (as to_parquet stores it).
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from kavlo._extras import require
from kavlo._options import DEFAULT_BATCH_SIZE, DEFAULT_CHUNK_SIZE, PrefixOptions, ReadOptions, TableOptions
from kavlo._parquet import check_paths, part_batches, source_schema
from kavlo._ranges import Part, parse_blocksize, split_files
from kavlo._replace import Replaceable
from kavlo._tables import ColumnPlan, plan_columns

__all__ = ["read_logs"]


def _to_pandas(table: Any) -> Any:
    pa = require("pyarrow", "kavlo.dask")
    pd = require("pandas", "kavlo.dask")
    # The source as plain strings: every partition then has the same dtypes as the meta.
    index = table.schema.get_field_index("source")
    table = table.set_column(index, "source", table.column(index).cast(pa.string()))
    # split_blocks: each column its own block, as ArrowDtype columns are, with no consolidation
    # pass (half the conversion's time, which holds the interpreter lock under the threaded scheduler).
    return table.to_pandas(types_mapper=pd.ArrowDtype, split_blocks=True)


@dataclass(frozen=True)
class _LoadPart(Replaceable):
    """Reads one part into a pandas DataFrame; pickled to the workers with its settings."""

    plan: ColumnPlan
    read: ReadOptions
    table: TableOptions

    def __call__(self, part: Part) -> Any:
        pa = require("pyarrow", "kavlo.dask")
        batches = [counted.batch for counted in part_batches(part, self.plan, self.read, self.table)]
        table = pa.Table.from_batches(batches, schema=source_schema(self.plan))
        return _to_pandas(table)


def read_logs(
    paths: Iterable[str | os.PathLike[str]] | str | os.PathLike[str],
    tags: Iterable[int | str],
    *,
    blocksize: int | str | None = "256 MiB",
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
) -> Any:
    """Return a dask.dataframe.DataFrame of the logs' messages, one partition per file or byte range.

    Columns as kavlo.logs.to_arrow gives them, after a `source` column. Large uncompressed files
    are split into byte ranges of about `blocksize` bytes (None: whole files); every message
    falls in exactly one range. The graph is built with dask.dataframe.from_map and an explicit
    meta, so it runs unchanged on the local schedulers and on a distributed cluster, whose
    workers must be able to open the same paths. explode=, groups= and version= shape repeating
    groups as in kavlo.logs.to_arrow. `where` keeps only the rows of the messages a filter keeps
    (see kavlo.logs.read); it is checked here, before any partition is read.
    """
    from kavlo._group_layout import group_shape

    dd = require("dask.dataframe", "kavlo.dask.read_logs")
    require("pandas", "kavlo.dask.read_logs")
    names = check_paths(paths, "paths")
    read = ReadOptions(delimiter, extra_length_tags, chunk_size, strict, repair=repair, where=where)
    table = TableOptions(types, decimals, batch_size, group_shape(explode, groups, version),
        PrefixOptions(prefix, prefix_columns, timezone, time_format))
    plan = plan_columns(tags, types, decimals, table.groups, table.prefix)
    parts = split_files(names, parse_blocksize(blocksize), read.delimiter)
    if not parts:
        raise ValueError("read_logs needs at least one path")
    meta = _to_pandas(source_schema(plan).empty_table())
    return dd.from_map(_LoadPart(plan, read, table), parts, meta=meta, enforce_metadata=False)
