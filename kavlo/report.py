"""One self-contained HTML page of a log's analysis: charts drawn here as inline SVG, and tables of the worst events.

The page needs no network and no script: every chart is SVG written by this module, so it is
small (a few hundred KB at most whatever the log's size, since it is drawn from aggregates and a
bounded number of events) and shows as soon as the file is read. Every text that comes from the
log (IDs, texts, symbols) is escaped, with control bytes shown as ".", so log bytes can never
become markup. Each chart is a `<figure class="chart">` whose drawn data are the elements of
class "mark".
"""

from __future__ import annotations

import html
import os
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Any

from kavlo import analysis as _analysis
from kavlo._replace import Replaceable

__all__ = ["render", "report", "EVENTS_PER_KIND", "WORST"]

# At most this many events of each kind are listed and marked per log; the counts cover all.
EVENTS_PER_KIND = 25
# Rows of each table of worst events.
WORST = 20
# MsgTypes drawn apart in the rate chart; the rest are summed as "others".
RATE_SERIES = 6
COLOURS = ("#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2", "#edc948", "#b07aa1", "#9c755f")
EVENT_STYLE = {
    "gap": ("#e15759", "gap"), "repeat": ("#ff9da7", "repeat"), "resend": ("#f28e2b", "resend"),
    "resend_request": ("#edc948", "resend request"), "gap_fill": ("#b07aa1", "gap fill"),
    "reset": ("#9c755f", "reset"), "reject": ("#d62728", "reject"), "business_reject": ("#8c564b", "business reject"),
    "logon": ("#59a14f", "logon"), "logout": ("#4e79a7", "logout"), "silence": ("#7f7f7f", "silence"),
}
_DRAW_ORDER = ("silence", "logon", "logout", "resend", "gap_fill", "resend_request", "repeat", "reset",
               "business_reject", "reject", "gap")
_CONTROLS = {code: "." for code in (*range(0x20), 0x7F)}
del _CONTROLS[0x09]

STYLE = """
body{font:14px/1.4 system-ui,sans-serif;margin:24px;color:#222;max-width:1200px}
h1{font-size:22px}h2{font-size:18px;margin-top:32px;border-bottom:1px solid #ddd}h3{font-size:15px}
table{border-collapse:collapse;margin:8px 0 16px}td,th{border:1px solid #ddd;padding:3px 8px;text-align:left;
vertical-align:top}th{background:#f4f4f4}td.n{text-align:right;font-variant-numeric:tabular-nums}
.figures{display:flex;flex-wrap:wrap;gap:8px}.figure{border:1px solid #ddd;border-radius:4px;padding:6px 12px}
.figure b{display:block;font-size:18px}figure.chart{margin:8px 0 16px}svg{background:#fff;border:1px solid #eee}
svg text{font:11px system-ui,sans-serif;fill:#444}.legend span{display:inline-block;margin-right:12px}
.legend i{display:inline-block;width:10px;height:10px;margin-right:4px}.note{color:#666}
"""


def escape(text: object) -> str:
    """Text of the log (or anything else) as HTML text: markup characters escaped, controls as "."."""
    return html.escape(str(text), quote=True).translate(_CONTROLS)


def format_time(ns: int | None) -> str:
    """2026-03-02 09:00:13.793 (more digits when the time has them); "" for none."""
    if ns is None:
        return ""
    seconds, rest = divmod(ns, 1_000_000_000)
    moment = datetime.fromtimestamp(seconds, tz=timezone.utc).strftime("%Y-%m-%d %H:%M:%S")
    if rest % 1_000_000 == 0:
        return f"{moment}.{rest // 1_000_000:03d}"
    if rest % 1000 == 0:
        return f"{moment}.{rest // 1000:06d}"
    return f"{moment}.{rest:09d}"


def format_duration(ns: float | None) -> str:
    if ns is None:
        return ""
    for unit, size in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if abs(ns) >= size:
            return f"{ns / size:.3g} {unit}"
    return f"{ns:.0f} ns"


def _ns(value: Any) -> int | None:
    """A pyarrow timestamp or duration (as to_pylist gives it) in nanoseconds."""
    if value is None:
        return None
    if hasattr(value, "value"):  # pandas types, should pandas be the converter
        return int(value.value)
    if isinstance(value, datetime):
        return int(value.timestamp()) * 1_000_000_000 + value.microsecond * 1000
    return int(value.days * 86_400_000_000_000 + value.seconds * 1_000_000_000 + value.microseconds * 1000)


