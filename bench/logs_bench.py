"""Times reading a timestamped log: kavlo.logs.read(), to_arrow and the command line against a bare next_message() loop.

Usage: python bench/logs_bench.py [--capture FILE] [--log PATH] [--size BYTES] [--rounds N] [--cpu LIST]

The log is made once (and reused while its size matches): every frame of the capture, over and
over, one a line behind a QuickFIX-style timestamp ("20231218-10:11:12.123 : "), up to --size
bytes; its "|" and "^A" forms are the same log with each SOH replaced. Without a capture it is
made from the generated corpus of bench/make_corpus.py. Each row runs in a fresh process, pinned
with taskset when --cpu is given; rows are interleaved round by round (each round starting one row later), and the table shows the
median over rounds of each row's time divided by the floor's time in the same round, so machine
noise shared by a round cancels out. A second table holds the goals, each the median per-round
ratio of a row to the row it is judged against: a "|" or "^A" form against its SOH form,
delimiter="auto" against the explicit delimiter, a --where that every message meets against the
plain listing (as exact bytes and as a number), to_arrow with such a where= against to_arrow. Peak RSS is the process's own high-water mark.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_CAPTURE = HERE.parent.parent / "shared" / "corpus" / "fix.5.0.set.1"
CHUNK = 1 << 20
# The forms of the log, by the text that stands for SOH in them.
FORMS = {"soh": b"\x01", "bar": b"|", "caret": b"^A"}
DELIMITERS = {"soh": None, "bar": "|", "caret": "^A"}
TABLE_TAGS = ["MsgType", "SenderCompID", "MsgSeqNum", "SendingTime"]
# A filter every message meets, read as a number.
EVERY_NUMBER = "BodyLength >= 0"
KINDS = {
    "read": "kavlo.logs.read(path), every record",
    "arrow": "kavlo.logs.to_arrow(path, 4 tags)",
    "summary": "kavlo --summary",
    "text": "kavlo (text lines)",
    "json": "kavlo --json",
}
ROWS = {"floor": "bare MessageStream.next_message() loop (SOH form)"}
ROWS["read-copy"] = "kavlo.logs.read(path, copy=True)"
for _form in FORMS:
    for _kind, _what in KINDS.items():
        ROWS[f"{_kind}-{_form}"] = f"{_what}, {_form} form"
for _form in ("soh", "caret"):
    ROWS[f"read-auto-{_form}"] = f"kavlo.logs.read(path, delimiter='auto'), {_form} form"
    ROWS[f"arrow-auto-{_form}"] = f"kavlo.logs.to_arrow(path, 4 tags, delimiter='auto'), {_form} form"
ROWS["text-where"] = "kavlo --where 8=<the BeginString of every message> (text lines)"
ROWS["text-where-number"] = f"kavlo --where '{EVERY_NUMBER}' (every message; text lines)"
ROWS["arrow-where"] = f"kavlo.logs.to_arrow(path, 4 tags, where='{EVERY_NUMBER}') (every message)"
# Against the floor.
GOALS = {"read-soh": 2.0, "summary-soh": 2.0, "json-soh": 4.0}
# (row, the row it is judged against, most): medians of per-round ratios.
PAIR_GOALS = [
    *((f"{kind}-{form}", f"{kind}-soh", 1.15) for kind in KINDS for form in ("bar", "caret")),
    *((f"{kind}-auto-{form}", f"{kind}-{form}", 1.05) for kind in ("read", "arrow") for form in ("soh", "caret")),
    ("text-where", "text-soh", 1.05),
    ("text-where-number", "text-soh", 1.05),
    ("arrow-where", "arrow-soh", 1.05),
]


def frames_of(data: bytes) -> list[bytes]:
    from kavlo import MessageStream, RawMessage

    stream = MessageStream()
    stream.feed(data)
    return [item.bytes for item in iter(stream.next_message, None) if isinstance(item, RawMessage)]


def make_log(frames: list[bytes], path: Path, size: int) -> None:
    millis = 10 * 3_600_000 + 11 * 60_000
    written = 0
    with open(path, "wb") as out:
        block: list[bytes] = []
        while written < size:
            for frame in frames:
                millis += 1
                stamp = b"20231218-%02d:%02d:%02d.%03d : " % (
                    millis // 3_600_000 % 24, millis // 60_000 % 60, millis // 1000 % 60, millis % 1000
                )
                line = stamp + frame + b"\n"
                block.append(line)
                written += len(line)
                if written >= size:
                    break
            out.write(b"".join(block))
            block.clear()


def form_path(path: str, form: str) -> str:
    return path if form == "soh" else f"{path}.{form}"


def begin_string(path: str) -> str:
    with open(path, "rb") as file:
        head = file.read(1 << 16)
    at = head.index(b"8=") + 2
    return head[at : head.index(b"\x01", at)].decode("latin-1")


def run_row(row: str, path: str) -> dict[str, float]:
    """Run one row in this process; return its seconds and peak RSS."""
    parts = row.split("-")
    kind, form = parts[0], parts[-1]
    auto = "auto" in parts
    if form not in FORMS:
        form = "soh"
    source = form_path(path, form)
    delimiter = "auto" if auto else DELIMITERS[form]
    start = time.perf_counter()
    if row == "floor":
        from kavlo import MessageStream

        stream = MessageStream()
        with open(path, "rb", buffering=0) as file:
            while chunk := file.read(CHUNK):
                stream.feed(chunk)
                for _ in iter(stream.next_message, None):
                    pass
    elif kind == "read":
        from kavlo.logs import read

        for _ in read(source, copy=row == "read-copy", delimiter=delimiter):
            pass
    elif kind == "arrow":
        from kavlo.logs import to_arrow

        to_arrow(source, TABLE_TAGS, delimiter=delimiter, where=EVERY_NUMBER if row == "arrow-where" else None)
    else:
        from kavlo.cli import main

        saved = os.dup(1)
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
        options = {"summary": ["--summary"], "json": ["--json"], "text": []}[kind]
        if row == "text-where":
            options = ["--where", f"8={begin_string(path)}"]
        if row == "text-where-number":
            options = ["--where", EVERY_NUMBER]
        if delimiter is not None:
            options += ["--delimiter", delimiter]
        status = main([*options, "--no-progress", source])
        sys.stdout.flush()
        os.dup2(saved, 1)
        if status:
            raise SystemExit(f"kavlo exited {status}")
    seconds = time.perf_counter() - start
    return {"seconds": seconds, "rss": peak_rss()}


def peak_rss() -> float:
    """This process's peak RSS in bytes (VmHWM: unlike ru_maxrss, it starts afresh at exec)."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def machine() -> str:
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout.splitlines():
            if line.startswith("Model name:"):
                return line.split(":", 1)[1].strip()
    except (OSError, subprocess.CalledProcessError):
        pass
    return "unknown"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--capture", default=str(DEFAULT_CAPTURE), help="the frames to repeat (default: the real capture)")
    parser.add_argument("--log", default="/tmp/kavlo-bench-timestamped.log", help="where the log is made")
    parser.add_argument("--size", type=int, default=1 << 30, help="log size in bytes (default 1 GiB)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--rows", default=",".join(ROWS), help="rows to run, comma-separated")
    parser.add_argument("--cpu", help="CPUs for taskset -c, such as 12-13")
    parser.add_argument("--row", help=argparse.SUPPRESS)  # internal: run one row and print its figures
    args = parser.parse_args()
    if args.row:
        print(json.dumps(run_row(args.row, args.log)))
        return 0

    log = Path(args.log)
    capture = Path(args.capture)
    if capture.is_file():
        source = f"the capture {capture}"
        frames = frames_of(capture.read_bytes())
    else:
        sys.path.insert(0, str(HERE))
        from make_corpus import generate  # type: ignore[import-not-found]

        source = "the generated corpus (no capture found)"
        frames = frames_of(generate(8 << 20))
    if not log.is_file() or log.stat().st_size < args.size or log.stat().st_size > args.size + 65536:
        print(f"making {log}: {args.size:,} bytes of timestamped lines from {source}", file=sys.stderr)
        make_log(frames, log, args.size)
        for form, text in FORMS.items():
            if form != "soh":
                Path(form_path(str(log), form)).write_bytes(log.read_bytes().replace(b"\x01", text))
    size = log.stat().st_size
    lines = 0
    with open(log, "rb") as file:
        while chunk := file.read(CHUNK):
            lines += chunk.count(b"\n")

    rows = args.rows.split(",")
    pin = ["taskset", "-c", args.cpu] if args.cpu else []
    results: dict[str, list[dict[str, float]]] = {row: [] for row in rows}
    for number in range(args.rounds):
        # Each round starts one row later, so that no row always runs in the same place of a round.
        for row in rows[number % len(rows):] + rows[: number % len(rows)]:
            done = subprocess.run(
                [*pin, sys.executable, "-P", __file__, "--row", row, "--log", str(log)],
                capture_output=True, text=True, check=True,
            )
            results[row].append(json.loads(done.stdout))
        print(f"round {number + 1}/{args.rounds}: "
              + ", ".join(f"{row} {results[row][-1]['seconds']:.2f} s" for row in rows), file=sys.stderr)

    print(f"machine: {machine()}; Python {sys.version.split()[0]}; pinned to CPUs {args.cpu or 'none'}")
    print(f"log: {size:,} bytes, {lines:,} timestamped lines, frames from {source}; {args.rounds} interleaved rounds")
    print()
    print("| row | what | median s | ns per line | MB/s | ratio to floor (median) | goal | peak RSS MB |")
    print("|---|---|---|---|---|---|---|---|")
    floor = results.get("floor")
    for row in rows:
        seconds = statistics.median(r["seconds"] for r in results[row])
        ratio = (
            statistics.median(r["seconds"] / f["seconds"] for r, f in zip(results[row], floor)) if floor else float("nan")
        )
        goal = f"<= {GOALS[row]:.1f}x" if row in GOALS else ""
        rss = max(r["rss"] for r in results[row]) / 1e6
        print(
            f"| {row} | {ROWS[row]} | {seconds:.2f} | {seconds / max(lines, 1) * 1e9:.0f} | {size / seconds / 1e6:.0f} "
            f"| {ratio:.2f}x | {goal} | {rss:.0f} |"
        )
    pairs = [(row, base, most) for row, base, most in PAIR_GOALS if row in results and base in results]
    if pairs:
        print()
        print("| row | against | ratio (median of rounds) | goal | met |")
        print("|---|---|---|---|---|")
        for row, base, most in pairs:
            ratio = statistics.median(r["seconds"] / b["seconds"] for r, b in zip(results[row], results[base]))
            print(f"| {row} | {base} | {ratio:.3f}x | <= {most:.2f}x | {'yes' if ratio <= most else 'NO'} |")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
