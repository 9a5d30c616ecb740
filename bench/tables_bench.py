"""Benchmark of FIX logs to tables: to_arrow against a bare next_message() loop and a hand-written
route, to_parquet's scaling over pinned worker processes, and peak RSS per worker by input size.

    python bench/tables_bench.py --size 256MiB --runs 7 --cpus 7 [--capture FILE]
    python bench/tables_bench.py --size 1GiB --runs 7 --cpus 7 --scaling 1,2,4,8 --scaling-cpus 0-7 \
        --rss-sizes 256MiB,1GiB                               # the full figures, on a quiet machine

Run with PYTHONPATH pointing at a staged build with pyarrow and pandas installed. Two timestamped
logs are built in --work: order flow from bench/make_corpus.py, and market data from the capture
(each frame behind its own SendingTime). Rows of one log are timed in interleaved rounds; the
figures are medians over the rounds of each row's ratio to the loop of the same round. The rows
"to_arrow, | form" and "to_arrow, ^A form" read the same log with each SOH written as "|" or "^A"
(made beside it once), through the same native reader.

Scaling: to_parquet runs in a pool of N forkserver workers, each pinned to its own CPU of
--scaling-cpus by os.sched_setaffinity in the pool's initializer (each worker takes one CPU from a
queue), over byte ranges of the order-flow log (twice as many ranges as the largest N). One worker
is always measured first, as the base of the per-worker share.

    python bench/tables_bench.py --size 1GiB --runs 0 --layout 3 --threads 3 --absent 3 --cpus 4,5

--layout: to_parquet with one worker (in this process) on the market-data log, and its output
in MB per GiB of input. --threads: two threads running to_arrow at once (each on its own log)
against one thread doing the same two in turn (the second CPU of --cpus is given to the threads).
--absent: to_arrow with 12 more requested tags that no message holds, against the plain tags.

    python bench/tables_bench.py --size 64MiB --runs 0 --groups 7 --cpus 4

--groups: on the market-data log, exploded to_arrow (one row per NoMDEntries entry) against
to_arrow of the same tags, and the hand walk of entries() (split at the delimiter 279); the entry
counts of the capture against the Python walk (kavlo._groups); group access in Python (every
entry of a message's NoMDEntries with get of 3 tags) against get of as many plain tags; and the
first use of the dictionary against `import kavlo`, each in a fresh interpreter.

    python bench/tables_bench.py --size 256MiB --runs 0 --filters 7 --cpus 4

--filters: to_arrow with where= on an order-flow log where NewOrderSingle and ExecutionReport
are 20% of the messages (made once beside the others): a filter every message meets, and
"MsgType in (D, 8)", each against the unfiltered call of the same round (rows take turns).
    python bench/tables_bench.py --size 256MiB --runs 0 --prefix 7 --cpus 4

--prefix: to_arrow(prefix="auto") with the prefix_time and direction columns against
to_arrow(prefix=None) of the same tags, rows taking turns in each round (which goes first
alternates), the median of the per-round ratios; on each log as written ("<SendingTime> : ", no
marker, so the direction search reads every prefix to its end) and on a log4j-style copy
("2024-01-02 10:11:12.123 INFO  IN: ", markers alternating IN and OUT). Goal: at most 1.1x.
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable
from concurrent.futures import ProcessPoolExecutor
from typing import Any

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import make_corpus  # noqa: E402
from kavlo._cpus import usable_cpus  # noqa: E402

ORDER_TAGS = ["MsgType", "SenderCompID", "MsgSeqNum", "SendingTime", "Symbol", "Side", "OrderQty", "Price"]
MARKET_TAGS = ["MsgType", "SendingTime", "ApplID", "Symbol", "MDEntryPx", "RptSeq", "MDUpdateAction", "NoMDEntries"]
CHUNK = 1 << 20


def parse_size(text: str) -> int:
    from kavlo._ranges import parse_blocksize

    size = parse_blocksize(text)
    assert size is not None
    return size


def write_log(path: str, size: int, frames: Callable[[], Any]) -> None:
    """Lines "<SendingTime> : <frame>" up to `size` bytes, built once and kept."""
    if os.path.exists(path) and os.path.getsize(path) >= size:
        return
    written = 0
    with open(path + ".tmp", "wb") as out:
        batch: list[bytes] = []
        for frame in frames():
            at = frame.find(b"\x0152=")
            stamp = frame[at + 4 : frame.index(b"\x01", at + 4)] if at >= 0 else b"20240101-00:00:00.000"
            line = stamp + b" : " + frame + b"\n"
            batch.append(line)
            written += len(line)
            if len(batch) == 4096 or written >= size:
                out.write(b"".join(batch))
                batch.clear()
            if written >= size:
                break
    os.replace(path + ".tmp", path)


def capture_frames(capture: str) -> Callable[[], Any]:
    with open(capture, "rb") as f:
        data = f.read()
    stream_frames = []
    from kavlo._core import MessageStream, RawMessage

    stream = MessageStream()
    stream.feed(data)
    for item in iter(stream.next_message, None):
        if isinstance(item, RawMessage):
            stream_frames.append(item.bytes)

    def forever() -> Any:
        while True:
            yield from stream_frames

    return forever


def bare_loop(path: str) -> None:
    from kavlo._core import MessageStream

    stream = MessageStream()
    next_message = stream.next_message
    with open(path, "rb", buffering=0) as f:
        while chunk := f.read(CHUNK):
            stream.feed(chunk)
            for _ in iter(next_message, None):
                pass


def read_loop(path: str) -> None:
    from kavlo import logs

    for _ in logs.read(path):
        pass


def to_arrow(path: str, tags: list[str]) -> None:
    from kavlo import logs

    logs.to_arrow(path, tags)


def form_of(path: str, delimiter: bytes) -> str:
    """The log written with `delimiter` for SOH, made beside it once."""
    name = {b"|": "bar", b"^A": "caret"}[delimiter]
    form = f"{path}.{name}"
    if not os.path.exists(form) or os.path.getmtime(form) < os.path.getmtime(path):
        with open(path, "rb") as source, open(form, "wb") as out:
            while chunk := source.read(1 << 24):
                out.write(chunk.replace(b"\x01", delimiter))
    return form


def to_arrow_form(path: str, tags: list[str], delimiter: bytes) -> None:
    from kavlo import logs

    logs.to_arrow(path, tags, delimiter=delimiter)


def by_hand(path: str, tags: list[str]) -> None:
    """The route people write today: split each line on SOH, a dict per message, then a DataFrame."""
    import pandas
    from kavlo import tags as names

    numbers = [str(names.number(tag)).encode() for tag in tags]
    rows = []
    with open(path, "rb") as f:
        for line in f:
            at = line.find(b"8=FIX")
            if at < 0:
                continue
            fields = dict(field.split(b"=", 1) for field in line[at:].rstrip(b"\r\n").split(b"\x01") if b"=" in field)
            rows.append({tag: fields.get(number) for tag, number in zip(tags, numbers)})
    pandas.DataFrame(rows, columns=tags)


ABSENT_TAGS = [f"{9000 + i}" for i in range(12)]  # user-defined tags that no message of the logs holds


def one_worker_parquet(path: str, tags: list[str], out: str) -> tuple[float, int]:
    """Seconds of to_parquet in this process (workers=1) and the bytes of the parts it wrote."""
    from kavlo import logs

    started = time.perf_counter()
    summary = logs.to_parquet([path], out, tags, workers=1, blocksize=None, overwrite=True)
    elapsed = time.perf_counter() - started
    return elapsed, sum(os.path.getsize(name) for name in summary.files)


def two_threads(first: str, second: str, tags: list[str]) -> float:
    """Seconds for two threads, each running to_arrow on its own log."""
    import threading

    threads = [threading.Thread(target=to_arrow, args=(path, tags)) for path in (first, second)]
    started = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - started


def extra_rows(args: argparse.Namespace, title: str, path: str, tags: list[str], cpus: list[int]) -> None:
    """The --layout, --threads and --absent rows on one log (medians)."""
    size = os.path.getsize(path)
    if args.layout:
        out = os.path.join(args.work, "layout.parquet")
        runs = [one_worker_parquet(path, tags, out) for _ in range(args.layout)]
        seconds = statistics.median(run[0] for run in runs)
        print(f"\n{title}: to_parquet, one worker: {seconds:.2f} s, {size / seconds / 1e6:.1f} MB/s, "
              f"{runs[0][1] / 1e6 / (size / 2**30):.1f} MB per GiB of input")
    if args.threads:
        copy = path + ".copy"
        if not os.path.exists(copy) or os.path.getsize(copy) != size:
            with open(path, "rb") as source, open(copy + ".tmp", "wb") as target:
                while chunk := source.read(1 << 24):
                    target.write(chunk)
            os.replace(copy + ".tmp", copy)
        if len(cpus) >= 2:
            os.sched_setaffinity(0, set(cpus[:2]))
        ratios = []
        for _ in range(args.threads):
            serial = timed(lambda: (to_arrow(path, tags), to_arrow(copy, tags)))
            ratios.append(two_threads(path, copy, tags) / serial)
        if len(cpus) >= 2:
            os.sched_setaffinity(0, {cpus[0]})
        print(f"{title}: two threads of to_arrow / one thread doing both: {statistics.median(ratios):.2f}")
    if args.absent:
        ratios = []
        for _ in range(args.absent):
            plain = timed(lambda: to_arrow(path, tags))
            ratios.append(timed(lambda: to_arrow(path, tags + ABSENT_TAGS)) / plain)
        print(f"{title}: to_arrow with 12 absent tags more / without: {statistics.median(ratios):.2f}")


GROUP_TAGS = ["MsgType", "SendingTime", "Symbol", "MDEntryType", "MDEntryPx", "MDUpdateAction", "NoMDEntries"]


def hand_walk(path: str) -> None:
    """Entries by hand: each message's entries() after NoMDEntries, a new entry at each 279, a row each."""
    from kavlo import logs

    rows = []
    for record in logs.read(path):
        message = record.message
        if message is None:
            continue
        fields = message.entries()
        top = {}
        entries: list[dict[int, bytes]] = []
        for tag, value in fields:
            if tag == 279:
                entries.append({})
            if entries:
                entries[-1].setdefault(tag, value)
            else:
                top.setdefault(tag, value)
        for entry in entries or [{}]:
            rows.append((top.get(35), top.get(52), entry.get(55), entry.get(269), entry.get(270), entry.get(279)))


