"""Many log files into one Parquet dataset: one part file per file or byte range, in a pool of processes.

A dataset is published only whole. Each part is written under a hidden temporary name
(".part-00000.parquet.tmp": names starting with "." or "_" are not data to pyarrow.dataset, Spark
or Dask) and renamed to "part-00000.parquet" once every part is complete; then "_common_metadata"
(the schema and the totals, with the inputs that could not be read) and, last, the empty
"_SUCCESS" marker are written. After any failure no part file of the run is left.
"""

from __future__ import annotations

import dataclasses
import json
import multiprocessing
import multiprocessing.context
import os
import re
import sys
import threading
import types
from collections.abc import Callable, Iterable, Iterator, Mapping
from concurrent.futures import FIRST_COMPLETED, BrokenExecutor, Executor, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass, field
from functools import partial
from typing import Any

from kavlo import _columns
from kavlo._cpus import usable_cpus
from kavlo._decompress import DecompressionError
from kavlo._extras import require
from kavlo._options import ReadOptions, TableOptions
from kavlo._ranges import Part, Progress, parse_blocksize, part_buffers, split_files
from kavlo._replace import Replaceable
from kavlo._tables import (ColumnPlan, Counted, counted_batch, counts_metadata, head_prefix_format, plan_columns,
                           reader_of, sum_repaired)

__all__ = ["ParquetSummary", "to_parquet", "part_batches", "source_schema", "source_text", "check_paths"]
__all__ += ["WorkerDiedError", "OutputExistsError", "FAILED_INPUTS_KEY", "METADATA_NAME", "SUCCESS_NAME"]

_PART_NAME = "part-{:05d}.parquet"
_TEMP_NAME = ".part-{:05d}.parquet.tmp"
_PART = re.compile(r"part-\d{5,}\.parquet")
METADATA_NAME = "_common_metadata"
SUCCESS_NAME = "_SUCCESS"
FAILED_INPUTS_KEY = b"kavlo.failed_inputs"
_POLL_SECONDS = 0.25
# In a stored name, a backslash, "x" and two hex digits: the name was escaped (see source_text).
_ESCAPED = re.compile(r"\\x[0-9a-f]{2}")


class WorkerDiedError(BrokenProcessPool):
    """A worker process died (killed, out of memory) while it wrote a part; names the inputs it was reading."""


class OutputExistsError(FileExistsError):
    """The output already holds a dataset or a file, and replacing it was not asked for."""

    def __init__(self, path: str, found: str) -> None:
        super().__init__(f"{path!r} already holds {found}; pass overwrite=True to replace it")
        self.path = path
        self.found = found


@dataclass(frozen=True)
class ParquetSummary(Replaceable):
    """What to_parquet wrote: the part files in order, the totals over them, and the inputs that
    could not be read (name: error), whose rows the dataset does not hold."""

    files: tuple[str, ...]
    rows: int
    garble_records: int
    conversion_failures: dict[str, int] = field(default_factory=dict)
    failed_inputs: dict[str, str] = field(default_factory=dict)
    text_records: int = 0
    repaired_records: int | None = None  # None when read without repair


def source_text(path: str) -> str:
    """A file name as the `source` column holds it: as it is when it is UTF-8; otherwise (and when
    it holds a backslash, "x" and two lowercase hex digits) its bytes with each backslash doubled
    and each byte that is not UTF-8 as \\xNN, as a Python bytes literal shows them. A stored text
    that holds such a \\xNN is escaped: codecs.escape_decode of its UTF-8 gives the name's bytes."""
    raw = os.fsencode(path)
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        pass
    else:
        if not _ESCAPED.search(text):
            return text
    return raw.replace(b"\\", b"\\\\").decode("utf-8", "backslashreplace")


def check_paths(sources: object, what: str) -> list[str]:
    """The paths of `sources` (one path or an iterable of them: str, bytes or os.PathLike) as str."""
    if isinstance(sources, (str, bytes, os.PathLike)):
        sources = [sources]
    if not isinstance(sources, Iterable):
        raise TypeError(f"{what} must be a path or an iterable of paths, not {type(sources).__name__}")
    paths = []
    for source in sources:
        if not isinstance(source, (str, bytes, os.PathLike)):
            raise TypeError(f"{what} holds {source!r}, which is not a path (str, bytes or os.PathLike)")
        paths.append(os.fsdecode(source))
    return paths


