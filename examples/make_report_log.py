"""Writes a FIX log with planted session events, slow orders and corruption (examples/report.log), and lists what it planted.

Two sessions, CLIENT1 (SenderSubID DESK1) and CLIENT2, each with BROKER; timestamped lines with
IN/OUT markers. Planted: a MsgSeqNum gap and its resend request, PossDup resend and gap fill, a
sequence reset, a repeated MsgSeqNum, a Reject and a BusinessMessageReject (with HTML in their
Text, as hostile log bytes), logons and logouts with texts, a heartbeat silence, slow orders, and
corruption: text lines, a bad checksum, a broken BodyLength and a message with a malformed field.
`plant(orders)` gives the log's bytes and the planted events, each with its kind, its direction
(sender, target), its time (ns since 1970) and its MsgSeqNum, as the analysis should report them.

    python examples/make_report_log.py                 # examples/report.log
    python examples/make_report_log.py big.log --orders 2000000
"""

from __future__ import annotations

import argparse
import random
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path

OUT = Path(__file__).with_name("report.log")
SEED = 2028
START_MS = int(datetime(2026, 3, 2, 9, 0, tzinfo=timezone.utc).timestamp() * 1000)
HEARTBEAT_S = 30
HOSTILE_TEXT = "<script>alert('x')</script> & \"bad\" field"
SYMBOLS = ("AAPL", "MSFT", "VOD.L", "BMW.DE", "7203.T")


def frame(fields: list[tuple[int, str]]) -> bytes:
    body = b"".join(b"%d=%s\x01" % (tag, value.encode("latin-1")) for tag, value in fields)
    head = b"8=FIX.4.4\x019=%d\x01" % len(body)
    return head + body + b"10=%03d\x01" % (sum(head + body) % 256)


def stamp(ms: int) -> str:
    moment = datetime.fromtimestamp(ms / 1000, tz=timezone.utc)
    return moment.strftime("%Y%m%d-%H:%M:%S.") + f"{ms % 1000:03d}"


@dataclass
class Side:
    """One direction: who sends, to whom, with its next MsgSeqNum."""

    sender: str
    target: str
    sender_sub: str | None = None
    target_sub: str | None = None
    outgoing: bool = True  # OUT from the client's point of view (the log is the client's)
    seq: int = 1
    last_ms: int = 0


@dataclass
class Planted:
    kind: str
    sender: str
    target: str
    time: int  # ns since 1970
    seq: int


@dataclass
class Log:
    lines: list[bytes] = field(default_factory=list)
    planted: list[Planted] = field(default_factory=list)
    # Orders: ClOrdID -> (symbol, sent ms, acknowledged ms, filled ms or None, ended ms or None, final OrdStatus).
    orders: dict[str, tuple[str, int, int | None, int | None, int | None, str]] = field(default_factory=dict)
    slow: list[str] = field(default_factory=list)
    corrupt: list[tuple[str, int]] = field(default_factory=list)  # (what, offset)
    size: int = 0

    def raw(self, data: bytes, what: str | None = None) -> None:
        if what is not None:
            self.corrupt.append((what, self.size))
        self.lines.append(data)
        self.size += len(data)

    def send(self, side: Side, ms: int, msg_type: str, body: list[tuple[int, str]], *, seq: int | None = None,
             poss_dup: bool = False, plant: str | None = None, malformed: bool = False) -> int:
        number = side.seq if seq is None else seq
        if seq is None:
            side.seq += 1
        header = [(35, msg_type), (49, side.sender)]
        if side.sender_sub:
            header.append((50, side.sender_sub))
        header.append((56, side.target))
        if side.target_sub:
            header.append((57, side.target_sub))
        header += [(34, str(number))]
        if poss_dup:
            header += [(43, "Y"), (122, stamp(ms - 1000))]
        header.append((52, stamp(ms)))
        data = frame(header + body)
        if malformed:
            # A Text holding an SOH that no length tag accounts for: its second half is a field of tag 0.
            data = frame(header + body + [(58, "CLOSE\x01OPEN")])
        prefix = f"{stamp(ms)} {'OUT' if side.outgoing else 'IN '} ".encode()
        if malformed:
            self.corrupt.append(("malformed", self.size + len(prefix)))
        self.raw(prefix + data + b"\n")
        if side.last_ms and ms - side.last_ms > (HEARTBEAT_S + 1) * 1000:
            # Longer than HeartBtInt and the analysis's default margin of a second.
            self.planted.append(Planted("silence", side.sender, side.target, ms * 1_000_000, number))
        side.last_ms = ms
        if plant is not None:
            self.planted.append(Planted(plant, side.sender, side.target, ms * 1_000_000, number))
        return number


