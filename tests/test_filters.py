"""The filter language: the native evaluator against the reference evaluator, the parse, usage errors, and where= on every route."""

import asyncio
import json
import random

import pytest

from kavlo import _columns, _filters, logs
from kavlo._filters import All, AnyOf, FilterError, Not, Term, compile_filter
from kavlo._logs import Reader
from kavlo.logs import LogMessage
from filter_reference import evaluate
from log_corpus import LazyModule, skip_under_sanitizer
from support import as_bytes, frame
from test_cli import kavlo_run

pa = LazyModule("pyarrow")
pq = LazyModule("pyarrow.parquet")

# The universe of generated messages: values of each tag (numbers that read and do not, times
# that parse and do not, empty values), some tags repeated as in groups.
VALUES = {
    35: [b"D", b"8", b"0", b"A"],
    54: [b"1", b"2", b"5"],
    55: [b"IBM", b"MSFT", b"", b"IB", b"ibm", b"IBM "],
    44: [b"1.5", b"1.50", b"-2", b"0", b"-0.0", b"abc", b"100", b"99.999", b"", b"00100", b".5", b"-", b"1.",
         b"123456789012345678901234567890.1", b"-123456789012345678901234567890.1", b"1e2"],
    38: [b"100", b"0100", b"100.000", b"5", b"-5"],
    52: [b"20260302-09:00:00", b"20260302-09:00:00.5", b"20260302-08:59:59.999999999", b"bad", b"20260230-00:00:00",
         b"20260302-08:59:60", b"20260302-09:00:00.0000000001"],
    9999: [b"x", b"y", b""],
}
REPEATED = (55, 44, 9999)
PREFIXES = [b"", b"20260302-09:00:00.000 IN: ", b"2026-03-02 08:00:00,5 OUT ", b"x <== ", b"INFO ", b"20260302-10:00:00 -> ",
            b"Received ", b"2026-03-02T09:00:00 SENT ", b"INFO 12 ==> "]

# What generated filters compare with: values, value names, numbers in other spellings, times
# in every literal form, quoted values.
CONSTANTS = {
    "MsgType": ["D", "8", "NewOrderSingle", "Heartbeat", "0"],
    "Side": ["1", "2", "SELL", "BUY"],
    "Symbol": ["IBM", "MSFT", "''", "IB", '"ibm"', "'IBM '"],
    "Price": ["1.5", "1.500", "-2", "0", "-0", "100", "99.999", ".5", "123456789012345678901234567890.10", "-1"],
    "38": ["100", "5", "-5", "100.0", "0100"],
    "SendingTime": ["20260302-09:00:00", "2026-03-02T09:00:00.5", "2026-03-02T09:00", "2026-03-02T10:00+01:00",
                    "20260302-08:59:59.999999999"],
    "9999": ["x", "y", "''"],
    "time": ["2026-03-02T09:00", "'2026-03-02 08:00:00.5'", "20260302-10:00:00", "2026-03-02T09:00:00Z"],
    "direction": ["in", "out", "IN"],
}
ORDERING = ["=", "!=", "<", "<=", ">", ">="]


def random_message(rng):
    body = b"35=" + rng.choice(VALUES[35]) + b"\x01"
    for tag, values in VALUES.items():
        if tag == 35 or rng.random() < 0.3:
            continue
        for _ in range(rng.choice((1, 1, 2)) if tag in REPEATED else 1):
            body += b"%d=%b\x01" % (tag, rng.choice(values))
    return frame(body, begin=b"FIX.4.4")


def random_log(rng, count):
    return b"".join(rng.choice(PREFIXES) + random_message(rng) + b"\n" for _ in range(count))


def random_term(rng):
    subject = rng.choice(list(CONSTANTS))
    constants = CONSTANTS[subject]
    if rng.random() < 0.25:
        values = ", ".join(rng.sample(constants, rng.randint(1, min(3, len(constants)))))
        return f"{subject} {rng.choice(['in', 'IN', 'not in'])} ({values})"
    op = rng.choice(["=", "!=", "in"] if subject == "direction" else ORDERING)
    if op == "in":
        return f"{subject} in ({rng.choice(constants)})"
    return f"{subject} {op} {rng.choice(constants)}"


