"""Repair mode: a whole line that is one message but for one fault is read as a repaired message, only when asked."""

import asyncio
import copy
import json
import pickle

import pytest

from kavlo import GarbledReason, RawMessage
from kavlo._logs import repaired_message
from kavlo.errors import GarbledError
from kavlo.logs import LogGarble, LogMessage, LogText, aread, read, to_arrow, to_arrow_batches, to_parquet
from log_corpus import skip_under_sanitizer
from support import frame
from test_cli import kavlo_run
from test_logs import F1, LONG_BODY, UNENDED, as_tuples

SOH = b"\x01"
R = GarbledReason
# The two near misses of public sample logs, small: a last field with no trailing "|" (its CheckSum
# right), and a BodyLength that overstates the body (its CheckSum right over the line as written).
UNENDED_BAR = b"8=FIX.4.2|9=5|35=0|10=161"
SHORT_BODY = frame(b"35=0\x0158=hello\x01", length=b"3")
BAD_SUM_UNENDED = b"8=FIX.4.2\x019=5\x0135=0\x0110=162"
MISSING = "missing_final_delimiter"
LENGTH = "body_length_mismatch"


def kinds(records):
    """Each record as ("M", repaired) or ("G", reason) or ("T",)."""
    out = []
    for record in records:
        if type(record) is LogMessage:
            out.append(("M", record.repaired))
        elif type(record) is LogGarble:
            out.append(("G", record.reason))
        else:
            assert type(record) is LogText
            out.append(("T",))
    return out


# (log, delimiter, what each message read with repair=True is: None or why it was repaired).
# What must not be repaired is here too: a wrong checksum, two frames on a line, a frame behind
# the line's, a prefix or text on the line, both faults at once, text.
CASES = {
    "unended, bar": (UNENDED_BAR + b"\n" + F1.replace(SOH, b"|") + b"\n", b"|", [MISSING, None]),
    "unended, soh, last line": (F1 + b"\r\n" + UNENDED, None, [None, MISSING]),
    "unended, caret-A": (UNENDED.replace(SOH, b"^A") + b"\n", b"^A", [MISSING]),
    "length 404 for 375": (LONG_BODY + b"\n" + F1, None, [LENGTH, None]),
    "length 404 for 375, bar, last line": (b"INFO up\n" + LONG_BODY.replace(SOH, b"|"), b"|", [LENGTH]),
    "length short, text behind": (SHORT_BODY + b"\nINFO after\n", None, [LENGTH]),
    "checksum wrong": (BAD_SUM_UNENDED + b"\n" + F1, None, [None]),
    "two frames on a line": (UNENDED + F1 + b"\n", None, [None]),
    "a frame behind": (LONG_BODY + F1 + b"\n", None, [None]),
    "prefix in front": (b"12:00:01 : " + UNENDED + b"\n", None, []),
    "text behind": (UNENDED + b" ok\n", None, []),
    "both faults": (LONG_BODY[:-1] + b"\n", None, []),
    "two frames of one line, strict": (F1[:-1] + b"\n" + F1[:-1], None, [MISSING, MISSING]),
}


@pytest.mark.parametrize("chunk", [1, 7, 1 << 20])
@pytest.mark.parametrize("name", list(CASES))
def test_repair_reads_whole_lines_only(name, chunk):
    log, delimiter, expected = CASES[name]
    chunks = [log[i : i + chunk] for i in range(0, len(log), chunk)]
    repaired = list(read(chunks, delimiter=delimiter, repair=True))
    assert [kind[1] for kind in kinds(repaired) if kind[0] == "M"] == expected
    # Never by default: the records are those of a read without the option, none of them repaired.
    plain = list(read(chunks, delimiter=delimiter))
    assert as_tuples(plain) == as_tuples(read(chunks, delimiter=delimiter, repair=False))
    assert [kind for kind in kinds(plain) if kind[0] == "M"] == [("M", None)] * expected.count(None)
    if all(reason is None for reason in expected):
        assert as_tuples(repaired) == as_tuples(plain)
    # Nothing but the line changes: each repaired message stands where a garble line stood.
    assert len(repaired) == len(plain)
    for with_repair, without in zip(repaired, plain):
        if type(with_repair) is LogMessage and with_repair.repaired is not None:
            assert type(without) is LogGarble and without.offset == with_repair.offset
        else:
            assert as_tuples([with_repair]) == as_tuples([without])


