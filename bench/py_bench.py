"""Python benchmark rows: kavlo's classes, its peers and the floors over one corpus, one process per group."""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from collections.abc import Callable

CHUNK = 64 * 1024
MIB = 1 << 20
GIB = 1 << 30
# A row's turn is this many passes back to back; its median pass is the turn's figure.
TURN_PASSES = 7
# Rounds of turns inside one process of the kavlo group, whose rows take milliseconds a pass:
# rows compared by a goal are then timed moments apart, and the drift of the machine's speed
# between them stays small.
KAVLO_TURNS = 9
# The peers take up to seconds a pass; their group alternates the peer with kavlo's reference
# row in two rounds, reversed in the second, so the pair brackets the same spell.
PEER_TURNS = 2


def split_frames(data: bytes) -> list[tuple[int, int]]:
    """(start, end) of every frame, read from BodyLength; assumes the corpus is all frames."""
    bounds = []
    p = 0
    while p < len(data):
        if not data.startswith(b"8=FIX", p):
            raise SystemExit(f"corpus has bytes outside frames at offset {p}")
        begin_soh = data.index(b"\x01", p)
        length_soh = data.index(b"\x01", begin_soh + 1)
        end = length_soh + 1 + int(data[begin_soh + 3 : length_soh]) + 7
        bounds.append((p, end))
        p = end
    return bounds


class Corpus:
    def __init__(self, path: str) -> None:
        with open(path, "rb") as f:
            self.data = f.read()
        self.path = path
        self.bounds = split_frames(self.data)
        self.frames = [self.data[a:b] for a, b in self.bounds]
        self.chunks = [self.data[p : p + CHUNK] for p in range(0, len(self.data), CHUNK)]


class Row:
    def __init__(self, name: str, run: Callable[[], object], note: str = "") -> None:
        self.name, self.run, self.note = name, run, note
        self.passes: list[float] = []
        self.medians: list[float] = []

    def turn(self) -> None:
        times = []
        for _ in range(TURN_PASSES):
            t0 = time.perf_counter()
            self.run()
            times.append(time.perf_counter() - t0)
        self.passes += times
        self.medians.append(statistics.median(times))


def take_turns(rows: list[Row], rounds: int) -> None:
    """Each row warmed up once, then `rounds` rounds of one turn per row, every other round in
    reverse order, so a steady drift of the machine's speed favours no row."""
    for r in rows:
        r.run()
    for index in range(rounds):
        for r in rows if index % 2 == 0 else reversed(rows):
            r.turn()


def timed(corpus: Corpus, rows: list[Row], rounds: int, reference: Row | None = None) -> list[dict]:
    """The rows' results: the table shows the best pass; the goals compare the median passes of
    rows timed in the same round (`medians`, one per round). With `reference`, kavlo's reference
    row joins the rounds, and each row carries its medians as `reference_medians` for the goals
    that compare a peer with kavlo in the same process."""
    take_turns(rows + ([reference] if reference else []), rounds)
    out = []
    for r in rows:
        result = {"name": r.name, "messages": len(corpus.frames), "bytes": len(corpus.data), "seconds": min(r.passes),
                  "medians": r.medians, "passes": len(r.passes), "note": r.note}
        if reference:
            result["reference_medians"] = reference.medians
        out.append(result)
    return out


def skipped(name: str, note: str) -> dict:
    return {"name": name, "skipped": note}


REFERENCE = "py kavlo MessageStream 64K + get(35)"


def stream_get35_over(chunks: list[bytes]) -> Callable[[], None]:
    """kavlo's reference row: a stream fed 64 KiB chunks, get(35) on every message."""
    from kavlo._core import MessageStream

    def run() -> None:
        stream = MessageStream()
        feed, next_message = stream.feed, stream.next_message
        for chunk in chunks:
            feed(chunk)
            while (message := next_message()) is not None:
                message.get(35)

    return run


def kavlo_rows(corpus: Corpus) -> list[dict]:
    from kavlo._core import MessageStream, Tokenizer

    chunks, frames, bounds, data = corpus.chunks, corpus.frames, corpus.bounds, corpus.data

    def stream_entries() -> None:
        stream = MessageStream()
        feed, next_message = stream.feed, stream.next_message
        for chunk in chunks:
            feed(chunk)
            while (message := next_message()) is not None:
                message.entries()

    def tokenize_get35() -> None:
        tokenize = Tokenizer().tokenize
        for frame in frames:
            tokenize(frame).get(35)

    def next_message_loop() -> None:
        stream = MessageStream()
        stream.feed(data)
        next_message = stream.next_message
        for _ in bounds:
            next_message()

    def slicing_loop() -> None:
        for a, b in bounds:
            data[a:b]

    retained = [Tokenizer().tokenize(frame) for frame in frames]

    def get35_loop() -> None:
        for m in retained:
            m.get(35)

    def byte_slicing_loop() -> None:
        for f in frames:
            f[17:18]

    reference = Row(REFERENCE, stream_get35_over(chunks))
    entries = Row("py kavlo MessageStream 64K + entries()", stream_entries)
    tokenized = Row("py kavlo Tokenizer.tokenize + get(35)", tokenize_get35, "pre-split frames")
    next_messages = Row("py kavlo next_message() loop", next_message_loop, "whole corpus fed before timing")
    slicing = Row("py floor: data[a:b] loop", slicing_loop, "same loop shape as next_message()")
    get35 = Row("py kavlo get(35) on retained messages", get35_loop)
    byte_slicing = Row("py floor: f[17:18] on frames", byte_slicing_loop, "same loop shape as get(35)")
    # Timed with each goal's two rows next to each other (the slicing floor between the reference
    # and next_message()), so that their turns follow each other; shown in the table's order.
    timed_rows = [entries, tokenized, reference, slicing, next_messages, get35, byte_slicing]
    by_name = {r["name"]: r for r in timed(corpus, timed_rows, KAVLO_TURNS)}
    shown = [reference, entries, tokenized, next_messages, slicing, get35, byte_slicing]
    return [by_name[r.name] for r in shown]