def capture_counts(capture: str) -> tuple[int, int, int]:
    """(messages, entries by the Python walk, exploded rows with an entry) over the capture itself."""
    import pyarrow.compute as pc

    from kavlo import _groups, logs

    entries = messages = 0
    for message in capture_messages(capture):
        messages += 1
        try:
            entries += len(_groups.groups(message, 268))
        except ValueError:
            pass
    table = logs.to_arrow(capture, ["MsgType"], explode=268)
    return messages, entries, len(table) - pc.sum(pc.is_null(table["entry"])).as_py()


def capture_messages(capture: str) -> list[Any]:
    from kavlo._core import MessageStream, RawMessage

    stream = MessageStream()
    with open(capture, "rb") as f:
        stream.feed(f.read())
    return [item for item in iter(stream.next_message, None) if isinstance(item, RawMessage)]


FIRST_USE = """
import time
started = time.perf_counter()
import kavlo
imported = time.perf_counter() - started
from kavlo import _dictionary, tags
started = time.perf_counter()
tags.name(54)
_dictionary.layouts("FIX.5.0SP2").body("X")
layouts = time.perf_counter() - started
tags.value_name(54, b"2")
print(imported, layouts, time.perf_counter() - started)
"""


def group_rows(args: argparse.Namespace, path: str, capture: str) -> None:
    """The --groups rows (see the module's comment)."""
    from kavlo import _groups

    messages, entries, rows = capture_counts(capture)
    print(f"\ncapture: {messages} messages, {entries} NoMDEntries entries by the Python walk, "
          f"{rows} exploded rows with an entry -> {'equal' if entries == rows else 'NOT equal'}")
    ratios: dict[str, list[float]] = {"exploded / plain": [], "hand walk / plain": []}
    for round_index in range(args.groups):
        order = [("plain", lambda: to_arrow(path, GROUP_TAGS)),
                 ("exploded", lambda: logs_to_arrow_exploded(path)),
                 ("hand", lambda: hand_walk(path) if round_index < args.hand_runs else None)]
        if round_index % 2:
            order.reverse()
        times = {name: timed(run) for name, run in order}
        ratios["exploded / plain"].append(times["exploded"] / times["plain"])
        if round_index < args.hand_runs:
            ratios["hand walk / plain"].append(times["hand"] / times["plain"])
    exploded = statistics.median(ratios["exploded / plain"])
    print(f"market data, tags {', '.join(GROUP_TAGS)}, medians of {args.groups} rounds")
    print(f"  exploded to_arrow / to_arrow: {exploded:.2f}  goal <= 1.5 -> {'met' if exploded <= 1.5 else 'NOT met'}")
    if ratios["hand walk / plain"]:
        hand = statistics.median(ratios["hand walk / plain"])
        print(f"  hand walk of entries() / to_arrow: {hand:.2f}; exploded is {hand / exploded:.1f}x faster than it "
              f"(goal >= 4.5 -> {'met' if hand / exploded >= 4.5 else 'NOT met'})")
    sample = [m for m in capture_messages(capture) if m.get(35) == b"X"][:2000]
    access: list[float] = []
    for _ in range(args.groups):
        def grouped() -> None:
            for message in sample:
                for entry in _groups.groups(message, 268):
                    entry.get(55), entry.get(269), entry.get(270)

        def plain() -> None:
            for message in sample:
                for _ in range(message.get(268) and int(message.get(268)) or 0):
                    message.get(35), message.get(52), message.get(1181)

        first, second = (grouped, plain) if len(access) % 2 == 0 else (plain, grouped)
        times = {run: timed(run) for run in (first, second)}
        access.append(times[grouped] / times[plain])
    ratio = statistics.median(access)
    print(f"  group access (groups() and get of 3 tags per entry) / get of as many plain tags: {ratio:.2f}  "
          f"goal <= 3 -> {'met' if ratio <= 3 else 'NOT met'}")
    firsts = [subprocess.run([sys.executable, "-c", FIRST_USE], capture_output=True, text=True, check=True).stdout.split()
              for _ in range(args.groups)]
    first_ratio = statistics.median(float(used) / float(imported) for imported, used, _ in firsts)
    with_values = statistics.median(float(used) / float(imported) for imported, _, used in firsts)
    print(f"  first use of the dictionary (field names, FIX.5.0SP2 layouts of X) / import kavlo: {first_ratio:.2f}  "
          f"goal <= 1 -> {'met' if first_ratio <= 1 else 'NOT met'}; with the value names too: {with_values:.2f}")