def random_filter(rng, depth=0):
    roll = rng.random()
    if depth >= 3 or roll < 0.4:
        return random_term(rng)
    if roll < 0.55:
        return f"{rng.choice(['not', 'NOT', 'Not'])} {random_filter(rng, depth + 1)}"
    joined = rng.choice([" and ", " AND ", " or ", " Or "])
    parts = [random_filter(rng, depth + 1) for _ in range(rng.randint(2, 3))]
    return "(" + joined.join(parts) + ")"


def kept_offsets(records):
    return [record.offset for record in records if type(record) is LogMessage]


def native_kept(log, where, chunk=1 << 20):
    reader = Reader(where=where)
    records = []
    for at in range(0, len(log), chunk):
        records += reader.feed(log[at : at + chunk])
    return kept_offsets(records + reader.finish())


def test_native_evaluator_keeps_what_the_reference_keeps():
    """Random filters over a small universe of tags, values and prefixes: the native readers
    (records and table rows) keep exactly the messages the reference evaluator keeps."""
    rng = random.Random(25)
    log = random_log(rng, 300)
    every = [record for record in logs.read([log]) if type(record) is LogMessage]
    kept_counts = set()
    for round_ in range(400):
        text = random_filter(rng)
        compiled = compile_filter(text)
        expected = [record.offset for record in every
                    if evaluate(compiled.tree, record.message.entries(), record.prefix)]
        assert native_kept(log, compiled.program, chunk=rng.choice((7, 1 << 20))) == expected, text
        if round_ % 20 == 0:
            reader = _columns.Reader((35,), b"s", 1 << 20, where=compiled.program)
            batches = reader.feed(log) + reader.finish()
            rows = sum(batch[0] for batch in batches)
            assert rows == len(expected), text
        kept_counts.add(min(len(expected), 1) + (len(expected) == len(every)))
    assert kept_counts == {0, 1, 2}, "filters that keep none, some and all turned up"


@pytest.mark.parametrize(
    "text, tree",
    [
        ("35=D", Term("field", 35, "=", "bytes", (b"D",))),
        ("MsgType = NewOrderSingle", Term("field", 35, "=", "bytes", (b"D",))),
        ("Side in (BUY, 2)", Term("field", 54, "in", "bytes", (b"1", b"2"))),
        ("Side NOT IN (BUY)", Not(Term("field", 54, "in", "bytes", (b"1",)))),
        ("Price >= 1.50", Term("field", 44, ">=", "number", ("1.50",))),
        ("MsgSeqNum != 007", Term("field", 34, "!=", "number", ("007",))),
        ("Text = 'two words, (and) = <>'", Term("field", 58, "=", "bytes", (b"two words, (and) = <>",))),
        ('Text = "it\'s"', Term("field", 58, "=", "bytes", (b"it's",))),
        ("Text = ''", Term("field", 58, "=", "bytes", (b"",))),
        ("direction = in", Term("direction", 0, "=", "direction", (1,))),
        ("direction in (OUT, in)", Term("direction", 0, "in", "direction", (2, 1))),
        ("time >= 2026-03-02T09:00", Term("time", 0, ">=", "time", (1772442000 * 10**9,))),
        ("time < 2026-03-02T10:00:00.5+01:00", Term("time", 0, "<", "time", (1772442000 * 10**9 + 5 * 10**8,))),
        ("SendingTime = 20260302-09:00:00.123456789123", Term("field", 52, "=", "time", (1772442000123456789,))),
        ("time > 2026-03-02", Term("time", 0, ">", "time", (1772409600 * 10**9,))),
        # NOT binds tightest, then AND, then OR; keywords in any case.
        ("not 35=D and 54=1 or 55=X", AnyOf((All((Not(Term("field", 35, "=", "bytes", (b"D",))),
                                                   Term("field", 54, "=", "bytes", (b"1",)))),
                                              Term("field", 55, "=", "bytes", (b"X",))))),
        ("35=D AnD (54=1 oR 55=X)", All((Term("field", 35, "=", "bytes", (b"D",)),
                                          AnyOf((Term("field", 54, "=", "bytes", (b"1",)),
                                                 Term("field", 55, "=", "bytes", (b"X",))))))),
        ("NOT NOT 55=and", Not(Not(Term("field", 55, "=", "bytes", (b"and",))))),
        ("9999 = Side", Term("field", 9999, "=", "bytes", (b"Side",))),
    ],
)
def test_parse(text, tree):
    assert compile_filter(text).tree == tree


