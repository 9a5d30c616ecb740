"""The table routes of this build against an older build (a staged package beside it), and the parallel rows.

    git worktree add --detach /tmp/kavlo-old cb51ac1 && make -C /tmp/kavlo-old build
    python bench/against_old.py --old /tmp/kavlo-old/build/stage --new build/stage --size 1GiB --rounds 3

Every timed run is a fresh interpreter (`python -P -c`, PYTHONPATH the build's stage), so the
two packages never meet in one process; the rows of a group take turns in each round (reversed
in every other round), and each figure is the median over rounds of that round's ratio. The logs
are built once in --work, as bench/tables_bench.py builds them: the market-data capture, each frame
on its own line behind its SendingTime, and bench/make_corpus.py's sessions. The gzip rows use a
single-member .gz (gzip -6) and a BGZF copy of the same log (64 KiB members) made beside it.

Rows (the goals of the terabyte-to-Parquet work): to_parquet with one worker, old and new, with
their output sizes and the tables read back equal; scaling over N workers; one .gz with 4 workers
against one; gzip against plain input for one worker; two threads of to_arrow against one;
read_logs on the threaded scheduler with 4 threads against synchronous; 12 absent tags; peak RSS
per worker at two input sizes. The machine's load (/proc/loadavg) is printed beside each group.
Not part of `make test`.
"""

from __future__ import annotations

import argparse
import gzip
import json
import os
import shutil
import statistics
import subprocess
import sys
import time
import zlib
from collections.abc import Callable

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_corpus  # noqa: E402
import tables_bench  # noqa: E402

MARKET_TAGS = [35, 52, 1180, 55, 270, 83, 279, 268]
ORDER_TAGS = [35, 49, 56, 34, 52, 11, 37, 39, 150, 55, 54, 38, 44, 14, 6]
ABSENT_TAGS = [9000 + i for i in range(12)]