def logs_to_arrow_exploded(path: str) -> None:
    from kavlo import logs

    logs.to_arrow(path, GROUP_TAGS, explode="NoMDEntries")


EVERY_MESSAGE = "MsgSeqNum >= 0"
ORDERS_AND_FILLS = "MsgType in (D, 8)"


def fifth_orders_and_fills() -> Any:
    """The order flow with NewOrderSingle and ExecutionReport frames left out until they are 20% of it."""
    kept = others = 0
    for frame in make_corpus.messages():
        if b"\x0135=D\x01" in frame or b"\x0135=8\x01" in frame:
            if 4 * (kept + 1) > others:
                continue
            kept += 1
        else:
            others += 1
        yield frame


def filter_rows(args: argparse.Namespace, size: int) -> None:
    """to_arrow with where= against to_arrow, rows taking turns in rounds; medians of per-round ratios."""
    from kavlo import logs

    path = os.path.join(args.work, f"orders-fifth-{size}.log")
    write_log(path, size, fifth_orders_and_fills)
    kept = logs.to_arrow(path, ["MsgType"], where=ORDERS_AND_FILLS).num_rows
    total = logs.to_arrow(path, ["MsgType"]).num_rows
    rows: dict[str, Callable[[], object]] = {
        "to_arrow": lambda: logs.to_arrow(path, ORDER_TAGS),
        f"where={EVERY_MESSAGE!r}": lambda: logs.to_arrow(path, ORDER_TAGS, where=EVERY_MESSAGE),
        f"where={ORDERS_AND_FILLS!r}": lambda: logs.to_arrow(path, ORDER_TAGS, where=ORDERS_AND_FILLS),
    }
    seconds: dict[str, list[float]] = {name: [] for name in rows}
    for round_index in range(args.filters):
        order = list(rows.items())
        for name, run in order[round_index % len(order):] + order[: round_index % len(order)]:
            seconds[name].append(timed(run))
    print(f"\nfilters: {os.path.getsize(path) / 2**20:,.0f} MiB of order flow, {kept:,} of {total:,} messages "
          f"({kept / total:.0%}) are D or 8; tags {', '.join(ORDER_TAGS)}; {args.filters} rounds")
    print(f"  {'row':34} {'median s':>9} {'x to_arrow':>11}")
    ratios = {}
    for name, values in seconds.items():
        ratios[name] = statistics.median(value / base for value, base in zip(values, seconds["to_arrow"]))
        print(f"  {name:34} {statistics.median(values):9.2f} {ratios[name]:11.3f}")
    every = ratios[f"where={EVERY_MESSAGE!r}"]
    some = ratios[f"where={ORDERS_AND_FILLS!r}"]
    print(f"  goal where that every message meets <= 1.05x: {every:.3f}x -> {'met' if every <= 1.05 else 'NOT met'}")
    print(f"  goal where={ORDERS_AND_FILLS!r} at 20% <= 0.6x: {some:.3f}x -> {'met' if some <= 0.6 else 'NOT met'}")