def test_repeated_filters_all_hold_and_a_naive_time_takes_the_timezone():
    both = compile_filter(["35=D", "Side=SELL"])
    assert both.tree == All((Term("field", 35, "=", "bytes", (b"D",)), Term("field", 54, "=", "bytes", (b"2",))))
    from zoneinfo import ZoneInfo

    paris = compile_filter("time >= 2026-03-02T10:00", ZoneInfo("Europe/Paris"))
    assert paris.tree == compile_filter("time >= 2026-03-02T09:00").tree


@pytest.mark.parametrize(
    "text, message, position",
    [
        ("", "the filter is empty", 0),
        ("   ", "the filter is empty", 3),
        ("MsgType", "expected =, !=, <, <=, >, >=, IN or NOT IN after 'MsgType'", 7),
        ("Nope = 1", "'Nope' is neither a tag number nor a FIX field name", 0),
        ("35 = D and Msgtype = D", "'Msgtype' is neither a tag number", 11),
        ("99999999999 = 1", "tag 99999999999 is out of range", 0),
        ("Side = SOLD", "the names are AS_DEFINED, BORROW, BUY,", 7),
        ("327 = ORDER_INFLUX", "give the value, 1 or E", 6),
        ("Side in (1, SOLD)", "'SOLD' is neither a value of Side", 12),
        ("Price > abc", "'abc' is not a number: 44 (Price) is a PRICE field", 8),
        ("Price > 1e5", "'1e5' is not a number", 8),
        ("SendingTime > yesterday", "'yesterday' is not a time", 14),
        ("SendingTime > 2026-02-30", "'2026-02-30' is not a time", 14),
        ("time > 2026-03-02T25:00", "is not a time", 7),
        ("direction = up", "'up' is not a direction: in or out", 12),
        ("direction > in", "direction takes =, != or IN", 12),
        ("(35 = D", "expected ')' to close the '(' at position 1", 7),
        ("35 = D)", "expected AND, OR or the end of the filter, not ')'", 6),
        ("35 = D 54 = 1", "expected AND, OR or the end of the filter, not '54'", 7),
        ("35 = D and", "expected a comparison", 10),
        ("35 == D", "expected a value after '=', not '='", 4),
        ("35 = 'D", "the quote ' is not closed", 5),
        ("35 ! D", "unexpected '!'", 3),
        ("35 in D", "expected '(' to open the list of IN", 6),
        ("35 in (D,)", "expected a value in the list", 9),
        ("35 in (D E)", "expected ',' or ')' in the list", 9),
        ("and = 1", "expected a comparison", 0),
        ("(" * 70 + "35=D" + ")" * 70, "nests more than 64 parentheses", 64),
        ("35=D and (" * 64 + "35=D" + ")" * 64, "nests too deeply (more than 64 open results)", 0),
    ],
)
def test_usage_errors(text, message, position):
    with pytest.raises(FilterError) as caught:
        compile_filter(text)
    assert message in str(caught.value)
    if position is not None:
        assert caught.value.position == position
        assert str(caught.value).endswith("\n  " + " " * position + "^")
    with pytest.raises(ValueError) as through_read:  # the same error from a route's where=
        logs.read([b""], where=text)
    assert message in str(through_read.value)


def test_a_program_that_is_not_one_is_refused():
    good = compile_filter("35=D").program
    for bad in (b"", b"KF1", good[:-1], good + b"\x00", b"KF2" + good[3:], good[:8] + b"\x07" + good[9:], good[:-5] + b"\x01" + good[-4:]):
        with pytest.raises(ValueError, match="not a filter program"):
            Reader(where=bad)
        with pytest.raises(ValueError, match="not a filter program"):
            _columns.Reader((35,), b"s", 10, where=bad)
    with pytest.raises(TypeError, match="where must be a filter's text"):
        logs.read([b""], where=b"35=D")


# ---- where= on every route --------------------------------------------------------------------

WHERE = "MsgType in (D, 8) and (Price >= 1.5 or direction = in)"


@pytest.fixture(scope="module")
def routed_log(tmp_path_factory):
    rng = random.Random(26)
    data = random_log(rng, 400) + b"INFO text line\n8=FIX.4.4\x019=5\x0135=0\x0110=000\x01\n"
    path = tmp_path_factory.mktemp("filters") / "orders.log"
    path.write_bytes(data)
    tree = compile_filter(WHERE).tree
    every = list(logs.read(path))
    expected = [r.offset for r in every if type(r) is LogMessage and evaluate(tree, r.message.entries(), r.prefix)]
    assert 0 < len(expected) < sum(type(r) is LogMessage for r in every)
    return path, expected, every


