"""The native reader of kavlo._columns against the tables of the reference model's records: the same tables, counts and byte ranges."""

import gc
import gzip
import random

import pytest

import log_reference
from kavlo import _columns, _ranges, logs
from kavlo._log_scan import DelimiterDetector
from kavlo._options import SOH, ReadOptions, TableOptions
from kavlo._parquet import part_batches, source_schema
from kavlo._ranges import NO_END, Part, split_files
from kavlo._tables import GARBLE_KEY, counted_batch, plan_columns, table_of
from kavlo.logs import LogMessage, LogText
from log_corpus import LazyModule, UNDER_SANITIZER, frame, mutate, timestamped_log, tricky_frames
from test_logs_engine import DELIMITER_IDS, DELIMITERS, delimited
from support import as_bytes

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


def model_table(data, tags, delimiter=None, types="auto", decimals=False, strict=False, extra_length_tags=(),
                window=None, **_):
    """The table of the reference model's records of `data` (kavlo._columns.extract fills the
    columns); `window` = (begin, line_start, start, end) reads a byte range as the ranges do."""
    plan = plan_columns(tags, types, decimals)
    begin, line_start, start, end = window or (0, True, 0, NO_END)
    records = log_reference.reference_records(data[begin:], delimiter=delimiter, strict=strict,
                                              extra_length_tags=extra_length_tags, start=begin, line_start=line_start)
    # extract counts every record that is not a message as garble: the text records are counted here.
    texts = sum(1 for r in records if type(r) is LogText and start <= r.offset < end)
    kept = [r for r in records if type(r) is not LogText]
    parts = _columns.extract(kept, LogMessage, plan.tags, plan.kinds, 0, start, end)
    return table_of(pa, plan.schema, plan.names, [counted_batch(pa, plan, (*parts[:6], texts, parts[7]))])


def assert_same_table(native, model):
    assert native.schema.metadata == model.schema.metadata
    assert native.equals(model), (native.slice(0, 5).to_pylist(), model.slice(0, 5).to_pylist())


