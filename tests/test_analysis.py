"""kavlo.analysis against the planted events of a generated log and an independent pure-Python reading of it."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

pa = pytest.importorskip("pyarrow")

from kavlo import _analysis, analysis  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import make_report_log  # noqa: E402

FINAL = set("2348C")


@pytest.fixture(scope="module")
def planted():
    return make_report_log.plant(120)


@pytest.fixture(scope="module")
def log_path(planted, tmp_path_factory):
    path = tmp_path_factory.mktemp("analysis") / "report.log"
    path.write_bytes(b"".join(planted.lines))
    return path


@pytest.fixture(scope="module")
def result(log_path):
    return analysis.analyze(log_path)


def utc_ns(text: str) -> int:
    from datetime import datetime, timezone

    moment = datetime.strptime(text[:17], "%Y%m%d-%H:%M:%S").replace(tzinfo=timezone.utc)
    return int(moment.timestamp()) * 1_000_000_000 + int(text[18:21]) * 1_000_000


def frames(data: bytes):
    """(offset, fields) of each whole, checked frame, one per line at most: the slow way."""
    offset = 0
    for line in data.split(b"\n"):
        at = line.find(b"8=FIX")
        if at >= 0:
            frame = line[at:]
            parts = frame.split(b"\x01")
            ok = len(parts) > 3 and parts[1].startswith(b"9=") and parts[1][2:].isdigit() and parts[-2].startswith(b"10=")
            if ok:
                head = len(parts[0]) + len(parts[1]) + 2
                body = int(parts[1][2:])
                ok = len(frame) == head + body + 7 and int(parts[-2][3:]) == sum(frame[: head + body]) % 256
            if ok:
                fields = []
                for part in parts[:-1]:
                    tag, sep, value = part.partition(b"=")
                    fields.append((int(tag) if sep and tag.isdigit() else 0, value.decode("latin-1")))
                yield offset + at, fields
        offset += len(line) + 1


def reference_events(data: bytes):
    """The events as the rules in kavlo.analysis's sink state them, written again from them."""
    expected: dict[tuple[str, str], int] = {}
    last_time: dict[tuple[str, str], int] = {}
    heartbeat: dict[tuple[str, str], int] = {}
    events = []
    for _offset, fields in frames(data):
        first: dict[int, str] = {}
        for tag, value in fields:
            first.setdefault(tag, value)
        key = (first[49], first[56])
        time = utc_ns(first[52])
        seq = int(first[34])
        msg_type = first[35]
        if key in heartbeat and key in last_time and time - last_time[key] > heartbeat[key] + 1_000_000_000:
            events.append(("silence", key, time, seq))
        last_time[key] = time
        kinds = {"A": "logon", "5": "logout", "2": "resend_request", "3": "reject", "j": "business_reject"}
        if msg_type in kinds:
            events.append((kinds[msg_type], key, time, seq))
        if msg_type == "A":
            heartbeat[key] = int(first[108]) * 1_000_000_000
        if msg_type == "4":
            gap_fill = first.get(123) == "Y"
            events.append(("gap_fill" if gap_fill else "reset", key, time, seq))
            new = int(first[36])
            if not gap_fill or new > expected.get(key, 0):
                expected[key] = new
        elif msg_type == "A" and seq == 1:
            expected[key] = 2
        elif first.get(43) == "Y":
            events.append(("resend", key, time, seq))
        elif key not in expected:
            expected[key] = seq + 1
        elif seq > expected[key]:
            events.append(("gap", key, time, seq))
            expected[key] = seq + 1
        elif seq < expected[key]:
            events.append(("repeat", key, time, seq))
        else:
            expected[key] = seq + 1
        if msg_type == "5":
            heartbeat.pop(key, None)
    return events


def reported_events(result):
    sessions = result.sessions.to_pylist()
    rows = []
    for event in result.events.to_pylist():
        side = sessions[event["direction"]]
        time = event["time"]
        rows.append((event["kind"], (side["sender"], side["target"]),
                     int(time.timestamp()) * 1_000_000_000 + time.microsecond * 1000, event["seq"]))
    return rows


def test_every_planted_event_is_found_with_its_time_and_nothing_else(planted, result):
    wanted = sorted((p.kind, (p.sender, p.target), p.time, p.seq) for p in planted.planted)
    assert sorted(reported_events(result)) == wanted
    kinds = {p.kind for p in planted.planted}
    assert kinds == set(analysis.EVENT_KINDS)  # every kind is planted once at least


def test_events_match_an_independent_reading(planted, result):
    assert reported_events(result) == reference_events(b"".join(planted.lines))


def test_reject_reasons_and_texts_are_named(result):
    rejects = {row["kind"]: row for row in result.events.to_pylist() if "reject" in row["kind"]}
    assert rejects["reject"]["reason_name"] == "VALUE_IS_INCORRECT"
    assert rejects["reject"]["ref_msg_type_name"] == "NewOrderSingle"
    assert rejects["reject"]["text"] == make_report_log.HOSTILE_TEXT
    assert rejects["business_reject"]["reason_name"] == "UNSUPPORTED_MESSAGE_TYPE"