def log4j_copy(path: str) -> str:
    """The log with each "<stamp> : " prefix written log4j-style with an IN or OUT marker, made once."""
    copy = path[: -len(".log")] + "-log4j.log"
    if os.path.exists(copy) and os.path.getmtime(copy) >= os.path.getmtime(path):
        return copy
    with open(path, "rb") as source, open(copy + ".tmp", "wb") as target:
        for index, line in enumerate(source):
            stamp, _, rest = line.partition(b" : ")
            day, _, clock = stamp.partition(b"-")
            marker = b"IN: " if index % 2 else b"OUT: "
            target.write(b"%s-%s-%s %s INFO  %s%s" % (day[:4], day[4:6], day[6:8], clock, marker, rest))
    os.replace(copy + ".tmp", copy)
    return copy


def prefix_rows(rounds: int, title: str, path: str, tags: list[str]) -> None:
    """to_arrow with prefix="auto" and its time and direction columns against prefix=None."""
    from kavlo import logs

    for name, log in ((title, path), (f"{title}, log4j-style with IN/OUT", log4j_copy(path))):
        ratios = []
        parsed_seconds = []
        for round_index in range(rounds):
            def plain() -> float:
                return timed(lambda: logs.to_arrow(log, tags, prefix=None))

            def parsed() -> float:
                return timed(lambda: logs.to_arrow(log, tags, prefix="auto", prefix_columns=("time", "direction")))

            if round_index % 2:
                without, with_prefix = plain(), parsed()
            else:
                with_prefix, without = parsed(), plain()
            ratios.append(with_prefix / without)
            parsed_seconds.append(with_prefix)
        ratio = statistics.median(ratios)
        size = os.path.getsize(log)
        print(f"{name}: to_arrow prefix='auto' + direction / prefix=None: {ratio:.3f} "
              f"({size / statistics.median(parsed_seconds) / 1e6:.0f} MB/s) -> {'met' if ratio <= 1.1 else 'NOT met'}")


