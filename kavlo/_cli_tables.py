"""The command line's table output: --parquet OUT and --csv OUT, over a pool of --workers processes."""

from __future__ import annotations

import argparse
import errno
import os
import secrets
import stat
import sys
import tempfile
from collections.abc import Iterator
from typing import Any, BinaryIO

from kavlo._cli_progress import Progress
from kavlo._decompress import DecompressionError
from kavlo._extras import require
from kavlo._filters import compile_filter

_CONFLICTS = ("json", "summary", "names")


def check(parser: argparse.ArgumentParser, options: argparse.Namespace) -> None:
    """Refuse option combinations that table output cannot honour (exits 2 with a usage message)."""
    if not (options.parquet or options.csv):
        if options.workers is not None:
            parser.error("--workers applies only to --parquet and --csv")
        if options.explode is not None:
            parser.error("--explode applies only to --parquet and --csv")
        return
    if options.parquet and options.csv:
        parser.error("--parquet and --csv cannot be combined")
    flag = "--parquet" if options.parquet else "--csv"
    for name in _CONFLICTS:
        if getattr(options, name):
            parser.error(f"{flag} cannot be combined with --{name}")
    if not options.tags:
        parser.error(f"{flag} needs --tags, the columns to write")
    names = options.files or ["-"]
    if "-" in names and (options.parquet or (options.workers or 1) > 1 or len(names) > 1):
        parser.error(f"{flag} reads files: standard input works only with --csv, alone and with one worker")


def _size(name: str) -> int:
    try:
        return os.path.getsize(name)
    except OSError:
        return 0


class _Bar:
    """The progress bar over all inputs: bytes read from the files, compressed or not."""

    def __init__(self, names: list[str], show: bool) -> None:
        total = sum(_size(name) for name in names) or None
        label = names[0] if len(names) == 1 else f"{len(names)} files"
        self._progress = Progress(sys.stderr, label, total) if show and sys.stderr is not None else None
        self.done = 0

    def __call__(self, read: int) -> None:
        self.done += read
        if self._progress is not None:
            self._progress.update(self.done)

    def close(self) -> None:
        if self._progress is not None:
            self._progress.close()


class _WorkerDied(Exception):
    """A worker process died: exit status 3."""


def say(text: str) -> None:
    """A line on stderr, unless stderr is closed."""
    if sys.stderr is not None:
        print(text, file=sys.stderr)


def run(options: argparse.Namespace, show_progress: bool) -> int:
    """Write the table; returns the exit status: 2 when an input could not be read (the others are
    written), 3 when a worker process died, 1 with --check when garble was found."""
    names: list[str] = options.files or ["-"]
    bar = _Bar([name for name in names if name != "-"], show_progress)
    read_options: dict[str, Any] = dict(
        delimiter=options.delimiter, extra_length_tags=tuple(options.extra_length_tags),
        chunk_size=options.chunk_size, strict=options.strict, decimals=options.decimals, repair=options.repair,
        where=compile_filter(options.where) if options.where else None,
        prefix=None if options.prefix == "none" else options.prefix, prefix_columns=options.prefix_columns,
        timezone=options.timezone, time_format=options.time_format,
    )
    try:
        try:
            if options.parquet:
                result = _parquet(names, options, read_options, bar)
            else:
                result = _csv(names, options, read_options, bar)
        finally:
            bar.close()  # before any report, so that no line is drawn behind the bar's last frame
    except BrokenPipeError:
        raise  # the reader of standard output went away: the command's own status, 141
    except _WorkerDied as error:
        say(f"kavlo: {error}")
        return 3
    except (OSError, ValueError, ImportError) as error:
        say(f"kavlo: {_error_text(error)}")
        return 2
    target, rows, garbles, failures, failed, repaired = result
    for name, text in failed.items():
        say(f"kavlo: cannot read {name!r}: {text}")
    _report(target, rows, garbles, failures, repaired if options.repair else None)
    if failed:
        return 2
    return 1 if options.check and (garbles or repaired) else 0