# Each program prints one JSON object; argv: [tags as JSON, paths..., options]. Each runs its route
# once over the log's first 256 KiB before the clock starts (imports compile on first use: this
# environment may set PYTHONDONTWRITEBYTECODE), so that the figures are of the work alone.
WARM = """
def head_of(path):
    if path.endswith((".gz", ".bgz")):  # the warm-up reads the plain log it was made from
        path = path.rsplit(".", 1)[0]
    with open(path, "rb") as source:
        data = source.read(1 << 18)
    with open(path + ".head", "wb") as out:
        out.write(data[: data.rfind(b"\\n") + 1])
    return path + ".head"
"""
PARQUET = WARM + """
import json, os, sys, time, shutil
import pyarrow.parquet
from kavlo import logs
tags, path, out, workers, blocksize = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), json.loads(sys.argv[5])
shutil.rmtree(out, ignore_errors=True)
shutil.rmtree(out + ".warm", ignore_errors=True)
logs.to_parquet([head_of(path)], out + ".warm", tags, workers=1)
shutil.rmtree(out + ".warm", ignore_errors=True)
started = time.perf_counter()
summary = logs.to_parquet([path], out, tags, workers=workers, blocksize=blocksize)
seconds = time.perf_counter() - started
print(json.dumps({"seconds": seconds, "bytes": sum(os.path.getsize(f) for f in summary.files)}))
"""
ARROW = WARM + """
import json, sys, time
import pyarrow
from kavlo import logs
tags, path = json.loads(sys.argv[1]), sys.argv[2]
logs.to_arrow(head_of(path), tags)
started = time.perf_counter()
logs.to_arrow(path, tags)
print(json.dumps({"seconds": time.perf_counter() - started}))
"""
THREADS = WARM + """
import json, sys, threading, time
import pyarrow
from kavlo import logs
tags, first, second, mode = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
logs.to_arrow(head_of(first), tags)
started = time.perf_counter()
if mode == "two":
    threads = [threading.Thread(target=logs.to_arrow, args=(p, tags)) for p in (first, second)]
    for t in threads: t.start()
    for t in threads: t.join()
else:
    logs.to_arrow(first, tags); logs.to_arrow(second, tags)
print(json.dumps({"seconds": time.perf_counter() - started}))
"""
DASK = WARM + """
import json, sys, time
import kavlo.dask
tags, path, scheduler, blocksize = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
kavlo.dask.read_logs([head_of(path)], tags, blocksize=1 << 16).compute(scheduler="threads", num_workers=4)
frame = kavlo.dask.read_logs([path], tags, blocksize=blocksize)
started = time.perf_counter()
rows = len(frame.compute(scheduler=scheduler, num_workers=4) if scheduler == "threads" else frame.compute(scheduler="sync"))
print(json.dumps({"seconds": time.perf_counter() - started, "rows": rows}))
"""
# to_parquet over a pool of N workers started, pinned one to a CPU and warmed (kavlo and pyarrow
# imported) before the clock starts, as bench/tables_bench.py's scaling rows do.
POOL = """
import json, os, sys
sys.path.insert(0, {here!r})
import tables_bench
tags, path, out, workers, blocksize, cpus = json.loads(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), json.loads(sys.argv[6])
if __name__ == "__main__":
    rate = tables_bench.scaling(path, tags, workers, cpus, out, blocksize)
    print(json.dumps({{"seconds": os.path.getsize(path) / rate}}))
"""
EQUAL = """
import json, sys
import pyarrow as pa, pyarrow.dataset as ds
def read(path):
    table = ds.dataset(path, format="parquet").to_table()
    table = table.set_column(0, "source", table.column(0).cast(pa.string()))
    return table.replace_schema_metadata(None).sort_by([("offset", "ascending")])
a, b = read(sys.argv[1]), read(sys.argv[2])
# The old build's prefix_time was naive (times as if UTC); this one's says UTC: the same instants.
at = a.schema.get_field_index("prefix_time")
if at >= 0 and a.schema.field(at).type == pa.timestamp("ns") and b.schema.field(at).type == pa.timestamp("ns", "UTC"):
    a = a.set_column(at, "prefix_time", a.column(at).cast(pa.timestamp("ns", "UTC")))
print(json.dumps({"equal": a.equals(b), "rows": a.num_rows}))
"""


