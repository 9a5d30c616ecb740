"""Formats the C++, memory and Python benchmark results as one table with the goals checked beneath it."""

from __future__ import annotations

import statistics

CPP_REFERENCE = "scan_tokenize_fields"
PY_REFERENCE = "py kavlo MessageStream 64K + get(35)"

CPP_LABELS = {
    "floor_count_soh": "C++ floor: std::count(SOH) over the buffer",
    "floor_sse2_soh_bits": "C++ floor: SSE2 SOH bitmask, every bit popped",
    "floor_avx2_soh_bits": "C++ floor: AVX2 SOH bitmask, every bit popped",
    "scan": "C++ kavlo Scanner::scan",
    "scan_tokenize_fields": "C++ kavlo scan + tokenize_fields",
    "scan_tokenize_fields_scratch": "C++ kavlo scan + split into scratch",
    "one_pass_scratch": "C++ kavlo one pass: check + split into scratch",
    "one_pass_fields": "C++ kavlo one pass into the message's array",
    "tokenize_copy": "C++ kavlo Tokenizer::tokenize (copy in)",
    "stream_64k": "C++ kavlo MessageStream 64K chunks",
    "stream_64k_heartbeats": "C++ kavlo MessageStream, heartbeats alone",
    "quickfix_message": "C++ QuickFIX FIX::Message(str, false)",
}


def cpp_rows(benchmarks: list[dict]) -> dict[str, dict]:
    """The fastest repetition of each benchmark, by name: on a shared machine the best run is
    the one least disturbed by others."""
    rows: dict[str, dict] = {}
    for b in benchmarks:
        if b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"]).split("/")[0]
        if name not in rows or b.get("items_per_second", 0) > rows[name].get("items_per_second", 0):
            rows[name] = b
    return rows


def cpp_medians(benchmarks: list[dict]) -> dict[str, dict]:
    """Each row's median repetition per round, in the shape paired_ratio reads."""
    rows: dict[str, dict] = {}
    for b in sorted(benchmarks, key=lambda b: b.get("round", 0)):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "median" and b.get("items_per_second"):
            name = b.get("run_name", b["name"]).split("/")[0]
            rows.setdefault(name, {"medians": []})["medians"].append(1e9 / b["items_per_second"])
    return rows


def line(label: str, ns_per_message: float, mb_per_s: float, ratio: float | None, note: str = "") -> str:
    ratio_text = f"{ratio:8.2f}x" if ratio is not None else f"{'-':>9}"
    return f"{label:<46} {ns_per_message:>12,.1f} {1e9 / ns_per_message:>13,.0f} {mb_per_s:>9,.1f} {ratio_text}  {note}".rstrip()


HEADER = f"{'row':<46} {'ns/message':>12} {'messages/s':>13} {'MB/s':>9} {'vs kavlo':>9}"


def cpp_table(benchmarks: list[dict], title: str) -> tuple[list[str], dict[str, float]]:
    rows = cpp_rows(benchmarks)
    ns = {name: 1e9 / b["items_per_second"] for name, b in rows.items() if name in CPP_LABELS}
    reference = ns.get(CPP_REFERENCE)
    out = [title, HEADER]
    for name, label in CPP_LABELS.items():
        if name not in rows:
            if name == "quickfix_message":
                out.append(f"{label:<46} {'not built: libquickfix-dev not found':>45}")
            continue
        b = rows[name]
        note = f"{b['failed']:.0f} refused" if b.get("failed") else ""
        out.append(line(label, ns[name], b["bytes_per_second"] / 1e6, ns[name] / reference if reference else None, note))
    if "one_byte_feed_1mib" in rows:
        b = rows["one_byte_feed_1mib"]
        quarters = [b[f"q{q}_ns_per_call"] for q in range(1, 5)]
        out.append(
            f"{'C++ 1 MiB frame fed 1 byte/call, ns per call':<46} "
            + " ".join(f"q{q + 1} {v:.1f}" for q, v in enumerate(quarters))
            + f"  (last/first quarter {quarters[3] / quarters[0]:.2f}x)"
        )
    return out, ns