def _table(headers: Sequence[str], rows: Iterable[Sequence[Any]], numeric: Sequence[int] = ()) -> str:
    head = "".join(f"<th>{escape(h)}</th>" for h in headers)
    body = []
    for row in rows:
        cells = "".join(f'<td class="n">{escape(v)}</td>' if i in numeric else f"<td>{escape(v)}</td>"
                        for i, v in enumerate(row))
        body.append(f"<tr>{cells}</tr>")
    if not body:
        body.append(f'<tr><td colspan="{len(headers)}" class="note">none</td></tr>')
    return f"<table><tr>{head}</tr>{''.join(body)}</table>"


def _legend(items: Iterable[tuple[str, str]]) -> str:
    return '<div class="legend">' + "".join(
        f'<span><i style="background:{colour}"></i>{escape(name)}</span>' for name, colour in items) + "</div>"


def _chart(name: str, title: str, svg: str, legend: str = "", note: str = "") -> str:
    extra = f'<p class="note">{escape(note)}</p>' if note else ""
    return (f'<figure class="chart" data-chart="{escape(name)}"><figcaption><h3>{escape(title)}</h3></figcaption>'
            f"{legend}{svg}{extra}</figure>")


def _empty_svg(width: int, height: int, text: str) -> str:
    return (f'<svg width="{width}" height="{height}" viewBox="0 0 {width} {height}">'
            f'<text x="{width // 2}" y="{height // 2}" text-anchor="middle">{escape(text)}</text></svg>')


@dataclass
class _Axis(Replaceable):
    """A linear time axis from `low` to `high` ns onto [left, right] pixels."""

    low: int
    high: int
    left: float
    right: float

    def x(self, ns: int) -> float:
        span = max(self.high - self.low, 1)
        return self.left + (ns - self.low) / span * (self.right - self.left)

    def ticks(self, y: float, count: int = 6) -> str:
        parts = []
        for i in range(count + 1):
            ns = self.low + (self.high - self.low) * i // count
            label = format_time(ns)[11:19] if self.high - self.low > 10**9 * count else format_time(ns)[11:23]
            anchor = "start" if i == 0 else "end" if i == count else "middle"
            parts.append(f'<text x="{self.x(ns):.1f}" y="{y:.1f}" text-anchor="{anchor}">{label}</text>')
        return "".join(parts)


def _rate_chart(result: _analysis.Analysis) -> str:
    width, height, left, bottom = 1100, 260, 60, 30
    rows = result.rates.to_pylist()
    if not rows:
        return _chart("rates", "Message rate by MsgType", _empty_svg(width, height, "no message with a time"))
    totals: dict[str, int] = {}
    for row in rows:
        key = row["msg_type_name"] or row["msg_type"] or "(none)"
        totals[key] = totals.get(key, 0) + row["messages"]
    shown = sorted(totals, key=lambda k: -totals[k])[:RATE_SERIES]
    series: dict[str, dict[int, int]] = {name: {} for name in (*shown, "others")}
    starts = set()
    for row in rows:
        key = row["msg_type_name"] or row["msg_type"] or "(none)"
        start = _ns(row["start"]) or 0
        starts.add(start)
        target = series[key if key in shown else "others"]
        target[start] = target.get(start, 0) + row["messages"]
    if not series["others"]:
        del series["others"]
    step = result.rate_width_ns
    low, high = min(starts), max(starts) + step
    axis = _Axis(low, high, left, width - 10)
    seconds = step / 1e9
    peak = max(count for values in series.values() for count in values.values()) / seconds

    def y(rate: float) -> float:
        return height - bottom - rate / peak * (height - bottom - 10)

    lines = []
    for colour, (name, values) in zip(COLOURS, series.items()):
        points = []
        for start in range(low, high, step):
            rate = values.get(start, 0) / seconds
            points.append(f"{axis.x(start):.1f},{y(rate):.1f} {axis.x(start + step):.1f},{y(rate):.1f}")
        lines.append(f'<polyline class="mark" fill="none" stroke="{colour}" stroke-width="1.5" points="{" ".join(points)}">'
                     f"<title>{escape(name)}: {totals.get(name, sum(values.values()))} messages</title></polyline>")
    grid = (f'<line x1="{left}" y1="{height - bottom}" x2="{width - 10}" y2="{height - bottom}" stroke="#999"/>'
            f'<text x="{left - 4}" y="16" text-anchor="end">{peak:.3g}/s</text>'
            f'<text x="{left - 4}" y="{height - bottom}" text-anchor="end">0</text>')
    svg = (f'<svg width="{width}" height="{height}" viewBox="0 0 {width} {height}">{grid}{"".join(lines)}'
           f"{axis.ticks(height - 10)}</svg>")
    legend = _legend(zip(series, COLOURS))
    return _chart("rates", "Message rate by MsgType", svg, legend, f"buckets of {format_duration(step)}")


