"""Times the log routes on the SOH, "|" and "^A" forms of one log in one process, rows taking turns.

Usage: python bench/forms_bench.py [--log PATH] [--rounds N] [--cpu N]

The log is the one bench/logs_bench.py makes (its "|" and "^A" forms beside it; run that first).
Each round runs every row once, in turn, in this process (so the rows share the interpreter's
warm state and the machine's drift of the moment); a row's figure is the median over rounds of
its time divided by the time of the row it is judged against in the same round: a form against
the SOH form of the same route, delimiter="auto" against the explicit delimiter, a --where that
every message meets against the plain listing (run through the native reader as the command
line runs it).
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from collections.abc import Callable
from pathlib import Path

FORMS = {"soh": None, "bar": b"|", "caret": b"^A"}
TAGS = ["MsgType", "SenderCompID", "MsgSeqNum", "SendingTime"]
CHUNK = 1 << 20


def chunks(path: str) -> list[bytes]:
    with open(path, "rb") as file:
        return list(iter(lambda: file.read(CHUNK), b""))


def reader_row(data: list[bytes], output: str, delimiter: bytes | None, where: object = None) -> Callable[[], None]:
    from kavlo._logs import Reader

    def run() -> None:
        reader = Reader(output=output, delimiter=delimiter, where=where)
        for chunk in data:
            reader.feed(chunk)
        reader.finish()

    return run


def arrow_row(path: str, delimiter: str | None) -> Callable[[], None]:
    from kavlo import logs

    return lambda: logs.to_arrow(path, TAGS, delimiter=delimiter)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--log", default="/tmp/kavlo-bench-timestamped.log")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--cpu", type=int)
    args = parser.parse_args()
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    paths = {form: args.log if form == "soh" else f"{args.log}.{form}" for form in FORMS}
    for path in paths.values():
        if not Path(path).is_file():
            raise SystemExit(f"{path} is missing: make it with bench/logs_bench.py --log {args.log}")
    data = {form: chunks(path) for form, path in paths.items()}
    with open(args.log, "rb") as file:
        head = file.read(1 << 16)
    at = head.index(b"8=") + 2
    begin = head[at : head.index(b"\x01", at)]
    rows: dict[str, Callable[[], None]] = {}
    for form, delimiter in FORMS.items():
        for output in ("records", "summary", "json"):
            rows[f"{output}-{form}"] = reader_row(data[form], output, delimiter)
        rows[f"arrow-{form}"] = arrow_row(paths[form], None if delimiter is None else delimiter.decode())
    rows["arrow-auto-soh"] = arrow_row(paths["soh"], "auto")
    rows["arrow-auto-caret"] = arrow_row(paths["caret"], "auto")
    rows["records-where-soh"] = reader_row(data["soh"], "records", None, ((8, begin),))
    pairs = [
        *((f"{kind}-{form}", f"{kind}-soh", 1.15) for kind in ("records", "summary", "json", "arrow")
          for form in ("bar", "caret")),
        ("arrow-auto-soh", "arrow-soh", 1.05),
        ("arrow-auto-caret", "arrow-caret", 1.05),
        ("records-where-soh", "records-soh", 1.05),
    ]
    times: dict[str, list[float]] = {name: [] for name in rows}
    for number in range(args.rounds):
        order = list(rows.items())
        if number % 2:
            order.reverse()
        for name, run in order:
            start = time.perf_counter()
            run()
            times[name].append(time.perf_counter() - start)
    print(f"log: {os.path.getsize(args.log):,} bytes (SOH form); {args.rounds} rounds; CPU {args.cpu}")
    print()
    print("| row | against | ratio (median of rounds) | goal | met |")
    print("|---|---|---|---|---|")
    for row, base, most in pairs:
        ratio = statistics.median(r / b for r, b in zip(times[row], times[base]))
        print(f"| {row} | {base} | {ratio:.3f}x | <= {most:.2f}x | {'yes' if ratio <= most else 'NO'} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
