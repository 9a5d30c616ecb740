"""The native reader of kavlo._columns against the record route: the same tables, counts and byte ranges."""

import gzip
import json
import random

import pytest

from kavlo import _columns, _log_scan, _tables, logs
from kavlo._parquet import part_batches, source_schema
from kavlo._ranges import Part, ReadOptions
from kavlo._tables import plan_columns
from log_corpus import LazyModule, UNDER_SANITIZER, frame, mutate, timestamped_log, tricky_frames

pa = LazyModule("pyarrow")

# Tags of every column kind, ones the generator leaves out, and a large number (not in the
# lookup table of small tags).
TAG_POOL = [35, 49, 56, 34, 52, 55, 54, 38, 44, 31, 43, 268, 60, 11, 58, 9999, 123456, 4000000000]
CHUNK_SIZES = [1, 2, 3, 7, 64, 4096, 1 << 20]
ROUNDS = 4 if UNDER_SANITIZER else 16


def damaged(rng, data):
    """Bytes of a log with random damage: flipped bytes, cuts, "8=FIX" and line breaks in odd places."""
    out = bytearray(data)
    for _ in range(rng.randrange(0, 12)):
        at = rng.randrange(len(out) + 1)
        kind = rng.randrange(5)
        if kind == 0 and out:
            out[min(at, len(out) - 1)] = rng.randrange(256)
        elif kind == 1:
            del out[at : at + rng.randrange(1, 40)]
        elif kind == 2:
            out[at:at] = b"8=FIX"
        elif kind == 3:
            out[at:at] = rng.choice([b"\n", b"\r\n", b"\n\n", b"\r"])
        else:
            out[at:at] = b"20241105-10:00:00.000 : "
    return bytes(out)


def random_log(rng, damage=0.7):
    """A mutated timestamped log, with frames of tricky values and damaged lines mixed in, and in
    a share `damage` of the logs bytes damaged anywhere."""
    lines = timestamped_log(rng.randrange(20, 250), seed=rng.randrange(1000), damage=rng.random() * 0.3,
                            crlf=rng.random() < 0.3).splitlines(keepends=True)
    tricky = tricky_frames(rng, rng.randrange(0, 60), [34, 52, 38, 44, 31, 43, 268])
    lines += [rng.choice([b"20241105-10:00:00.000 : ", b"-> ", b""]) + f + b"\n" for f in tricky]
    lines += [mutate(rng, b"2024-11-05 10:00:00,1 <- " + f + b"\n") for f in tricky[:5]]
    rng.shuffle(lines)
    data = b"".join(lines)
    return damaged(rng, data) if rng.random() < damage else data


def random_options(rng):
    tags = rng.sample(TAG_POOL, rng.randrange(0, 9))
    return dict(
        types=rng.choice(["auto", "auto", None]),
        decimals=rng.random() < 0.3,
        batch_size=rng.choice([1, 2, 5, 64, 65536]),
        strict=rng.random() < 0.3,
        extra_length_tags=rng.choice([(), (58,), (9999, 123456)]),
    ), tags


def both_routes(monkeypatch, run):
    """What `run()` gives on the native route and on the record route, whose records come from
    the Python scanner, the reference of the log engine's rules."""
    native = run()
    with monkeypatch.context() as patch:
        patch.setattr(_tables, "native_columns", False)
        patch.setattr(_log_scan, "native_engine", False)
        records = run()
    return native, records


def assert_same_table(native, records):
    assert native.schema.metadata == records.schema.metadata
    assert native.equals(records), (native.slice(0, 5).to_pylist(), records.slice(0, 5).to_pylist())