def test_repaired_messages_are_raw_messages_split_right():
    unended, long_body = (r for r in read([UNENDED + b"\n" + LONG_BODY + b"\n"], repair=True))
    assert type(unended.message) is RawMessage and type(long_body.message) is RawMessage
    # The missing delimiter is added: the frame is the line and its SOH, as the stream would have cut it.
    assert unended.message.bytes == UNENDED + SOH and unended.offset == 0 and unended.prefix == b""
    assert unended.message.entries()[-1] == (10, UNENDED[-3:])
    # The BodyLength one is the frame as written, with the declared length.
    assert long_body.message.bytes == LONG_BODY and long_body.offset == len(UNENDED) + 1
    assert long_body.message.get(9) == b"404" and long_body.message.get(55) == b"IBM"
    assert [tag for tag, _ in long_body.message.entries()] == [8, 9, 35, 49, 56, 11, 55, 54, 38, 58, 10]
    assert "repaired='body_length_mismatch'" in repr(long_body)
    assert "repaired" not in repr(LogMessage(0, b"", unended.message))
    # Records pickle and copy: the BodyLength frame is split again as written.
    for back in (pickle.loads(pickle.dumps(long_body)), copy.deepcopy(long_body)):
        assert back.repaired == LENGTH and back.message.entries() == long_body.message.entries()
    with pytest.raises(GarbledError):
        wrong = b"10=%03d" % ((int(UNENDED[-3:]) + 1) % 256)
        pickle.loads(pickle.dumps(unended.message).replace(b"10=" + UNENDED[-3:], wrong))
    with pytest.raises(ValueError):
        repaired_message(F1)  # a valid frame was never repaired for its BodyLength


def test_repair_with_copy_strict_and_aread():
    log = UNENDED + b"\nINFO x\n" + LONG_BODY
    copied = list(read([log], repair=True, copy=True))
    assert kinds(copied) == [("M", MISSING), ("T",), ("M", LENGTH)]
    # strict: still tiles the input; the line break behind a repaired message is garble, as behind any.
    strict = list(read([log], repair=True, strict=True))
    assert kinds(strict) == [("M", MISSING), ("G", R.missing_begin_string), ("M", LENGTH)]
    assert strict[1].data == b"\nINFO x\n"

    async def collect():
        async def chunks():
            for at in range(0, len(log), 5):
                yield log[at : at + 5]

        return [record async for record in aread(chunks(), repair=True)]

    assert as_tuples(asyncio.run(collect())) == as_tuples(read([log], repair=True))


def test_a_long_line_is_never_repaired_and_the_lines_behind_it_still_are():
    # Past twice the frame limit the search for the line's end stops; the lines behind still repair.
    log = UNENDED + b"x" * (3 << 20) + b"\n" + UNENDED + b"\n"
    assert [kind for kind in kinds(read([log], repair=True, chunk_size=65536)) if kind[0] == "M"] == [("M", MISSING)]


@pytest.mark.parametrize(
    "args, kwargs, error",
    [((), {}, TypeError), (("8=FIX",), {}, TypeError), ((LONG_BODY,), {"extra_length_tags": [9000]}, TypeError),
     ((LONG_BODY,), {"extra_length_tags": (-1,)}, OverflowError), ((LONG_BODY[:-1],), {}, ValueError),
     ((b"x" + LONG_BODY,), {}, ValueError)],
)
def test_repaired_message_refuses_other_arguments(args, kwargs, error):
    with pytest.raises(error):
        repaired_message(*args, **kwargs)
    assert repaired_message(LONG_BODY, extra_length_tags=(9000,)).bytes == LONG_BODY


def _cli_log(tmp_path):
    path = tmp_path / "near.log"
    path.write_bytes(F1.replace(SOH, b"|") + b"\n" + UNENDED_BAR + b"\n" + LONG_BODY.replace(SOH, b"|") + b"\n")
    return path


def test_cli_repair_in_summary_json_and_check(tmp_path):
    path = _cli_log(tmp_path)
    (summary,) = map(json.loads, kavlo_run("--summary", "--json", "--repair", "--delimiter", "|", path).stdout.splitlines())
    assert (summary["messages"], summary["garbles"], summary["repaired"]) == (3, 0, 2)
    assert summary["repair_reasons"] == {MISSING: 1, LENGTH: 1}
    (plain,) = map(json.loads, kavlo_run("--summary", "--json", "--delimiter", "|", path).stdout.splitlines())
    assert (plain["messages"], plain["garbles"]) == (1, 2) and "repaired" not in plain
    text = kavlo_run("--summary", "--repair", "--delimiter", "|", path).stdout.decode()
    assert "repaired      2 messages (among the messages)" in text and f"{MISSING:<42}{1:>10}" in text
    lines = [json.loads(line) for line in kavlo_run("--json", "--repair", "--delimiter", "|", path).stdout.splitlines()]
    assert [line.get("repaired") for line in lines] == [None, MISSING, LENGTH]
    assert lines[1]["fields"][-1] == [10, "161"] and lines[1]["prefix"] == ""
    # --check still reports them: they are faults the reader asked to read through.
    checked = kavlo_run("--check", "--repair", "--delimiter", "|", path)
    assert checked.returncode == 1 and b"repaired messages (--repair): 2" in checked.stderr
    assert kavlo_run("--repair", "--delimiter", "|", path).returncode == 0