def timed(run: Callable[[], object]) -> float:
    started = time.perf_counter()
    run()
    return time.perf_counter() - started


def single_core(path: str, tags: list[str], runs: int, hand_runs: int) -> dict[str, Any]:
    bar, caret = form_of(path, b"|"), form_of(path, b"^A")
    rows: dict[str, Callable[[], object]] = {
        "next_message loop": lambda: bare_loop(path),
        "logs.read": lambda: read_loop(path),
        "logs.to_arrow": lambda: to_arrow(path, tags),
        "to_arrow, | form": lambda: to_arrow_form(bar, tags, b"|"),
        "to_arrow, ^A form": lambda: to_arrow_form(caret, tags, b"^A"),
    }
    seconds: dict[str, list[float]] = {name: [] for name in [*rows, "by hand (dicts, DataFrame)"]}
    ratios: dict[str, list[float]] = {name: [] for name in seconds}
    for round_index in range(runs):
        order = list(rows.items())
        if round_index % 2:
            order.reverse()
        times = {name: timed(run) for name, run in order}
        if round_index < hand_runs:
            times["by hand (dicts, DataFrame)"] = timed(lambda: by_hand(path, tags))
        for name, value in times.items():
            seconds[name].append(value)
            ratios[name].append(value / times["next_message loop"])
    return {"seconds": seconds, "ratios": ratios}


