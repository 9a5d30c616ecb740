"""Generates a deterministic, realistic FIX byte stream for the benchmarks (sessions of FIX.4.2, FIX.4.4 and FIXT.1.1)."""

from __future__ import annotations

import argparse
import random
import sys
from collections.abc import Iterator

SOH = b"\x01"
DEFAULT_SIZE = 4 * 1024 * 1024
DEFAULT_SEED = 20240611

SYMBOLS = [b"AAPL", b"MSFT", b"IBM", b"VOD.L", b"ESZ4", b"GEZ8", b"EUR/USD", b"BMW.DE", b"7203.T", b"SPY"]
BEGIN_STRINGS = [b"FIX.4.2", b"FIX.4.4", b"FIXT.1.1"]
FIXT_APPL_VER = b"9"  # FIX50SP2


def frame(begin_string: bytes, fields: list[tuple[int, bytes]]) -> bytes:
    """One frame with a correct BodyLength and CheckSum around the given body fields."""
    body = b"".join(b"%d=%s\x01" % (tag, value) for tag, value in fields)
    head = b"8=%s\x019=%d\x01" % (begin_string, len(body))
    checksum = (sum(head) + sum(body)) % 256
    return b"%s%s10=%03d\x01" % (head, body, checksum)


class Session:
    """One side of a FIX session: sequence numbers, a clock and the message types it sends."""

    def __init__(self, rng: random.Random, begin_string: bytes, index: int) -> None:
        self.rng = rng
        self.begin_string = begin_string
        self.sender = b"SENDER%02d" % index
        self.target = b"GATEWAY%d" % (index % 3)
        self.seq = 0
        self.millis = rng.randrange(0, 3_600_000)
        self.order_id = rng.randrange(100_000, 900_000)

    def header(self, msg_type: bytes) -> list[tuple[int, bytes]]:
        self.seq += 1
        self.millis += self.rng.randrange(1, 400)
        ms = self.millis
        stamp = b"20241105-%02d:%02d:%02d.%03d" % (8 + ms // 3_600_000 % 10, ms // 60_000 % 60, ms // 1000 % 60, ms % 1000)
        fields = [(35, msg_type), (49, self.sender), (56, self.target), (34, b"%d" % self.seq), (52, stamp)]
        if self.begin_string == b"FIXT.1.1" and msg_type not in (b"0", b"A", b"5"):
            fields.append((1128, FIXT_APPL_VER))
        return fields

    def price(self) -> bytes:
        return b"%d.%02d" % (self.rng.randrange(10, 500), self.rng.randrange(100))

    def heartbeat(self) -> bytes:
        return frame(self.begin_string, self.header(b"0"))

    def logon(self) -> bytes:
        fields = self.header(b"A") + [(98, b"0"), (108, b"30")]
        if self.begin_string == b"FIXT.1.1":
            fields.append((1137, FIXT_APPL_VER))
        # RawData whose bytes include SOH and '=': only its length field (95) delimits it.
        raw = bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(8, 48))) + b"\x01=\x01"
        fields += [(95, b"%d" % len(raw)), (96, raw)]
        return frame(self.begin_string, fields)

    def new_order(self) -> bytes:
        self.order_id += 1
        fields = self.header(b"D") + [
            (11, b"ORD-%d" % self.order_id), (1, b"ACC%04d" % self.rng.randrange(10_000)), (21, b"1"),
            (55, self.rng.choice(SYMBOLS)), (54, self.rng.choice([b"1", b"2"])), (60, b"20241105-09:30:00.000"),
            (38, b"%d" % (100 * self.rng.randrange(1, 50))), (40, b"2"), (44, self.price()), (59, b"0"),
        ]
        return frame(self.begin_string, fields)

    def execution_report(self) -> bytes:
        qty = 100 * self.rng.randrange(1, 50)
        filled = self.rng.randrange(0, qty + 1)
        fields = self.header(b"8") + [
            (37, b"X%d" % self.rng.randrange(10**9)), (11, b"ORD-%d" % self.order_id), (17, b"E%d" % self.rng.randrange(10**9)),
            (150, b"F"), (39, b"2" if filled == qty else b"1"), (55, self.rng.choice(SYMBOLS)), (54, b"1"),
            (38, b"%d" % qty), (44, self.price()), (32, b"%d" % filled), (31, self.price()),
            (151, b"%d" % (qty - filled)), (14, b"%d" % filled), (6, self.price()), (60, b"20241105-09:30:01.250"),
        ]
        if self.rng.random() < 0.1:
            # EncodedText with its length (354), holding SOH bytes.
            text = b"Fill \x01 note=" + bytes(self.rng.randrange(1, 256) for _ in range(16))
            fields += [(354, b"%d" % len(text)), (355, text)]
        return frame(self.begin_string, fields)

    def market_data_snapshot(self) -> bytes:
        entries = self.rng.randrange(2, 12)
        fields = self.header(b"W") + [(262, b"MD%d" % self.seq), (55, self.rng.choice(SYMBOLS)), (268, b"%d" % entries)]
        for i in range(entries):
            fields += [(269, b"%d" % (i % 2)), (270, self.price()), (271, b"%d" % self.rng.randrange(1, 10_000)), (290, b"%d" % (i // 2 + 1))]
        return frame(self.begin_string, fields)

    def market_data_incremental(self) -> bytes:
        entries = self.rng.randrange(1, 8)
        fields = self.header(b"X") + [(268, b"%d" % entries)]
        for _ in range(entries):
            fields += [
                (279, self.rng.choice([b"0", b"1", b"2"])), (269, self.rng.choice([b"0", b"1", b"2"])),
                (55, self.rng.choice(SYMBOLS)), (270, self.price()), (271, b"%d" % self.rng.randrange(1, 10_000)),
                (273, b"09:30:%02d.%03d" % (self.rng.randrange(60), self.rng.randrange(1000))),
            ]
        return frame(self.begin_string, fields)

    def signed_news(self) -> bytes:
        # XmlData (212/213) and a Signature (93/89), both length-counted and holding SOH.
        xml = b"<n a=\"1\">\x01" + bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(16, 96))) + b"</n>"
        signature = bytes(self.rng.randrange(256) for _ in range(32))
        fields = self.header(b"B") + [(212, b"%d" % len(xml)), (213, xml), (148, b"Market update"), (33, b"1"), (58, b"text")]
        fields += [(93, b"%d" % len(signature)), (89, signature)]
        return frame(self.begin_string, fields)


# Relative weights of the message kinds in the stream.
MIX = [
    ("heartbeat", 10), ("new_order", 18), ("execution_report", 27),
    ("market_data_snapshot", 15), ("market_data_incremental", 25), ("logon", 2), ("signed_news", 3),
]


def messages(seed: int = DEFAULT_SEED) -> Iterator[bytes]:
    """An endless, deterministic run of frames from interleaved sessions."""
    rng = random.Random(seed)
    sessions = [Session(rng, BEGIN_STRINGS[i % len(BEGIN_STRINGS)], i) for i in range(6)]
    for session in sessions:
        yield session.logon()
    kinds = [name for name, _ in MIX]
    weights = [weight for _, weight in MIX]
    while True:
        session = rng.choice(sessions)
        yield getattr(session, rng.choices(kinds, weights)[0])()


def generate(size: int = DEFAULT_SIZE, seed: int = DEFAULT_SEED) -> bytes:
    """Whole frames adding up to at least `size` bytes (the last frame may pass it)."""
    out: list[bytes] = []
    total = 0
    for message in messages(seed):
        if total >= size:
            break
        out.append(message)
        total += len(message)
    return b"".join(out)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("output", help="file to write, or - for standard output")
    parser.add_argument("--size", default=str(DEFAULT_SIZE), help="bytes to generate; K, M and G suffixes allowed")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    args = parser.parse_args()
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = args.size.upper().removesuffix("IB").removesuffix("B")
    size = int(text[:-1]) * units[text[-1]] if text[-1:] in units else int(text)
    sink = sys.stdout.buffer if args.output == "-" else open(args.output, "wb")
    with sink:
        written = 0
        batch: list[bytes] = []
        for message in messages(args.seed):
            if written >= size:
                break
            batch.append(message)
            written += len(message)
            if len(batch) == 4096:
                sink.write(b"".join(batch))
                batch.clear()
        sink.write(b"".join(batch))
    return 0


if __name__ == "__main__":
    sys.exit(main())