def test_tables_count_repaired_rows(tmp_path):
    pytest.importorskip("pyarrow")
    log = UNENDED + b"\n" + F1 + b"\n" + LONG_BODY + b"\n"
    table = to_arrow([log], [35, 9], repair=True)
    assert table.column("MsgType").to_pylist() == ["D", "0", "D"]
    assert table.column("offset").to_pylist() == [0, len(UNENDED) + 1, len(UNENDED) + len(F1) + 2]
    metadata = table.schema.metadata
    assert metadata[b"kavlo.repaired_records"] == b"2" and metadata[b"kavlo.garble_records"] == b"0"
    plain = to_arrow([log], [35])
    assert plain.num_rows == 1 and b"kavlo.repaired_records" not in plain.schema.metadata
    batches = list(to_arrow_batches([log], [35], repair=True, batch_size=1))
    assert [b.schema.metadata[b"kavlo.repaired_records"] for b in batches] == [b"1", b"0", b"1"]
    path = tmp_path / "near.log"
    path.write_bytes(log)
    summary = to_parquet([str(path)], str(tmp_path / "out"), [35], workers=1, repair=True)
    assert (summary.rows, summary.repaired_records) == (3, 2)
    import pyarrow.parquet as pq

    assert pq.read_schema(tmp_path / "out" / "_common_metadata").metadata[b"kavlo.repaired_records"] == b"2"
    assert to_parquet([str(path)], str(tmp_path / "plain"), [35], workers=1).repaired_records is None
    # In byte ranges: every repaired line counted once, by the range its "8" lies in.
    many = tmp_path / "many.log"
    many.write_bytes(log * 60)
    ranged = to_parquet([str(many)], str(tmp_path / "ranged"), [35, 9], workers=2, blocksize=4096, repair=True)
    whole = to_arrow(str(many), [35, 9], repair=True)
    assert (ranged.rows, ranged.repaired_records) == (whole.num_rows, 120) == (180, 120)
    rows = pq.read_table(tmp_path / "ranged").sort_by("offset")
    assert rows.column("offset").to_pylist() == whole.column("offset").to_pylist()
    done = kavlo_run("--parquet", tmp_path / "cli", "--tags", "35", "--repair", "--check", path)
    assert done.returncode == 1 and b"repaired messages among them: 2" in done.stderr


@skip_under_sanitizer
def test_dask_partitions_read_with_repair(tmp_path):
    dask = pytest.importorskip("dask")
    pytest.importorskip("pandas")
    from kavlo.dask import read_logs

    path = tmp_path / "near.log"
    path.write_bytes((UNENDED + b"\n" + F1 + b"\n" + LONG_BODY + b"\n") * 40)
    with dask.config.set(scheduler="synchronous"):
        frame = read_logs([str(path)], [35], blocksize=2048, repair=True).compute()
    assert sorted(frame["offset"]) == to_arrow(str(path), [35], repair=True).column("offset").to_pylist()
    assert len(frame) == 120


@pytest.mark.parametrize(
    "options, rows, repaired",
    [
        # Exploded: the repaired market data gives a row per entry, as a message read whole would.
        ({"explode": "NoMDEntries"}, [("D", None, None), ("W", "0", 0), ("W", "1", 1), ("D", None, None)], b"1"),
        # A filter keeps or drops a repaired message as it does any other.
        ({"where": "MsgType = W"}, [("W", "0", None)], b"1"),
        ({"where": "MsgType = D"}, [("D", None, None), ("D", None, None)], b"0"),
    ],
)
def test_repaired_rows_follow_groups_and_filters(options, rows, repaired):
    pytest.importorskip("pyarrow")
    order = frame(b"35=D\x0111=A\x01", begin=b"FIX.4.4")
    market = frame(b"35=W\x0155=X\x01268=2\x01269=0\x01270=1\x01269=1\x01270=2\x01", begin=b"FIX.4.4")[:-1]
    log = order + b"\n" + market + b"\n" + order + b"\n"
    table = to_arrow([log], [35, 269], repair=True, **options)
    entry = table.column("entry").to_pylist() if "entry" in table.column_names else [None] * table.num_rows
    assert list(zip(table.column("MsgType").to_pylist(), table.column("MDEntryType").to_pylist(), entry)) == rows
    assert table.schema.metadata[b"kavlo.repaired_records"] == repaired
