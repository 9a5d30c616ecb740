"""The command line's --parquet, --csv and --workers: the same rows as to_arrow, counted bytes, clear errors."""

import gzip
import io

import pytest

from kavlo import _cli_tables, cli, logs
from log_corpus import LazyModule, skip_under_sanitizer, timestamped_log

pa = LazyModule("pyarrow")
pq = LazyModule("pyarrow.parquet")
pa_csv = LazyModule("pyarrow.csv")

TAGS = "MsgType,Symbol,MsgSeqNum,Price,SendingTime,58"


@pytest.fixture
def inputs(tmp_path):
    plain = tmp_path / "orders.log"
    plain.write_bytes(timestamped_log(600, seed=21, damage=0.1))
    packed = tmp_path / "older.log.gz"
    packed.write_bytes(gzip.compress(timestamped_log(200, seed=22, damage=0.1)))
    return [plain, packed]


def expected_rows(paths):
    tables = []
    for path in paths:
        table = logs.to_arrow(path, TAGS.split(",")).replace_schema_metadata(None)
        tables.append(table.add_column(0, "source", pa.array([str(path)] * table.num_rows)))
    return pa.concat_tables(tables)


@pytest.mark.parametrize("workers", ["1", pytest.param("2", marks=skip_under_sanitizer)])
def test_parquet_and_csv_hold_the_rows_of_to_arrow(tmp_path, inputs, workers, capsys, monkeypatch):
    bars = []

    class Recording(_cli_tables._Bar):
        def __init__(self, names, show):
            super().__init__(names, show)
            bars.append(self)

    monkeypatch.setattr(_cli_tables, "_Bar", Recording)
    expected = expected_rows(inputs)
    out = tmp_path / "dataset"
    assert cli.main(["--parquet", str(out), "--tags", TAGS, "--workers", workers, *map(str, inputs)]) == 0
    # The bar counts the bytes of the files as stored, compressed or not, over all inputs.
    assert bars[-1].done == sum(path.stat().st_size for path in inputs)
    got = pq.read_table(out)
    got = got.set_column(0, "source", got.column(0).cast(pa.string())).replace_schema_metadata(None)
    assert got.sort_by([("source", "ascending"), ("offset", "ascending")]).equals(
        expected.sort_by([("source", "ascending"), ("offset", "ascending")]))
    assert f"wrote {expected.num_rows:,} rows" in capsys.readouterr().err

    if workers != "1":
        return  # the CSV is made from the same parts
    csv_path = tmp_path / "rows.csv"
    assert cli.main(["--csv", str(csv_path), "--tags", TAGS, "--workers", workers, *map(str, inputs)]) == 0
    from_csv = pa_csv.read_csv(csv_path, convert_options=pa_csv.ConvertOptions(column_types=expected.schema, strings_can_be_null=True))
    assert from_csv.column("offset").equals(expected.column("offset"))
    assert from_csv.column("Symbol").equals(expected.column("Symbol"))
    assert from_csv.column("Price").equals(expected.column("Price"))
    # --check fails on garble, as it does for the text output.
    assert cli.main(["--csv", str(csv_path), "--tags", TAGS, "--force", "--check", str(inputs[0])]) == 1


def test_csv_from_standard_input(tmp_path, inputs, monkeypatch):
    monkeypatch.setattr("sys.stdin", io.TextIOWrapper(io.BytesIO(inputs[0].read_bytes())))
    out = tmp_path / "stdin.csv"
    assert cli.main(["--csv", str(out), "--tags", "MsgType,Price", "-"]) == 0
    assert pa_csv.read_csv(out).num_rows == logs.to_arrow(inputs[0], [35]).num_rows


@pytest.mark.parametrize(
    "args, text",
    [
        (["--parquet", "OUT", "in.log"], "needs --tags"),
        (["--parquet", "OUT", "--csv", "x", "--tags", "35", "in.log"], "cannot be combined"),
        (["--parquet", "OUT", "--json", "--tags", "35", "in.log"], "cannot be combined with --json"),
        (["--parquet", "OUT", "--tags", "35", "-"], "standard input"),
        (["--workers", "2", "in.log"], "only to --parquet and --csv"),
        (["--parquet", "OUT", "--tags", "35", "--workers", "0", "in.log"], "number of processes"),
        (["--parquet", "OUT", "--tags", "35", "--workers", "two", "in.log"], "number of processes"),
    ],
)
def test_bad_table_options_exit_2(args, text, capsys):
    assert cli.main(args) == 2
    assert text in capsys.readouterr().err


def test_existing_output_and_unreadable_input_exit_2(tmp_path, inputs, capsys):
    out = tmp_path / "dataset"
    assert cli.main(["--parquet", str(out), "--tags", "35", str(inputs[0])]) == 0
    assert cli.main(["--parquet", str(out), "--tags", "35", str(inputs[0])]) == 2
    assert "already holds a dataset" in capsys.readouterr().err
    assert cli.main(["--parquet", str(out), "--tags", "35", "--force", str(inputs[0])]) == 0
    assert cli.main(["--parquet", str(out), "--tags", "35", "--force", str(tmp_path / "missing.log")]) == 2
    assert "missing.log" in capsys.readouterr().err
