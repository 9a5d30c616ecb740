"""Benchmark of the analysis and the report against to_arrow of the tags they read, with peak RSS and page size by input size.

    PYTHONPATH=build/stage python bench/analysis_bench.py --size 1GiB --rounds 3 --cpu 6

The log is built once in --work from examples/make_report_log.py: blocks of generated sessions
(each a different seed, each starting with its Logons at MsgSeqNum 1, so a block is a new session
day), written in turn up to --size. Rows take turns in each round; the goals are medians over the
rounds of each row's ratio to to_arrow in the same round. Peak RSS is measured in a fresh process
per size (ru_maxrss), and the page size of the report of a 1 MiB log against that of --size.
"""

from __future__ import annotations

import argparse
import os
import re
import statistics
import subprocess
import sys
import time
from collections.abc import Callable

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import make_report_log  # noqa: E402

# The tags the analysis reads.
TAGS = [35, 49, 56, 50, 57, 34, 43, 52, 108, 11, 41, 39, 150, 55, 45, 372, 380, 58, 7, 16, 36, 123]
BLOCKS = 8


def parse_size(text: str) -> int:
    from kavlo._ranges import parse_blocksize

    size = parse_blocksize(text)
    assert size is not None
    return size


def build_log(path: str, size: int) -> None:
    if os.path.exists(path) and os.path.getsize(path) >= size:
        return
    blocks = [b"".join(make_report_log.plant(12_000, seed=seed).lines) for seed in range(BLOCKS)]
    written = 0
    with open(path + ".tmp", "wb") as out:
        while written < size:
            block = blocks[(written // len(blocks[0])) % BLOCKS]
            out.write(block)
            written += len(block)
    os.replace(path + ".tmp", path)


def run_to_arrow(path: str) -> None:
    from kavlo import logs

    logs.to_arrow(path, TAGS)


def run_analysis(path: str) -> None:
    from kavlo import analysis

    analysis.analyze(path)


def run_analysis_lean(path: str) -> None:
    from kavlo import analysis

    analysis.analyze(path, orders=False)


def run_report(path: str) -> None:
    from kavlo import report

    report.report([path])


ROWS: dict[str, Callable[[str], None]] = {
    "to_arrow of the 22 tags": run_to_arrow,
    "analysis tables": run_analysis,
    "analysis, no order rows": run_analysis_lean,
    "report page": run_report,
}


def peak_rss(path: str, row: str) -> int:
    """Peak RSS (KiB) of a fresh process that runs `row` on `path`: its VmHWM, since ru_maxrss
    carries the parent's peak over fork and exec."""
    code = (f"import sys; sys.path.insert(0, {HERE!r}); import analysis_bench as b; b.ROWS[{row!r}]({path!r}); "
            "print([line.split()[1] for line in open('/proc/self/status') if line.startswith('VmHWM')][0])")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(done.stdout.split()[-1])


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", default="1GiB")
    parser.add_argument("--small", default="64MiB", help="the smaller log of the RSS comparison")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--cpu", type=int, default=None, help="pin to this CPU")
    parser.add_argument("--work", default="/tmp/kavlo-analysis-bench")
    args = parser.parse_args()
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    os.makedirs(args.work, exist_ok=True)
    size, small = parse_size(args.size), parse_size(args.small)
    big_path = os.path.join(args.work, f"log-{size}.log")
    small_path = os.path.join(args.work, f"log-{small}.log")
    mib_path = os.path.join(args.work, "log-1MiB.log")
    for path, bytes_ in ((big_path, size), (small_path, small), (mib_path, 1 << 20)):
        build_log(path, bytes_)
    print(f"log of {os.path.getsize(big_path) / 2**20:,.0f} MiB; {args.rounds} rounds, rows in turn"
          + (f", pinned to CPU {args.cpu}" if args.cpu is not None else ""))
    times: dict[str, list[float]] = {row: [] for row in ROWS}
    for round_ in range(args.rounds):
        order = list(ROWS) if round_ % 2 == 0 else list(reversed(ROWS))
        for row in order:
            start = time.perf_counter()
            ROWS[row](big_path)
            times[row].append(time.perf_counter() - start)
    base = times["to_arrow of the 22 tags"]
    print(f"  {'row':28} {'median s':>9} {'MB/s':>8} {'x to_arrow':>10}")
    ratios = {}
    for row, values in times.items():
        ratios[row] = statistics.median(v / b for v, b in zip(values, base))
        median = statistics.median(values)
        print(f"  {row:28} {median:9.2f} {os.path.getsize(big_path) / median / 1e6:8.1f} {ratios[row]:10.2f}")
    rss = {}
    for row in ("analysis, no order rows", "report page"):
        rss[row] = (peak_rss(small_path, row), peak_rss(big_path, row))
        print(f"  peak RSS of {row}: {rss[row][0] / 1024:.0f} MiB at {small / 2**20:,.0f} MiB of log, "
              f"{rss[row][1] / 1024:.0f} MiB at {size / 2**20:,.0f} MiB")
    from kavlo import report

    texts = [report.report([path]) for path in (mib_path, big_path)]
    pages = [len(text.encode()) for text in texts]
    # What the large page holds beyond its charts: the summary and the tables of worst events.
    charts = sum(len(chart.encode()) for chart in re.findall(r'<figure class="chart".*?</figure>', texts[1], re.S))
    tables = pages[1] - charts
    print(f"  report page: {pages[0]:,} bytes for 1 MiB of log, {pages[1]:,} bytes for {size / 2**20:,.0f} MiB "
          f"({charts:,} of charts, {tables:,} of figures and tables)")
    print("Goals")
    goals = [
        ("analysis tables / to_arrow of their tags", ratios["analysis tables"], 1.5),
        ("report / to_arrow of the tags", ratios["report page"], 2.0),
        (f"peak RSS of the report, {size >> 20} MiB / {small >> 20} MiB", rss["report page"][1] / rss["report page"][0], 1.2),
        ("report page of the large log / (1 MiB log's page + the large one's tables)", pages[1] / (pages[0] + tables), 1.0),
        ("report page of the large log, MB", pages[1] / 1e6, 5.0),
    ]
    for name, value, limit in goals:
        print(f"  [{'met ' if value <= limit else 'MISS'}] {name}: {value:.2f} (goal <= {limit})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
