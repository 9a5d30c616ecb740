"""Writes examples/market_data.fix: a small FIX 4.4 market-data log (snapshots W, incremental refreshes X) with repeating groups."""

from __future__ import annotations

import random
import sys
from pathlib import Path

SOH = b"\x01"


def frame(fields: list[tuple[int, str]]) -> bytes:
    body = b"".join(b"%d=%s\x01" % (tag, value.encode("ascii")) for tag, value in fields)
    head = b"8=FIX.4.4\x019=%d\x01" % len(body) + body
    return head + b"10=%03d\x01" % (sum(head) % 256)


def messages(count: int = 40, seed: int = 7) -> list[bytes]:
    rng = random.Random(seed)
    out = []
    for seq in range(1, count + 1):
        stamp = f"20260302-09:00:{seq % 60:02d}.{rng.randrange(1000):03d}"
        head = [(35, "W" if seq % 4 == 1 else "X"), (49, "VENUE"), (56, "CLIENT"), (34, str(seq)), (52, stamp)]
        entries = []
        incremental = head[0][1] == "X"
        for _ in range(rng.randrange(1, 5)):
            # An incremental entry carries its action (279) and its own Symbol; a snapshot's has neither.
            entry = [(279, str(rng.randrange(3)))] if incremental else []
            entry.append((269, str(rng.randrange(2))))
            if incremental:
                entry.append((55, rng.choice(["AAPL", "MSFT"])))
            entry += [(270, f"{rng.uniform(100, 200):.2f}"), (271, str(rng.randrange(1, 50) * 100))]
            entries.append(entry)
        if head[0][1] == "W":
            head.append((55, rng.choice(["AAPL", "MSFT"])))
        body = head + [(268, str(len(entries)))] + [field for entry in entries for field in entry]
        out.append(frame(body))
    return out


def main() -> int:
    path = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("market_data.fix")
    path.write_bytes(b"".join(f"20260302-09:00:{i % 60:02d}.000 : ".encode() + m + b"\n" for i, m in enumerate(messages())))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
