"""The command line's table output: --parquet OUT and --csv OUT, over a pool of --workers processes."""

from __future__ import annotations

import argparse
import os
import sys
import tempfile
from typing import Any

from kavlo._cli_progress import Progress
from kavlo._extras import require

_CONFLICTS = ("json", "summary", "names", "where")


def check(parser: argparse.ArgumentParser, options: argparse.Namespace) -> None:
    """Refuse option combinations that table output cannot honour (exits 2 with a usage message)."""
    if not (options.parquet or options.csv):
        if options.workers is not None:
            parser.error("--workers applies only to --parquet and --csv")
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
        self._progress = Progress(sys.stderr, label, total) if show else None
        self.done = 0

    def __call__(self, read: int) -> None:
        self.done += read
        if self._progress is not None:
            self._progress.update(self.done)

    def close(self) -> None:
        if self._progress is not None:
            self._progress.close()


def run(options: argparse.Namespace, show_progress: bool) -> int:
    """Write the table; returns the exit status (1 with --check when garble was found)."""
    names: list[str] = options.files or ["-"]
    bar = _Bar([name for name in names if name != "-"], show_progress)
    read_options: dict[str, Any] = dict(
        delimiter=options.delimiter, extra_length_tags=tuple(options.extra_length_tags),
        chunk_size=options.chunk_size, strict=options.strict, decimals=options.decimals,
    )
    try:
        if options.parquet:
            garbles = _parquet(names, options, read_options, bar)
        else:
            garbles = _csv(names, options, read_options, bar)
    except (OSError, ValueError, ImportError) as error:
        bar.close()
        print(f"kavlo: {error}", file=sys.stderr)
        return 2
    bar.close()
    return 1 if options.check and garbles else 0


def _report(target: str, rows: int, garbles: int, failures: dict[str, int]) -> None:
    failed = ", ".join(f"{name} {count}" for name, count in failures.items() if count) or "none"
    print(f"kavlo: wrote {rows:,} rows to {target!r}; garble records: {garbles:,}; conversion failures: {failed}",
          file=sys.stderr)


def _parquet(names: list[str], options: argparse.Namespace, read_options: dict[str, Any], bar: _Bar) -> int:
    from kavlo import logs

    summary = logs.to_parquet(names, options.parquet, options.tags, workers=options.workers, progress=bar,
                              overwrite=options.force, **read_options)
    _report(options.parquet, summary.rows, summary.garble_records, summary.conversion_failures)
    return int(summary.garble_records)


def _csv(names: list[str], options: argparse.Namespace, read_options: dict[str, Any], bar: _Bar) -> int:
    pa = require("pyarrow", "--csv")
    csv = require("pyarrow.csv", "--csv")
    pq = require("pyarrow.parquet", "--csv")
    from kavlo import _tables, logs
    from kavlo._options import ReadOptions, TableOptions

    if os.path.exists(options.csv) and not options.force:
        raise FileExistsError(f"{options.csv!r} exists; pass --force to replace it")
    rows = garbles = 0
    failures: dict[str, int] = {}
    writer = None
    with open(options.csv, "wb") as out:

        def count(found: dict[str, int], garble_count: int) -> None:
            nonlocal garbles
            garbles += garble_count
            for name, number in found.items():
                failures[name] = failures.get(name, 0) + number

        def write(batch: Any) -> None:
            nonlocal writer, rows
            table = pa.Table.from_batches([batch])
            index = table.schema.get_field_index("source")
            if index >= 0:  # plain text for the CSV, not dictionary indices
                table = table.set_column(index, "source", table.column(index).cast(pa.string()))
            if writer is None:
                writer = csv.CSVWriter(out, table.schema)
            writer.write_table(table)
            rows += table.num_rows

        if names == ["-"]:
            table_options = TableOptions(decimals=read_options.pop("decimals"))
            plan = _tables.plan_columns(options.tags, table_options.types, table_options.decimals)
            stdin = sys.stdin.buffer
            for counted in _tables.counted_batches(stdin, plan, ReadOptions(**read_options), table_options):
                count(dict(zip(plan.names, counted.failures)), counted.garbles)
                write(counted.batch)
        else:
            # The pool writes Parquet parts; they are copied into the CSV in input order.
            with tempfile.TemporaryDirectory(prefix="kavlo-csv-") as parts:
                summary = logs.to_parquet(names, parts, options.tags, workers=options.workers, progress=bar,
                                          **read_options)
                for path in summary.files:
                    for batch in pq.ParquetFile(path).iter_batches():
                        write(batch.replace_schema_metadata(None))
                    count(*_tables.read_counts(pq.read_metadata(path).metadata))
        if writer is not None:
            writer.close()
    _report(options.csv, rows, garbles, failures)
    return garbles
