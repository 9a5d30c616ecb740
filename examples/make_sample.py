"""Writes a deterministic FIX log (examples/sample.fix by default), or a large one for timing the tool."""

from __future__ import annotations

import argparse
import random
from collections.abc import Iterator
from itertools import islice
from pathlib import Path

SAMPLE = Path(__file__).with_name("sample.fix")
SAMPLE_MESSAGES = 300
SEED = 2026

Field = tuple[int, str | bytes]


def frame(begin_string: str, fields: list[Field]) -> bytes:
    """Build one frame around these body fields, with the right BodyLength and CheckSum."""
    body = b"".join(
        b"%d=%b\x01" % (tag, value if isinstance(value, bytes) else value.encode("ascii")) for tag, value in fields
    )
    head = b"8=%b\x019=%d\x01" % (begin_string.encode("ascii"), len(body))
    return head + body + b"10=%03d\x01" % (sum(head + body) % 256)


class Session:
    """One FIX session: its BeginString, its two parties and its outgoing sequence numbers."""

    def __init__(self, begin_string: str, sender: str, target: str) -> None:
        self.begin_string = begin_string
        self.sender = sender
        self.target = target
        self.seq = 0

    def message(self, msg_type: str, clock: int, fields: list[Field]) -> bytes:
        self.seq += 1
        seconds, millis = divmod(clock, 1000)
        minutes, seconds = divmod(seconds, 60)
        hours, minutes = divmod(minutes, 60)
        header: list[Field] = [
            (35, msg_type),
            (49, self.sender),
            (56, self.target),
            (34, str(self.seq)),
            (52, f"20260302-{9 + hours:02d}:{minutes:02d}:{seconds:02d}.{millis:03d}"),
        ]
        if self.begin_string == "FIXT.1.1" and msg_type != "A":
            header.insert(1, (1128, "9"))
        return frame(self.begin_string, header + fields)


def _order_flow(rng: random.Random, session: Session, clock: int, order_id: int) -> Iterator[bytes]:
    symbol = rng.choice(["AAPL", "MSFT", "VOD.L", "BMW.DE", "7203.T", "ESM6"])
    side = rng.choice("12")
    quantity = rng.randrange(1, 50) * 100
    price = f"{rng.uniform(10, 500):.2f}"
    client_id = f"ORD{order_id:07d}"
    yield session.message(
        "D",
        clock,
        [(11, client_id), (21, "1"), (55, symbol), (54, side), (60, "20260302-09:30:00"), (38, str(quantity)),
         (40, "2"), (44, price), (59, "0")],
    )
    filled = 0
    for fill in range(rng.randrange(1, 4)):
        last = quantity // 4 if fill < 2 else quantity - filled
        filled = min(quantity, filled + last)
        status = "2" if filled == quantity else "1"
        yield session.message(
            "8",
            clock + 5 + fill,
            [(37, f"X{order_id:08d}"), (17, f"E{order_id:08d}{fill}"), (150, "F"), (39, status), (11, client_id),
             (55, symbol), (54, side), (38, str(quantity)), (32, str(last)), (31, price), (14, str(filled)),
             (151, str(quantity - filled)), (6, price)],
        )
    if rng.random() < 0.2:
        yield session.message("F", clock + 9, [(41, client_id), (11, client_id + "C"), (55, symbol), (54, side)])


def messages(count: int, seed: int = SEED) -> Iterator[bytes]:
    """Yield at least `count` valid messages from three sessions (FIX 4.2, FIX 4.4 and FIXT 1.1)."""
    rng = random.Random(seed)
    sessions = [
        Session("FIX.4.2", "BROKER42", "CLIENT"),
        Session("FIX.4.4", "BROKER44", "CLIENT"),
        Session("FIXT.1.1", "VENUE50", "CLIENT"),
    ]
    clock = 0
    produced = 0
    for session in sessions:
        yield session.message("A", clock, [(98, "0"), (108, "30")])
        produced += 1
    order_id = 0
    while produced < count:
        clock += rng.randrange(1, 400)
        session = rng.choice(sessions)
        roll = rng.random()
        if roll < 0.1:
            batch = [session.message("0", clock, [])]
        elif roll < 0.13 or produced == len(sessions):
            # Raw data (95/96) may hold SOH: the length field before it says where it ends.
            raw = b"sig\x01ned\x01" + bytes(rng.randrange(32, 127) for _ in range(8))
            batch = [session.message("B", clock, [(148, "Market update"), (95, str(len(raw))), (96, raw)])]
        else:
            order_id += 1
            batch = list(_order_flow(rng, session, clock, order_id))
        for message in batch:
            yield message
            produced += 1


def sample(count: int = SAMPLE_MESSAGES, seed: int = SEED, *, clean: bool = False) -> bytes:
    """The sample log: one message per line, with a few log lines and one bad checksum unless clean."""
    lines = list(islice(messages(count, seed), count))
    if not clean:
        lines.insert(0, b"2026-03-02 09:00:00.000 INFO session log opened")
        lines.insert(40, b"2026-03-02 09:00:41.512 WARN heartbeat late, sending TestRequest")
        lines.insert(120, b"2026-03-02 09:02:10.003 INFO  IN: " + lines.pop(120))
        bad = lines[200]
        lines[200] = bad[:-4] + (b"%03d\x01" % ((int(bad[-4:-1]) + 1) % 256))
        lines.append(b"2026-03-02 09:05:00.000 INFO session log closed")
    return b"\n".join(lines) + b"\n"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", type=Path, default=SAMPLE, help="where to write (default: examples/sample.fix)")
    parser.add_argument("--size", type=int, help="repeat the log until the file has at least this many bytes")
    parser.add_argument("--clean", action="store_true", help="only valid messages, no garble")
    options = parser.parse_args()
    if options.size is None:
        options.out.write_bytes(sample(clean=options.clean))
        return
    # A large log: distinct messages in blocks of 1 MiB or so, repeated until the size is reached.
    block = sample(5000, clean=options.clean)
    with options.out.open("wb") as out:
        written = 0
        while written < options.size:
            written += out.write(block)


if __name__ == "__main__":
    main()