def _direction_names(result: _analysis.Analysis) -> list[str]:
    names = []
    for row in result.sessions.to_pylist():
        sender = row["sender"] + (f"/{row['sender_sub']}" if row["sender_sub"] else "")
        target = row["target"] + (f"/{row['target_sub']}" if row["target_sub"] else "")
        names.append(f"{sender} → {target}")
    return names


def _timeline_chart(result: _analysis.Analysis, events: list[dict[str, Any]]) -> str:
    sessions = result.sessions.to_pylist()
    names = _direction_names(result)
    lane, left, width = 28, 230, 1100
    height = lane * len(sessions) + 40
    times = [_ns(row[k]) for row in sessions for k in ("first_time", "last_time")]
    known = [t for t in times if t is not None]
    if not known:
        return _chart("timeline", "Session timeline", _empty_svg(width, 60, "no message with a time"))
    axis = _Axis(min(known), max(known), left, width - 10)
    parts = []
    for index, row in enumerate(sessions):
        y = 20 + index * lane
        parts.append(f'<text x="{left - 6}" y="{y + 4}" text-anchor="end">{escape(names[index])}</text>')
        first, last = _ns(row["first_time"]), _ns(row["last_time"])
        if first is not None and last is not None:
            parts.append(f'<line class="mark" x1="{axis.x(first):.1f}" y1="{y}" x2="{max(axis.x(last), axis.x(first) + 1):.1f}" '
                         f'y2="{y}" stroke="#bbb" stroke-width="6"><title>{escape(names[index])}: {row["messages"]} '
                         f"messages</title></line>")
    # Drawn from the least to the most telling, so that a gap stays visible over the gap fill beside it.
    for event in sorted(events, key=lambda e: _DRAW_ORDER.index(e["kind"])):
        time = _ns(event["time"])
        if time is None:
            continue
        colour, label = EVENT_STYLE[event["kind"]]
        y = 20 + event["direction"] * lane
        x = axis.x(time)
        title = escape(f"{label} at {format_time(time)}, MsgSeqNum {event['seq']}{_event_detail(event)}")
        if event["kind"] == "silence" and event["silence"] is not None:
            start = axis.x(time - (_ns(event["silence"]) or 0))
            parts.append(f'<rect class="mark" x="{start:.1f}" y="{y - 9}" width="{max(x - start, 2):.1f}" height="18" '
                         f'fill="{colour}" fill-opacity="0.35"><title>{title}</title></rect>')
        else:
            parts.append(f'<circle class="mark" cx="{x:.1f}" cy="{y}" r="5" fill="{colour}" stroke="#fff">'
                         f"<title>{title}</title></circle>")
    parts.append(axis.ticks(height - 6))
    svg = f'<svg width="{width}" height="{height}" viewBox="0 0 {width} {height}">{"".join(parts)}</svg>'
    legend = _legend((label, colour) for colour, label in EVENT_STYLE.values())
    return _chart("timeline", "Session timeline", svg, legend,
                  f"at most {EVENTS_PER_KIND} events of each kind are marked; the tables below count them all")


def _event_detail(event: dict[str, Any]) -> str:
    kind = event["kind"]
    if kind in ("gap", "repeat"):
        return f" (expected {event['expected']}, received {event['received']})"
    if kind == "resend_request":
        return f" (BeginSeqNo {event['begin_seq']}, EndSeqNo {event['end_seq']})"
    if kind in ("gap_fill", "reset"):
        return f" (NewSeqNo {event['new_seq']})"
    if kind in ("reject", "business_reject"):
        reason = event["reason_name"] or event["reason"] or ""
        return f" ({reason}{': ' + event['text'] if event['text'] else ''})"
    if kind in ("logon", "logout") and event["text"]:
        return f" ({event['text']})"
    if kind == "silence":
        return f" ({format_duration(_ns(event['silence']))} silent)"
    return ""