def _error_text(error: BaseException) -> str:
    from kavlo._parquet import OutputExistsError

    if isinstance(error, OutputExistsError):
        return f"{error.path!r} already holds {error.found}; pass --force to replace it"
    return str(error)


def _report(target: str, rows: int, garbles: int, failures: dict[str, int], repaired: int | None) -> None:
    failed = ", ".join(f"{name} {count}" for name, count in failures.items() if count) or "none"
    shown = "standard output" if target == "-" else repr(target)
    among = "" if repaired is None else f"; repaired messages among them: {repaired:,}"
    say(f"kavlo: wrote {rows:,} rows to {shown}{among}; garble records: {garbles:,}; conversion failures: {failed}")


# What a table run gives: the output's name, rows, garble records, failures per column, failed
# inputs, and repaired messages among the rows.
_Result = tuple[str, int, int, dict[str, int], dict[str, str], int]


def _to_parquet(names: list[str], out: str, options: argparse.Namespace, read_options: dict[str, Any],
                bar: _Bar, overwrite: bool) -> Any:
    from kavlo import _parquet, logs

    try:
        return logs.to_parquet(names, out, options.tags, workers=options.workers, progress=bar,
                               overwrite=overwrite, explode=options.explode, **read_options)
    except _parquet.WorkerDiedError as error:
        raise _WorkerDied(str(error)) from error


def _parquet(names: list[str], options: argparse.Namespace, read_options: dict[str, Any], bar: _Bar) -> _Result:
    summary = _to_parquet(names, options.parquet, options, read_options, bar, options.force)
    return (options.parquet, summary.rows, summary.garble_records, summary.conversion_failures,
            summary.failed_inputs, summary.repaired_records or 0)


def _same_file(first: str, second: str) -> bool:
    try:
        return os.path.samefile(first, second)
    except OSError:
        return False


class _Output:
    """Where the CSV goes. A regular file (or a new one) is written under a hidden temporary name
    beside it and renamed when complete; standard output, a pipe or a device is written directly."""

    def __init__(self, target: str, names: list[str], force: bool) -> None:
        self.target = target
        self._temporary: str | None = None
        self.file: BinaryIO | None = None
        self._direct = False
        if target == "-":
            return
        for name in names:
            if name != "-" and _same_file(name, target):
                raise ValueError(f"the output {target!r} is the input {name!r}")
        try:
            info = os.stat(target)
        except FileNotFoundError:
            info = None
        if info is not None and stat.S_ISDIR(info.st_mode):
            raise IsADirectoryError(f"{target!r} is a directory")
        if info is not None and stat.S_ISREG(info.st_mode) and not force:
            raise FileExistsError(f"{target!r} exists; pass --force to replace it")
        self._direct = info is not None and not stat.S_ISREG(info.st_mode)

    def open(self) -> BinaryIO:
        if self.target == "-":
            if sys.stdout is None:
                raise OSError(errno.EBADF, "standard output is closed")
            self.file = sys.stdout.buffer
        elif self._direct:
            self.file = open(self.target, "wb")
        else:
            folder, base = os.path.split(os.path.abspath(self.target))
            self._temporary = os.path.join(folder, f".{base}.{secrets.token_hex(4)}.tmp")
            self.file = open(self._temporary, "xb")
        return self.file

    def commit(self) -> None:
        assert self.file is not None
        if self.target == "-":
            self.file.flush()
            return
        self.file.close()
        if self._temporary is not None:
            os.replace(self._temporary, self.target)
            self._temporary = None

    def discard(self) -> None:
        if self.file is not None and self.target != "-":
            try:
                self.file.close()
            except OSError:
                pass
        if self._temporary is not None:
            try:
                os.remove(self._temporary)
            except FileNotFoundError:
                pass


