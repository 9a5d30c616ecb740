"""The prefix columns of tables: each format, auto's choice, time zones, failures, regular expressions, sample-style logs."""

import datetime
import json
import re
import zoneinfo

import pytest

from kavlo import _parquet, cli, logs
from kavlo._options import PrefixOptions, ReadOptions, TableOptions
from kavlo._ranges import split_files
from kavlo._tables import plan_columns, table_of
from log_corpus import LazyModule, frame

pa = LazyModule("pyarrow")
pc = LazyModule("pyarrow.compute")

UTC = datetime.timezone.utc
HEARTBEAT = frame(b"FIX.4.2", [(35, b"0"), (52, b"20231218-10:11:10.000")])


def utc(text):
    """Nanoseconds since the epoch of an ISO text in UTC (nine fraction digits at most)."""
    whole, _, fraction = text.partition(".")
    moment = datetime.datetime.fromisoformat(whole).replace(tzinfo=UTC)
    return int(moment.timestamp()) * 10**9 + int((fraction + "0" * 9)[:9])


def failures_of(table):
    return json.loads(table.schema.metadata[b"kavlo.conversion_failures"])


def prefix_table(prefixes, **options):
    data = b"".join(prefix + HEARTBEAT + b"\n" for prefix in prefixes)
    return logs.to_arrow([data], ["MsgType"], prefix_columns=("time", "direction", "prefix"), **options)


# One prefix per row: the format named, the time it gives (UTC) and the direction.
FORMATS = [
    ("quickfix", b"20231218-10:11:12.123 : ", "2023-12-18T10:11:12.123", None),
    ("log4j", b"2026-03-02 09:00:00.000 INFO  IN: ", "2026-03-02T09:00:00", "in"),
    ("log4j", b"2026-03-02 09:00:00,250 INFO  OUT: ", "2026-03-02T09:00:00.25", "out"),
    ("viewer", b"04/10/2006  15:20:27:   <== ", "2006-04-10T15:20:27", "in"),
    ("viewer", b"04/10/2006  15:20:28:   ==> ", "2006-04-10T15:20:28", "out"),
    ("iso8601", b"2026-03-02T10:11:12.123+01:00 ", "2026-03-02T09:11:12.123", None),
    ("iso8601", b"2026-03-02T10:11:12.5-05:30 -> ", "2026-03-02T15:41:12.5", "out"),
    ("iso8601", b"2026-03-02T10:11:12Z Received ", "2026-03-02T10:11:12", "in"),
    ("timestamp", b"seq 12 <- 20231218-10:11:12 ", "2023-12-18T10:11:12", "in"),
    ("epoch_s", b"1700000000.5 Sent ", "2023-11-14T22:13:20.5", "out"),
    ("epoch_ms", b"1700000000123 incoming ", "2023-11-14T22:13:20.123", "in"),
    ("epoch_us", b"1700000000123456 outgoing ", "2023-11-14T22:13:20.123456", "out"),
    ("epoch_ns", b"1700000000123456789 ", "2023-11-14T22:13:20.123456789", None),
]