def test_native_reader_gives_the_tables_of_the_record_route(monkeypatch):
    rng = random.Random(2024)
    for _ in range(ROUNDS):
        data = random_log(rng)
        options, tags = random_options(rng)
        chunk_size = rng.choice(CHUNK_SIZES if len(data) < 40_000 else CHUNK_SIZES[3:])
        chunks = [data[i : i + chunk_size] for i in range(0, len(data), chunk_size)]
        native, records = both_routes(monkeypatch, lambda: logs.to_arrow(chunks, tags, chunk_size=chunk_size, **options))
        assert_same_table(native, records)
        # Every batch but the last holds exactly batch_size rows; their counts add up.
        batches = list(logs.to_arrow_batches(chunks, tags, chunk_size=chunk_size, **options))
        assert all(batch.num_rows == options["batch_size"] for batch in batches[:-1])
        garbles = sum(int(batch.schema.metadata[b"kavlo.garble_records"]) for batch in batches)
        assert garbles == int(native.schema.metadata[b"kavlo.garble_records"])


def test_native_reader_takes_compressed_input(monkeypatch, tmp_path):
    data = timestamped_log(300, seed=8, damage=0.2)
    path = tmp_path / "log.gz"
    path.write_bytes(gzip.compress(data))
    native, records = both_routes(monkeypatch, lambda: logs.to_arrow(path, TAG_POOL[:10], chunk_size=500))
    assert_same_table(native, records)
    assert native.num_rows > 200 and int(native.schema.metadata[b"kavlo.garble_records"]) > 0


def range_rows(path, data, rng, options):
    """The batches of random byte ranges of a file, as one table, and their garble count."""
    plan = plan_columns(TAG_POOL[:12])
    begins = [i for i in range(len(data)) if data.startswith(b"8=FIX", i)] or [0]
    breaks = [i + 1 for i in range(len(data)) if data[i] == 0x0A] or [0]
    points = set()
    for _ in range(rng.randrange(1, 30)):
        # Exactly at a record's first byte, just inside or around "8=FIX", at a line start, anywhere.
        points.add(rng.choice([rng.choice(begins), rng.choice(begins) + rng.randrange(-2, 5), rng.choice(breaks),
                               rng.randrange(len(data) + 1)]))
    bounds = sorted({0, len(data), *(p for p in points if 0 < p < len(data))})
    batches = []
    for start, end in zip(bounds, bounds[1:]):
        batches += part_batches(Part(str(path), start, end), plan, options, rng.choice([3, 50, 65536]))
    garbles = sum(int(batch.schema.metadata[b"kavlo.garble_records"]) for batch in batches)
    table = pa.Table.from_batches(batches, schema=source_schema(plan))
    return table.replace_schema_metadata(None), garbles


