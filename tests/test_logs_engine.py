"""The native log engine (kavlo._logs.Reader) against LogScanner, the Python reference it stands in for."""

import random

import pytest

from kavlo import GarbledReason, RawMessage, _log_scan
from kavlo._cli_render import JsonRenderer, SummaryRenderer
from kavlo._log_scan import MAX_PREFIX, LogScanner, log_scanner
from kavlo._logs import Reader
from kavlo.logs import LogGarble, LogMessage, Options, read
from log_corpus import UNDER_SANITIZER, skip_under_sanitizer, timestamped_log
from support import frame, growth
from test_logs import BAD_SUM, F1, F2, F3, TRUNCATED, TS1, TS2, as_tuples, random_log

CHUNK_SIZES = [1, 2, 3, 7, 64, 1 << 20]
_JUNK = b"\x00\x01\r\n |=8FIX\xe9abc"


def _records(scanner, data, chunk):
    out = []
    for at in range(0, len(data), chunk):
        out += scanner.feed(data[at : at + chunk])
    out += scanner.finish()
    return out


def _both(data, chunk, **options):
    """The engine's records and the reference's, as comparable tuples, and both end positions."""
    reader = Reader(**options)
    scanner = LogScanner(**options)
    native = as_tuples(_records(reader, data, chunk))
    python = as_tuples(_records(scanner, data, chunk))
    return native, python, reader.position, scanner.position


def _mutated(rng, log):
    """`log` with a few random cuts, insertions (line breaks, frame starts, junk) and changed bytes."""
    log = bytearray(log)
    for _ in range(rng.randrange(6)):
        if not log:
            break
        at = rng.randrange(len(log))
        match rng.randrange(4):
            case 0:
                del log[at : at + rng.randrange(1, 40)]
            case 1:
                log[at:at] = rng.choice([b"8=FIX", b"\n", b"\r\n", b"\x01", b"8=FIX.4.2\x019=", b"\n\n"])
            case 2:
                log[at:at] = bytes(rng.choice(_JUNK) for _ in range(rng.randrange(1, 12)))
            case _:
                log[at] = rng.randrange(256)
    return bytes(log)


def _random_input(rng, round_):
    """Logs of every shape the readers meet: clean and damaged timestamped lines, odd pieces."""
    match round_ % 4:
        case 0:
            return random_log(rng)
        case 1:
            return _mutated(rng, timestamped_log(rng.randrange(1, 30), rng.randrange(1 << 30), 0.3, rng.random() < 0.3))
        case 2:
            lines = [
                rng.choice([TS1, TS2, b"", b"IN ", b"8=FIX.4.2 ", b"\r"])
                + rng.choice([F1, F2, F3, BAD_SUM, TRUNCATED, b"text", b""])
                + rng.choice([b"\n", b"\r\n", b"", b"\n\n", b"\r"])
                for _ in range(rng.randrange(40))
            ]
            return _mutated(rng, b"".join(lines))
        case _:
            return _mutated(rng, timestamped_log(rng.randrange(1, 12), rng.randrange(1 << 30)))


@pytest.mark.parametrize("chunk", CHUNK_SIZES)
@pytest.mark.parametrize("strict", [False, True], ids=["lines", "strict"])
def test_engine_matches_the_scanner_on_random_logs(chunk, strict):
    rng = random.Random(chunk * 2 + strict)
    for round_ in range(60 if chunk < 64 else 200):
        log = _random_input(rng, round_)
        native, python, native_end, python_end = _both(log, chunk, strict=strict)
        assert native == python, log
        assert native_end == python_end


@pytest.mark.parametrize("chunk", [1, 7, 1 << 20])
def test_engine_matches_the_scanner_on_byte_ranges(chunk):
    """A scan from inside the input: offsets from `start`, a prefix at `start` only at a line start."""
    rng = random.Random(chunk)
    for round_ in range(80):
        log = _random_input(rng, round_)
        start = rng.randrange(len(log) + 1)
        base = rng.randrange(1 << 40)
        for line_start in (False, True):
            native, python, native_end, python_end = _both(
                log[start:], chunk, start=base + start, line_start=line_start, strict=rng.random() < 0.2
            )
            assert native == python, (log, start, line_start)
            assert native_end == python_end


