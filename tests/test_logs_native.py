"""Tests of kavlo._logs, the native helpers of the log reader, against the Python code they stand in for."""

import random

import pytest

from kavlo import Garble, GarbledReason, MessageStream, Tokenizer, _log_scan
from kavlo._cli_render import JsonRenderer, SummaryRenderer
from kavlo._logs import json_lines, regular_records, summary_counts
from kavlo.logs import LogGarble, LogMessage, read
from support import frame
from test_logs import BAD_SUM, F1, F2, F3, TRUNCATED, TS1, TS2, as_tuples, random_log

# Bytes that JSON escapes, passes as they are, or widens to two UTF-8 bytes.
_ODD = bytes(range(0x20)) + b'"\\/ \x7f\x80\xa0\xe9\xff' + b"abc"


def _odd_bytes(rng, most):
    return bytes(rng.choice(_ODD) for _ in range(rng.randrange(most + 1)))


def _random_records(rng):
    """Records as a reader makes them, and made by hand with any reason, odd bytes and offsets."""
    records = list(read([random_log(rng)]))
    tokenizer = Tokenizer(extra_length_tags=[9000])
    for _ in range(rng.randrange(12)):
        if rng.random() < 0.6:
            value = _odd_bytes(rng, 10).replace(b"\x01", b"")
            data = _odd_bytes(rng, 6)
            body = b"35=D\x0155=%b\x019000=%d\x019001=%b\x01" % (value, len(data), data)
            message = tokenizer.tokenize(frame(body, begin=b"FIX.4.4"))
            records.append(LogMessage(rng.randrange(1 << 62), _odd_bytes(rng, 5), message))
        else:
            reason = rng.choice([*GarbledReason, None])
            records.append(LogGarble(rng.randrange(1 << 40), _odd_bytes(rng, 20), reason))
    rng.shuffle(records)
    return records


@pytest.mark.parametrize("selected", [None, frozenset(), frozenset({35, 55, 9001, 10})], ids=["all", "none", "some"])
def test_json_lines_match_the_python_writer(selected):
    rng = random.Random(len(selected or ()) + (selected is None))
    native, python = JsonRenderer(selected, None, False, (9000,)), JsonRenderer(selected, None, False, (9000,))
    for _ in range(150):
        records = _random_records(rng)
        assert native.records(records) == python.python_records(records), records
        assert native.garbles == python.garbles


def test_json_lines_of_a_filtered_batch():
    records = _random_records(random.Random(5)) + list(read([frame(b"35=D\x0155=IBM\x01")]))

    def keep(message):
        return message.get(55) == b"IBM"

    native, python = JsonRenderer(None, keep, False, (9000,)), JsonRenderer(None, keep, False, (9000,))
    assert native.records(records) == python.python_records(records)
    assert native.garbles == python.garbles


def _stream_items(data):
    stream = MessageStream()
    stream.feed(data)
    return list(iter(stream.next_message, None))


@pytest.mark.parametrize("as_json", [False, True], ids=["text", "json"])
def test_summary_counts_match_the_python_counter(as_json):
    rng = random.Random(as_json)

    def keep(message):
        return message.get(55) != b"IBM"

    for keeper in (None, keep):
        native, python = SummaryRenderer(None, keeper, False, as_json), SummaryRenderer(None, keeper, False, as_json)
        for _ in range(40):
            records = _random_records(rng) + list(read([frame(b"55=IBM\x01"), frame(b"35=D\x0155=IBM\x01")]))
            native.records(records)
            python.python_records(records)
        assert native.finish(2, 1000, 1.0) == python.finish(2, 1000, 1.0)
        assert native.garbles == python.garbles


GOOD = LogMessage(0, b"", Tokenizer().tokenize(frame()))


@pytest.mark.parametrize(
    "args",
    [
        ((GOOD,), LogMessage, {}),
        ([GOOD], LogMessage, []),
        ([LogMessage(0, b"", b"8=FIX")], LogMessage, {}),
        ([LogMessage(0, "text", GOOD.message)], LogMessage, {}),
    ],
)
def test_summary_counts_refuse_bad_records(args):
    with pytest.raises(TypeError):
        summary_counts(*args)


@pytest.mark.parametrize(
    "args, error",
    [
        (((GOOD,), LogMessage, (), None), TypeError),  # records must be a list
        (([GOOD], LogMessage, [], None), TypeError),  # tags are a tuple
        (([GOOD], LogMessage, (), (-1,)), OverflowError),
        (([GOOD], 3, (), None), TypeError),
        (([(1, 2)], LogMessage, (), None), TypeError),
        (([LogMessage(0, b"", b"8=FIX")], LogMessage, (), None), TypeError),  # not a RawMessage
        (([LogMessage(0, "text", GOOD.message)], LogMessage, (), None), TypeError),
        (([LogMessage(1 << 70, b"", GOOD.message)], LogMessage, (), None), OverflowError),
        (([LogGarble("0", b"", None)], LogMessage, (), None), TypeError),
        (([LogGarble(0, b"", 3)], LogMessage, (), None), AttributeError),  # a reason has a name
    ],
)
def test_json_lines_refuse_bad_records(args, error):
    with pytest.raises(error):
        json_lines(*args)
    with pytest.raises(TypeError):
        json_lines([GOOD], LogMessage, ())