async def _aread(path):
    async def chunks():
        yield path.read_bytes()

    return [record async for record in logs.aread(chunks(), where=WHERE, chunk_size=100)]


def test_where_on_the_record_routes(routed_log):
    path, expected, every = routed_log
    others = [r for r in every if type(r) is not LogMessage]
    for records in (list(logs.read(path, where=WHERE)), asyncio.run(_aread(path))):
        assert kept_offsets(records) == expected
        assert [r for r in records if type(r) is not LogMessage] == others  # garble and text stay


def test_where_on_the_table_routes(routed_log, tmp_path):
    path, expected, _ = routed_log
    whole = logs.to_arrow(path, ["MsgType", "Price"])
    table = logs.to_arrow(path, ["MsgType", "Price"], where=WHERE)
    assert table.column("offset").to_pylist() == expected
    for key in (b"kavlo.garble_records", b"kavlo.text_records"):  # counted as before; failures only of kept rows
        assert table.schema.metadata[key] == whole.schema.metadata[key]
    batches = list(logs.to_arrow_batches(path, ["MsgType"], where=WHERE, batch_size=7))
    assert [offset for batch in batches for offset in batch.column("offset").to_pylist()] == expected
    summary = logs.to_parquet([path], tmp_path / "out", ["MsgType"], where=WHERE, workers=1, blocksize=4096)
    assert summary.rows == len(expected)
    assert sorted(pq.read_table(tmp_path / "out").column("offset").to_pylist()) == expected


@skip_under_sanitizer
def test_where_on_dask(routed_log):
    pytest.importorskip("dask")
    from kavlo.dask import read_logs

    path, expected, _ = routed_log
    frame_ = read_logs([path], ["MsgType"], where=WHERE, blocksize=4096)
    assert frame_.npartitions > 1
    assert sorted(frame_.compute(scheduler="synchronous")["offset"].tolist()) == expected
    with pytest.raises(ValueError, match="neither a tag number"):
        read_logs([path], ["MsgType"], where="Nope=1")


def test_where_on_the_command_line(routed_log, tmp_path):
    path, expected, _ = routed_log
    # Two --where must both hold: the filter split in two.
    split = ["--where", "MsgType in (D, 8)", "--where", "Price >= 1.5 or direction = in"]
    listed = kavlo_run("--json", *split, path)
    offsets = [line["offset"] for line in map(json.loads, listed.stdout.splitlines()) if line["type"] == "message"]
    assert offsets == expected
    summary = kavlo_run("--summary", "--json", "--where", WHERE, path)
    assert json.loads(summary.stdout.splitlines()[-1])["messages"] == len(expected), summary.stdout
    csv = kavlo_run("--csv", tmp_path / "out.csv", "--tags", "MsgType", *split, path)
    assert csv.returncode == 0, csv.stderr
    rows = (tmp_path / "out.csv").read_text().splitlines()
    assert [int(row.split(",")[1]) for row in rows[1:]] == expected
    parquet = kavlo_run("--parquet", tmp_path / "out", "--tags", "MsgType", "--where", WHERE, "--workers", "1", path)
    assert parquet.returncode == 0, parquet.stderr
    assert sorted(pq.read_table(tmp_path / "out").column("offset").to_pylist()) == expected
    wrong = kavlo_run("--parquet", tmp_path / "other", "--tags", "MsgType", "--where", "Side = SOLD", path)
    assert wrong.returncode == 2
    assert b"'SOLD' is neither a value of Side" in wrong.stderr and b"         ^" in wrong.stderr
    assert not (tmp_path / "other").exists()


def test_filters_pickle_and_compare_as_values():
    import pickle

    compiled = compile_filter(WHERE)
    assert pickle.loads(pickle.dumps(compiled)) == compiled
    assert compiled.uses_prefix and not compile_filter("35=D").uses_prefix
    assert _filters.program_of(compiled.tree) == compiled.program