def source_schema(plan: ColumnPlan) -> Any:
    """The schema of a table with a `source` column in front: dictionary-encoded file names."""
    pa = require("pyarrow", "to_parquet")
    return pa.schema([pa.field("source", pa.dictionary(pa.int32(), pa.string()), nullable=False), *plan.schema])


def _source_dictionary(pa: Any, path: str) -> Any:
    """The one-entry dictionary of a part's `source` column, built from its buffers: pa.array would
    look for pandas objects among the values, importing pandas (seconds) in every fresh worker."""
    data = source_text(path).encode("utf-8")
    offsets = (0).to_bytes(4, "little") + len(data).to_bytes(4, "little")
    return pa.Array.from_buffers(pa.string(), 1, [None, pa.py_buffer(offsets), pa.py_buffer(data)])


def _with_source(pa: Any, counted: Counted, source: Any, schema: Any) -> Counted:
    batch = counted.batch
    rows = batch.num_rows
    indices = pa.Array.from_buffers(pa.int32(), rows, [None, pa.py_buffer(bytes(4 * rows))])
    column = pa.DictionaryArray.from_arrays(indices, source)
    with_source = pa.RecordBatch.from_arrays([column, *batch.columns], schema=schema)
    return Counted(with_source, counted.failures, counted.garbles, counted.texts, counted.repaired,
                   counted.group_problems)


def part_batches(
    part: Part, plan: ColumnPlan, read: ReadOptions, table: TableOptions, progress: Progress | None = None
) -> Iterator[Counted]:
    """The batches of one part, each with the `source` column, and their counts."""
    pa = require("pyarrow", "to_parquet")
    schema = source_schema(plan)
    source = _source_dictionary(pa, part.path)
    make_reader = reader_of(plan, read, table)
    if part.start > 0:  # a later range reads by the prefix format that a whole read would choose
        make_reader = partial(make_reader, prefix=head_prefix_format(part.path, plan, read))
    for parts in part_buffers(part, read, make_reader, progress):
        yield _with_source(pa, counted_batch(pa, plan, parts, read.repair), source, schema)