def peer_rows(corpus: Corpus, rows: list[Row]) -> list[dict]:
    """A peer's rows, each round with kavlo's reference row timed beside them."""
    return timed(corpus, rows, PEER_TURNS, Row(REFERENCE, stream_get35_over(corpus.chunks)))


def simplefix_rows(corpus: Corpus) -> list[dict]:
    try:
        import simplefix
    except ImportError as error:
        return [skipped("py simplefix FixParser 64K + get(35)", f"not installed ({error})")]
    chunks = corpus.chunks

    def run() -> None:
        parser = simplefix.FixParser()
        for chunk in chunks:
            parser.append_buffer(chunk)
            while (message := parser.get_message()) is not None:
                message.get(35)

    return peer_rows(corpus, [Row("py simplefix FixParser 64K + get(35)", run)])


def quickfix_rows(corpus: Corpus) -> list[dict]:
    name = "py quickfix.Message(s, False)"
    try:
        import quickfix
    except ImportError as error:
        return [skipped(name, f"not installed ({error})")]
    texts = [frame.decode("latin-1") for frame in corpus.frames]
    failures = 0
    for text in texts:
        try:
            quickfix.Message(text, False)
        except Exception:
            failures += 1

    def run() -> None:
        for text in texts:
            try:
                quickfix.Message(text, False)
            except Exception:
                pass

    note = f"pre-split str frames; {failures} refused" if failures else "pre-split str frames"
    return peer_rows(corpus, [Row(name, run, note)])


def pyfixmsg_rows(corpus: Corpus) -> list[dict]:
    name = "py pyfixmsg FixMessage.load_fix"
    try:
        from pyfixmsg.fixmessage import FixMessage
    except ImportError:
        return [skipped(name, "not installable from the package index here")]
    frames = corpus.frames

    def run() -> None:
        for frame in frames:
            FixMessage().load_fix(frame, separator="\x01")

    return peer_rows(corpus, [Row(name, run, "pre-split frames")])


def naive_rows(corpus: Corpus) -> list[dict]:
    frames = corpus.frames

    def run() -> None:
        for frame in frames:
            [field.partition(b"=") for field in frame.split(b"\x01")]

    def slicing() -> None:
        data = corpus.data
        for a, b in corpus.bounds:
            data[a:b]

    return peer_rows(corpus, [
        Row("py naive split(SOH) + partition(=)", run, "checks nothing"),
        Row("py floor: slicing frames out of bytes", slicing),
    ])


