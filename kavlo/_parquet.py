"""Many log files into one Parquet dataset: one part file per file or byte range, in a pool of processes."""

from __future__ import annotations

import multiprocessing
import os
from collections.abc import Iterable, Iterator
from concurrent.futures import FIRST_COMPLETED, Executor, Future, ProcessPoolExecutor, wait
from dataclasses import dataclass, field
from typing import Any

from kavlo._extras import require
from kavlo._options import ReadOptions, TableOptions
from kavlo._ranges import Part, Progress, parse_blocksize, part_buffers, split_files
from kavlo._replace import Replaceable
from kavlo._tables import ColumnPlan, Counted, counted_batch, counts_metadata, plan_columns, reader_of

__all__ = ["ParquetSummary", "to_parquet", "part_batches", "source_schema"]

_PART_NAME = "part-{:05d}.parquet"
_POLL_SECONDS = 0.25


@dataclass(frozen=True)
class ParquetSummary(Replaceable):
    """What to_parquet wrote: the part files in order, and the totals over them."""

    files: tuple[str, ...]
    rows: int
    garble_records: int
    conversion_failures: dict[str, int] = field(default_factory=dict)


def source_schema(plan: ColumnPlan) -> Any:
    """The schema of a table with a `source` column in front: dictionary-encoded file names."""
    pa = require("pyarrow", "to_parquet")
    return pa.schema([pa.field("source", pa.dictionary(pa.int32(), pa.string()), nullable=False), *plan.schema])


def _source_dictionary(pa: Any, path: str) -> Any:
    """The one-entry dictionary of a part's `source` column, built from its buffers: pa.array would
    look for pandas objects among the values, importing pandas (seconds) in every fresh worker."""
    data = path.encode("utf-8")
    offsets = (0).to_bytes(4, "little") + len(data).to_bytes(4, "little")
    return pa.Array.from_buffers(pa.string(), 1, [None, pa.py_buffer(offsets), pa.py_buffer(data)])


def _with_source(pa: Any, counted: Counted, source: Any, schema: Any) -> Counted:
    batch = counted.batch
    rows = batch.num_rows
    indices = pa.Array.from_buffers(pa.int32(), rows, [None, pa.py_buffer(bytes(4 * rows))])
    column = pa.DictionaryArray.from_arrays(indices, source)
    with_source = pa.RecordBatch.from_arrays([column, *batch.columns], schema=schema)
    return Counted(with_source, counted.failures, counted.garbles)


def part_batches(
    part: Part, plan: ColumnPlan, read: ReadOptions, table: TableOptions, progress: Progress | None = None
) -> Iterator[Counted]:
    """The batches of one part, each with the `source` column, and their counts."""
    pa = require("pyarrow", "to_parquet")
    schema = source_schema(plan)
    source = _source_dictionary(pa, part.path)
    for parts in part_buffers(part, read, reader_of(plan, read, table), progress):
        yield _with_source(pa, counted_batch(pa, plan, parts), source, schema)


@dataclass(frozen=True)
class _Job(Replaceable):
    part: Part
    out: str
    tags: tuple[int, ...]
    read: ReadOptions
    table: TableOptions
    compression: str | None


_counter: Any = None  # a worker's shared count of bytes read, set by _start_worker


def _start_worker(counter: Any) -> None:
    global _counter
    _counter = counter


def _count(read: int) -> None:
    with _counter.get_lock():
        _counter.value += read


def _write_part(job: _Job, progress: Progress | None = None) -> tuple[int, int, list[int]]:
    """Write one part file; returns its rows, garble records and failures per column."""
    pq = require("pyarrow.parquet", "to_parquet")
    plan = plan_columns(job.tags, job.table.types, job.table.decimals)
    if progress is None and _counter is not None:
        progress = _count
    rows = garbles = 0
    failures = [0] * len(plan.names)
    with pq.ParquetWriter(job.out, source_schema(plan), compression=job.compression or "none") as writer:
        for counted in part_batches(job.part, plan, job.read, job.table, progress):
            failures = [total + count for total, count in zip(failures, counted.failures)]
            garbles += counted.garbles
            rows += counted.batch.num_rows
            if counted.batch.num_rows:
                writer.write_batch(counted.batch, row_group_size=job.table.batch_size)
        metadata = counts_metadata(plan.names, failures, garbles)
        writer.add_key_value_metadata({key.decode(): value.decode() for key, value in metadata.items()})
    return rows, garbles, failures