def py_table(rows: list[dict], rounds: int) -> tuple[list[str], dict[str, float]]:
    ns = {r["name"]: r["seconds"] * 1e9 / r["messages"] for r in rows if "seconds" in r}
    reference = ns.get(PY_REFERENCE)
    out = [f"Python rows (best pass; each group runs in its own process, in turn with the others, {rounds} times over;\n"
           "inside it the rows take turns of 7 passes)", HEADER]
    for r in rows:
        if "retained" in r or "streaming" in r:
            continue
        if "skipped" in r:
            out.append(f"{r['name']:<46} {'skipped: ' + r['skipped']}")
            continue
        mb = r["bytes"] / r["seconds"] / 1e6
        out.append(line(r["name"], ns[r["name"]], mb, ns[r["name"]] / reference if reference else None, r.get("note", "")))
    return out, ns


def memory_lines(core: dict, py: list[dict] | None) -> list[str]:
    t, s, st = core["tokenize"], core["stream"], core["streaming"]
    out = [
        "Memory (C++ heap by usable size; Python by RSS)",
        f"  retained RawMessage from tokenize: {t['beyond_frame']:.1f} B beyond its {t['frame_bytes']:.1f} B frame"
        f" = fields {t['field_array_bytes']:.1f} B (12 B each) + fixed {t['fixed']:.1f} B"
        f" (sizeof RawMessage {core['sizeof_raw_message']} B, block header {core['block_header']} B, allocator rounding)",
        f"  retained RawMessage from a stream: {s['beyond_frame']:.1f} B beyond its frame = fields {s['field_array_bytes']:.1f} B"
        f" + fixed {s['fixed']:.1f} B; {s['messages']} messages share {s['blocks']} blocks of {s['mean_block_capacity'] / 1024:.0f} KiB"
        " (one message kept alone keeps its whole block)",
        f"  streaming {st['bytes'] / 2**30:.2f} GiB in 64 KiB chunks, items dropped: peak RSS {st['peak_rss_kib']} KiB vs"
        f" {st['rss_before_kib']} KiB at rest (+{st['peak_rss_kib'] - st['rss_before_kib']} KiB); peak heap above rest"
        f" {st['peak_heap_above_rest'] / 1024:.0f} KiB (limit 64 KiB + 1 MiB + constant)",
        f"  per-byte cost: {st['ns_per_byte_1mib']:.3f} ns at 1 MiB (median), {st['ns_per_byte_total']:.3f} ns over"
        f" {st['bytes'] / 2**30:.2f} GiB ({st['ns_per_byte_total'] / st['ns_per_byte_1mib']:.2f}x); paired: a late MiB over a"
        f" new stream's first, {scaling(st):.2f}x (median of {st['late_pairs']})",
    ]
    for r in py or []:
        if "retained" in r:
            m = r["retained"]
            out.append(f"  Python RawMessage from {m['source']}: {m['beyond_frame']:.0f} B of RSS per retained message beyond its"
                       f" {m['frame_bytes']:.1f} B frame, {m['beyond_frame'] - 12 * m['fields']:.0f} B beyond 12 B per field"
                       f" ({m['fields']:.1f} fields; {m['messages']} kept; sys.getsizeof {m['sizeof']} B)")
        if "streaming" in r:
            m = r["streaming"]
            out.append(f"  Python streaming {m['bytes'] / 2**30:.2f} GiB in 64 KiB chunks, items dropped: peak RSS {m['rss_peak_kib']} KiB"
                       f" vs {m['rss_rest_kib']} KiB at rest (+{m['rss_peak_kib'] - m['rss_rest_kib']} KiB); per byte"
                       f" {m['ns_per_byte_1mib']:.3f} ns at 1 MiB (median), {m['ns_per_byte_total']:.3f} ns over the whole run"
                       f" ({m['ns_per_byte_total'] / m['ns_per_byte_1mib']:.2f}x); paired: a late MiB over a new"
                       f" stream's first, {scaling(m):.2f}x (median of {m['late_pairs']})")
    return out


def scaling(streaming: dict) -> float:
    """Per-byte cost late in the long run over that of a new stream, measured moments apart, so the
    machine's drifting speed weighs on neither side (the median of the pairs)."""
    return streaming["late_ratio"]


def goal(text: str, value: float | None, limit: float, at_least: bool) -> str:
    if value is None:
        return f"  [ -- ] {text}: not measured"
    met = value >= limit if at_least else value <= limit
    sign = ">=" if at_least else "<="
    return f"  [{'met ' if met else 'MISS'}] {text}: {value:.2f} (goal {sign} {limit:g})"