def test_order_latencies_match_the_generated_orders(planted, result):
    ms = 1_000_000
    rows = {row["cl_ord_id"]: row for row in result.orders.to_pylist()}
    assert set(rows) == set(planted.orders)
    for cl_ord_id, (symbol, sent, acknowledged, filled, ended, status) in planted.orders.items():
        row = rows[cl_ord_id]
        latency = (lambda at: None if at is None else (at - sent) * ms)  # noqa: E731
        got = [None if row[name] is None else row[name].value for name in ("ack_latency", "fill_latency", "end_latency")]
        assert got == [latency(acknowledged), latency(filled), latency(ended)], cl_ord_id
        assert row["symbol"] == symbol and row["ord_status"] == status
        assert row["open"] == (status not in FINAL)
    slowest = [row["cl_ord_id"] for row in result.slowest_acks.to_pylist()[:2]]
    assert slowest == list(reversed(planted.slow))


def test_corruption_is_placed_in_its_stretch(planted, result):
    stretches = result.stretches.to_pylist()
    width = result.stretch_bytes
    planted_counts: dict[str, int] = {}
    for what, offset in planted.corrupt:
        planted_counts[what] = planted_counts.get(what, 0) + 1
        stretch = stretches[offset // width]
        assert stretch["malformed" if what == "malformed" else what] >= 1, (what, offset)
    totals = {name: sum(row[name] for row in stretches) for name in ("malformed", "text", *analysis.GARBLE_REASONS)}
    garbled = [what for what, _ in planted.corrupt if what not in ("text", "malformed")]
    # The timestamp in front of each broken frame is a text line of its own.
    assert totals["text"] == planted_counts["text"] + len(garbled)
    assert totals["malformed"] == planted_counts["malformed"] == 1
    assert {name: count for name, count in totals.items() if name in analysis.GARBLE_REASONS and count} == {
        what: garbled.count(what) for what in garbled}


def test_rates_count_every_timed_message(result):
    assert sum(result.rates.column("messages").to_pylist()) == result.messages == sum(
        result.sessions.column("messages").to_pylist())


@pytest.mark.parametrize("options", [{"chunk_size": 7}, {"chunk_size": 4096}, {"stretch_bytes": 1}])
def test_results_do_not_depend_on_chunks_or_stretch_width(log_path, result, options):
    other = analysis.analyze(log_path, **options)
    for name in ("sessions", "msg_types", "events", "orders", "rates"):
        assert getattr(other, name).equals(getattr(result, name)), name


def test_prefix_times_give_the_same_events_here(log_path, result):
    # The generator writes each prefix with the message's SendingTime.
    other = analysis.analyze(log_path, time="prefix")
    assert other.events.drop_columns(["silence"]).equals(result.events.drop_columns(["silence"]))


def test_limits_bound_state_and_output_but_not_counts(log_path, result):
    capped = analysis.analyze(log_path, order_limit=2, event_limit=1)
    kinds = capped.events.column("kind").to_pylist()
    assert len(kinds) == len(set(kinds))
    assert capped.sessions.equals(result.sessions)
    orders = capped.orders.to_pylist()
    assert len(orders) + capped.orders_untracked == len(result.orders)
    assert capped.orders_untracked > 0
    assert sum(row["open"] for row in orders) <= 2


def test_orders_false_keeps_no_rows_but_the_histograms(log_path, result):
    lean = analysis.analyze(log_path, orders=False)
    assert lean.orders.num_rows == 0
    assert lean.latencies == result.latencies and lean.slowest_acks.equals(result.slowest_acks)
    assert lean.latencies["all"][0] == len(result.orders)
    assert sum(lean.symbol_latencies[s][0] for s in lean.symbol_latencies) == len(result.orders)


@pytest.mark.parametrize(
    ("keywords", "error", "text"),
    [
        ({"event_limit": -1}, ValueError, "event_limit must be at least 0"),
        ({"stretch_bytes": 0}, ValueError, "stretch_bytes must be at least 1"),
        ({"order_limit": 1 << 40}, ValueError, "order_limit must be below"),
        ({"slowest": "3"}, TypeError, "slowest must be an int"),
        ({"heartbeat_margin_ns": True}, TypeError, "heartbeat_margin_ns must be an int"),
        ({"extra_length_tags": "9"}, TypeError, "extra_length_tags must be a sequence"),
        ({"nope": 1}, TypeError, "nope"),
    ],
)
def test_analyzer_arguments(keywords, error, text):
    with pytest.raises(error, match=text):
        _analysis.Analyzer(**keywords)


def test_analyzer_refuses_use_out_of_order():
    analyzer = _analysis.Analyzer()
    with pytest.raises(RuntimeError, match="not finished"):
        analyzer.summary()
    assert analyzer.finish() == []
    with pytest.raises(RuntimeError, match="finished"):
        analyzer.feed(b"x")
    assert analyzer.summary()["messages"] == 0


@pytest.mark.parametrize(("keywords", "text"), [({"time": "log"}, "time must be"), ({"heartbeat_margin": -1}, "margin")])
def test_analyze_arguments(log_path, keywords, text):
    with pytest.raises(ValueError, match=text):
        analysis.analyze(log_path, **keywords)
