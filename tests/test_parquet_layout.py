"""The layout of to_parquet's part files: encodings chosen by trial, row groups, statistics, and the caller's writer options."""

import pytest

from kavlo import logs
from log_corpus import LazyModule, timestamped_log

pa = LazyModule("pyarrow")
pq = LazyModule("pyarrow.parquet")

# Types of every kind: strings with few values (MsgType, Symbol) and many (ClOrdID), an integer,
# a timestamp, floats with few and many values, and a tag no message holds (a column of nulls).
TAGS = ["MsgType", "SenderCompID", "MsgSeqNum", "SendingTime", "Symbol", "Side", "OrderQty", "Price", "ClOrdID", 9001]


@pytest.fixture(scope="module")
def log(tmp_path_factory):
    path = tmp_path_factory.mktemp("layout") / "orders.log"
    path.write_bytes(timestamped_log(3000, seed=7, damage=0.05))
    return path


def plain_write(path, tags, folder, **options):
    """What a plain pq.write_table of to_arrow's table (with the source column) reads back as."""
    table = logs.to_arrow(path, tags, **options).replace_schema_metadata(None)
    source = pa.DictionaryArray.from_arrays(pa.array([0] * table.num_rows, pa.int32()), pa.array([str(path)]))
    table = table.add_column(0, pa.field("source", source.type, nullable=False), source)
    pq.write_table(table, folder / "plain.parquet")
    return pq.read_table(folder / "plain.parquet").replace_schema_metadata(None)


def encodings(part):
    """Each column's encodings over the part's row groups, by name."""
    metadata = pq.ParquetFile(part).metadata
    found = {}
    for group in range(metadata.num_row_groups):
        for index in range(metadata.num_columns):
            column = metadata.row_group(group).column(index)
            found.setdefault(column.path_in_schema, set()).update(column.encodings)
    return found


# (column, encodings the part must use, encodings it must not), each chosen by trial on the first rows
EXPECTED_ENCODINGS = [
    ("source", {"RLE_DICTIONARY"}, set()),
    ("offset", {"DELTA_BINARY_PACKED"}, {"RLE_DICTIONARY", "PLAIN_DICTIONARY"}),  # rises steadily
    ("prefix_time", {"DELTA_BINARY_PACKED"}, {"RLE_DICTIONARY", "PLAIN_DICTIONARY"}),
    # SendingTime jumps between the interleaved sessions' clocks: its bytes split into streams
    # compress better than its deltas pack.
    ("SendingTime", {"BYTE_STREAM_SPLIT"}, {"RLE_DICTIONARY"}),
    ("OrderQty", {"RLE_DICTIONARY"}, {"BYTE_STREAM_SPLIT"}),  # a float with few values (49 in 1366 rows)
    ("MsgType", {"RLE_DICTIONARY"}, set()),
    ("Symbol", {"RLE_DICTIONARY"}, set()),
    ("ClOrdID", set(), {"RLE_DICTIONARY"}),  # many values (566 in 1366 rows): never a dictionary
]


def test_parts_read_back_as_the_old_layout_and_use_the_encodings_chosen_for_their_data(log, tmp_path):
    """The old layout was pyarrow's defaults (every column in a dictionary, one row group per
    batch): the table read back is the same, whatever encodings the trial picks."""
    summary = logs.to_parquet([log], tmp_path / "out", TAGS, workers=1, batch_size=700)
    got = pq.read_table(summary.files[0]).replace_schema_metadata(None)
    assert got.equals(plain_write(log, TAGS, tmp_path, batch_size=700))
    found = encodings(summary.files[0])
    for column, used, unused in EXPECTED_ENCODINGS:
        assert used <= found[column], column
        assert not unused & found[column], column
    metadata = pq.ParquetFile(summary.files[0]).metadata
    # Batches of 700 rows are gathered into row groups larger than a batch.
    assert metadata.num_row_groups == 1 and metadata.row_group(0).num_rows == summary.rows
    statistics = metadata.row_group(0).column(1).statistics
    assert statistics.has_min_max and statistics.min == got.column("offset")[0].as_py()
    assert metadata.row_group(0).column(1).has_column_index  # the page index: each page's minimum and maximum
    # Statistics for every column but the strings, whose minimum and maximum skip nothing in a log.
    names = got.column_names
    for name in ["source", "SendingTime", "MsgSeqNum", "Price", "MsgType", "ClOrdID"]:
        column = metadata.row_group(0).column(names.index(name))
        assert column.is_stats_set == (name not in ("MsgType", "ClOrdID")), name