@pytest.mark.parametrize("chunk", [3, 64, 1 << 20])
def test_engine_matches_the_scanner_with_length_tags_and_copies(chunk):
    rng = random.Random(chunk)
    data = b"\x01=8FIX\nab"
    for round_ in range(60):
        value = bytes(rng.choice(data) for _ in range(rng.randrange(8)))
        body = b"35=D\x019000=%d\x019001=%b\x01" % (len(value), value)
        log = _mutated(rng, b"".join(rng.choice([TS1, b""]) + frame(body) + b"\n" for _ in range(rng.randrange(1, 6))))
        for copy in (False, True):
            native, python, _, _ = _both(log, chunk, extra_length_tags=(9000,), copy=copy)
            assert native == python, log


def test_copied_messages_hold_their_own_fields():
    log = TS1 + F1 + b"\n" + TS2 + F2 + b"\n"
    shared, copied = (list(read([log], copy=copy)) for copy in (False, True))
    assert as_tuples(shared) == as_tuples(copied)
    for one, other in zip(shared, copied):
        assert one.message.entries() == other.message.entries()


@pytest.mark.parametrize(
    "chunk", [97, pytest.param(4096, marks=skip_under_sanitizer), pytest.param(1 << 20, marks=skip_under_sanitizer)]
)
@pytest.mark.parametrize("ending", [b"\n", b"\r\n"], ids=["lf", "crlf"])
def test_long_garble(chunk, ending):
    """Long runs of text with no frame in them: lines of garble, the last one still a prefix,
    however long the lines in front of it and wherever the chunks cut them."""
    rng = random.Random(len(ending) * chunk)
    tails = [b"", b"12:00 : ", b"x" * 30000 + b" : ", b"x" * MAX_PREFIX, b"x" * (MAX_PREFIX + 1), b"\r"]
    for round_ in range(12):
        lines, size = [], rng.choice([100_000, 125_000, 140_000, 300_000])
        while size > 0:
            lines.append(bytes(rng.choice(b"abc =:") for _ in range(rng.randrange(0, 3000))))
            size -= len(lines[-1]) + len(ending)
        tail = tails[round_ % len(tails)]
        log = ending.join(lines) + ending + tail + F1 + ending + b"y" * (3 * MAX_PREFIX) + ending + F2
        for strict in (False, True):
            native, python, _, _ = _both(log, chunk, strict=strict)
            assert native == python, (round_, strict)


@pytest.mark.parametrize("chunk", [2, 64, 1 << 20])
def test_json_output_matches_the_python_writer(chunk):
    rng = random.Random(chunk)
    for selected in (None, frozenset(), frozenset({35, 55, 10})):
        tags = None if selected is None else tuple(sorted(selected))
        for round_ in range(40):
            log = _random_input(rng, round_)
            strict = rng.random() < 0.3
            reader = Reader(output="json", selected=tags, strict=strict)
            native = b"".join(_records(reader, log, chunk))
            python = JsonRenderer(selected, None, False)
            expected = python.python_records(_records(LogScanner(strict=strict), log, chunk))
            assert native == expected, log
            assert reader.garbles == python.garbles


@pytest.mark.parametrize("chunk", [2, 64, 1 << 20])
@pytest.mark.parametrize("as_json", [False, True], ids=["text", "json"])
def test_summary_output_matches_the_python_counter(chunk, as_json):
    rng = random.Random(chunk + as_json)
    native, python = SummaryRenderer(None, None, False, as_json), SummaryRenderer(None, None, False, as_json)
    options = Options(None, (), 1 << 20, False, False)
    for round_ in range(40):
        log = _random_input(rng, round_) + frame(b"55=IBM\x01") + b"\n"
        scanner = native.scanner(options, None)
        assert _records(scanner, log, chunk) == []
        python.python_records(_records(LogScanner(), log, chunk))
    assert native.finish(2, 1000, 1.0) == python.finish(2, 1000, 1.0)
    assert native.garbles == python.garbles


