"""Byte ranges, kavlo.logs.to_parquet and kavlo.dask.read_logs give exactly the rows of one whole read."""

import gzip
import random

import pytest

from kavlo import logs
from kavlo._options import ReadOptions, TableOptions
from kavlo._parquet import part_batches, source_schema
from kavlo._ranges import Part, parse_blocksize, split_files
from kavlo._tables import plan_columns
from log_corpus import LazyModule, skip_under_sanitizer, timestamped_log

pa = LazyModule("pyarrow")
pq = LazyModule("pyarrow.parquet")

TAGS = ["MsgType", "SenderCompID", "MsgSeqNum", "SendingTime", "Symbol", "Side", "OrderQty", "Price", 58]


def whole(path, **options):
    """One whole read of a file, with its source column, sorted by offset."""
    table = logs.to_arrow(path, TAGS, **options).replace_schema_metadata(None)
    source = pa.array([str(path)] * table.num_rows, pa.string())
    return table.add_column(0, "source", source)


def plain(table):
    """Rows sorted by (source, offset), the source as plain strings, no metadata."""
    table = table.replace_schema_metadata(None)
    index = table.schema.get_field_index("source")
    table = table.set_column(index, "source", table.column(index).cast(pa.string()))
    return table.sort_by([("source", "ascending"), ("offset", "ascending")])


def cut_points(rng, data, count):
    """Random split points, many of them inside "8=FIX", inside prefixes and just around line breaks."""
    begins = [i for i in range(len(data)) if data.startswith(b"8=FIX", i)]
    breaks = [i for i in range(len(data)) if data[i] == 0x0A]
    points = set()
    while len(points) < count:
        kind = rng.randrange(4)
        if kind == 0:
            points.add(rng.choice(begins) + rng.randrange(0, 5))  # at or inside "8=FIX"
        elif kind == 1:
            points.add(rng.choice(breaks) + rng.randrange(0, 12))  # at a line start or inside a prefix
        else:
            points.add(rng.randrange(1, len(data)))
    return sorted(p for p in points if 0 < p < len(data))


@pytest.mark.parametrize(
    "seed, crlf, delimiter",
    [(1, False, None), pytest.param(2, True, None, marks=skip_under_sanitizer),
     pytest.param(3, False, "|", marks=skip_under_sanitizer), pytest.param(4, True, "^A", marks=skip_under_sanitizer)],
)
def test_byte_ranges_give_the_rows_of_one_read(tmp_path, seed, crlf, delimiter):
    rng = random.Random(seed)
    data = timestamped_log(700, seed=seed, damage=0.15, crlf=crlf)
    if delimiter:
        data = data.replace(b"\x01", delimiter.encode())
    path = tmp_path / "mutated.log"
    path.write_bytes(data)
    expected = plain(whole(path, delimiter=delimiter))
    assert expected.num_rows > 550
    garbles = sum(isinstance(record, logs.LogGarble) for record in logs.read(path, delimiter=delimiter))
    plan = plan_columns(TAGS)
    options = ReadOptions(delimiter="auto" if seed == 3 else delimiter)
    for _ in range(3):
        bounds = [0, *cut_points(rng, data, rng.randrange(5, 60)), len(data)]
        counted = []
        for start, end in zip(bounds, bounds[1:]):
            counted += part_batches(Part(str(path), start, end), plan, options, TableOptions(batch_size=50))
        got = pa.Table.from_batches([item.batch for item in counted], schema=source_schema(plan))
        # Ranges come in file order, so the rows must already be in order: no sort needed to match.
        assert got.column("offset").to_pylist() == expected.column("offset").to_pylist()
        assert plain(got).equals(expected)
        # Each garble record too falls in exactly one range.
        assert sum(item.garbles for item in counted) == garbles


def test_split_files_and_blocksize(tmp_path):
    big = tmp_path / "big.log"
    big.write_bytes(b"x" * 1000)
    packed = tmp_path / "big.log.gz"
    packed.write_bytes(gzip.compress(b"x" * 5000))
    parts = split_files([big, packed], 300)
    assert parts == [Part(str(big), 0, 250), Part(str(big), 250, 500), Part(str(big), 500, 750),
                     Part(str(big), 750, 1000), Part(str(packed))]
    assert split_files([big], None) == [Part(str(big))]
    assert [parse_blocksize(text) for text in ("256 MiB", "64MB", "1.5 KiB", 10, None)] == [
        256 << 20, 64_000_000, 1536, 10, None]
    for bad in ("12 parsecs", "-1", 0, 1.5, True):
        with pytest.raises((ValueError, TypeError)):
            parse_blocksize(bad)