def _pin_worker(cpus: Any) -> None:
    os.sched_setaffinity(0, {cpus.get()})


def _warm(_: int) -> int:
    import kavlo._tables  # noqa: F401
    import pyarrow.compute  # noqa: F401  (the layout's choice uses it: a fifth of a second on first use)
    import pyarrow.parquet  # noqa: F401

    time.sleep(0.2)
    return os.getpid()


def scaling(path: str, tags: list[str], workers: int, cpus: list[int], out: str, blocksize: int) -> float:
    """Bytes per second of to_parquet over `workers` processes, each pinned to its own CPU. The
    parent is warmed too (pyarrow.parquet imported, half a second), so that the figure is of the
    work: a fixed cost in every count would read as poor scaling."""
    import multiprocessing

    import pyarrow.parquet  # noqa: F401

    from kavlo import logs

    context = multiprocessing.get_context("forkserver")
    queue = context.Queue()
    for cpu in cpus[:workers]:
        queue.put(cpu)
    with ProcessPoolExecutor(workers, mp_context=context, initializer=_pin_worker, initargs=(queue,)) as pool:
        list(pool.map(_warm, range(workers * 2)))  # start and import in every worker before timing
        started = time.perf_counter()
        logs.to_parquet([path], out, tags, executor=pool, blocksize=blocksize, overwrite=True)
        elapsed = time.perf_counter() - started
    return os.path.getsize(path) / elapsed


RSS_PROGRAM = """
import multiprocessing, sys, time
from concurrent.futures import ProcessPoolExecutor
sys.path.insert(0, {here!r})
import tables_bench
from kavlo import logs
path, out, workers = sys.argv[1], sys.argv[2], int(sys.argv[3])
if __name__ == "__main__":
    context = multiprocessing.get_context("forkserver")
    with ProcessPoolExecutor(workers, mp_context=context, initializer=tables_bench.reset_peak) as pool:
        logs.to_parquet([path], out, {tags!r}, executor=pool, blocksize=64 << 20, overwrite=True)
        peaks = dict(pool.map(tables_bench.peak_kib, range(workers * 4)))
    print(max(peaks.values()))
"""