def run(stage: str, program: str, *args: str, cpus: list[int] | None = None) -> dict:
    env = dict(os.environ, PYTHONPATH=stage)
    command = [sys.executable, "-P", "-c", program, *args]
    if cpus:
        command = ["taskset", "-c", ",".join(map(str, cpus)), *command]
    done = subprocess.run(command, env=env, capture_output=True, text=True)
    if done.returncode:
        raise RuntimeError(f"{command[:6]} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def load() -> str:
    with open("/proc/loadavg") as file:
        return "load " + " ".join(file.read().split()[:3])


def rounds(rows: dict[str, Callable[[], float]], count: int) -> dict[str, list[float]]:
    """Seconds of each row per round, the rows taking turns (reversed in every other round)."""
    seconds: dict[str, list[float]] = {name: [] for name in rows}
    for index in range(count):
        order = list(rows.items())
        for name, row in order if index % 2 == 0 else order[::-1]:
            seconds[name].append(row())
    return seconds


def ratio(seconds: dict[str, list[float]], top: str, bottom: str) -> float:
    return statistics.median(a / b for a, b in zip(seconds[top], seconds[bottom]))


def verdict(value: float, goal: str) -> str:
    kind, bound = goal[:2], float(goal[2:])
    met = value >= bound if kind == ">=" else value <= bound
    return f"goal {goal}: {'met' if met else 'NOT met'}"


def print_builds(seconds: dict[str, list[float]], top: str, bottom: str, text: str, goal: str) -> None:
    """One row's ratio (`top` rows over `bottom` rows) for the new build, judged by `goal`, then the old."""
    for label in ("new", "old"):
        value = ratio(seconds, f"{label} {top}", f"{label} {bottom}")
        judged = f" ({verdict(value, goal)})" if label == "new" else ""
        print(f"{text}, {label}: {value:.2f}x{judged}; {load()}")


def bgzf_copy(path: str, out: str) -> None:
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(path):
        return
    with open(path, "rb") as source, open(out + ".tmp", "wb") as target:
        while piece := source.read(65280):
            deflate = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
            body = deflate.compress(piece) + deflate.flush()
            size = 26 + len(body)
            target.write(b"\x1f\x8b\x08\x04" + bytes(4) + b"\x00\xff\x06\x00BC\x02\x00" + (size - 1).to_bytes(2, "little")
                         + body + zlib.crc32(piece).to_bytes(4, "little") + len(piece).to_bytes(4, "little"))
        target.write(bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000"))
    os.replace(out + ".tmp", out)


def gzip_copy(path: str, out: str) -> None:
    if os.path.exists(out) and os.path.getmtime(out) >= os.path.getmtime(path):
        return
    with open(path, "rb") as source, gzip.open(out + ".tmp", "wb", compresslevel=6) as target:
        shutil.copyfileobj(source, target, 1 << 24)
    os.replace(out + ".tmp", out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--old", required=True, help="the older build's stage directory (PYTHONPATH for it)")
    parser.add_argument("--new", default=os.path.join(HERE, "..", "build", "stage"), help="this build's stage directory")
    parser.add_argument("--size", default="256MiB", help="bytes of each log (the goals are stated for 1GiB)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", default="build-bench/against-old")
    parser.add_argument("--capture", default=os.path.join(HERE, "..", "..", "shared", "corpus", "fix.5.0.set.1"))
    parser.add_argument("--cpus", default="", help="CPUs to use, e.g. 2-13 (one-worker rows take the first)")
    parser.add_argument("--scaling", default="2,4,8")
    parser.add_argument("--skip", default="", help="groups to leave out: parquet,scaling,gzip,threads,dask,absent,rss")
    args = parser.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    size = tables_bench.parse_size(args.size)
    os.makedirs(args.work, exist_ok=True)
    cpus = tables_bench.cpu_list(args.cpus) or tables_bench.usable_cpu_list()
    one = cpus[:1]
    new, old = os.path.abspath(args.new), os.path.abspath(args.old)
    model = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    model_line = next((line for line in model.splitlines() if "Model name" in line), ": unknown").split(":", 1)[1].strip()
    print(f"machine: {model_line}, {os.cpu_count()} CPUs; CPUs used {cpus}; {load()}")
    print(f"new: {new}\nold: {old}\nlogs of {size / 2**20:,.0f} MiB; medians of {args.rounds} rounds of per-round ratios\n")

    market = os.path.join(args.work, f"market-{size}.log")
    orders = os.path.join(args.work, f"orders-{size}.log")
    tables_bench.write_log(market, size, tables_bench.capture_frames(args.capture))
    tables_bench.write_log(orders, size, lambda: make_corpus.messages())
    logs_ = [("market data", market, MARKET_TAGS), ("order flow", orders, ORDER_TAGS)]
    out = os.path.join(args.work, "out")

    def parquet(stage: str, path: str, tags: list[int], workers: int = 1, blocksize: int | None = None,
                on: list[int] | None = None, name: str = "p") -> dict:
        return run(stage, PARQUET, json.dumps(tags), path, f"{out}-{name}", str(workers), json.dumps(blocksize),
                   cpus=on or one)

    def pool(path: str, tags: list[int], workers: int, blocksize: int, name: str) -> float:
        program = POOL.format(here=HERE)
        return float(run(new, program, json.dumps(tags), path, f"{out}-{name}", str(workers), str(blocksize),
                         json.dumps(cpus[:workers]), cpus=cpus[:workers])["seconds"])

    if "parquet" not in skip:
        for title, path, tags in logs_:
            sizes: dict[str, int] = {}

            def row(stage: str, key: str, path: str = path, tags: list[int] = tags) -> Callable[[], float]:
                def timed() -> float:
                    result = parquet(stage, path, tags, name=key)
                    sizes[key] = result["bytes"]
                    return float(result["seconds"])
                return timed

            seconds = rounds({"old": row(old, "old"), "new": row(new, "new")}, args.rounds)
            equal = run(new, EQUAL, f"{out}-old", f"{out}-new")
            speed = ratio(seconds, "old", "new")
            print(f"{title}: to_parquet, 1 worker: new {size / statistics.median(seconds['new']) / 1e6:.1f} MB/s, "
                  f"old {size / statistics.median(seconds['old']) / 1e6:.1f} MB/s; new/old throughput {speed:.2f} "
                  f"({verdict(speed, '>=1.6')}); {load()}")
            share = sizes["new"] / sizes["old"]
            print(f"  output: new {sizes['new'] / 1e6:.1f} MB, old {sizes['old'] / 1e6:.1f} MB, new/old {share:.3f} "
                  f"({verdict(share, '<=0.2')}); read back equal: {equal['equal']} ({equal['rows']:,} rows)")

    title, path, tags = logs_[1]
    # Eight ranges of the (decoded) log, two for each of 4 workers or threads: from its real size,
    # a little more than asked, rounded up (else a ninth, short range makes a round of its own).
    eighth = -(-os.path.getsize(path) // 8)
    if "scaling" not in skip:
        counts = [n for n in map(int, args.scaling.split(",")) if n <= len(cpus)]
        # Two ranges per worker of the largest count, from the file's real size (a log is a little
        # longer than asked: rounded down, one more short range would make a round of its own).
        ranges = -(-os.path.getsize(path) // (2 * max(counts)))
        rows = {f"{n}": (lambda n=n: pool(path, tags, n, ranges, f"s{n}")) for n in [1, *counts]}
        seconds = rounds(rows, args.rounds)
        for n in counts:
            share = ratio(seconds, "1", f"{n}") / n
            print(f"scaling on {title}, {n} workers on {n} CPUs: {share:.2f}·N ({verdict(share, '>=0.85')}); {load()}")

    if "gzip" not in skip:
        packed, blocked = path + ".gz", path + ".bgz"
        gzip_copy(path, packed)
        bgzf_copy(path, blocked)
        rows = {
            "plain 1": lambda: parquet(new, path, tags, 1, None, one, "g0")["seconds"],
            "gz 1": lambda: parquet(new, packed, tags, 1, None, cpus[:2], "g1")["seconds"],
            "gz 1 on 1 CPU": lambda: parquet(new, packed, tags, 1, None, one, "g7")["seconds"],
            "bgzf 1": lambda: parquet(new, blocked, tags, 1, None, cpus[:2], "g2")["seconds"],
            "bgzf pool 1": lambda: pool(blocked, tags, 1, eighth, "g8"),
            "bgzf pool 4": lambda: pool(blocked, tags, 4, eighth, "g3"),
            "gz pool 1": lambda: pool(packed, tags, 1, eighth, "g9"),
            "gz pool 4": lambda: pool(packed, tags, 4, eighth, "g4"),
            "old gz 1": lambda: parquet(old, packed, tags, 1, None, one, "g5")["seconds"],
            "old plain 1": lambda: parquet(old, path, tags, 1, None, one, "g6")["seconds"],
        }
        seconds = rounds(rows, args.rounds)
        print(f"gzip ({os.path.getsize(packed) / 1e6:.0f} MB .gz, {os.path.getsize(blocked) / 1e6:.0f} MB BGZF) on {title}; {load()}")
        bgzf4 = ratio(seconds, "bgzf pool 1", "bgzf pool 4")
        print(f"  one BGZF file, 4 workers / 1 (warm pinned pools): {bgzf4:.2f}x ({verdict(bgzf4, '>=3')})")
        gz4 = ratio(seconds, "gz pool 1", "gz pool 4")
        print(f"  one single-member .gz, 4 workers / 1 (4 parts, each decoding from the start): {gz4:.2f}x "
              f"({verdict(gz4, '>=3')})")
        for name in ("gz 1", "bgzf 1", "gz 1 on 1 CPU"):
            value = ratio(seconds, "plain 1", name)
            where = "both threads on one CPU" if name.endswith("CPU") else "the decoding thread on a second CPU"
            print(f"  {name.split()[0]} throughput per worker / plain ({where}): {value:.2f} ({verdict(value, '>=0.9')})")
        print(f"  old build: gz / plain per worker {ratio(seconds, 'old plain 1', 'old gz 1'):.2f}; "
              f"new gz 1 worker / old gz 1 worker throughput {ratio(seconds, 'old gz 1', 'gz 1'):.2f}x")

    if "threads" not in skip:
        copy = path + ".copy"
        if not os.path.exists(copy) or os.path.getsize(copy) != os.path.getsize(path):
            shutil.copyfile(path, copy)
        rows = {f"{label} {mode}": (lambda stage=stage, mode=mode: run(stage, THREADS, json.dumps(tags), path, copy, mode,
                                                                       cpus=cpus[:2])["seconds"])
                for label, stage in (("new", new), ("old", old)) for mode in ("one", "two")}
        print_builds(rounds(rows, args.rounds), "one", "two", "two threads of to_arrow / one thread, throughput", ">=1.8")

    if "dask" not in skip:
        rows = {f"{label} {mode}": (lambda stage=stage, mode=mode: run(stage, DASK, json.dumps(tags), path, mode,
                                                                       str(eighth), cpus=cpus[:4])["seconds"])
                for label, stage in (("new", new), ("old", old)) for mode in ("sync", "threads")}
        print_builds(rounds(rows, args.rounds), "sync", "threads", "read_logs, threaded scheduler with 4 threads / sync", ">=3")

    if "absent" not in skip:
        for title_, path_, tags_ in logs_:
            rows = {f"{label} {kind}": (lambda stage=stage, t=t: run(stage, ARROW, json.dumps(t), path_, cpus=one)["seconds"])
                    for label, stage in (("new", new), ("old", old))
                    for kind, t in (("plain", tags_), ("absent", tags_ + ABSENT_TAGS))}
            print_builds(rounds(rows, args.rounds), "absent", "plain", f"{title_}: to_arrow with 12 absent tags / without",
                         "<=1.05")

    if "rss" not in skip:
        small = os.path.join(args.work, f"orders-{size // 4}.log")
        tables_bench.write_log(small, size // 4, lambda: make_corpus.messages())
        env = dict(os.environ, PYTHONPATH=new)
        figures = []
        for rss_path in (small, path):
            done = subprocess.run(
                [sys.executable, "-P", "-c", tables_bench.RSS_PROGRAM.format(tags=tags, here=HERE), rss_path, f"{out}-rss", "2"],
                env=env, capture_output=True, text=True, check=True)
            figures.append(int(done.stdout.split()[-1]))
            shutil.rmtree(f"{out}-rss", ignore_errors=True)
        print(f"peak RSS per worker (2 workers, 64 MiB ranges): {os.path.getsize(small) / 2**20:,.0f} MiB input "
              f"{figures[0] / 1024:,.0f} MiB, {os.path.getsize(path) / 2**20:,.0f} MiB input {figures[1] / 1024:,.0f} MiB "
              f"(ratio {figures[1] / figures[0]:.2f}); {load()}")
    for name in os.listdir(args.work):
        if name.startswith("out-"):
            shutil.rmtree(os.path.join(args.work, name), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