def input_error(error: BaseException) -> str:
    """The text of a failed read of an input."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


@dataclass(frozen=True)
class _Job(Replaceable):
    index: int
    part: Part
    out: str  # the part's temporary name
    tags: tuple[int, ...]
    read: ReadOptions
    table: TableOptions
    compression: str | None
    options: tuple[tuple[str, Any], ...] = ()  # the caller's parquet_options, as (keyword, value)


@dataclass(frozen=True)
class _Result(Replaceable):
    """What one part gave: its rows, garble records, failures per column and bytes read, or the
    error that stopped the read of its input (its file is then removed)."""

    rows: int
    garbles: int
    failures: tuple[int, ...]
    bytes_read: int
    error: str | None = None
    texts: int = 0
    repaired: int | None = None
    group_problems: tuple[int, int] = (0, 0)  # count mismatches, entries without their delimiter
    replan: bool = False  # a gzip member did not end where the plan said: read the file whole


_counter: Any = None  # a worker's shared count of bytes read, set by _start_worker
_started: Any = None  # a flag per job, set when a worker begins it


def _start_worker(counter: Any, started: Any) -> None:
    global _counter, _started
    _counter = counter
    _started = started
    # A worker writes part after part: the column vectors of one part's written row groups are
    # kept for the next part's batches, for the worker's life (see _parts_in_process).
    _columns.hold_buffers(True)


def _parts_in_process(jobs: list[_Job], progress: Progress | None) -> list[_Result]:
    """The parts written here, one after another. Meanwhile the column vectors of the written row
    groups are kept for the next batches, though each part has its own reader: fresh memory
    costs a page fault and a cleared page every 4 KiB, a sixth of the time of a write."""
    _columns.hold_buffers(True)
    try:
        return [_write_part(job, progress) for job in jobs]
    finally:
        _columns.hold_buffers(False)


def _count(read: int) -> None:
    with _counter.get_lock():
        _counter.value += read


def _remove(path: str) -> None:
    try:
        os.remove(path)
    except FileNotFoundError:
        pass


# The layout of a part file. Row groups aim at this many bytes of Arrow data (and at most
# _MOST_GROUP_ROWS rows): large enough for zstd and the encodings to find their runs, small enough
# that a worker holds only one of them while it waits to be written.
_GROUP_BYTES = 64 << 20
_MOST_GROUP_ROWS = 1 << 20
# Pages end at pyarrow's data_page_size (1 MiB of encoded values) only: newer pyarrow also ends
# one every 20,000 rows, which leaves a narrow column (a MsgType's dictionary indices, delta-packed
# offsets) pages of a few KiB, too small for zstd to find repeats in. (On a market-data log the
# row cap alone made the file 5.5 times larger.)
_MOST_PAGE_ROWS = _MOST_GROUP_ROWS
# Each column's encoding is the one of its candidates that writes the first rows of the part
# (at most _TRIAL_ROWS of them) smallest, with the part's codec: which one wins depends on the data
# (times of one session rise steadily and delta-pack well; times of interleaved sessions jump, and
# split into byte streams better; prices repeat and take a dictionary; order IDs share prefixes).
# A candidate's cost is its compressed bytes plus its encoded bytes over _ENCODED_PER_BYTE: the
# codec's time follows what it is given, so a plain column that compresses a little smaller than
# its dictionary (one ApplID in every row: 18 MB plain, 20 KB of indices) is not worth it.
_TRIAL_ROWS = 8192
_ENCODED_PER_BYTE = 32
# A string or binary column takes a dictionary when its trial rows hold at most one distinct value
# in this many rows (or at most _FEW_VALUES values), and never else: a dictionary of order IDs,
# all distinct, grows until pyarrow falls back to plain pages, after hashing every value for nothing.
_ROWS_PER_VALUE = 4
_FEW_VALUES = 16
# Keywords that pick the layout as a whole: given in parquet_options, they replace kavlo's choice
# of dictionary and encodings (pyarrow refuses an encoding for a column it is told to dictionary-encode).
_LAYOUT_KEYWORDS = frozenset({"use_dictionary", "column_encoding"})
_DICTIONARY = "dictionary"  # a candidate: dictionary pages, values as RLE indices into them


def _is_text(pa: Any, arrow_type: Any) -> bool:
    return bool(pa.types.is_string(arrow_type) or pa.types.is_binary(arrow_type))


def _few_values(column: Any) -> bool:
    """Whether a column of trial rows holds few distinct values."""
    values = len(column.unique()) - (1 if column.null_count else 0)
    return values <= max(_FEW_VALUES, (len(column) - column.null_count) // _ROWS_PER_VALUE)


_pyarrow_takes: dict[str, bool] = {}


def _takes(pa: Any, pq: Any, what: str) -> bool:
    """Whether this pyarrow's writer takes `what`: "max_rows_per_page" (a keyword), or
    "split integers" (BYTE_STREAM_SPLIT for int64 columns); asked once per process."""
    if what not in _pyarrow_takes:
        keywords: dict[str, Any] = ({"max_rows_per_page": 1} if what == "max_rows_per_page" else
                                    {"use_dictionary": False, "column_encoding": {"c": "BYTE_STREAM_SPLIT"}})
        try:
            pq.write_table(pa.table({"c": pa.array([1, 2], pa.int64())}), pa.BufferOutputStream(), **keywords)
            _pyarrow_takes[what] = True
        except (TypeError, ValueError, NotImplementedError, pa.ArrowException):
            _pyarrow_takes[what] = False
    return _pyarrow_takes[what]


def _candidates(pa: Any, pq: Any, arrow_type: Any, trial: Any | None) -> list[str]:
    """The encodings worth a trial for a column of `arrow_type`, the one taken without a trial
    (no rows, or only nulls) first."""
    if pa.types.is_integer(arrow_type) or pa.types.is_timestamp(arrow_type):
        found = ["DELTA_BINARY_PACKED"]
        if pa.types.is_timestamp(arrow_type) or arrow_type.bit_width >= 32:
            found += ["BYTE_STREAM_SPLIT"] if _takes(pa, pq, "split integers") else ["PLAIN"]
        return found + [_DICTIONARY]
    if pa.types.is_floating(arrow_type):
        return [_DICTIONARY, "BYTE_STREAM_SPLIT", "PLAIN"]
    if _is_text(pa, arrow_type):
        if trial is None or _few_values(trial):
            return [_DICTIONARY]  # the smallest on a whole part, whatever the trial's few rows say
        return ["DELTA_LENGTH_BYTE_ARRAY", "DELTA_BYTE_ARRAY", "PLAIN"]
    return ["PLAIN"]  # booleans, decimals


def _keywords(choice: dict[str, str]) -> dict[str, Any]:
    """ParquetWriter keywords for an encoding (or the dictionary) per column name."""
    return {"use_dictionary": [name for name, encoding in choice.items() if encoding == _DICTIONARY],
            "column_encoding": {name: encoding for name, encoding in choice.items() if encoding != _DICTIONARY}}


def _page_options(pa: Any, pq: Any) -> dict[str, Any]:
    return {"max_rows_per_page": _MOST_PAGE_ROWS} if _takes(pa, pq, "max_rows_per_page") else {}


def choose_encodings(pa: Any, pq: Any, schema: Any, first: Any | None, codec: dict[str, Any]) -> dict[str, str]:
    """Each column's encoding (or _DICTIONARY), by name: the dictionary for `source`; for the
    rest the candidate (see _candidates) that writes the first _TRIAL_ROWS rows of `first` (None:
    the part holds no row) at the least cost with the `codec` keywords. The trial writes every column at
    once, one file per round, round k giving each column its k-th candidate."""
    choice = {"source": _DICTIONARY}
    trial = first.slice(0, _TRIAL_ROWS) if first is not None else None
    options: dict[str, list[str]] = {}
    for index, field_ in enumerate(schema):
        if field_.name == "source" or pa.types.is_list(field_.type):
            continue
        column = trial.column(index) if trial is not None else None
        found = _candidates(pa, pq, field_.type, column)
        if column is None or column.null_count == len(column) or len(found) == 1:
            choice[field_.name] = found[0]
        else:
            options[field_.name] = found
    if not options or trial is None:
        return choice
    sizes: dict[str, list[int]] = {name: [] for name in options}
    table = pa.Table.from_batches([trial]).select(list(options))
    for round_ in range(max(len(found) for found in options.values())):
        picked = {name: found[min(round_, len(found) - 1)] for name, found in options.items()}
        out = pa.BufferOutputStream()
        pq.write_table(table, out, row_group_size=_TRIAL_ROWS, write_statistics=False,
                       **_keywords(picked), **_page_options(pa, pq), **codec)
        metadata = pq.ParquetFile(pa.BufferReader(out.getvalue())).metadata.row_group(0)
        for index, name in enumerate(options):
            if round_ < len(options[name]):
                column = metadata.column(index)
                sizes[name].append(column.total_compressed_size + column.total_uncompressed_size // _ENCODED_PER_BYTE)
    for name, found in options.items():
        choice[name] = found[sizes[name].index(min(sizes[name]))]
    return choice


def layout_options(pa: Any, pq: Any, schema: Any, first: Any | None, codec: dict[str, Any]) -> dict[str, Any]:
    """The ParquetWriter keywords of a part of `schema` whose first batch is `first` (None when
    the part holds no row): each column's encoding by trial (choose_encodings), pages bounded by
    bytes, not rows, and the statistics and page index (each page's minimum and maximum) of every
    column but the string and binary ones. Their minimum and maximum cost pyarrow a comparison of
    every value (a tenth to a quarter of a part's write), and skip nothing in a log, where every
    row group holds the whole range of MsgTypes, symbols and IDs; times, offsets, numbers and
    `source` are what readers select by."""
    options = _keywords(choose_encodings(pa, pq, schema, first, codec))
    statistics = [field_.name for field_ in schema if not _is_text(pa, field_.type) and not pa.types.is_list(field_.type)]
    options.update(_page_options(pa, pq), write_statistics=statistics, write_page_index=True)
    return options


def group_rows(first: Any | None, batch_size: int) -> int:
    """Rows per row group: _GROUP_BYTES of rows like the first batch's, a whole number of batches
    when a batch is smaller than that, and at most _MOST_GROUP_ROWS."""
    if first is None or first.num_rows == 0:
        return batch_size
    per_row = max(first.nbytes // first.num_rows, 1)
    rows = max(_GROUP_BYTES // per_row, 1)
    if rows > batch_size:
        rows -= rows % batch_size
    return min(rows, _MOST_GROUP_ROWS)


def writer_options(pa: Any, pq: Any, schema: Any, first: Any | None, compression: str | None,
                   given: dict[str, Any]) -> tuple[dict[str, Any], int | None]:
    """The ParquetWriter keywords (kavlo's layout, then the caller's `given` over it) and the
    caller's row_group_size, if given (None: kavlo chooses). The trial of encodings runs with the
    caller's codec level, and not at all when the caller picks the encodings."""
    given = dict(given)
    rows = given.pop("row_group_size", None)
    codec = {"compression": compression or "none"}
    if "compression_level" in given:
        codec["compression_level"] = given["compression_level"]
    if _LAYOUT_KEYWORDS & given.keys():
        options = layout_options(pa, pq, schema, None, codec)
        for keyword in _LAYOUT_KEYWORDS:
            options.pop(keyword)
    else:
        options = layout_options(pa, pq, schema, first, codec)
    options.update(codec)
    options.update(given)
    return options, rows


def _write_part(job: _Job, progress: Progress | None = None) -> _Result:
    """Write one part under its temporary name. A failed read of the input gives a _Result with
    the error, and no file; any other failure raises, and leaves no file.

    The first batch is read before the file is opened: it chooses the layout (see
    layout_options). Batches are gathered into row groups of group_rows() rows; only the batches
    of one row group are held at a time."""
    pa = require("pyarrow", "to_parquet")
    pq = require("pyarrow.parquet", "to_parquet")
    if _started is not None:
        _started[job.index] = 1
    plan = plan_columns(job.tags, job.table.types, job.table.decimals, job.table.groups, job.table.prefix)
    report = progress if progress is not None else _count if _counter is not None else None
    read = 0

    def counted(count: int) -> None:
        nonlocal read
        read += count
        if report is not None:
            report(count)

    rows = garbles = texts = 0
    repaired: int | None = 0 if job.read.repair else None
    failures = [0] * len(plan.counted_names)
    problems = [0, 0]
    error: str | None = None
    replan = False
    batches = part_batches(job.part, plan, job.read, job.table, counted)
    schema = source_schema(plan)

    def take() -> Counted | None:
        nonlocal error, garbles, texts, rows, failures, repaired, problems, replan
        try:
            item = next(batches, None)
        except (OSError, DecompressionError, ImportError) as failed:
            error = input_error(failed)
            # A part of a gzip file split at its members: the plan may have been wrong (see
            # kavlo._gzip_members); the file is read whole again, as a serial read takes it.
            replan = isinstance(failed, DecompressionError) and bool(job.part.members)
            return None
        if item is not None:
            failures = [total + count for total, count in zip(failures, item.failures)]
            garbles += item.garbles
            texts += item.texts
            if repaired is not None:
                repaired += item.repaired or 0
            rows += item.batch.num_rows
            if item.group_problems is not None:
                problems = [problems[0] + item.group_problems[0], problems[1] + item.group_problems[1]]
        return item

    try:
        first = take()
        batch = first.batch if first is not None and first.batch.num_rows else None
        options, chosen = writer_options(pa, pq, schema, batch, job.compression, dict(job.options))
        group = chosen or group_rows(batch, job.table.batch_size)
        with pq.ParquetWriter(job.out, schema, **options) as writer:
            held: list[Any] = [batch] if batch is not None else []
            count = len(batch) if batch is not None else 0
            item = first
            while item is not None and error is None:
                item = take()
                if item is not None and item.batch.num_rows:
                    held.append(item.batch)
                    count += item.batch.num_rows
                while count >= group or (item is None and count):
                    table = pa.Table.from_batches(held, schema=schema)
                    writer.write_table(table.slice(0, group), row_group_size=group)
                    held = table.slice(group).to_batches()
                    count = max(count - group, 0)
            metadata = counts_metadata(plan.counted_names, failures, garbles, texts, repaired,
                                       (problems[0], problems[1]) if plan.groups is not None else None)
            writer.add_key_value_metadata({key.decode(): value.decode() for key, value in metadata.items()})
    except BaseException:
        _remove(job.out)
        raise
    if error is not None:
        _remove(job.out)
    return _Result(rows, garbles, tuple(failures), read, error, texts, repaired, (problems[0], problems[1]), replan)


# Worker processes never import the caller's __main__. A forkserver or spawn worker runs the main
# module again, from its path or name, when the parent's sys.modules["__main__"] names one
# (multiprocessing.spawn.get_preparation_data, read in the parent as each process is launched):
# a script without an `if __name__ == "__main__":` guard, or a runner that exec()s code, would
# run its top-level code again in every worker, and call to_parquet there. kavlo's jobs and
# initializer are functions of this module, so a worker needs nothing of __main__: while one of
# our processes is launched, sys.modules["__main__"] is a bare stand-in, with no __file__ and a
# __spec__ of None, as under `python -c`. The swap is under a lock (two threads launching at
# once must not keep each other's stand-in) and undone however the launch ends.
_MAIN_SWAP = threading.Lock()


def _launch_without_main(launch: Callable[[Any], Any], process: Any) -> Any:
    with _MAIN_SWAP:
        main = sys.modules.get("__main__")
        stand_in = types.ModuleType("__main__")
        sys.modules["__main__"] = stand_in
        try:
            return launch(process)
        finally:
            if main is not None:
                sys.modules["__main__"] = main
            else:
                sys.modules.pop("__main__", None)


class _SpawnProcess(multiprocessing.context.SpawnProcess):
    @staticmethod
    def _Popen(process_obj: Any) -> Any:
        return _launch_without_main(multiprocessing.context.SpawnProcess._Popen, process_obj)


class _SpawnContext(multiprocessing.context.SpawnContext):
    """The spawn start method, its workers launched without the caller's __main__."""

    Process = _SpawnProcess


if sys.platform != "win32":

    class _ForkServerProcess(multiprocessing.context.ForkServerProcess):
        @staticmethod
        def _Popen(process_obj: Any) -> Any:
            return _launch_without_main(multiprocessing.context.ForkServerProcess._Popen, process_obj)

    class _ForkServerContext(multiprocessing.context.ForkServerContext):
        """The forkserver start method, its workers (and the server, when this starts it)
        launched without the caller's __main__."""

        Process = _ForkServerProcess


def _pool_context() -> Any:
    # Never fork: the caller may run threads (a Dask cluster, an event loop) that fork would copy.
    if sys.platform != "win32" and "forkserver" in multiprocessing.get_all_start_methods():
        return _ForkServerContext()
    return _SpawnContext()


def _is_input(directory: str, paths: list[str]) -> None:
    """Refuse an output that is one of the inputs, or a directory that holds one (through any path)."""
    for path in paths:
        try:
            if os.path.samefile(path, directory):
                raise ValueError(f"the output {directory!r} is the input {path!r}")
            folders = {os.path.dirname(os.path.abspath(path)), os.path.dirname(os.path.realpath(path))}
            if any(os.path.samefile(folder, directory) for folder in folders):
                raise ValueError(f"the input {path!r} is inside the output directory {directory!r}")
        except OSError:
            continue  # an input that cannot be found is reported when it is read


def _old_dataset(directory: str) -> list[str]:
    """The names of what a dataset of ours left in the directory: parts, metadata, marker, temporaries."""
    try:
        names = os.listdir(directory)
    except FileNotFoundError:
        return []
    return sorted(
        name for name in names
        if _PART.fullmatch(name) or name in (METADATA_NAME, SUCCESS_NAME)
        or (name.startswith(".part-") and name.endswith(".parquet.tmp"))
    )


def _prepare_directory(path: str, overwrite: bool, inputs: list[str]) -> bool:
    """Check the output directory and make it; returns whether it was made. Nothing of an old
    dataset is removed here: it is replaced when the new one is complete."""
    _is_input(path, inputs)
    if os.path.exists(path) and not os.path.isdir(path):
        raise FileExistsError(f"{path!r} is a file, not a directory for a dataset")
    old = [name for name in _old_dataset(path) if not name.startswith(".")]
    if old and not overwrite:
        raise OutputExistsError(path, f"a dataset ({old[0]}, ...)")
    made = not os.path.isdir(path)
    os.makedirs(path, exist_ok=True)
    return made


def _check_writer(compression: object, options: object, plan: ColumnPlan) -> dict[str, Any]:
    """Refuse a codec or writer options before any file is made (pyarrow tells only when a
    writer opens its file); gives the options as a dict."""
    pa = require("pyarrow", "to_parquet")
    pq = require("pyarrow.parquet", "to_parquet")
    if compression is not None and not isinstance(compression, str):
        raise TypeError(f"compression must be a codec name or None, not {type(compression).__name__}")
    if options is None:
        options = {}
    if not isinstance(options, Mapping) or not all(isinstance(key, str) for key in options):
        raise TypeError(f"parquet_options must be a dict of ParquetWriter keywords or None, not {options!r}")
    given = dict(options)
    if "compression" in given:
        raise ValueError("give the codec as compression=, not in parquet_options")
    rows = given.get("row_group_size")
    if rows is not None and (isinstance(rows, bool) or not isinstance(rows, int) or rows < 1):
        raise ValueError(f"parquet_options' row_group_size must be a positive int, not {rows!r}")
    try:
        pq.ParquetWriter(pa.BufferOutputStream(), pa.schema([]), compression=compression or "none").close()
    except (ValueError, pa.ArrowException) as error:
        raise ValueError(f"compression {compression!r} is not a Parquet codec of this pyarrow ({error})") from None
    schema = source_schema(plan)
    keywords, _ = writer_options(pa, pq, schema, None, compression, given)
    try:
        pq.ParquetWriter(pa.BufferOutputStream(), schema, **keywords).close()
    except (TypeError, ValueError, pa.ArrowException) as error:
        raise ValueError(f"parquet_options {given!r} are not options of this pyarrow's ParquetWriter ({error})") from None
    return given


def _died(jobs: list[_Job], unfinished: list[int]) -> WorkerDiedError:
    names = list(dict.fromkeys(jobs[index].part.path for index in unfinished))
    shown = ", ".join(repr(name) for name in names) or "no input"
    return WorkerDiedError(f"a worker process died while reading {shown}")


def _run(jobs: list[_Job], workers: int, executor: Executor | None, progress: Progress | None) -> list[_Result]:
    if executor is None and workers <= 1:
        return _parts_in_process(jobs, progress)
    counter = started = None
    own_pool = executor is None
    if executor is None:
        context = _pool_context()
        counter = context.Value("q", 0)
        started = context.Array("b", max(len(jobs), 1))
        executor = ProcessPoolExecutor(
            workers, mp_context=context, initializer=_start_worker, initargs=(counter, started)
        )
    results: list[_Result | None] = [None] * len(jobs)
    try:
        futures: dict[Future[_Result], int] = {executor.submit(_write_part, job): index for index, job in enumerate(jobs)}
        pending = set(futures)
        reported = 0
        while pending:
            done, pending = wait(pending, timeout=_POLL_SECONDS, return_when=FIRST_COMPLETED)
            for future in done:
                result = future.result()
                results[futures[future]] = result
                if progress is not None and counter is None and result.bytes_read:
                    progress(result.bytes_read)  # the caller's pool: counted part by part
            if progress is not None and counter is not None and counter.value > reported:
                progress(counter.value - reported)
                reported = counter.value
    except BrokenExecutor as error:
        unfinished = [index for index, result in enumerate(results) if result is None]
        if started is not None:
            unfinished = [index for index in unfinished if started[index]] or unfinished
        raise _died(jobs, unfinished) from error
    finally:
        if own_pool:
            executor.shutdown(cancel_futures=True)
    return [result for result in results if result is not None]


def _read_whole_where_planned_wrong(
    jobs: list[_Job], results: list[_Result], directory: str, executor: Executor | None, progress: Progress | None
) -> tuple[list[_Job], list[_Result]]:
    """The jobs and results with each gzip file whose plan of members turned out wrong (a member
    of 4 GiB or more, a header found by chance in deflate data) read again whole, in place of its parts."""
    wrong = {job.part.path for job, result in zip(jobs, results) if result.replan}
    if not wrong:
        return jobs, results
    again: list[_Job] = []
    kept: list[tuple[_Job, _Result | None]] = []
    for job, result in zip(jobs, results):
        if job.part.path not in wrong:
            kept.append((job, result))
            continue
        _remove(job.out)
        if job.part.start == 0:
            # Its index is its place among the jobs run again (a worker marks it there when it starts).
            out = os.path.join(directory, _TEMP_NAME.format(len(jobs) + len(again)))
            whole = dataclasses.replace(job, index=len(again), part=Part(job.part.path), out=out)
            again.append(whole)
            kept.append((whole, None))
    redone = iter(_run(again, min(len(again), usable_cpus()), executor, progress))
    return [job for job, _ in kept], [result if result is not None else next(redone) for _, result in kept]


def _publish(directory: str, temporaries: list[str], schema: Any, metadata: dict[bytes, bytes]) -> list[str]:
    """Rename the complete parts to their final names, drop the rest of an old dataset, then write
    the metadata and, last, the marker of a complete dataset."""
    pq = require("pyarrow.parquet", "to_parquet")
    for name in (SUCCESS_NAME, METADATA_NAME):
        _remove(os.path.join(directory, name))
    final = [os.path.join(directory, _PART_NAME.format(index)) for index in range(len(temporaries))]
    for temporary, path in zip(temporaries, final):
        os.replace(temporary, path)
    kept = {os.path.basename(path) for path in final}
    for name in _old_dataset(directory):
        if _PART.fullmatch(name) and name not in kept:
            _remove(os.path.join(directory, name))
    temporary = os.path.join(directory, "." + METADATA_NAME + ".tmp")
    pq.write_metadata(schema.with_metadata(metadata), temporary)
    os.replace(temporary, os.path.join(directory, METADATA_NAME))
    with open(os.path.join(directory, SUCCESS_NAME), "wb"):
        pass
    return final


def to_parquet(
    sources: Iterable[str | bytes | os.PathLike[str] | os.PathLike[bytes]] | str | bytes | os.PathLike[str] | os.PathLike[bytes],
    path: str | bytes | os.PathLike[str] | os.PathLike[bytes],
    tags: Iterable[int | str],
    read: ReadOptions,
    table: TableOptions,
    *,
    workers: int | None = None,
    blocksize: int | str | None = "256 MiB",
    compression: str | None = "zstd",
    parquet_options: dict[str, Any] | None = None,
    overwrite: bool = False,
    progress: Progress | None = None,
    executor: Executor | None = None,
) -> ParquetSummary:
    """kavlo.logs.to_parquet: see there."""
    require("pyarrow.parquet", "to_parquet")
    paths = check_paths(sources, "sources")
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"path must be a directory path (str, bytes or os.PathLike), not {type(path).__name__}")
    directory = os.fsdecode(path)
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise ValueError(f"workers must be a positive int or None, not {workers!r}")
    plan = plan_columns(tags, table.types, table.decimals, table.groups, table.prefix)
    size = parse_blocksize(blocksize)
    given = tuple(_check_writer(compression, parquet_options, plan).items())
    made = _prepare_directory(directory, overwrite, paths)
    jobs: list[_Job] = []
    failed: dict[str, str] = {}
    most = (workers or usable_cpus()) if executor is None else 4  # the caller's pool: its size is not known
    try:
        for name in paths:
            try:
                parts = split_files([name], size, read.delimiter, most)
            except OSError as error:
                failed[name] = input_error(error)
                continue
            for part in parts:
                index = len(jobs)
                out = os.path.join(directory, _TEMP_NAME.format(index))
                jobs.append(_Job(index, part, out, plan.tags, read, table, compression, given))
        count = min(workers or usable_cpus(), max(len(jobs), 1))
        results = _run(jobs, count, executor, progress)
        jobs, results = _read_whole_where_planned_wrong(jobs, results, directory, executor, progress)
        for job, result in zip(jobs, results):
            if result.error is not None:
                failed.setdefault(job.part.path, result.error)
        kept = [(job, result) for job, result in zip(jobs, results) if job.part.path not in failed]
        for job, result in zip(jobs, results):
            if job.part.path in failed:
                _remove(job.out)
        failures = [sum(result.failures[i] for _, result in kept) for i in range(len(plan.counted_names))]
        garbles = sum(result.garbles for _, result in kept)
        texts = sum(result.texts for _, result in kept)
        repaired = sum_repaired(result.repaired for _, result in kept)
        problems = None
        if plan.groups is not None:
            problems = (sum(result.group_problems[0] for _, result in kept),
                        sum(result.group_problems[1] for _, result in kept))
        metadata = counts_metadata(plan.counted_names, failures, garbles, texts, repaired, problems)
        metadata[FAILED_INPUTS_KEY] = json.dumps({source_text(name): text for name, text in failed.items()}).encode()
        files = _publish(directory, [job.out for job, _ in kept], source_schema(plan), metadata)
    except BaseException:
        for job in jobs:
            _remove(job.out)
        if made:
            try:
                os.rmdir(directory)
            except OSError:
                pass
        raise
    return ParquetSummary(
        files=tuple(files),
        rows=sum(result.rows for _, result in kept),
        garble_records=garbles,
        conversion_failures=dict(zip(plan.counted_names, failures)),
        failed_inputs=failed,
        text_records=texts,
        repaired_records=repaired,
    )