def plant(orders: int = 120, seed: int = SEED) -> Log:
    """The log and what it plants (see the module's docstring); `orders` orders in all."""
    rng = random.Random(seed)
    log = Log()
    c1 = Side("CLIENT1", "BROKER", sender_sub="DESK1")
    b1 = Side("BROKER", "CLIENT1", target_sub="DESK1", outgoing=False)
    c2 = Side("CLIENT2", "BROKER")
    b2 = Side("BROKER", "CLIENT2", outgoing=False)
    sides = (c1, b1, c2, b2)
    ms = START_MS
    log.raw(b"2026-03-02 08:59:59.000 INFO session log opened\n", "text")
    for side, text in ((c1, "hello from desk 1"), (b1, "welcome DESK1"), (c2, "hello"), (b2, "welcome")):
        log.send(side, ms, "A", [(98, "0"), (108, str(HEARTBEAT_S)), (58, text)], plant="logon")
        ms += 5
    # Where the planted events fall among the orders.
    marks = {name: max(1, orders * share // 100) for name, share in (
        ("gap", 10), ("reject", 20), ("text", 25), ("silence", 30), ("reset", 40), ("repeat", 50),
        ("checksum", 55), ("business", 60), ("body_length", 65), ("slow1", 70), ("malformed", 75), ("slow2", 80))}
    silent_until = 0
    for number in range(orders):
        ms += rng.randrange(200, 1500)
        # Heartbeats keep every direction within its interval, but for the planted silence.
        for side in sides:
            if ms - side.last_ms >= 20_000 and not (side is c2 and ms < silent_until):
                log.send(side, ms - 1, "0", [])
        client, broker = (c1, b1) if number % 2 == 0 else (c2, b2)
        if client is c2 and ms < silent_until:
            client, broker = c1, b1
        if number == marks["gap"]:
            # Three of the broker's numbers never arrive; the client asks, the broker replays one
            # (PossDup) and fills the other two.
            expected = b1.seq
            b1.seq += 3
            log.send(b1, ms, "0", [], plant="gap")
            log.send(c1, ms + 10, "2", [(7, str(expected)), (16, str(expected + 2))], plant="resend_request")
            log.send(b1, ms + 20, "8", [(37, "X1"), (17, "E1"), (150, "0"), (39, "0"), (11, "NONE"), (55, "AAPL"),
                                        (54, "1"), (151, "0"), (14, "0"), (6, "0")],
                     seq=expected, poss_dup=True, plant="resend")
            log.send(b1, ms + 30, "4", [(123, "Y"), (36, str(expected + 3))], seq=expected + 1, poss_dup=True,
                     plant="gap_fill")
            ms += 40
        if number == marks["text"]:
            log.raw(f"{stamp(ms)} WARN  slow consumer, queue depth 1200\n".encode(), "text")
        if number == marks["silence"]:
            # CLIENT2 stops for 80 s (HeartBtInt 30): one silence, reported at its next message.
            silent_until = ms + 80_000
        if number == marks["reset"]:
            new = c1.seq + 100
            log.send(c1, ms, "4", [(123, "N"), (36, str(new))], plant="reset")
            c1.seq = new
            ms += 5
        if number == marks["repeat"]:
            log.send(b2, ms, "0", [], seq=b2.seq - 2, plant="repeat")
            ms += 5
        if number == marks["checksum"]:
            bad = frame([(35, "0"), (49, "BROKER"), (56, "CLIENT1"), (34, "999"), (52, stamp(ms))])
            log.raw(f"{stamp(ms)} IN  ".encode(), None)
            log.raw(bad[:-4] + b"000\x01\n", "checksum_mismatch")
        if number == marks["body_length"]:
            log.raw(f"{stamp(ms)} IN  ".encode(), None)
            log.raw(b"8=FIX.4.4\x019=1x2\x0135=0\x0149=BROKER\x0110=000\x01\n", "malformed_body_length")
        cl_ord_id = f"ORD{number:07d}"
        symbol = rng.choice(SYMBOLS)
        malformed = number == marks["malformed"]
        order_seq = log.send(client, ms, "D", [(11, cl_ord_id), (55, symbol), (54, rng.choice("12")),
                                               (38, str(rng.randrange(1, 50) * 100)), (40, "2"),
                                               (44, f"{rng.uniform(10, 500):.2f}")], malformed=malformed)
        ack = rng.randrange(1, 20)
        fill = ack + rng.randrange(5, 200)
        if number in (marks["slow1"], marks["slow2"]):
            ack, fill = (3000, 8000) if number == marks["slow1"] else (5000, 9000)
            log.slow.append(cl_ord_id)
        if number == marks["reject"]:
            log.send(broker, ms + ack, "3", [(45, str(order_seq)), (372, "D"), (373, "5"), (58, HOSTILE_TEXT)],
                     plant="reject")
            log.orders[cl_ord_id] = (symbol, ms, None, None, None, "")
            continue
        if number == marks["business"]:
            log.send(broker, ms + ack, "j", [(45, str(order_seq)), (372, "D"), (380, "3"),
                                             (58, "Unsupported <b>order</b> type")], plant="business_reject")
            log.orders[cl_ord_id] = (symbol, ms, None, None, None, "")
            continue
        log.send(broker, ms + ack, "8", [(37, f"X{number}"), (17, f"E{number}a"), (150, "0"), (39, "0"),
                                         (11, cl_ord_id), (55, symbol)])
        outcome = number % 7
        if outcome == 3:
            # Cancelled: an OrderCancelRequest under a new ClOrdID, and the report that ends it.
            cancel_id = cl_ord_id + "C"
            log.send(client, ms + ack + 1, "F", [(11, cancel_id), (41, cl_ord_id), (55, symbol)])
            log.send(broker, ms + fill, "8", [(37, f"X{number}"), (17, f"E{number}c"), (150, "4"), (39, "4"),
                                              (11, cancel_id), (41, cl_ord_id), (55, symbol)])
            log.orders[cl_ord_id] = (symbol, ms, ms + ack, None, ms + fill, "4")
        elif outcome == 5:
            # Replaced, then filled under the replacement's ClOrdID.
            new_id = cl_ord_id + "R"
            log.send(client, ms + ack + 1, "G", [(11, new_id), (41, cl_ord_id), (55, symbol)])
            log.send(broker, ms + ack + 2, "8", [(37, f"X{number}"), (17, f"E{number}r"), (150, "5"), (39, "0"),
                                                 (11, new_id), (41, cl_ord_id), (55, symbol)])
            log.send(broker, ms + fill, "8", [(37, f"X{number}"), (17, f"E{number}f"), (150, "F"), (39, "2"),
                                              (11, new_id), (55, symbol)])
            log.orders[cl_ord_id] = (symbol, ms, ms + ack, ms + fill, ms + fill, "2")
        elif outcome == 6 and number > orders - 8:
            # Left open at the end of the log.
            log.orders[cl_ord_id] = (symbol, ms, ms + ack, None, None, "0")
        else:
            log.send(broker, ms + fill, "8", [(37, f"X{number}"), (17, f"E{number}f"), (150, "F"), (39, "2"),
                                              (11, cl_ord_id), (55, symbol)])
            log.orders[cl_ord_id] = (symbol, ms, ms + ack, ms + fill, ms + fill, "2")
        ms += fill
    ms += 1000
    for side, text in ((c1, "end of day"), (b1, "bye <img src=x onerror=alert(1)>"), (c2, "end of day"),
                       (b2, "bye")):
        log.send(side, ms, "5", [(58, text)], plant="logout")
        ms += 5
    log.raw(f"{stamp(ms)} INFO session log closed\n".encode(), "text")
    return log


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", nargs="?", type=Path, default=OUT)
    parser.add_argument("--orders", type=int, default=120)
    args = parser.parse_args()
    log = plant(args.orders)
    with open(args.out, "wb") as file:
        file.writelines(log.lines)
    print(f"wrote {args.out}: {log.size} bytes, {len(log.planted)} planted events, {len(log.orders)} orders")


if __name__ == "__main__":
    main()
