"""Sessions, orders and input stretches of a FIX log, computed natively, as pyarrow tables.

`analyze(source)` runs the log engine once through kavlo._analysis (the state machines of
kavlo-logs/include/kavlo/logs/analysis/analyzer.hpp) and returns an `Analysis` whose tables are:

- `sessions`: one row per direction (a sender and its target, with their sub IDs); `session`
  numbers the unordered pair, so a session's two directions share it. Counts of messages, gaps
  (and the MsgSeqNums they skipped), repeats, PossDupFlag resends, ResendRequests, gap fills,
  resets, Rejects, BusinessMessageRejects, Logons, Logouts and heartbeat silences; first and last
  time; HeartBtInt.
- `msg_types`: messages per direction and MsgType, with the MsgType's name.
- `events`: each gap, repeat, resend, resend request, gap fill, reset, reject, business reject,
  logon, logout and silence, in input order (at most `event_limit` of each kind), with the reason
  and MsgType names of rejects.
- `orders`: one row per NewOrderSingle followed (its ClOrdID, the chain of ClOrdIDs through
  cancels and replaces, symbol, the times sent, acknowledged, first filled and ended, the
  latencies, the last OrdStatus and its name, and whether it is still open at the end).
- `stretches`: the input cut in equal stretches of bytes, each with its messages, malformed
  messages, text lines and garble records by reason.
- `rates`: messages per time bucket and MsgType.

Memory stays flat in the input size: the analysis keeps per-direction and per-open-order state
only, with at most `order_limit` orders open at once (NewOrderSingles past that are counted in
`orders_untracked` and not followed; orders still open at the end are rows with `open` true).
With `orders=False` no order rows are kept at all (the latency histograms and slowest orders are
still made), which is what the report uses. Needs the extra kavlo[arrow].
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Literal

from kavlo import _analysis, tags as _tags
from kavlo._extras import require
from kavlo._options import DEFAULT_CHUNK_SIZE, ReadOptions
from kavlo._pipeline import Source, check_source, scanned
from kavlo._replace import Replaceable

# pyarrow ships no type information: a table is Any to a type checker.
Table = Any

__all__ = ["Analysis", "analyze", "EVENT_KINDS", "GARBLE_REASONS", "LATENCY_BINS", "latency_bin_edges", "percentile"]

EVENT_KINDS = (
    "gap", "repeat", "resend", "resend_request", "gap_fill", "reset",
    "reject", "business_reject", "logon", "logout", "silence",
)
# The garble reasons of a stretch's counts, in kavlo.GarbledReason order, then unfinished frames.
GARBLE_REASONS = (
    "missing_begin_string", "malformed_begin_string", "missing_body_length", "malformed_body_length",
    "body_length_mismatch", "missing_msg_type", "malformed_checksum", "checksum_mismatch", "frame_too_large",
    "unfinished",
)
LATENCY_BINS = 130
# OrdStatus values that end an order.
FINAL_STATUSES = frozenset("2348C")
# The name the native side gives to what is past its limits of symbols or MsgTypes.
_OTHER = "\x01other"


def latency_bin_edges(index: int) -> tuple[float, float]:
    """The nanoseconds [low, high) that latency bin `index` holds (bin 0 also holds 0 and less)."""
    return 10 ** (index / 10), 10 ** ((index + 1) / 10)


def percentile(bins: Sequence[int], fraction: float) -> float | None:
    """The latency (ns) below which `fraction` of a histogram's orders lie, read at the upper edge
    of its bin (so an estimate at most a tenth of a decade high); None for an empty histogram."""
    total = sum(bins)
    if total == 0:
        return None
    rank = fraction * total
    running = 0
    for index, count in enumerate(bins):
        running += count
        if running >= rank and count:
            return latency_bin_edges(index)[1]
    return latency_bin_edges(len(bins) - 1)[1]


@dataclass(frozen=True)
class Analysis(Replaceable):
    """The analysis of one log: its tables (pyarrow.Table) and the aggregates behind the report."""

    sessions: Table
    msg_types: Table
    events: Table
    orders: Table
    stretches: Table
    rates: Table
    stretch_bytes: int
    rate_width_ns: int
    messages: int
    orders_untracked: int
    # Latency histograms (LATENCY_BINS counts each: ack, fill, end) over all orders, per symbol and per session.
    latencies: dict[str, tuple[int, tuple[int, ...], tuple[int, ...], tuple[int, ...]]] = field(default_factory=dict)
    symbol_latencies: dict[str, tuple[int, tuple[int, ...], tuple[int, ...], tuple[int, ...]]] = field(default_factory=dict)
    session_latencies: dict[int, tuple[int, tuple[int, ...], tuple[int, ...], tuple[int, ...]]] = field(default_factory=dict)
    slowest_acks: Table | None = None
    slowest_fills: Table | None = None


def _reason_name(kind: str, code: str) -> str | None:
    if not code:
        return None
    if kind == "reject":
        return _tags.value_name(373, code)
    if kind == "business_reject":
        return _tags.value_name(380, code)
    return None


def _msg_type_name(value: str) -> str | None:
    return _tags.msg_type_name(value) if value else None


def _order_schema(pa: Any) -> Any:
    ns = pa.timestamp("ns", tz="UTC")
    return pa.schema([
        ("session", pa.int64()), ("direction", pa.int64()), ("cl_ord_id", pa.string()),
        ("last_cl_ord_id", pa.string()), ("symbol", pa.string()), ("offset", pa.int64()), ("sent", ns),
        ("acknowledged", ns), ("filled", ns), ("ended", ns), ("ack_latency", pa.duration("ns")),
        ("fill_latency", pa.duration("ns")), ("end_latency", pa.duration("ns")), ("ord_status", pa.string()),
        ("ord_status_name", pa.string()), ("reports", pa.int64()), ("replaces", pa.int64()), ("open", pa.bool_()),
        ("cl_ord_ids", pa.list_(pa.string())),
    ])


def _buffer(pa: Any, data: bytes | None) -> Any:
    return None if data is None else pa.py_buffer(data)


def _order_batch(pa: Any, item: tuple[Any, ...]) -> Any:
    """The orders item of kavlo._analysis (Arrow column buffers) as one RecordBatch."""
    pc = require("pyarrow.compute", "kavlo.analysis")
    schema = _order_schema(pa)
    _, rows, int_columns, text_columns, open_bitmap, (list_offsets, (name_offsets, name_data)) = item
    ints = [pa.Array.from_buffers(pa.int64(), rows, [_buffer(pa, v), pa.py_buffer(d)]) for v, d in int_columns]
    session, direction, offset, sent, acknowledged, filled, ended, reports, replaces = ints
    cl_ord_id, last_id, symbol, status = (
        pa.Array.from_buffers(pa.string(), rows, [None, pa.py_buffer(o), pa.py_buffer(d)]) for o, d in text_columns)
    names = pa.Array.from_buffers(pa.string(), len(name_offsets) // 4 - 1,
                                  [None, pa.py_buffer(name_offsets), pa.py_buffer(name_data)])
    chains = pa.ListArray.from_arrays(pa.Array.from_buffers(pa.int32(), rows + 1, [None, pa.py_buffer(list_offsets)]),
                                      names)
    is_open = pa.Array.from_buffers(pa.bool_(), rows, [None, pa.py_buffer(open_bitmap)])
    statuses = status.dictionary_encode()
    named = pa.array([_tags.value_name(39, value) if value else None for value in statuses.dictionary.to_pylist()],
                     pa.string())
    stamp, duration = schema.field("sent").type, pa.duration("ns")
    arrays = [
        session, direction, cl_ord_id, last_id, symbol, offset, sent.cast(stamp), acknowledged.cast(stamp),
        filled.cast(stamp), ended.cast(stamp), pc.subtract(acknowledged, sent).cast(duration),
        pc.subtract(filled, sent).cast(duration), pc.subtract(ended, sent).cast(duration), status,
        named.take(statuses.indices), reports, replaces, is_open, chains.cast(pa.list_(pa.string())),
    ]
    return pa.RecordBatch.from_arrays(arrays, schema=schema)


def _order_tuples_batch(pa: Any, rows: list[tuple[Any, ...]]) -> Any:
    """Orders given as tuples (summary()'s slowest orders) as one RecordBatch."""
    schema = _order_schema(pa)
    columns = list(zip(*rows)) if rows else [()] * 16
    item_ints = [columns[i] for i in (1, 2, 6, 7, 8, 9, 10, 12, 13)]
    pc = require("pyarrow.compute", "kavlo.analysis")
    session, direction, offset, sent, acknowledged, filled, ended, reports, replaces = (
        pa.array(values, pa.int64()) for values in item_ints)
    stamp, duration = schema.field("sent").type, pa.duration("ns")
    arrays = [
        session, direction, pa.array(columns[3], pa.string()), pa.array(columns[4], pa.string()),
        pa.array(columns[5], pa.string()), offset, sent.cast(stamp), acknowledged.cast(stamp), filled.cast(stamp),
        ended.cast(stamp), pc.subtract(acknowledged, sent).cast(duration), pc.subtract(filled, sent).cast(duration),
        pc.subtract(ended, sent).cast(duration), pa.array(columns[11], pa.string()),
        pa.array([_tags.value_name(39, v) if v else None for v in columns[11]], pa.string()), reports, replaces,
        pa.array(columns[14], pa.bool_()), pa.array([list(v) for v in columns[15]], pa.list_(pa.string())),
    ]
    return pa.RecordBatch.from_arrays(arrays, schema=schema)


def _orders_table(pa: Any, batches: Sequence[Any]) -> Any:
    return pa.Table.from_batches(list(batches), schema=_order_schema(pa))


def _events_table(pa: Any, rows: list[tuple[Any, ...]]) -> Any:
    ns = pa.timestamp("ns", tz="UTC")
    columns: dict[str, list[Any]] = {name: [] for name in (
        "kind", "direction", "offset", "time", "seq", "expected", "received", "begin_seq", "end_seq", "new_seq",
        "ref_seq", "reason", "reason_name", "ref_msg_type", "ref_msg_type_name", "text", "heartbeat_interval",
        "silence")}
    for row in rows:
        _, kind, direction, offset, time, seq, first, second, code, ref_msg_type, text = row
        expected = received = begin = end = new_seq = ref_seq = interval = silence = None
        if kind in ("gap", "repeat", "resend"):
            expected, received = first, second
        elif kind == "resend_request":
            begin, end = first, second
        elif kind in ("gap_fill", "reset"):
            new_seq = second
        elif kind in ("reject", "business_reject"):
            ref_seq = first
        elif kind == "logon":
            interval = first
        elif kind == "silence":
            silence, interval = first, None if second is None else second // 1_000_000_000
        values = (kind, direction, offset, time, seq, expected, received, begin, end, new_seq, ref_seq,
                  code or None, _reason_name(kind, code), ref_msg_type or None, _msg_type_name(ref_msg_type),
                  text or None, interval, silence)
        for name, value in zip(columns, values):
            columns[name].append(value)
    schema = pa.schema([
        ("kind", pa.string()), ("direction", pa.int64()), ("offset", pa.int64()), ("time", ns), ("seq", pa.int64()),
        ("expected", pa.int64()), ("received", pa.int64()), ("begin_seq", pa.int64()), ("end_seq", pa.int64()),
        ("new_seq", pa.int64()), ("ref_seq", pa.int64()), ("reason", pa.string()), ("reason_name", pa.string()),
        ("ref_msg_type", pa.string()), ("ref_msg_type_name", pa.string()), ("text", pa.string()),
        ("heartbeat_interval", pa.int64()), ("silence", pa.duration("ns")),
    ])
    return pa.table(columns, schema=schema)


def _sessions_tables(pa: Any, directions: list[tuple[Any, ...]]) -> tuple[Any, Any]:
    ns = pa.timestamp("ns", tz="UTC")
    rows: dict[str, list[Any]] = {name: [] for name in (
        "direction", "session", "sender", "sender_sub", "target", "target_sub", "messages", "first_time",
        "last_time", "first_offset", "last_offset", "untimed", "heartbeat_interval", "missing",
        *(kind + "s" for kind in EVENT_KINDS))}
    types: dict[str, list[Any]] = {"direction": [], "msg_type": [], "msg_type_name": [], "messages": []}
    for index, row in enumerate(directions):
        (sender, sender_sub, target, target_sub, session, messages, msg_types, first_time, last_time, first_offset,
         last_offset, untimed, events, missing, heartbeat_ns) = row
        values = (index, session, sender, sender_sub or None, target, target_sub or None, messages, first_time,
                  last_time, first_offset, last_offset, untimed, heartbeat_ns // 1_000_000_000 or None, missing,
                  *events)
        for name, value in zip(rows, values):
            rows[name].append(value)
        for msg_type, count in msg_types:
            types["direction"].append(index)
            types["msg_type"].append(msg_type)
            types["msg_type_name"].append(_msg_type_name(msg_type))
            types["messages"].append(count)
    fields = [(name, pa.string() if name in ("sender", "sender_sub", "target", "target_sub") else
               ns if name in ("first_time", "last_time") else pa.int64()) for name in rows]
    sessions = pa.table(rows, schema=pa.schema(fields))
    msg_types = pa.table(types, schema=pa.schema([("direction", pa.int64()), ("msg_type", pa.string()),
                                                  ("msg_type_name", pa.string()), ("messages", pa.int64())]))
    return sessions, msg_types


def _stretches_table(pa: Any, stretches: list[tuple[Any, ...]], width: int) -> Any:
    columns: dict[str, list[Any]] = {name: [] for name in (
        "start", "end", "bytes", "messages", "malformed", "text", "garble", *GARBLE_REASONS)}
    for index, (messages, malformed, text, size, garble) in enumerate(stretches):
        values = (index * width, (index + 1) * width, size, messages, malformed, text, sum(garble), *garble)
        for name, value in zip(columns, values):
            columns[name].append(value)
    return pa.table(columns, schema=pa.schema([(name, pa.int64()) for name in columns]))


def _rates_table(pa: Any, rates: list[tuple[int, list[int]]], types: list[str], width: int) -> Any:
    columns: dict[str, list[Any]] = {"start": [], "msg_type": [], "msg_type_name": [], "messages": []}
    for bucket, counts in rates:
        for column, count in enumerate(counts):
            if count:
                msg_type = types[column]
                columns["start"].append(bucket * width)
                columns["msg_type"].append(None if msg_type == _OTHER else msg_type)
                columns["msg_type_name"].append("(other)" if msg_type == _OTHER else _msg_type_name(msg_type))
                columns["messages"].append(count)
    return pa.table(columns, schema=pa.schema([("start", pa.timestamp("ns", tz="UTC")), ("msg_type", pa.string()),
                                               ("msg_type_name", pa.string()), ("messages", pa.int64())]))


def analyze(
    source: Source,
    *,
    time: Literal["sending", "prefix"] = "sending",
    heartbeat_margin: float = 1.0,
    orders: bool = True,
    event_limit: int = 100_000,
    order_limit: int = 1 << 20,
    stretch_bytes: int = 1 << 16,
    slowest: int = 20,
    delimiter: str | bytes | None = None,
    extra_length_tags: Sequence[int] = (),
    chunk_size: int = DEFAULT_CHUNK_SIZE,
    strict: bool = False,
) -> Analysis:
    """Analyse a log (any source kavlo.logs.read takes) in one pass; see the module's docstring.

    `time` picks where times come from: SendingTime (52), or the line prefix ("prefix").
    `heartbeat_margin` is the seconds beyond HeartBtInt that a direction may stay silent before
    a silence is reported. `stretch_bytes` is the first width of the input map's stretches (they
    double, neighbours merged, to stay at most 1024). `slowest` is how many of the slowest orders
    (by acknowledgement and by first fill) are kept for the report.
    """
    if time not in ("sending", "prefix"):
        raise ValueError(f"time must be 'sending' or 'prefix', not {time!r}")
    if isinstance(heartbeat_margin, bool) or not isinstance(heartbeat_margin, (int, float)) or not heartbeat_margin >= 0:
        raise ValueError(f"heartbeat_margin must be a number of seconds, at least 0, not {heartbeat_margin!r}")
    pa = require("pyarrow", "kavlo.analysis")
    check_source(source)
    options = ReadOptions(delimiter, extra_length_tags, chunk_size, strict)
    made: list[Any] = []

    def make(read: ReadOptions, chosen: bytes | None) -> Any:
        analyzer = _analysis.Analyzer(
            prefix_times=time == "prefix", heartbeat_margin_ns=round(heartbeat_margin * 1e9), event_limit=event_limit,
            order_limit=order_limit, stretch_bytes=stretch_bytes, keep_orders=orders, slowest=slowest,
            extra_length_tags=read.extra_length_tags, strict=read.strict, delimiter=chosen)
        made.append(analyzer)
        return analyzer

    events: list[tuple[Any, ...]] = []
    order_batches: list[Any] = []
    for rows in scanned(source, options, make):
        for row in rows:
            if row[0] == "event":
                events.append(row)
            else:
                order_batches.append(_order_batch(pa, row))
    summary: dict[str, Any] = made[-1].summary()
    sessions, msg_types = _sessions_tables(pa, summary["directions"])

    def histograms(row: tuple[Any, ...]) -> tuple[int, tuple[int, ...], tuple[int, ...], tuple[int, ...]]:
        return row[0], row[1], row[2], row[3]

    return Analysis(
        sessions=sessions,
        msg_types=msg_types,
        events=_events_table(pa, events),
        orders=_orders_table(pa, order_batches),
        stretches=_stretches_table(pa, summary["stretches"], summary["stretch_bytes"]),
        rates=_rates_table(pa, summary["rates"], summary["rate_types"], summary["rate_width_ns"]),
        stretch_bytes=summary["stretch_bytes"],
        rate_width_ns=summary["rate_width_ns"],
        messages=summary["messages"],
        orders_untracked=summary["orders_untracked"],
        latencies={"all": histograms(summary["latencies"])},
        symbol_latencies={("(other)" if name == _OTHER else name): histograms(row)
                          for name, row in summary["symbol_latencies"]},
        session_latencies={index: histograms(row) for index, row in enumerate(summary["session_latencies"])},
        slowest_acks=_orders_table(pa, [_order_tuples_batch(pa, summary["slowest_acks"])]),
        slowest_fills=_orders_table(pa, [_order_tuples_batch(pa, summary["slowest_fills"])]),
    )