@pytest.fixture
def log_files(tmp_path):
    """Three logs: two plain (one large enough to be split), one gzip-compressed."""
    paths = []
    for seed, count in [(11, 1500), (12, 300)]:
        path = tmp_path / f"session-{seed}.log"
        path.write_bytes(timestamped_log(count, seed=seed, damage=0.1))
        paths.append(path)
    packed = tmp_path / "archive.log.gz"
    packed.write_bytes(gzip.compress(timestamped_log(400, seed=13, damage=0.1)))
    paths.append(packed)
    return paths


@pytest.mark.parametrize("workers", [1, pytest.param(2, marks=skip_under_sanitizer)])
def test_to_parquet_gives_the_rows_of_one_read(tmp_path, log_files, workers):
    expected = plain(pa.concat_tables([whole(path) for path in log_files]))
    read_bytes = []
    out = tmp_path / f"dataset-{workers}"
    summary = logs.to_parquet(log_files, out, TAGS, workers=workers, blocksize="40 KiB", batch_size=256,
                              progress=read_bytes.append)
    assert len(summary.files) > len(log_files)  # the large file went in ranges
    assert summary.rows == expected.num_rows
    # The bar counts bytes of the files as stored, compressed or not, over all inputs.
    assert sum(read_bytes) == sum(path.stat().st_size for path in log_files)
    got = pq.read_table(out)
    assert got.schema.field("source").type == pa.dictionary(pa.int32(), pa.string())
    assert plain(got).equals(expected)
    garbles = sum(int(pq.read_metadata(f).metadata[b"kavlo.garble_records"]) for f in summary.files)
    assert garbles == summary.garble_records > 0
    with pytest.raises(FileExistsError):
        logs.to_parquet(log_files, out, TAGS, workers=1)
    assert logs.to_parquet(log_files[:1], out, TAGS, workers=1, overwrite=True).rows < summary.rows


@skip_under_sanitizer
def test_read_logs_computes_the_rows_of_one_read(log_files):
    dask = pytest.importorskip("dask")
    distributed = pytest.importorskip("distributed")
    from kavlo.dask import read_logs

    expected = plain(pa.concat_tables([whole(path) for path in log_files])).to_pandas()
    frame = read_logs(log_files, TAGS, blocksize="40 KiB", batch_size=500)
    assert frame.npartitions > len(log_files)
    assert list(frame.columns) == ["source", "offset", "prefix_time", *expected.columns[3:]]

    def rows(result):
        table = pa.Table.from_pandas(result.reset_index(drop=True), preserve_index=False)
        return plain(table).to_pandas()

    with dask.config.set(scheduler="synchronous"):
        assert rows(frame.compute()).equals(expected)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False, dashboard_address=":0") as cluster:
        with distributed.Client(cluster):
            assert rows(frame.compute()).equals(expected)


# One fresh interpreter where neither extra is installed: each call names the extra it needs.
MISSING_EXTRAS = """
import sys
for name in ("pyarrow", "dask", "pandas", "distributed"):
    sys.modules[name] = None  # as if it were not installed
import kavlo, kavlo.logs, kavlo.dask, kavlo.tags
for call, extra in [
    (lambda: kavlo.logs.to_arrow([b""], [35]), "arrow"),
    (lambda: list(kavlo.logs.to_arrow_batches([b""], [35])), "arrow"),
    (lambda: kavlo.logs.to_parquet([], "out", [35]), "arrow"),
    (lambda: kavlo.dask.read_logs(["x.log"], [35]), "dask"),
]:
    try:
        call()
    except ImportError as error:
        assert f"pip install 'kavlo[{extra}]'" in str(error), str(error)
        assert isinstance(error.__cause__, ImportError)
    else:
        raise AssertionError("no ImportError")
"""


def test_a_missing_extra_is_named(run_python):
    run_python(MISSING_EXTRAS)


def test_importing_kavlo_imports_no_extra(run_python):
    run_python(
        "import sys, kavlo, kavlo.logs, kavlo.dask, kavlo.tags, kavlo.cli\n"
        "loaded = {'pyarrow', 'dask', 'pandas', 'distributed', 'numpy'} & set(sys.modules)\n"
        "assert not loaded, loaded"
    )