# Frames whose MsgType alone may or may not decide a filter: repeated MsgType fields (one
# written "035="), a data field holding "<SOH>35=", a malformed field, a MsgType that is not the
# third field, a checksum that fails, a frame past the one pass's reach, a heartbeat shorter than
# a block, and a line missing its final delimiter (a repair with repair=True).
PASS_OVER_BODIES = [
    b"35=0\x0155=IBM\x0135=D\x01", b"35=A\x01035=8\x01", b"35=8\x0135=0\x01", b"35=0\x0195=6\x0196=a\x0135=D\x01",
    b"35=0\x0158=CLOSE\x01OPEN\x0155=IBM\x01", b"35=D\x0158=x\x01y35=8\x01", b"49=X\x0135=D\x01", b"35=0\x01",
    b"35=0\x01135=D\x0155=MSFT\x01", b"35=D\x0158=" + b"x" * 5000 + b"\x01", b"35=0\x0158=" + b"y" * 5000 + b"\x01",
]


def pass_over_log(rng, count):
    lines = []
    for _ in range(count):
        roll = rng.random()
        if roll < 0.45:
            line = random_message(rng)
        elif roll < 0.8:
            line = frame(rng.choice(PASS_OVER_BODIES), begin=b"FIX.4.4")
        elif roll < 0.88:
            line = frame(rng.choice(PASS_OVER_BODIES), begin=b"FIX.4.4", checksum=0)
        elif roll < 0.94:
            line = frame(rng.choice(PASS_OVER_BODIES), begin=b"FIX.4.4")[:-1]
        else:
            lines.append(b"INFO session opened\n")
            continue
        lines.append(rng.choice(PREFIXES) + line + b"\n")
    return b"".join(lines)


def pass_over_filters(rng):
    fixed = ["MsgType in (D, 8)", "MsgType = 0", "MsgType != 0", "not MsgType in (D, 8)", "35 < 8",
             "MsgType in (D, 8) and Symbol = IBM", "(MsgType = D or 35 = 8) and direction = in",
             "MsgType = D or Symbol = IBM", "not (MsgType = D and Side = 1)", "MsgType = A and not MsgType = 8"]
    drawn = [f"{random_term(rng) if rng.random() < 0.3 else 'MsgType ' + rng.choice(['in', 'not in']) + ' (D, 0)'} "
             f"{rng.choice(['and', 'and', 'or'])} {random_filter(rng, 1)}" for _ in range(25)]
    return fixed + drawn + [random_filter(rng) for _ in range(15)]


def test_frames_passed_over_by_msg_type_give_the_same_tables():
    """The columns reader leaves unsplit the frames a filter drops on their MsgType alone: with
    that (the default) and without it, every batch is the same (rows, values, garble, text,
    repaired and conversion counts), over chunk sizes, a stand-in delimiter and repair; and the
    rows are the messages the reference evaluator keeps."""
    rng = random.Random(35)
    log = pass_over_log(rng, 160)
    translated = log.replace(b"\x01", b"|")
    line_starts = [0] + [at + 1 for at, byte in enumerate(log) if byte == 10]
    every = [record for record in logs.read([log]) if type(record) is LogMessage]
    tags, kinds = (35, 55, 44, 38, 52, 58), b"ssfits"
    for text in pass_over_filters(rng):
        compiled = compile_filter(text)
        expected = [record.offset for record in every
                    if evaluate(compiled.tree, record.message.entries(), record.prefix)]
        # A window whose end falls at one of the lines, a different one for each filter.
        window = {"window_start": len(log) // 4, "window_end": rng.choice(line_starts[len(line_starts) // 3 :])}
        for data, options, chunk in ((log, {}, 1 << 20), (log, {}, 61), (translated, {"delimiter": b"|"}, 1 << 20),
                                     (log, {"repair": True}, 97), (log, window, 0)):
            # Chunks of `chunk` bytes, or (0) a line each: past_end then tells the record that set it.
            chunks = data.splitlines(keepends=True) if chunk == 0 else [data[at : at + chunk]
                                                                         for at in range(0, len(data), chunk)]
            batches = {}
            for pass_over in (True, False):
                reader = _columns.Reader(tags, kinds, 64, where=compiled.program, pass_over=pass_over, **options)
                # Each call's batches and past_end after it.
                calls = [(as_bytes(reader.feed(piece)), reader.past_end) for piece in chunks]
                batches[pass_over] = calls + [(as_bytes(reader.finish()), reader.past_end)]
            assert batches[True] == batches[False], (text, options, chunk)
            if not options:
                offsets = [offset for closed, _ in batches[True] for batch in closed
                           for offset in memoryview(batch[2]).cast("q").tolist()]
                assert offsets == expected, text