def _trial_columns():
    """Columns whose best encoding is plain to see: name -> (values, the encoding the trial must pick)."""
    import random

    rng = random.Random(5)
    rows = 6000
    clocks = [rng.randrange(10**15) for _ in range(6)]
    jumping = []
    for _ in range(rows):  # six interleaved clocks, as sessions' SendingTimes are in one log
        at = rng.randrange(6)
        clocks[at] += rng.randrange(1, 400) * 10**6
        jumping.append(clocks[at])
    levels = [rng.randrange(1000, 1100) / 4 for _ in range(rows)]  # prices on few levels
    return {
        "rising": (pa.array([1000 + 180 * i + rng.randrange(20) for i in range(rows)], pa.int64()), "DELTA_BINARY_PACKED"),
        "jumping": (pa.array(jumping, pa.timestamp("ns", "UTC")), "BYTE_STREAM_SPLIT"),
        "levels": (pa.array(levels), "dictionary"),
        "symbols": (pa.array([rng.choice(["AAPL", "MSFT", "VOD.L"]) for _ in range(rows)]), "dictionary"),
        "ids": (pa.array([f"ORD-{rng.randrange(10**12)}" for _ in range(rows)]), "not dictionary"),
        "empty": (pa.nulls(rows, pa.int64()), "DELTA_BINARY_PACKED"),  # no values: taken without a trial
        "flags": (pa.array([i % 3 == 0 for i in range(rows)]), "PLAIN"),
    }


def test_the_trial_picks_the_encoding_that_suits_each_column():
    from kavlo._parquet import _TRIAL_ROWS, choose_encodings

    columns = _trial_columns()
    batch = pa.RecordBatch.from_pydict({name: values for name, (values, _) in columns.items()})
    assert batch.num_rows <= _TRIAL_ROWS
    chosen = choose_encodings(pa, pq, batch.schema, batch, {"compression": "zstd"})
    for name, (_, expected) in columns.items():
        if expected == "not dictionary":
            assert chosen[name] != "dictionary", name
        else:
            assert chosen[name] == expected, name
    # With no rows to try, each type takes its first candidate.
    assert choose_encodings(pa, pq, batch.schema, None, {"compression": "zstd"}) == {
        "source": "dictionary", "rising": "DELTA_BINARY_PACKED", "jumping": "DELTA_BINARY_PACKED",
        "levels": "dictionary", "symbols": "dictionary", "ids": "dictionary", "empty": "DELTA_BINARY_PACKED",
        "flags": "PLAIN"}


# (parquet_options, rows per row group, the encodings the `offset` column must use)
CALLER_OPTIONS = [
    ({"row_group_size": 1000}, 1000, {"DELTA_BINARY_PACKED"}),
    ({"use_dictionary": False}, None, {"PLAIN"}),  # kavlo's encodings are dropped with its dictionary
    ({"column_encoding": {"offset": "PLAIN"}, "use_dictionary": ["source"]}, None, {"PLAIN"}),
    ({"data_page_size": 4096, "row_group_size": 2500}, 2500, {"DELTA_BINARY_PACKED"}),
]


@pytest.mark.parametrize("options, group, used", CALLER_OPTIONS)
def test_the_callers_writer_options_override_the_layout(log, tmp_path, options, group, used):
    summary = logs.to_parquet([log], tmp_path / "out", TAGS, workers=1, parquet_options=options)
    got = pq.read_table(summary.files[0]).replace_schema_metadata(None)
    assert got.equals(plain_write(log, TAGS, tmp_path))
    metadata = pq.ParquetFile(summary.files[0]).metadata
    sizes = [metadata.row_group(i).num_rows for i in range(metadata.num_row_groups)]
    if group is not None:
        assert sizes[:-1] == [group] * (len(sizes) - 1) and 0 < sizes[-1] <= group
    assert used <= encodings(summary.files[0])["offset"]


# (parquet_options, error, text) refused before any file is made
REFUSED_OPTIONS = [
    ({"no_such_option": 1}, ValueError, "no_such_option"),
    ({"compression": "snappy"}, ValueError, "compression="),
    ({"row_group_size": 0}, ValueError, "row_group_size"),
    ({"column_encoding": {"offset": "NO_SUCH_ENCODING"}}, ValueError, "parquet_options"),
    ([("use_dictionary", False)], TypeError, "parquet_options"),
]


@pytest.mark.parametrize("options, error, text", REFUSED_OPTIONS)
def test_bad_writer_options_are_refused_before_any_file_is_made(log, tmp_path, options, error, text):
    with pytest.raises(error, match=text):
        logs.to_parquet([log], tmp_path / "out", TAGS, workers=1, parquet_options=options)
    assert not (tmp_path / "out").exists()


def test_a_part_with_no_rows_and_types_none_are_written(tmp_path):
    empty = tmp_path / "empty.log"
    empty.write_bytes(b"")
    summary = logs.to_parquet([empty], tmp_path / "out", ["MsgType", "Price"], workers=1)
    assert summary.rows == 0 and pq.read_table(summary.files[0]).num_rows == 0
    data = tmp_path / "some.log"
    data.write_bytes(timestamped_log(200, seed=3))
    summary = logs.to_parquet([data], tmp_path / "raw", ["MsgType", "Price"], workers=1, types=None)
    got = pq.read_table(summary.files[0]).replace_schema_metadata(None)
    assert got.equals(plain_write(data, ["MsgType", "Price"], tmp_path, types=None))
    assert "RLE_DICTIONARY" in encodings(summary.files[0])["MsgType"]