@pytest.mark.parametrize("name, prefix, time, direction", FORMATS, ids=[f"{f[0]}-{i}" for i, f in enumerate(FORMATS)])
@pytest.mark.parametrize("chosen", ["named", "auto"])
def test_each_format(name, prefix, time, direction, chosen):
    table = prefix_table([prefix], prefix=name if chosen == "named" else "auto")
    assert table.schema.field("prefix_time").type == pa.timestamp("ns", tz="UTC")
    assert table.column("prefix_time").cast(pa.int64()).to_pylist() == [utc(time)]
    assert table.column("direction").to_pylist() == [direction]
    assert table.column("prefix").to_pylist() == [prefix.decode()]
    assert failures_of(table)["prefix_time"] == 0
    # The same parse gives a LogMessage its time and direction.
    (record,) = logs.read([prefix + HEARTBEAT])
    fields = record.prefix_fields(name if chosen == "named" else "auto")
    assert (fields.matched, fields.time_ns, fields.direction) == (True, utc(time), direction)
    assert fields.time == datetime.datetime(1970, 1, 1, tzinfo=UTC) + datetime.timedelta(microseconds=utc(time) // 1000)


def test_auto_decides_on_the_first_prefix_whatever_the_chunks():
    lines = [b"04/10/2006  15:20:%02d:   %s " % (i, b"<==" if i % 2 else b"==>") for i in range(30)]
    lines[7] = b"2006-04-10T15:20:07Z "  # not the viewer style: a failure, once viewer is chosen
    data = b"".join(line + HEARTBEAT + b"\n" for line in lines)
    tables = [logs.to_arrow([data[i : i + size] for i in range(0, len(data), size)], [35], chunk_size=size,
                            prefix_columns=["time", "direction"]) for size in (1, 7, 100, len(data))]
    assert all(table.equals(tables[0]) for table in tables)
    times = tables[0].column("prefix_time").cast(pa.int64()).to_pylist()
    assert times[0] == utc("2006-04-10T15:20:00") and times[7] is None
    assert tables[0].column("direction").to_pylist()[:3] == ["out", "in", "out"]
    assert failures_of(tables[0])["prefix_time"] == 1


def test_byte_ranges_read_by_the_format_of_the_whole_file(tmp_path):
    """A later range of a file decides "auto" by the file's first prefix, not its own."""
    lines = [b"04/10/2006  15:20:%02d:   <== " % (i % 60) for i in range(300)]
    lines[150:] = [b"1144682427 -> "] * 150  # epoch counts later on: failures of the viewer style
    path = tmp_path / "viewer.log"
    path.write_bytes(b"".join(line + HEARTBEAT + b"\n" for line in lines))
    table = TableOptions(batch_size=50, prefix=PrefixOptions(columns=("time", "direction")))
    plan = plan_columns([35], prefix=table.prefix)
    parts = split_files([path], path.stat().st_size // 4)
    assert len(parts) >= 3
    counted = [c for part in parts for c in _parquet.part_batches(part, plan, ReadOptions(), table)]
    ranges = table_of(pa, _parquet.source_schema(plan), plan.names, counted).drop_columns(["source"])
    whole = logs.to_arrow(path, [35], prefix_columns=("time", "direction"))
    assert ranges.equals(whole) and ranges.schema.metadata == whole.schema.metadata
    assert failures_of(whole)["prefix_time"] == 150


def local(zone, text):
    """Nanoseconds (UTC) of a wall-clock time in `zone`, by zoneinfo (fold 0: the earlier instant)."""
    moment = datetime.datetime.fromisoformat(text).replace(tzinfo=zoneinfo.ZoneInfo(zone))
    return int(moment.timestamp()) * 10**9


@pytest.mark.parametrize("zone", ["UTC", "Europe/Paris", "America/New_York", "Asia/Kolkata", "Australia/Lord_Howe"])
def test_naive_times_take_the_timezone_row_by_row(zone):
    # Around the spring and autumn changes of 2024 in Europe and the US, and an ambiguous hour.
    walls = ["2024-03-09T12:00:00", "2024-03-10T01:59:59", "2024-03-10T03:00:00", "2024-03-31T00:30:00",
             "2024-03-31T03:30:00", "2024-07-01T12:00:00", "2024-10-27T01:30:00", "2024-11-03T01:30:00",
             "2024-11-03T03:00:00", "2024-12-31T23:59:59"]
    prefixes = [wall.replace("T", " ").encode() + b".000 INFO  IN: " for wall in walls]
    prefixes.append(b"2024-07-01 12:00:00.000+02:00 OUT ")  # an offset of its own: the zone does not apply
    table = prefix_table(prefixes, timezone=zone)
    expected = [local(zone, wall) for wall in walls] + [utc("2024-07-01T10:00:00")]
    assert table.column("prefix_time").cast(pa.int64()).to_pylist() == expected
    records = list(logs.read([p + HEARTBEAT + b"\n" for p in prefixes]))
    assert [r.prefix_fields(timezone=zone).time_ns for r in records] == expected


def test_prefix_failures_are_counted_under_the_first_prefix_column():
    prefixes = [b"20231218-10:11:12 IN ", b"no time here -> ", b"20231318-10:11:12 OUT ", b"", b"20231218-25:00:00 ",
                b"20231218-10:11:13 "]
    table = prefix_table(prefixes)
    assert failures_of(table) == {"prefix_time": 3, "direction": 0, "prefix": 0, "MsgType": 0}
    assert table.column("prefix_time").null_count == 4
    assert table.column("direction").to_pylist() == ["in", "out", "out", None, None, None]
    data = [b"".join(p + HEARTBEAT + b"\n" for p in prefixes)]
    only_direction = logs.to_arrow(data, [35], prefix_columns=["direction"])
    assert only_direction.column_names == ["offset", "direction", "MsgType"]
    assert failures_of(only_direction) == {"direction": 1, "MsgType": 0}  # the prefix with no time of its shape


def test_no_prefix_parse_and_the_raw_prefix_alone():
    data = [b"20231218-10:11:12 IN " + HEARTBEAT + b"\n"]
    assert logs.to_arrow(data, [35], prefix=None).column_names == ["offset", "MsgType"]
    raw = logs.to_arrow(data, [35], prefix=None, prefix_columns=["prefix"])
    assert raw.column("prefix").to_pylist() == ["20231218-10:11:12 IN "]
    assert failures_of(raw) == {"prefix": 0, "MsgType": 0}


@pytest.mark.parametrize("unknown_every", [0, 7], ids=["every-row-known", "some-unknown"])
def test_directions_of_large_batches(unknown_every):
    """Batches of tens of thousands of rows (their buffers handed over once the lock is let go)
    give each row its own direction, and a validity bitmap where some are unknown."""
    markers = [b"IN", b"OUT", b"INFO"]
    picks = [2 if unknown_every and row % unknown_every == 0 else row % 2 for row in range(40_000)]
    data = [b"".join(b"20231218-10:11:12 " + markers[pick] + b" " + HEARTBEAT + b"\n" for pick in picks)]
    table = logs.to_arrow(data, [35], prefix_columns=["direction"])
    assert table.column("direction").to_pylist() == [(("in", "out", None))[pick] for pick in picks]


def test_a_regular_expression_with_named_groups():
    prefixes = [b"2026-03-02 09:00:00.125 [FIX.4.4:BANK->VENUE] IN: ", b"2026-03-02 09:00:01 [FIX.4.4:BANK->VENUE] Out: ",
                b"2026-03-02 25:00:00.0 [FIX.4.4:X->Y] IN: ", b"garbage ", b""]
    pattern = r"^(?P<time>\S+ \S+) \[(?P<session>[^\]]+)\] (?P<direction>\w+):"
    data = [b"".join(p + HEARTBEAT + b"\n" for p in prefixes)]
    table = logs.to_arrow(data, [35], prefix=re.compile(pattern), time_format="%Y-%m-%d %H:%M:%S.%f",
                          timezone="Europe/Paris")
    assert table.column_names == ["offset", "prefix_time", "session", "direction", "MsgType"]
    assert table.column("prefix_time").cast(pa.int64()).to_pylist() == [
        utc("2026-03-02T08:00:00.125"), None, None, None, None]  # the second has no fraction: no match of the format
    assert table.column("session").to_pylist() == ["FIX.4.4:BANK->VENUE"] * 2 + ["FIX.4.4:X->Y", None, None]
    assert table.column("direction").to_pylist() == ["in", "out", "in", None, None]
    # "garbage " does not match; two times do not read (no fraction; hour 25).
    assert failures_of(table) == {"prefix_time": 3, "session": 0, "direction": 0, "MsgType": 0}
    chosen = logs.to_arrow(data, [35], prefix=pattern, prefix_columns=["session", "prefix"], time_format="%Y")
    assert chosen.column_names == ["offset", "session", "prefix", "MsgType"]
    assert failures_of(chosen)["session"] == 1


def test_prefix_time_minus_sending_time():
    table = logs.to_arrow([b"20231218-10:11:12.500 : " + HEARTBEAT], ["SendingTime"])
    latency = pc.subtract(table.column("prefix_time"), table.column("SendingTime"))
    assert latency.to_pylist() == [datetime.timedelta(seconds=2.5)]
    try:
        import pandas
    except ImportError:
        pandas = None
    if pandas is not None:
        frame_ = table.to_pandas()
        assert (frame_.prefix_time - frame_.SendingTime).tolist() == [pandas.Timedelta(seconds=2.5)]
    try:
        import duckdb
    except ImportError:
        return
    times = table  # noqa: F841 (read by name in the query)
    # duckdb has no arithmetic on nanosecond zoned times (TIMESTAMPTZ_NS) yet: both columns are
    # cast to its microsecond TIMESTAMPTZ, which the same zone makes exact to the microsecond.
    seconds = duckdb.sql("select epoch(prefix_time::TIMESTAMPTZ - SendingTime::TIMESTAMPTZ) from times").fetchall()
    assert seconds == [(2.5,)]


@pytest.mark.parametrize(
    "options, error",
    [
        (dict(prefix="syslog"), ValueError),
        (dict(prefix=5), TypeError),
        (dict(prefix=r"(?P<time>"), ValueError),
        (dict(prefix=r"(?P<time>\S+)"), ValueError),  # a time group needs time_format
        (dict(prefix="quickfix", time_format="%Y"), ValueError),
        (dict(timezone="Mars/Olympus_Mons"), ValueError),
        (dict(timezone=1), TypeError),
        (dict(prefix_columns=["time", "session"]), ValueError),
        (dict(prefix_columns="time"), TypeError),
        (dict(prefix_columns=["time", "time"]), ValueError),
        (dict(prefix=None, prefix_columns=["time"]), ValueError),
        (dict(prefix=r"(?P<session>\S+)", prefix_columns=["direction"]), ValueError),
        (dict(prefix=r"(?P<MsgType>\S+)"), ValueError),  # the name of a tag column
    ],
)
def test_bad_prefix_options(options, error):
    with pytest.raises(error):
        logs.to_arrow([HEARTBEAT], ["MsgType"], **options)


# Small logs in the style of public sample logs: their only faults are lines of ordinary text.
SAMPLE_LOGS = {
    "quickfix": (
        b"20231218-10:11:12.123 : " + frame(b"FIX.4.2", [(35, b"A"), (34, b"1"), (49, b"BANK"), (56, b"VENUE")]) + b"\n"
        b"20231218-10:11:12.456 : " + frame(b"FIX.4.2", [(35, b"A"), (34, b"1"), (49, b"VENUE"), (56, b"BANK")]) + b"\n"
        b"20231218-10:11:42.000 : " + frame(b"FIX.4.2", [(35, b"0"), (34, b"2"), (49, b"BANK"), (56, b"VENUE")]) + b"\n",
        ["2023-12-18T10:11:12.123", "2023-12-18T10:11:12.456", "2023-12-18T10:11:42"], [None, None, None],
    ),
    "viewer": (
        b"Session FIX.4.2:BANK->VENUE log\n"
        b"04/10/2006  15:20:27:   <== " + frame(b"FIX.4.2", [(35, b"A"), (34, b"1")]) + b"\n"
        b"04/10/2006  15:20:27:   ==> " + frame(b"FIX.4.2", [(35, b"A"), (34, b"1")]) + b"\n"
        b"Heartbeat interval 30 seconds\n"
        b"04/10/2006  15:20:57:   ==> " + frame(b"FIX.4.2", [(35, b"0"), (34, b"2")]) + b"\n",
        ["2006-04-10T15:20:27", "2006-04-10T15:20:27", "2006-04-10T15:20:57"], ["in", "out", "out"],
    ),
    "log4j": (
        b"2026-03-02 09:00:00.000 INFO  session FIX.4.4:BANK->VENUE created\n"
        b"2026-03-02 09:00:00.100 INFO  OUT: " + frame(b"FIX.4.4", [(35, b"A"), (34, b"1")]) + b"\n"
        b"2026-03-02 09:00:00.200 INFO  IN: " + frame(b"FIX.4.4", [(35, b"A"), (34, b"1")]) + b"\n"
        b"2026-03-02 09:00:01.000 WARN  heartbeat late\n"
        b"2026-03-02 09:00:30.000 INFO  IN: " + frame(b"FIX.4.4", [(35, b"0"), (34, b"2")]) + b"\n",
        ["2026-03-02T09:00:00.1", "2026-03-02T09:00:00.2", "2026-03-02T09:00:30"], ["out", "in", "in"],
    ),
}


@pytest.mark.parametrize("style", list(SAMPLE_LOGS))
def test_sample_style_logs_pass_check_and_give_their_prefix_columns(style, tmp_path, capsys):
    data, times, directions = SAMPLE_LOGS[style]
    path = tmp_path / f"{style}.log"
    path.write_bytes(data)
    assert cli.main(["--check", "--summary", str(path)]) == 0, capsys.readouterr()
    table = logs.to_arrow(path, ["MsgType"], prefix_columns=["time", "direction"])
    assert table.column("prefix_time").cast(pa.int64()).to_pylist() == [utc(t) for t in times]
    assert table.column("direction").to_pylist() == directions
    assert failures_of(table) == {"prefix_time": 0, "direction": 0, "MsgType": 0}
    out = tmp_path / f"{style}.csv"
    assert cli.main(["--csv", str(out), "--tags", "35", "--prefix-columns", "time,direction", "--workers", "1",
                     "--no-progress", str(path)]) == 0
    lines = out.read_text().splitlines()
    assert lines[0] == '"source","offset","prefix_time","direction","MsgType"'
    assert [line.split(",")[3] for line in lines[1:]] == ['"%s"' % d if d else "" for d in directions]


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda c: c.parse_prefix(b"x", b"zz"), ValueError),
        (lambda c: c.parse_prefix(b"x", None), ValueError),
        (lambda c: c.parse_prefix("x", b"a"), TypeError),
        (lambda c: c.parse_prefix(b"x"), TypeError),
        (lambda c: c.Reader([35], b"s", 10, prefix=b"y"), ValueError),
        (lambda c: c.Reader([35], b"s", 10, prefix="a"), TypeError),
        (lambda c: c.Reader([35], b"s", 10, prefix_columns=b"tx"), ValueError),
        (lambda c: c.extract([], tuple, [35], b"s", prefix=b""), ValueError),
    ],
)
def test_native_prefix_arguments(call, error):
    from kavlo import _columns

    with pytest.raises(error):
        call(_columns)