def rss_kib(key: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


RETAIN_PASSES = 5  # corpus passes kept alive for the retained-message rows, enough for RSS to see


def kavlo_retained_row(corpus: Corpus, source: str) -> list[dict]:
    """RSS per retained RawMessage beyond its frame bytes, in a fresh process so that no freed
    memory is reused; the list's own pointer per message is left out."""
    from kavlo._core import MessageStream, Tokenizer

    frame_bytes = sum(len(frame) for frame in corpus.frames) * RETAIN_PASSES
    tokenize = Tokenizer().tokenize
    stream = MessageStream()
    count = len(corpus.frames) * RETAIN_PASSES
    kept: list = [None] * count  # the list is allocated before the baseline
    before = rss_kib("VmRSS")
    i = 0
    for _ in range(RETAIN_PASSES):
        if source == "tokenize":
            for frame in corpus.frames:
                kept[i] = tokenize(frame)
                i += 1
        else:
            for chunk in corpus.chunks:
                stream.feed(chunk)
                while (message := stream.next_message()) is not None:
                    kept[i] = message
                    i += 1
    del stream
    grown = (rss_kib("VmRSS") - before) * 1024
    fields = sum(len(m.entries()) for m in kept[: len(corpus.frames)]) / len(corpus.frames)
    return [{"name": f"py retained {source}", "retained": {
        "source": source, "messages": i, "beyond_frame": (grown - frame_bytes) / i,
        "sizeof": sys.getsizeof(kept[0]), "frame_bytes": frame_bytes / i, "fields": fields,
    }}]


def kavlo_streaming_row(corpus: Corpus, total: int) -> list[dict]:
    """Peak RSS and per-byte time while streaming `total` bytes in 64 KiB chunks, items dropped."""
    from kavlo._core import MessageStream

    def stream_through(size: int, late_ratios: list[float] | None = None) -> float:
        """Seconds to stream `size` bytes. With `late_ratios`, every 16th MiB of the run's last
        quarter is timed on its own and followed at once by a new stream's first MiB; the ratio of
        the two, taken moments apart, is one the machine's drifting speed cannot skew. Those new
        streams are not counted."""
        stream = MessageStream()
        feed, next_message = stream.feed, stream.next_message
        chunks = corpus.chunks
        fed = 0
        mib = 0
        paused = 0.0
        window: float | None = None
        started = time.perf_counter()
        while fed < size:
            for chunk in chunks:
                if fed >= size:
                    break
                piece = chunk if fed + len(chunk) <= size else chunk[: size - fed]
                feed(piece)
                fed += len(piece)
                while next_message() is not None:
                    pass
                if late_ratios is None or fed // MIB == mib:
                    continue
                mib = fed // MIB
                if window is not None:
                    late = time.perf_counter() - window
                    pause = time.perf_counter()
                    late_ratios.append(late / stream_through(MIB))
                    paused += time.perf_counter() - pause
                    window = None
                if mib >= size // MIB * 3 // 4 and mib % 16 == 0:
                    window = time.perf_counter()
        return time.perf_counter() - started - paused

    small = sorted(stream_through(MIB) for _ in range(21))[10]  # the median, like the one long run
    rest = rss_kib("VmRSS")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # resets the peak RSS to the current RSS
    late_ratios: list[float] = []
    seconds = stream_through(total, late_ratios)
    peak = rss_kib("VmHWM")
    late_ratios.sort()
    return [{"name": "py streaming", "streaming": {
        "bytes": total, "seconds": seconds, "rss_rest_kib": rest, "rss_peak_kib": peak,
        "ns_per_byte_1mib": small * 1e9 / MIB, "ns_per_byte_total": seconds * 1e9 / total,
        "late_ratio": late_ratios[len(late_ratios) // 2] if late_ratios else 0.0, "late_pairs": len(late_ratios),
    }}]


MEMORY_GROUPS = ["retained-tokenize", "retained-stream", "streaming"]

GROUPS: dict[str, Callable[[Corpus], list[dict]]] = {
    "kavlo": kavlo_rows,
    "simplefix": simplefix_rows,
    "quickfix": quickfix_rows,
    "pyfixmsg": pyfixmsg_rows,
    "naive": naive_rows,
}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--group", choices=[*GROUPS, *MEMORY_GROUPS], help="run one group in this process")
    parser.add_argument("--python", default=sys.executable, help="interpreter for the group processes")
    parser.add_argument("--memory-bytes", type=int, default=GIB, help="bytes streamed for the memory rows")
    parser.add_argument("--memory-corpus", help="corpus cycled for the memory rows (default --corpus)")
    parser.add_argument("--rounds", type=int, default=5, help="times each timing group's process runs; the best pass counts")
    args = parser.parse_args()

    if args.group:
        if args.group in GROUPS:
            rows = GROUPS[args.group](Corpus(args.corpus))
        elif args.group == "streaming":
            rows = kavlo_streaming_row(Corpus(args.memory_corpus or args.corpus), args.memory_bytes)
        else:
            rows = kavlo_retained_row(Corpus(args.memory_corpus or args.corpus), args.group.removeprefix("retained-"))
        print(json.dumps(rows))
        return 0
    # The timing groups run in turn, `--rounds` times over, and each row keeps its best pass: on
    # a shared machine whose speed drifts, every row then sees the same fast spells. Inside a
    # group's process the rows take turns (take_turns), and the goals pair turns of one round.
    best: dict[str, dict] = {}
    for group in [*GROUPS] * args.rounds + [*MEMORY_GROUPS]:
        command = [args.python, "-P", os.path.abspath(__file__), "--corpus", args.corpus, "--group", group,
                   "--memory-bytes", str(args.memory_bytes)]
        if args.memory_corpus:
            command += ["--memory-corpus", args.memory_corpus]
        done = subprocess.run(command, capture_output=True, text=True)
        found = [skipped(f"py {group}", f"failed: {done.stderr.strip().splitlines()[-1:]}")] if done.returncode else \
            json.loads(done.stdout)
        for found_row in found:
            kept = best.setdefault(found_row["name"], found_row)
            if kept is found_row or "seconds" not in found_row:
                continue
            # One entry per round in every process, in the order they ran: the goals pair them.
            for key in ("medians", "reference_medians"):
                if key in found_row:
                    kept.setdefault(key, []).extend(found_row[key])
            kept["passes"] = kept.get("passes", 0) + found_row["passes"]
            kept["seconds"] = min(kept.get("seconds", found_row["seconds"]), found_row["seconds"])
    print(json.dumps(list(best.values()), indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