def paired_ratio(rows: dict[str, dict], slow: str, fast: str) -> float | None:
    """The median, over rounds, of the two rows' median passes from the same round. A peer's row
    carries the turns of kavlo's reference row from its own process, and is paired with those."""
    if slow not in rows or "medians" not in rows[slow]:
        return None
    if fast == PY_REFERENCE and "reference_medians" in rows[slow]:
        fast_medians = rows[slow]["reference_medians"]
    elif fast in rows and "medians" in rows[fast]:
        fast_medians = rows[fast]["medians"]
    else:
        return None
    pairs = [a / b for a, b in zip(rows[slow]["medians"], fast_medians)]
    return statistics.median(pairs) if pairs else None


def goals(cpp: dict[str, float], py: dict[str, float], core_memory: dict, py_memory: dict | None,
          py_rows: dict[str, dict] | None = None, cpp_rounds: dict[str, dict] | None = None) -> list[str]:
    def ratio(table: dict[str, float], slow: str, fast: str) -> float | None:
        if table is cpp and cpp_rounds:
            return paired_ratio(cpp_rounds, slow, fast)
        return table[slow] / table[fast] if slow in table and fast in table else None

    ref = PY_REFERENCE
    rows = py_rows or {}
    st = core_memory["streaming"]
    slicing = "py floor: data[a:b] loop"
    out = [
        "Goals (each ratio: the median over rounds of the two rows' medians in the same round)",
        goal("C++ (scan + tokenize_fields) / SSE2 SOH-bitmask floor", ratio(cpp, CPP_REFERENCE, "floor_sse2_soh_bits"), 3, False),
        goal("C++ (scan + split into scratch) / SSE2 SOH-bitmask floor",
             ratio(cpp, "scan_tokenize_fields_scratch", "floor_sse2_soh_bits"), 3, False),
        goal("C++ one pass (check + split into scratch) / SSE2 SOH-bitmask floor",
             ratio(cpp, "one_pass_scratch", "floor_sse2_soh_bits"), 3, False),
        goal("C++ QuickFIX / (scan + tokenize_fields)", ratio(cpp, "quickfix_message", CPP_REFERENCE), 15, True),
        goal("C++ QuickFIX / stream 64K", ratio(cpp, "quickfix_message", "stream_64k"), 15, True),
        goal("C++ QuickFIX / (scan + split into scratch)", ratio(cpp, "quickfix_message", "scan_tokenize_fields_scratch"), 15, True),
        goal("C++ stream 64K / (scan + tokenize_fields)", ratio(cpp, "stream_64k", CPP_REFERENCE), 1.3, False),
        goal("C++ retained message from tokenize, B beyond frame and 12 B per field", core_memory["tokenize"]["fixed"], 64, False),
        goal("C++ retained message from a stream, B beyond frame and 12 B per field", core_memory["stream"]["fixed"], 64, False),
        goal("Python simplefix / kavlo stream + get(35)", paired_ratio(rows, "py simplefix FixParser 64K + get(35)", ref), 300, True),
        goal("Python QuickFIX binding / kavlo stream + get(35)", paired_ratio(rows, "py quickfix.Message(s, False)", ref), 15, True),
        goal("Python naive split / kavlo stream + get(35)", paired_ratio(rows, "py naive split(SOH) + partition(=)", ref), 10, True),
        goal("Python next_message() loop / slicing loop", paired_ratio(rows, "py kavlo next_message() loop", slicing), 2, False),
        goal("Python stream 64K + get(35) / slicing loop", paired_ratio(rows, ref, slicing), 2.5, False),
        goal("Python get(35) / f[17:18]", paired_ratio(rows, "py kavlo get(35) on retained messages", "py floor: f[17:18] on frames"), 1.5, False),
        goal("C++ per-byte cost, 1 GiB / 1 MiB (paired)", scaling(st), 1.2, False),
    ]
    if py_memory:
        m = py_memory["streaming"]
        out.append(goal("Python per-byte cost, 1 GiB / 1 MiB (paired)", scaling(m), 1.2, False))
    for r in rows.values():
        if "retained" in r and r["retained"]["source"] == "tokenize":
            m = r["retained"]
            out.append(goal("Python RSS per retained tokenize message, B beyond frame and 12 B per field",
                            m["beyond_frame"] - 12 * m["fields"], 96, False))
    return out