@pytest.mark.parametrize("strict", [False, True])
def test_native_byte_ranges_give_the_rows_of_the_record_route(monkeypatch, tmp_path, strict):
    rng = random.Random(7 + strict)
    for round_index in range(ROUNDS // 2):
        # Damage anywhere may put "8=FIX" inside a frame that straddles a range's start (the
        # documented limit of ranges): such logs are only compared route against route.
        anywhere = round_index % 2 == 1
        data = random_log(rng, damage=1.0 if anywhere else 0.0)
        path = tmp_path / f"log-{round_index}.fix"
        path.write_bytes(data)
        options = ReadOptions(delimiter=rng.choice([None, "auto"]), chunk_size=rng.choice([7, 512, 1 << 20]),
                              strict=strict)
        seed = rng.randrange(1 << 30)
        native, records = both_routes(monkeypatch, lambda: range_rows(path, data, random.Random(seed), options))
        assert native[1] == records[1]
        assert native[0].equals(records[0])
        if anywhere or strict:
            continue
        # And the ranges together give the rows of one whole read.
        whole = logs.to_arrow(path, TAG_POOL[:12])
        assert native[0].column("offset").to_pylist() == whole.column("offset").to_pylist()
        assert native[1] == int(whole.schema.metadata[b"kavlo.garble_records"])


def test_a_range_stops_at_the_first_record_past_its_end():
    body = frame(b"FIX.4.4", [(35, b"0"), (58, b"x" * 100)]) + b"\n"
    data = body * 50
    reader = _columns.Reader([35], b"s", 1000, start=0, window_start=0, window_end=len(body) * 2)
    assert reader.feed(data[: len(body)]) == [] and not reader.past_end
    reader.feed(data[len(body) : 3 * len(body)])
    assert reader.past_end
    (rows, garbles, *_), = reader.finish()
    assert (rows, garbles) == (2, 0)


def test_reader_batches_and_misuse():
    data = b"".join(b"-> " + frame(b"FIX.4.4", [(35, b"D"), (44, b"%d.5" % i)]) + b"\njunk\n" for i in range(10))
    reader = _columns.Reader([44, 35], b"fs", 4)
    batches = reader.feed(data) + reader.finish()
    assert [(rows, garbles) for rows, garbles, *_ in batches] == [(4, 3), (4, 4), (2, 3)]
    rows, _, offsets, prefix, columns, failures = batches[0]
    assert offsets == b"".join((i * len(data) // 10 + 3).to_bytes(8, "little") for i in range(4))
    assert prefix == (b"\x00", bytes(32)) and failures == [0, 0]
    assert columns[1] == (None, bytes(4) + b"".join((i).to_bytes(4, "little") for i in (1, 2, 3, 4)), b"DDDD")
    for call in (lambda: reader.feed(b""), reader.finish):
        with pytest.raises(RuntimeError, match="finished"):
            call()
    assert _columns.Reader([], b"", 1).finish() == []
    for args, kwargs, error in [
        (([35], b"s", 0), {}, ValueError),
        (([35], b"q", 1), {}, ValueError),
        (([35], b"ss", 1), {}, ValueError),
        (([35, 35], b"ss", 1), {}, ValueError),
        (("35", b"s", 1), {}, TypeError),
        (([35], "s", 1), {}, TypeError),
        (([2**32], b"s", 1), {}, OverflowError),
        (([35], b"s", 1), {"extra_length_tags": [-1]}, OverflowError),
        (([35], b"s", 1), {"start": -1}, ValueError),
        (([35], b"s", 1), {"window_end": "x"}, TypeError),
        (([35], b"s", 1), {"nonsense": 1}, TypeError),
        (([35], b"s"), {}, TypeError),
    ]:
        with pytest.raises(error):
            _columns.Reader(*args, **kwargs)
    with pytest.raises(TypeError):
        _columns.Reader([35], b"s", 1).feed("text")


def test_the_record_route_stays_for_other_delimiters(monkeypatch):
    data = timestamped_log(200, seed=4, damage=0.1).replace(b"\x01", b"|")
    calls = []
    monkeypatch.setattr(_columns, "Reader", lambda *a, **k: calls.append(a))
    table = logs.to_arrow([data], ["MsgType", "Price"], delimiter="|")
    assert calls == [] and table.num_rows > 150
    assert json.loads(table.schema.metadata[b"kavlo.conversion_failures"]) == {"MsgType": 0, "Price": 0}


def _read_all(data, **window):
    reader = _columns.Reader([35, 44, 52, 9999], b"sfti", 3, **window)
    return reader.feed(data) + reader.finish()


LEAK_LOG = timestamped_log(12, seed=1, damage=0.3)
LEAK_SCENARIOS = {
    "read": lambda: _read_all(LEAK_LOG),
    "read_window": lambda: _read_all(LEAK_LOG, start=5, line_start=False, window_start=40, window_end=900),
    "bad_kinds": lambda: pytest.raises(ValueError, _columns.Reader, [35], b"q", 1),
    "bad_tags": lambda: pytest.raises(TypeError, _columns.Reader, "35", b"s", 1),
    "bad_keyword": lambda: pytest.raises(TypeError, _columns.Reader, [35], b"s", 1, nonsense=1),
    "bad_feed": lambda: pytest.raises(TypeError, _columns.Reader([35], b"s", 1).feed, "text"),
}


@pytest.mark.parametrize("name", list(LEAK_SCENARIOS))
def test_reader_does_not_leak(name):
    from support import growth

    blocks, refs, resident = growth(LEAK_SCENARIOS[name], [_columns.Reader], 5_000, 500)
    assert blocks < 50
    assert refs == [0]
    # The sanitizer's quarantine holds freed memory back from the allocator: there the RSS grows anyway.
    assert resident is None or UNDER_SANITIZER or resident < 256 * 1024