def test_summary_counts_start_afresh():
    reader = Reader(output="summary")
    reader.feed(TS1 + F1 + b"\nnot a message\n" + F2 + F2)
    reader.finish()
    messages, message_bytes, prefix_bytes, msg_types, reasons, garble_bytes = reader.summary()
    assert (messages, message_bytes, prefix_bytes) == (3, len(F1) + 2 * len(F2), len(TS1))
    assert sum(count for _, count in msg_types) == 3
    assert reasons[GarbledReason.missing_begin_string] == 1 and sum(reasons) == 1
    assert garble_bytes == len(b"not a message")
    assert reader.summary() == (0, 0, 0, [], (0,) * (len(GarbledReason) + 1), 0)
    assert reader.garbles == 1


def test_the_scanner_choice(monkeypatch):
    assert type(log_scanner()) is Reader
    assert type(log_scanner(delimiter=b"\x01")) is Reader
    assert type(log_scanner(delimiter=b"|")) is LogScanner
    for switch in ("native_engine", "native_regular"):
        with monkeypatch.context() as patch:
            patch.setattr(_log_scan, switch, False)
            assert type(log_scanner()) is LogScanner


@pytest.mark.parametrize(
    "options, error",
    [
        ({"extra_length_tags": [9000]}, TypeError),  # a tuple, as the options give it
        ({"extra_length_tags": (-1,)}, OverflowError),
        ({"start": -1}, OverflowError),
        ({"start": "0"}, TypeError),
        ({"output": "text"}, ValueError),
        ({"output": b"json"}, TypeError),
        ({"selected": [35]}, TypeError),
        ({"unknown": 1}, TypeError),
    ],
)
def test_reader_refuses_bad_arguments(options, error):
    with pytest.raises(error):
        Reader(**options)


def test_reader_refuses_bad_chunks():
    reader = Reader()
    for chunk in ("text", bytearray(b"8=FIX"), None):
        with pytest.raises(TypeError):
            reader.feed(chunk)
    with pytest.raises(TypeError):
        Reader(1)
    assert as_tuples(reader.feed(F1) + reader.finish()) == [("M", 0, b"", F1)]


def _fed(output, data, **options):
    def call():
        reader = Reader(output=output, **options)
        reader.feed(data)
        reader.finish()
        if output == "summary":
            reader.summary()

    return call


def _failing(call, error):
    def run():
        with pytest.raises(error):
            call()

    return run


def _reentered():
    reader = Reader()
    reader.feed(F1)
    with pytest.raises(TypeError):
        reader.feed(None)
    reader.finish()


_LEAK_LOG = TS1 + F1 + b"\nnot a message\n" + TS2 + F2 + b"\n" + BAD_SUM + b"\n" + TRUNCATED
LEAK_SCENARIOS = {
    "records": _fed("records", _LEAK_LOG),
    "records_copy": _fed("records", _LEAK_LOG, copy=True),
    "records_strict": _fed("records", _LEAK_LOG, strict=True, start=1 << 40, line_start=False),
    "json": _fed("json", _LEAK_LOG, selected=(35,)),
    "summary": _fed("summary", _LEAK_LOG, extra_length_tags=(9000,)),
    "bad_output": _failing(lambda: Reader(output="text"), ValueError),
    "bad_tags": _failing(lambda: Reader(extra_length_tags=[1]), TypeError),
    "bad_chunk": _reentered,
}


@pytest.mark.parametrize("name", list(LEAK_SCENARIOS))
def test_reader_leaks_nothing(name):
    classes = [Reader, LogMessage, LogGarble, RawMessage, GarbledReason]
    blocks, refs, resident = growth(LEAK_SCENARIOS[name], classes, 20_000, 1_000)
    assert blocks < 50
    assert refs == [0] * len(classes)
    # Under the sanitizer the RSS counts its quarantine of freed blocks, so only the counts tell there.
    assert resident is None or UNDER_SANITIZER or resident < 256 * 1024