def _latency_chart(result: _analysis.Analysis) -> str:
    _orders, ack, fill, _end = result.latencies["all"]
    width, height, left, bottom = 1100, 220, 60, 30
    used = [i for i in range(_analysis.LATENCY_BINS) if ack[i] or fill[i]]
    if not used:
        return _chart("latency", "Order latency", _empty_svg(width, height, "no order acknowledged"))
    low, high = max(min(used) - 1, 0), min(max(used) + 2, _analysis.LATENCY_BINS)
    peak = max(max(ack[low:high]), max(fill[low:high]))
    slot = (width - left - 10) / (high - low)
    parts = [f'<line x1="{left}" y1="{height - bottom}" x2="{width - 10}" y2="{height - bottom}" stroke="#999"/>']
    for series, (bins, colour) in enumerate(((ack, COLOURS[0]), (fill, COLOURS[1]))):
        for i in range(low, high):
            if not bins[i]:
                continue
            h = bins[i] / peak * (height - bottom - 10)
            x = left + (i - low) * slot + series * slot / 2
            edges = _analysis.latency_bin_edges(i)
            title = escape(f"{'ack' if series == 0 else 'fill'} {format_duration(edges[0])} to "
                           f"{format_duration(edges[1])}: {bins[i]} orders")
            parts.append(f'<rect class="mark" x="{x:.1f}" y="{height - bottom - h:.1f}" width="{max(slot / 2 - 1, 1):.1f}" '
                         f'height="{h:.1f}" fill="{colour}"><title>{title}</title></rect>')
    for i in range(low, high + 1, max((high - low) // 8, 1)):
        parts.append(f'<text x="{left + (i - low) * slot:.1f}" y="{height - 10}" text-anchor="middle">'
                     f"{escape(format_duration(_analysis.latency_bin_edges(i)[0]))}</text>")
    parts.append(f'<text x="{left - 4}" y="16" text-anchor="end">{peak}</text>')
    svg = f'<svg width="{width}" height="{height}" viewBox="0 0 {width} {height}">{"".join(parts)}</svg>'
    return _chart("latency", "Order latency (NewOrderSingle to first ExecutionReport, and to first fill)", svg,
                  _legend([("acknowledgement", COLOURS[0]), ("first fill", COLOURS[1])]),
                  "bins of a tenth of a decade, on a log scale")


def _input_chart(result: _analysis.Analysis, size: int) -> str:
    rows = result.stretches.to_pylist()
    width, height, left = 1100, 70, 10
    # The file's size, unless it unpacked to more.
    total = max(size if rows and size > rows[-1]["start"] else rows[-1]["end"] if rows else 1, 1)
    scale = (width - 2 * left) / total
    parts = [f'<rect x="{left}" y="10" width="{width - 2 * left}" height="30" fill="#e8eef6"/>']
    kinds = (("text", "#76b7b2", "text lines"), ("garble", "#e15759", "garble"), ("malformed", "#f28e2b", "malformed"))
    for lane, (key, colour, label) in enumerate(kinds):
        # Stretches that hold this kind with at most two stretches between them are one run, one
        # mark (a pixel or two at this width): a log with text everywhere draws one bar, not a thousand.
        runs: list[dict[str, int]] = []
        for row in rows:
            if not row[key]:
                continue
            if runs and row["start"] - runs[-1]["end"] <= 2 * result.stretch_bytes:
                run = runs[-1]
                run["end"] = row["end"]
                for name in (key, *_analysis.GARBLE_REASONS):
                    run[name] += row[name]
            else:
                runs.append({name: row[name] for name in ("start", "end", key, *_analysis.GARBLE_REASONS)})
        for run in runs:
            reasons = ", ".join(f"{name} {run[name]}" for name in _analysis.GARBLE_REASONS if run[name]) if key == "garble" else ""
            title = escape(f"bytes {run['start']} to {min(run['end'], total)}: {run[key]} {label}"
                           f"{' (' + reasons + ')' if reasons else ''}")
            parts.append(f'<rect class="mark" x="{left + run["start"] * scale:.1f}" y="{10 + lane * 10}" '
                         f'width="{max((run["end"] - run["start"]) * scale, 2):.1f}" height="10" fill="{colour}">'
                         f"<title>{title}</title></rect>")
    parts.append(f'<text x="{left}" y="60">0</text><text x="{width - left}" y="60" text-anchor="end">{total} bytes</text>')
    svg = f'<svg width="{width}" height="{height}" viewBox="0 0 {width} {height}">{"".join(parts)}</svg>'
    if len(parts) == 2:
        svg = _empty_svg(width, height, "no text, garble or malformed message: every byte is a clean message")
    return _chart("input", "Map of the input", svg, _legend((label, colour) for _, colour, label in kinds),
                  f"stretches of {result.stretch_bytes} bytes")


def _percentile_rows(groups: Iterable[tuple[str, tuple[int, Sequence[int], Sequence[int], Sequence[int]]]]) -> list[list[Any]]:
    rows = []
    for name, (orders, ack, fill, _end) in groups:
        row: list[Any] = [name, orders]
        for bins in (ack, fill):
            row += [format_duration(_analysis.percentile(bins, q)) for q in (0.5, 0.9, 0.99)]
        rows.append(row)
    return rows


def _events_by_kind(events: list[dict[str, Any]]) -> dict[str, list[dict[str, Any]]]:
    kinds: dict[str, list[dict[str, Any]]] = {kind: [] for kind in _analysis.EVENT_KINDS}
    for event in events:
        kinds[event["kind"]].append(event)
    return kinds


def _section(name: str, result: _analysis.Analysis, size: int) -> str:
    sessions = result.sessions.to_pylist()
    names = _direction_names(result)
    all_events = result.events.to_pylist()
    by_kind = _events_by_kind(all_events)
    marked = [event for kind in _analysis.EVENT_KINDS for event in by_kind[kind][:EVENTS_PER_KIND]]
    totals = {kind + "s": sum(row[kind + "s"] for row in sessions) for kind in _analysis.EVENT_KINDS}
    stretches = result.stretches.to_pylist()
    garble = sum(row["garble"] for row in stretches)
    text = sum(row["text"] for row in stretches)
    malformed = sum(row["malformed"] for row in stretches)
    orders = result.latencies["all"][0]
    figures = [("messages", result.messages), ("sessions", len({row["session"] for row in sessions})),
               ("directions", len(sessions)), ("orders", orders), ("gaps", totals["gaps"]),
               ("missing MsgSeqNums", sum(row["missing"] for row in sessions)), ("resends", totals["resends"]),
               ("resend requests", totals["resend_requests"]), ("resets", totals["resets"]),
               ("gap fills", totals["gap_fills"]), ("rejects", totals["rejects"]),
               ("business rejects", totals["business_rejects"]), ("silences", totals["silences"]),
               ("garble records", garble), ("text lines", text), ("malformed messages", malformed)]
    if result.orders_untracked:
        figures.append(("orders not followed (too many open)", result.orders_untracked))
    out = [f"<h2>{escape(name)}</h2>", '<div class="figures">']
    out += [f'<div class="figure"><b>{value:,}</b>{escape(label)}</div>' for label, value in figures]
    out.append("</div>")
    out.append(_rate_chart(result))
    out.append(_timeline_chart(result, marked))
    out.append(_latency_chart(result))
    out.append(_input_chart(result, size))

    out.append("<h3>Directions</h3>")
    out.append(_table(
        ["direction", "messages", "first", "last", "HeartBtInt", "gaps", "missing", "repeats", "resends", "rejects",
         "business rejects", "logons", "logouts", "silences"],
        ([names[i], r["messages"], format_time(_ns(r["first_time"])), format_time(_ns(r["last_time"])),
          r["heartbeat_interval"] or "", r["gaps"], r["missing"], r["repeats"], r["resends"], r["rejects"],
          r["business_rejects"], r["logons"], r["logouts"], r["silences"]] for i, r in enumerate(sessions)),
        numeric=(1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13)))

    out.append("<h3>Order latency percentiles by symbol</h3>")
    headers = ["", "orders", "ack p50", "ack p90", "ack p99", "fill p50", "fill p90", "fill p99"]
    out.append(_table(headers, _percentile_rows(sorted(result.symbol_latencies.items())), numeric=range(1, 8)))
    out.append("<h3>Order latency percentiles by session</h3>")
    pair_names: dict[int, str] = {}
    for index, row in enumerate(sessions):
        pair_names.setdefault(row["session"], names[index].replace(" → ", " ↔ "))
    out.append(_table(headers, _percentile_rows((pair_names.get(i, str(i)), v) for i, v in result.session_latencies.items()),
                      numeric=range(1, 8)))

    gaps = sorted(by_kind["gap"], key=lambda e: -(e["received"] - e["expected"]))[:WORST]
    out.append(f"<h3>Worst gaps ({totals['gaps']} in all)</h3>")
    out.append(_table(["time", "direction", "expected", "received", "missing", "offset"],
                      ([format_time(_ns(e["time"])), names[e["direction"]], e["expected"], e["received"],
                        e["received"] - e["expected"], e["offset"]] for e in gaps), numeric=(2, 3, 4, 5)))
    rejects = (by_kind["reject"] + by_kind["business_reject"])[: 2 * WORST]
    out.append(f"<h3>Rejects ({totals['rejects']} session, {totals['business_rejects']} business)</h3>")
    out.append(_table(["time", "kind", "direction", "RefSeqNum", "RefMsgType", "reason", "text"],
                      ([format_time(_ns(e["time"])), EVENT_STYLE[e["kind"]][1], names[e["direction"]], e["ref_seq"],
                        e["ref_msg_type_name"] or e["ref_msg_type"] or "",
                        f"{e['reason'] or ''} {e['reason_name'] or ''}".strip(), e["text"] or ""] for e in rejects),
                      numeric=(3,)))
    silences = sorted(by_kind["silence"], key=lambda e: -(_ns(e["silence"]) or 0))[:WORST]
    out.append(f"<h3>Longest silences ({totals['silences']} in all)</h3>")
    out.append(_table(["time", "direction", "silent for", "HeartBtInt"],
                      ([format_time(_ns(e["time"])), names[e["direction"]], format_duration(_ns(e["silence"])),
                        e["heartbeat_interval"]] for e in silences), numeric=(3,)))
    for title, table, column in (("Slowest acknowledgements", result.slowest_acks, "ack_latency"),
                                 ("Slowest first fills", result.slowest_fills, "fill_latency")):
        rows = table.to_pylist() if table is not None else []
        out.append(f"<h3>{title}</h3>")
        out.append(_table(["ClOrdID", "symbol", "session", "sent", "latency", "final OrdStatus", "offset"],
                          ([r["cl_ord_id"], r["symbol"], pair_names.get(r["session"], r["session"]),
                            format_time(_ns(r["sent"])), format_duration(_ns(r[column])),
                            r["ord_status_name"] or r["ord_status"] or "open", r["offset"]] for r in rows),
                          numeric=(4, 6)))
    session_kinds = ("logon", "logout", "resend_request", "resend", "gap_fill", "reset", "repeat")
    session_events = sorted((e for kind in session_kinds for e in by_kind[kind][:EVENTS_PER_KIND]),
                            key=lambda e: e["offset"])
    out.append("<h3>Session events</h3>")
    out.append(_table(["time", "event", "direction", "MsgSeqNum", "detail"],
                      ([format_time(_ns(e["time"])), EVENT_STYLE[e["kind"]][1], names[e["direction"]], e["seq"],
                        _event_detail(e).strip(" ()")] for e in session_events), numeric=(3,)))
    return "".join(out)


def render(results: Sequence[tuple[str, _analysis.Analysis, int]], title: str = "kavlo report") -> str:
    """The page of these analyses, each (name, analysis, input size in bytes)."""
    sections = "".join(_section(name, result, size) for name, result, size in results)
    return ("<!DOCTYPE html>\n"
            f'<html lang="en"><head><meta charset="utf-8"><title>{escape(title)}</title>'
            '<meta name="viewport" content="width=device-width, initial-scale=1">'
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:\">"
            f"<style>{STYLE}</style></head><body><h1>{escape(title)}</h1>{sections}</body></html>\n")


def report(sources: Sequence[Any], *, title: str = "kavlo report", time: str = "sending", heartbeat_margin: float = 1.0,
           delimiter: str | bytes | None = None, extra_length_tags: Sequence[int] = (), strict: bool = False) -> str:
    """The page (HTML text) of the logs at these paths, each analysed on its own.

    Orders are followed without keeping their rows (the histograms and the slowest orders are
    enough), and at most a thousand events of each kind are kept, so memory and the page stay
    bounded; the worst gaps and longest silences are the worst among those."""
    results = []
    for source in sources:
        size = os.path.getsize(source) if isinstance(source, (str, os.PathLike)) else 0
        # About a thousand stretches over the file (they widen should it unpack to more).
        stretch = 256
        while stretch * 1024 < size:
            stretch *= 2
        result = _analysis.analyze(
            source, time=time,  # type: ignore[arg-type]
            heartbeat_margin=heartbeat_margin, orders=False, event_limit=max(EVENTS_PER_KIND, WORST) * 20,
            delimiter=delimiter, extra_length_tags=extra_length_tags, strict=strict, slowest=WORST,
            stretch_bytes=stretch)
        results.append((os.fsdecode(source) if isinstance(source, (str, os.PathLike)) else "input", result, size))
    return render(results, title)

