"""Bench rows of validation: kavlo.logs.read() of a log against the route of `kavlo --validate --summary`
(the engine's record batches, every message validated, problems counted by kind as packed words),
rows taking turns in rounds, the median of per-round ratios."""

from __future__ import annotations

import argparse
import os
import statistics
import time

from collections import Counter

from kavlo import logs
from kavlo._log_scan import record_scanner
from kavlo._options import ReadOptions
from kavlo._pipeline import scanned
from kavlo._validation import checker


def read_only(data: bytes) -> int:
    return sum(1 for _ in logs.read([data]))


def read_validated(data: bytes) -> int:
    check = checker(None, "FIX.5.0SP2")
    problems = 0
    kinds: Counter[int] = Counter()
    for batch in scanned([data], ReadOptions(), record_scanner):
        packed, _ = check.packed_records(batch)
        problems += len(packed) // 40
        kind_bytes = packed[4::40]  # as --summary counts them (kavlo/_cli_validate.py)
        for code in range(11):
            kinds[code] += kind_bytes.count(code)
    return problems


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("log")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--bytes", type=int, default=64 << 20)
    parser.add_argument("--cpu", type=int)
    options = parser.parse_args()
    if options.cpu is not None:
        os.sched_setaffinity(0, {options.cpu})
    with open(options.log, "rb") as file:
        data = file.read(options.bytes)
    print(f"validate_bench: {len(data)} bytes, {read_only(data)} records, {read_validated(data)} problems")
    ratios, times = [], {"read": [], "read+validate": []}
    for index in range(options.rounds):
        rows = [("read", read_only), ("read+validate", read_validated)]
        seconds = {}
        for name, run in rows if index % 2 == 0 else reversed(rows):
            start = time.perf_counter()
            run(data)
            seconds[name] = time.perf_counter() - start
            times[name].append(seconds[name])
        ratios.append(seconds["read+validate"] / seconds["read"])
    for name, values in times.items():
        print(f"{name:<16} median {statistics.median(values) * 1e3:8.1f} ms  ({len(data) / statistics.median(values) / 1e6:.0f} MB/s)")
    ratio = statistics.median(ratios)
    print(f"read+validate / read: median of per-round ratios {ratio:.2f} (goal <= 2.00: {'met' if ratio <= 2 else 'NOT met'})")


if __name__ == "__main__":
    main()