def reset_peak() -> None:
    """Starts a worker's peak RSS afresh: a new process carries the peak of the one it came from."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_kib(_: int) -> tuple[int, int]:
    time.sleep(0.1)  # so that every worker takes some of these
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return os.getpid(), int(line.split()[1])
    return os.getpid(), 0


def peak_rss_kib(path: str, out: str, tags: list[str], workers: int) -> int:
    """The largest peak RSS of the workers of a to_parquet run (64 MiB ranges)."""
    done = subprocess.run(
        [sys.executable, "-P", "-c", RSS_PROGRAM.format(tags=tags, here=HERE), path, out, str(workers)],
        capture_output=True, text=True, check=True,
    )
    return int(done.stdout.split()[-1])


def usable_cpu_list() -> list[int]:
    """The CPUs this process may run on (all of them where there is no affinity mask), as many as
    kavlo.logs.to_parquet's default of workers."""
    if hasattr(os, "sched_getaffinity"):
        return sorted(os.sched_getaffinity(0))[: usable_cpus()]
    return list(range(usable_cpus()))


def cpu_list(text: str) -> list[int]:
    """CPU numbers from a list such as "4,5" or "0-3,6"."""
    cpus: list[int] = []
    for item in filter(None, text.split(",")):
        first, _, last = item.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--size", default="256MiB", help="bytes of each log (the goals are stated for 1GiB)")
    parser.add_argument("--runs", type=int, default=7, help="interleaved rounds of the one-core rows")
    parser.add_argument("--hand-runs", type=int, default=3, help="rounds that include the slow hand-written route")
    parser.add_argument("--work", default="build-bench/tables", help="where the logs and datasets are kept")
    parser.add_argument("--capture", default=os.path.join(HERE, "..", "..", "shared", "corpus", "fix.5.0.set.1"))
    parser.add_argument("--cpus", default="", help="CPUs to pin to (first one for one-core rows), e.g. 14,15 or 4-7")
    parser.add_argument("--scaling", default="", help="worker counts for the scaling rows, e.g. 1,2,4,8")
    parser.add_argument("--scaling-cpus", default="",
                        help="CPUs for the scaling workers (default: --cpus, else the CPUs this process may run on)")
    parser.add_argument("--scaling-runs", type=int, default=3, help="interleaved rounds of the scaling rows (medians)")
    parser.add_argument("--layout", type=int, default=0, help="runs of one-worker to_parquet and its output size")
    parser.add_argument("--threads", type=int, default=0, help="rounds of two threads against one running to_arrow")
    parser.add_argument("--absent", type=int, default=0, help="rounds of to_arrow with 12 absent tags against without")
    parser.add_argument("--groups", type=int, default=0, help="rounds of the repeating-group rows (market data)")
    parser.add_argument("--filters", type=int, default=0, help="rounds of the where= rows (to_arrow with filters)")
    parser.add_argument("--prefix", type=int, default=0,
                        help="rounds of to_arrow with prefix time and direction columns against prefix=None")
    parser.add_argument("--rss-sizes", default="", help="two input sizes for the peak RSS rows, e.g. 64MiB,256MiB")
    args = parser.parse_args()

    cpus = cpu_list(args.cpus)
    usable = usable_cpus()  # before any pinning below
    scaling_cpus = cpu_list(args.scaling_cpus or args.cpus) or usable_cpu_list()
    if cpus:
        os.sched_setaffinity(0, {cpus[0]})
    size = parse_size(args.size)
    os.makedirs(args.work, exist_ok=True)
    model = subprocess.run(["lscpu"], capture_output=True, text=True).stdout
    model_line = next((line for line in model.splitlines() if "Model name" in line), "Model name: unknown")
    print(f"machine: {model_line.split(':', 1)[1].strip()}, {os.cpu_count()} CPUs, {usable} for this process; "
          f"pinned to {cpus or 'none'}")
    print(f"logs of {size / 2**20:,.0f} MiB; one-core figures are medians over {args.runs} interleaved rounds")

    logs_to_bench = [("order flow", os.path.join(args.work, f"orders-{size}.log"), ORDER_TAGS,
                      lambda: make_corpus.messages())]
    if os.path.exists(args.capture):
        logs_to_bench.append(("market data", os.path.join(args.work, f"market-{size}.log"), MARKET_TAGS,
                              capture_frames(args.capture)))
    else:
        print(f"(no capture at {args.capture}: the market-data rows are left out)")

    if args.filters:
        filter_rows(args, size)

    for title, path, tags, frames in logs_to_bench:
        write_log(path, size, frames)
        extra_rows(args, title, path, tags, cpus)
        if args.groups and title == "market data":
            group_rows(args, path, args.capture)
        if args.prefix:
            prefix_rows(args.prefix, title, path, tags)
        if args.runs < 1:
            continue
        result = single_core(path, tags, args.runs, min(args.hand_runs, args.runs))
        print(f"\n{title}: {os.path.getsize(path) / 2**20:,.0f} MiB, tags {', '.join(tags)}")
        print(f"  {'row':28} {'median s':>9} {'MB/s':>8} {'x loop':>7}")
        for name, values in result["seconds"].items():
            if not values:
                continue
            median = statistics.median(values)
            ratio = statistics.median(result["ratios"][name])
            print(f"  {name:28} {median:9.2f} {os.path.getsize(path) / median / 1e6:8.1f} {ratio:7.2f}")
        arrow = statistics.median(result["ratios"]["logs.to_arrow"])
        print(f"  goal to_arrow <= 2x loop: {arrow:.2f}x -> {'met' if arrow <= 2 else 'NOT met'}")
        if result["ratios"]["by hand (dicts, DataFrame)"]:
            hand = statistics.median(result["ratios"]["by hand (dicts, DataFrame)"])
            verdict = "met" if hand / arrow >= 10 else "NOT met"
            print(f"  goal to_arrow >= 10x faster than by hand: {hand / arrow:.2f}x -> {verdict}")

    if args.scaling:
        title, path, tags, _ = logs_to_bench[0]
        counts = sorted({1, *(int(n) for n in args.scaling.split(","))})
        # Two ranges per worker of the largest count (rounded up: one more, short range would be a round of its own).
        blocksize = max(-(-os.path.getsize(path) // (2 * max(counts))), 1 << 20)
        print(f"\nto_parquet scaling on {title} ({blocksize / 2**20:,.0f} MiB ranges), workers pinned to {scaling_cpus}, "
              f"medians of {args.scaling_runs} rounds")
        for workers in counts:
            if workers > len(scaling_cpus):
                print(f"  workers={workers}: skipped, only {len(scaling_cpus)} CPUs given")
        counts = [workers for workers in counts if workers <= len(scaling_cpus)]
        rates: dict[int, list[float]] = {n: [] for n in counts}
        for round_index in range(args.scaling_runs):
            for workers in counts if round_index % 2 == 0 else counts[::-1]:
                out = os.path.join(args.work, "scaling.parquet")
                rates[workers].append(scaling(path, tags, workers, scaling_cpus, out, blocksize))
        one = statistics.median(rates[1]) if rates.get(1) else None
        for workers in counts:
            rate = statistics.median(rates[workers])
            share = rate / one / workers if one else 0.0
            verdict = "" if workers == 1 else f"  goal >= 0.70 -> {'met' if share >= 0.7 else 'NOT met'}"
            print(f"  workers={workers}: {rate / 1e6:8.1f} MB/s   per worker vs one: {share:.2f}{verdict}")

    if args.rss_sizes:
        title, _, tags, frames = logs_to_bench[0]
        sizes = [parse_size(text) for text in args.rss_sizes.split(",")]
        print(f"\npeak RSS per worker (to_parquet in 64 MiB ranges, {title})")
        for workers in (1, 2):
            figures = []
            for rss_size in sizes:
                path = os.path.join(args.work, f"orders-{rss_size}.log")
                write_log(path, rss_size, frames)
                figures.append(peak_rss_kib(path, os.path.join(args.work, "rss.parquet"), tags, workers))
            text = ", ".join(f"{s / 2**20:,.0f} MiB: {kib / 1024:,.0f} MiB" for s, kib in zip(sizes, figures))
            print(f"  workers={workers}: {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