def _csv(names: list[str], options: argparse.Namespace, read_options: dict[str, Any], bar: _Bar) -> _Result:
    pa = require("pyarrow", "--csv")
    csv = require("pyarrow.csv", "--csv")
    pq = require("pyarrow.parquet", "--csv")
    from kavlo import _tables
    from kavlo._group_layout import group_shape
    from kavlo._options import PrefixOptions, ReadOptions, TableOptions
    from kavlo._parquet import input_error, source_text

    prefix_keys = ("prefix", "prefix_columns", "timezone", "time_format")
    prefix = {key: read_options.pop(key) for key in prefix_keys}
    table_options = TableOptions(decimals=read_options.pop("decimals"), groups=group_shape(options.explode),
                                 prefix=PrefixOptions(prefix["prefix"], prefix["prefix_columns"], prefix["timezone"],
                                                      prefix["time_format"]))
    plan = _tables.plan_columns(options.tags, table_options.types, table_options.decimals, table_options.groups,
                                table_options.prefix)
    output = _Output(options.csv, names, options.force)
    read = ReadOptions(**read_options)
    schema = pa.schema([pa.field("source", pa.string(), nullable=False), *plan.schema])
    rows = garbles = repaired = 0
    failures: dict[str, int] = {}
    failed: dict[str, str] = {}

    def count(found: dict[str, int], garble_count: int, repaired_count: int | None = None) -> None:
        nonlocal garbles, repaired
        garbles += garble_count
        repaired += repaired_count or 0
        for name, number in found.items():
            failures[name] = failures.get(name, 0) + number

    def write(writer: Any, table: Any) -> None:
        nonlocal rows
        index = table.schema.get_field_index("source")
        # plain text for the CSV, not dictionary indices
        table = table.set_column(index, schema.field(0), table.column(index).cast(pa.string()))
        writer.write_table(table)
        rows += table.num_rows

    def stdin_batches() -> Iterator[Any]:
        if sys.stdin is None:
            raise OSError(errno.EBADF, "standard input is closed")
        source = pa.array([source_text("-")], pa.string())
        for counted in _tables.counted_batches(sys.stdin.buffer, plan, read, table_options):
            count(dict(zip(plan.counted_names, counted.failures)), counted.garbles, counted.repaired)
            indices = pa.array([0] * counted.batch.num_rows, pa.int32())
            column = pa.DictionaryArray.from_arrays(indices, source)
            yield pa.Table.from_batches([counted.batch]).add_column(0, "source", column)

    with tempfile.TemporaryDirectory(prefix="kavlo-csv-") as parts:
        if names == ["-"]:
            tables: Iterator[Any] = stdin_batches()
        else:
            # The pool writes Parquet parts; they are copied into the CSV in input order.
            summary = _to_parquet(names, os.path.join(parts, "dataset"), options, {**read_options, **prefix,
                                  "decimals": table_options.decimals}, bar, False)
            failed.update(summary.failed_inputs)
            repaired += summary.repaired_records or 0
            for path in summary.files:
                count(*_tables.read_counts(pq.read_metadata(path).metadata))
            tables = (pa.Table.from_batches([batch.replace_schema_metadata(None)])
                      for path in summary.files for batch in pq.ParquetFile(path).iter_batches())
        try:
            first = next(tables, None)
        except (OSError, DecompressionError, ImportError) as error:
            failed["-"] = input_error(error)
            first = None
        if failed and len(failed) == len(names):
            return options.csv, 0, 0, {}, failed, 0  # no input was read: no output is made
        out = output.open()
        try:
            writer = csv.CSVWriter(out, schema)
            if first is not None:
                write(writer, first)
            try:
                for table in tables:
                    write(writer, table)
            except (OSError, DecompressionError, ImportError) as error:
                if names != ["-"]:
                    raise
                failed["-"] = input_error(error)
            writer.close()
            output.commit()
        except BaseException:
            output.discard()
            raise
    return options.csv, rows, garbles, failures, failed, repaired