def _records_both_ways(monkeypatch, log, **options):
    native = as_tuples(read([log], **options))
    with monkeypatch.context() as patch:
        patch.setattr(_log_scan, "native_regular", False)
        python = as_tuples(read([log], **options))
    return native, python


def _regular_log(rng):
    lines = []
    for _ in range(rng.randrange(80)):
        lines.append(
            rng.choice([TS1, TS2, b"", b"IN ", b"8=FIX.4.2 ", _odd_bytes(rng, 4)])
            + rng.choice([F1, F2, F3, F1, F2, F3, BAD_SUM, TRUNCATED, b"text"])
            + rng.choice([b"\n", b"\r\n", b"", b"\n\n", b"\r\n\r\n", b"\r"])
        )
    return b"".join(lines)


@pytest.mark.parametrize("chunk_size", [1, 3, 64, 1 << 20])
def test_native_records_match_the_python_passes(monkeypatch, chunk_size):
    rng = random.Random(chunk_size)
    for round_ in range(40 if chunk_size < 64 else 120):  # small chunks cost the Python passes most
        log = random_log(rng) if round_ % 3 == 0 else _regular_log(rng)
        native, python = _records_both_ways(monkeypatch, log, chunk_size=chunk_size)
        assert native == python, log


def test_native_records_of_a_long_regular_log(monkeypatch):
    log = b"".join(TS1 + F2 + b"\r\n" for _ in range(3000)) + b"".join(b"IN " + F3 + b"\n" for _ in range(3000))
    taken = []

    def spy(*args):
        end = regular_records(*args)
        taken.append(end is not None)
        return end

    monkeypatch.setattr(_log_scan, "regular_records", spy)
    # The scanner's own native pass is the subject here, not the engine that stands in for the scanner.
    monkeypatch.setattr(_log_scan, "native_engine", False)
    native, python = _records_both_ways(monkeypatch, log, chunk_size=50_000)
    assert native == python
    assert any(taken)


RAW = GOOD.message
NL_GARBLE = next(item for item in _stream_items(b"\n" + F1 + b"\n" + F1) if type(item) is Garble)


@pytest.mark.parametrize(
    "args, error",
    [
        (((RAW,), 0, 1, 0, LogMessage, b"", 0), TypeError),
        (([RAW], 0, 2, 0, LogMessage, b"", 0), ValueError),
        (([RAW], 1, 1, 0, LogMessage, b"", 0), ValueError),
        (([RAW], 0, 1, "0", LogMessage, b"", 0), TypeError),
        (([RAW], 0, 1, 0, tuple, b"", 0), None),  # a tuple class is laid out as a tuple
        (([RAW], 0, 1, 0, LogGarble.__mro__[1], b"", 0), None),
        (([RAW], 0, 1, 0, int, b"", 0), TypeError),
        (([RAW], 0, 1, 0, type("Open", (tuple,), {}), b"", 0), None),  # its __dict__ lives outside the tuple
        (([b"8=FIX"], 0, 1, 0, LogMessage, b"", 0), TypeError),
        (([RAW], 0, 1, 0, LogMessage, "window", 0), TypeError),
    ],
)
def test_regular_records_refuse_bad_arguments(args, error):
    if error is None:
        records = []
        end = regular_records(records, *args)
        assert records == [(0, b"", RAW)] and end == len(RAW.bytes)
    else:
        with pytest.raises(error):
            regular_records([], *args)


@pytest.mark.parametrize(
    "window, window_start",
    [(b"", 0), (b"\n" + F1, 0), (b"x\n" + F1, -1), (b"\n" + F1[:-1], 0), (bytearray(b"\n" + F1 + b"tail"), 0)],
    ids=["none", "input", "later-start", "cut-short", "bytearray"],
)
def test_regular_records_of_a_line(window, window_start):
    # A message's length comes from the input when the window holds its frame, else from its bytes.
    out = ["before"]
    assert regular_records(out, [NL_GARBLE, RAW], 0, 2, 0, LogMessage, window, window_start) == 1 + len(RAW.bytes)
    assert out == ["before", LogMessage(1, b"", RAW)]
    declined = [[NL_GARBLE, NL_GARBLE, RAW], [RAW, NL_GARBLE]]  # garbles in a row may join; a last garble too
    assert [regular_records(out, items, 0, len(items), 0, LogMessage, window, 0) for items in declined] == [None, None]
    assert len(out) == 2