@pytest.mark.parametrize("delimiter", DELIMITERS, ids=DELIMITER_IDS)
def test_native_reader_gives_the_tables_of_the_model(delimiter):
    rng = random.Random(2024 + DELIMITERS.index(delimiter))
    for _ in range(ROUNDS // 2):
        data = delimited(random_log(rng), delimiter)
        options, tags = random_options(rng)
        chunk_size = rng.choice(CHUNK_SIZES if len(data) < 40_000 else CHUNK_SIZES[3:])
        chunks = [data[i : i + chunk_size] for i in range(0, len(data), chunk_size)]
        native = logs.to_arrow(chunks, tags, chunk_size=chunk_size, delimiter=delimiter, **options)
        assert_same_table(native, model_table(data, tags, delimiter, **options))
        # Every batch but the last holds exactly batch_size rows; their counts add up.
        batches = list(logs.to_arrow_batches(chunks, tags, chunk_size=chunk_size, delimiter=delimiter, **options))
        assert all(batch.num_rows == options["batch_size"] for batch in batches[:-1])
        garbles = sum(int(batch.schema.metadata[b"kavlo.garble_records"]) for batch in batches)
        assert garbles == int(native.schema.metadata[b"kavlo.garble_records"])


@pytest.mark.parametrize("delimiter", [b"|", b"^A"], ids=["bar", "caret-A"])
def test_delimited_forms_give_the_table_of_the_soh_form(delimiter):
    """Rows, values, prefix times and counts are those of the log written with SOH; only the
    offsets differ, by the stand-ins in front of each message."""
    rng = random.Random(len(delimiter))
    for _ in range(ROUNDS):
        soh = random_log(rng).replace(delimiter[:1], b"~")  # no stand-in of its own, so the forms are one log
        data = soh.replace(SOH, delimiter)
        assert data.replace(delimiter, SOH) == soh
        options, tags = random_options(rng)
        tables = [logs.to_arrow([log], tags, delimiter=d, **options) for log, d in ((soh, None), (data, delimiter))]
        assert tables[0].schema.metadata == tables[1].schema.metadata
        assert tables[0].drop_columns(["offset"]).equals(tables[1].drop_columns(["offset"]))
        offsets = tables[0].column("offset").to_pylist()
        assert tables[1].column("offset").to_pylist() == [len(soh[:at].replace(SOH, delimiter)) for at in offsets]


def test_native_reader_takes_compressed_input(tmp_path):
    data = timestamped_log(300, seed=8, damage=0.2)
    path = tmp_path / "log.gz"
    path.write_bytes(gzip.compress(data))
    native = logs.to_arrow(path, TAG_POOL[:10], chunk_size=500)
    assert_same_table(native, model_table(data, TAG_POOL[:10]))
    assert native.num_rows > 200 and int(native.schema.metadata[b"kavlo.garble_records"]) > 0


def scan_start(path, start, delimiter):
    """Where the reader of a range begins and whether a line begins there, as the ranges choose it
    (the rest of a range's read is the model's, from there)."""
    with open(path, "rb") as file:
        return _ranges._scan_start(file, start, len(delimiter or SOH))


def random_bounds(rng, data):
    begins = [i for i in range(len(data)) if data.startswith(b"8=FIX", i)] or [0]
    breaks = [i + 1 for i in range(len(data)) if data[i] == 0x0A] or [0]
    points = set()
    for _ in range(rng.randrange(1, 30)):
        # Exactly at a record's first byte, just inside or around "8=FIX", at a line start, anywhere.
        points.add(rng.choice([rng.choice(begins), rng.choice(begins) + rng.randrange(-2, 5), rng.choice(breaks),
                               rng.randrange(len(data) + 1)]))
    return sorted({0, len(data), *(p for p in points if 0 < p < len(data))})


def range_tables(path, data, bounds, rng, options, chosen, tags):
    """The table of each byte range (its `source` column left out) and the model's for it."""
    plan = plan_columns(tags)
    for start, end in zip(bounds, bounds[1:]):
        table_options = TableOptions(batch_size=rng.choice([3, 50, 65536]))
        counted = list(part_batches(Part(str(path), start, end), plan, options, table_options))
        native = table_of(pa, source_schema(plan), plan.names, counted).drop_columns(["source"])
        window = (*scan_start(path, start, chosen), start, end)
        model = model_table(data, tags, chosen, strict=options.strict, window=window)
        yield native, model


@pytest.mark.parametrize("strict", [False, True])
@pytest.mark.parametrize("delimiter", DELIMITERS, ids=DELIMITER_IDS)
def test_native_byte_ranges_give_the_rows_of_the_model(tmp_path, strict, delimiter):
    rng = random.Random(7 + strict + 2 * DELIMITERS.index(delimiter))
    for round_index in range(ROUNDS // 4):
        # Damage anywhere may put "8=FIX" inside a frame that straddles a range's start (the
        # documented limit of ranges): such logs are compared range by range only.
        anywhere = round_index % 2 == 1
        data = delimited(random_log(rng, damage=1.0 if anywhere else 0.0), delimiter)
        path = tmp_path / f"log-{round_index}.fix"
        path.write_bytes(data)
        given = "auto" if delimiter in (None, b"|", b"^A") and rng.random() < 0.5 else delimiter
        chosen = delimiter
        if given == "auto":
            detector = DelimiterDetector()
            chosen = detector.feed(data) or detector.finish()
            chosen = None if chosen == SOH else chosen
        options = ReadOptions(delimiter=given, chunk_size=rng.choice([7, 512, 1 << 20]), strict=strict)
        bounds = random_bounds(rng, data)
        pieces = []
        for native, model in range_tables(path, data, bounds, rng, options, chosen, TAG_POOL[:12]):
            assert_same_table(native, model)
            pieces.append(native)
        if anywhere:
            continue
        # And the ranges together give the rows of one whole read.
        whole = logs.to_arrow(path, TAG_POOL[:12], delimiter=given, strict=strict)
        joined = pa.concat_tables(pieces)
        assert joined.replace_schema_metadata(None).equals(whole.replace_schema_metadata(None))
        garbles = sum(int(piece.schema.metadata[GARBLE_KEY]) for piece in pieces)
        assert garbles == int(whole.schema.metadata[GARBLE_KEY])


def test_split_files_and_part_batches_give_the_whole_read(tmp_path):
    """The parts to_parquet makes of clean logs, for every delimiter, hold the rows of one read."""
    rng = random.Random(31)
    plan = plan_columns(TAG_POOL[:8])
    for index, delimiter in enumerate(DELIMITERS):
        data = delimited(random_log(rng, damage=0.0), delimiter)
        path = tmp_path / f"log-{index}.fix"
        path.write_bytes(data)
        parts = split_files([path], max(1, len(data) // rng.randrange(2, 12)))
        assert len(parts) > 1
        options = ReadOptions(delimiter=delimiter)
        counted = [c for part in parts for c in part_batches(part, plan, options, TableOptions(batch_size=40))]
        table = table_of(pa, source_schema(plan), plan.names, counted).drop_columns(["source"])
        assert_same_table(table, logs.to_arrow(path, TAG_POOL[:8], delimiter=delimiter))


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
    # "junk" lines are text, counted apart from garble.
    assert [(rows, garbles, texts) for rows, garbles, *_, texts, _repaired in batches] == [(4, 0, 3), (4, 0, 4), (2, 0, 3)]
    rows, _, offsets, prefix, columns, failures, _, _ = batches[0]
    assert as_bytes(offsets) == b"".join((i * len(data) // 10 + 3).to_bytes(8, "little") for i in range(4))
    assert type(offsets) is not bytes and memoryview(offsets).readonly
    # (time validity, times, direction validity, directions, raw, naive, unmatched, bad times):
    # each "-> " holds no time, so each is a prefix that does not match
    assert as_bytes(prefix) == (b"\x00", bytes(32), None, b"", None, None, 4, 0) and failures == [0, 0]
    assert as_bytes(columns[1]) == (None, bytes(4) + b"".join((i).to_bytes(4, "little") for i in (1, 2, 3, 4)), b"DDDD")
    for call in (lambda: reader.feed(b""), reader.finish):
        with pytest.raises(RuntimeError, match="finished"):
            call()
    assert _columns.Reader([], b"", 1).finish() == []
    # The buffers own the batch's vectors: they outlive the reader, and an Arrow array over them
    # outlives the buffer objects.
    view = pa.Array.from_buffers(pa.int64(), rows, [None, pa.py_buffer(offsets)])
    del reader, batches, offsets
    gc.collect()
    assert view.to_pylist() == [i * len(data) // 10 + 3 for i in range(4)]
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


def test_batches_filled_into_given_back_vectors_equal_fresh_ones(tmp_path):
    # Batches of 8192 rows have vectors large enough for the pool. Read while a hold keeps what
    # the dropped tables give back, each log's table must equal its read with nothing kept;
    # the two logs differ in every value, so a vector handed on with old contents would show.
    paths = []
    for seed in (5, 6):
        paths.append(tmp_path / f"log{seed}.fix")
        paths[-1].write_bytes(timestamped_log(1000, seed=seed, damage=0.02) * 9)
    tags = [35, 34, 52, 11, 44, 38, 55]
    fresh = [logs.to_arrow(path, tags, batch_size=8192) for path in paths]
    _columns.hold_buffers(True)
    try:
        for path, expected in [*zip(paths, fresh), *zip(paths, fresh)]:
            table = logs.to_arrow(path, tags, batch_size=8192)
            assert table.equals(expected)
            del table
            gc.collect()
    finally:
        _columns.hold_buffers(False)
    _columns.hold_buffers(False)  # a release with no hold does nothing