def _pool_context() -> Any:
    # Never fork: the caller may run threads (a Dask cluster, an event loop) that fork would copy.
    methods = multiprocessing.get_all_start_methods()
    return multiprocessing.get_context("forkserver" if "forkserver" in methods else "spawn")


def _prepare_directory(path: str, overwrite: bool) -> None:
    os.makedirs(path, exist_ok=True)
    old = sorted(name for name in os.listdir(path) if name.startswith("part-") and name.endswith(".parquet"))
    if old and not overwrite:
        raise FileExistsError(f"{path!r} already holds a dataset ({old[0]}, ...); pass overwrite=True to replace it")
    for name in old:
        os.remove(os.path.join(path, name))


def _run(jobs: list[_Job], workers: int, executor: Executor | None, progress: Progress | None) -> list[tuple[int, int, list[int]]]:
    if executor is None and workers <= 1:
        return [_write_part(job, progress) for job in jobs]
    counter = None
    own_pool = executor is None
    if executor is None:
        context = _pool_context()
        counter = context.Value("q", 0)
        executor = ProcessPoolExecutor(workers, mp_context=context, initializer=_start_worker, initargs=(counter,))
    try:
        futures: dict[Future[tuple[int, int, list[int]]], int] = {
            executor.submit(_write_part, job): index for index, job in enumerate(jobs)
        }
        results: list[tuple[int, int, list[int]] | None] = [None] * len(jobs)
        pending = set(futures)
        reported = 0
        while pending:
            done, pending = wait(pending, timeout=_POLL_SECONDS, return_when=FIRST_COMPLETED)
            for future in done:
                results[futures[future]] = future.result()
            if progress is not None and counter is not None and counter.value > reported:
                progress(counter.value - reported)
                reported = counter.value
        return [result for result in results if result is not None]
    finally:
        if own_pool:
            executor.shutdown(cancel_futures=True)


def to_parquet(
    sources: Iterable[str | os.PathLike[str]] | str | os.PathLike[str],
    path: str | os.PathLike[str],
    tags: Iterable[int | str],
    read: ReadOptions,
    table: TableOptions,
    *,
    workers: int | None = None,
    blocksize: int | str | None = "256 MiB",
    compression: str | None = "zstd",
    overwrite: bool = False,
    progress: Progress | None = None,
    executor: Executor | None = None,
) -> ParquetSummary:
    """kavlo.logs.to_parquet: see there."""
    require("pyarrow.parquet", "to_parquet")
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
    paths = [os.fspath(source) for source in sources]
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise ValueError(f"workers must be a positive int or None, not {workers!r}")
    plan = plan_columns(tags, table.types, table.decimals)
    parts = split_files(paths, parse_blocksize(blocksize))
    directory = os.fspath(path)
    _prepare_directory(directory, overwrite)
    jobs = [
        _Job(part, os.path.join(directory, _PART_NAME.format(index)), plan.tags, read, table, compression)
        for index, part in enumerate(parts)
    ]
    count = min(workers or os.cpu_count() or 1, max(len(jobs), 1))
    results = _run(jobs, count, executor, progress)
    failures = [sum(result[2][i] for result in results) for i in range(len(plan.names))]
    return ParquetSummary(
        files=tuple(job.out for job in jobs),
        rows=sum(result[0] for result in results),
        garble_records=sum(result[1] for result in results),
        conversion_failures=dict(zip(plan.names, failures)),
    )
