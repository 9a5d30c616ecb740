"""The native log engine (kavlo._logs.Reader) against the reference model of the record rules (tests/log_reference.py)."""

import random
from collections import Counter

import pytest

import log_reference
from kavlo import GarbledReason, RawMessage
from kavlo._log_scan import MAX_PREFIX, record_scanner
from kavlo._logs import Reader
from kavlo._options import ReadOptions
from kavlo.logs import LogGarble, LogMessage, read
from log_corpus import UNDER_SANITIZER, skip_under_sanitizer, timestamped_log
from log_reference import LogScanner
from support import frame, growth
from test_logs import BAD_SUM, F1, F2, F3, LONG_BODY, TRUNCATED, TS1, TS2, UNENDED, as_tuples, random_log

SOH = b"\x01"
CHUNK_SIZES = [1, 2, 3, 7, 64, 1 << 20]
# SOH itself, the stand-ins logs use, and one that overlaps itself ("aaa" holds two).
DELIMITERS = [None, b"|", b"^A", b"aa"]
DELIMITER_IDS = ["soh", "bar", "caret-A", "aa"]
_JUNK = b"\x00\x01\r\n |=8FIX\xe9abc^A"
# Fewer rounds under the sanitizer, where the model and the engine run many times slower.
SCALE = 4 if UNDER_SANITIZER else 1


def _records(scanner, data, chunk):
    out = []
    for at in range(0, len(data), chunk):
        out += scanner.feed(data[at : at + chunk])
    out += scanner.finish()
    return out


def delimited(log, delimiter):
    """The log as written with `delimiter` standing for SOH (None: as it is)."""
    return log if delimiter is None else log.replace(SOH, delimiter)


def _both(data, chunk, **options):
    """The engine's records and the model's, as comparable tuples, and both end positions."""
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
                + rng.choice([F1, F2, F3, BAD_SUM, TRUNCATED, UNENDED, LONG_BODY, b"text", b""])
                + rng.choice([b"\n", b"\r\n", b"", b"\n\n", b"\r"])
                for _ in range(rng.randrange(40))
            ]
            return _mutated(rng, b"".join(lines))
        case _:
            return _mutated(rng, timestamped_log(rng.randrange(1, 12), rng.randrange(1 << 30)))


def _random_delimited(rng, round_, delimiter):
    """A random log in the form written with `delimiter`; a few stray stand-ins where it is one."""
    log = delimited(_random_input(rng, round_), delimiter)
    if delimiter is not None and rng.random() < 0.3:
        at = rng.randrange(len(log) + 1)
        log = log[:at] + rng.choice([delimiter, delimiter[:1], SOH, delimiter * 2]) + log[at:]
    return log


@pytest.mark.parametrize("chunk", CHUNK_SIZES)
@pytest.mark.parametrize("delimiter", DELIMITERS, ids=DELIMITER_IDS)
def test_engine_matches_the_model_on_random_logs(chunk, delimiter):
    rng = random.Random(chunk * 5 + DELIMITERS.index(delimiter))
    for round_ in range((30 if chunk < 64 else 100) // SCALE):
        log = _random_delimited(rng, round_, delimiter)
        strict = round_ % 2 == 1
        repair = round_ % 4 >= 2
        native, model, native_end, model_end = _both(log, chunk, strict=strict, delimiter=delimiter, repair=repair)
        assert native == model, (log, strict, repair)
        assert native_end == model_end


@pytest.mark.parametrize("chunk", [1, 7, 1 << 20])
@pytest.mark.parametrize("delimiter", DELIMITERS, ids=DELIMITER_IDS)
def test_engine_matches_the_model_on_byte_ranges(chunk, delimiter):
    """A scan from inside the input: offsets from `start`, a prefix at `start` only at a line start."""
    rng = random.Random(chunk + DELIMITERS.index(delimiter))
    for round_ in range(24 // SCALE):
        log = _random_delimited(rng, round_, delimiter)
        start = rng.randrange(len(log) + 1)
        base = rng.randrange(1 << 40)
        for line_start in (False, True):
            native, model, native_end, model_end = _both(
                log[start:], chunk, start=base + start, line_start=line_start, strict=rng.random() < 0.2,
                delimiter=delimiter, repair=round_ % 2 == 1,
            )
            assert native == model, (log, start, line_start)
            assert native_end == model_end


@pytest.mark.parametrize("chunk", [3, 64, 1 << 20])
@pytest.mark.parametrize("delimiter", DELIMITERS, ids=DELIMITER_IDS)
def test_engine_matches_the_model_with_length_tags_and_copies(chunk, delimiter):
    rng = random.Random(chunk * 3 + DELIMITERS.index(delimiter))
    data = b"\x01=8FIX\nab|^A"
    for round_ in range(24 // SCALE):
        value = bytes(rng.choice(data) for _ in range(rng.randrange(8)))
        body = b"35=D\x019000=%d\x019001=%b\x01" % (len(value), value)
        log = _mutated(rng, b"".join(rng.choice([TS1, b""]) + frame(body) + b"\n" for _ in range(rng.randrange(1, 6))))
        log = delimited(log, delimiter)
        for copy in (False, True):
            native, model, _, _ = _both(log, chunk, extra_length_tags=(9000,), copy=copy, delimiter=delimiter,
                                        strict=round_ % 3 == 0, repair=round_ % 2 == 1)
            assert native == model, log


def _regular_log(rng):
    """Long runs of prefixed lines, with now and then an odd one."""
    lines = []
    for _ in range(rng.randrange(80)):
        lines.append(
            rng.choice([TS1, TS2, b"", b"IN ", b"8=FIX.4.2 ", bytes(rng.choice(_JUNK) for _ in range(3))])
            + rng.choice([F1, F2, F3, F1, F2, F3, BAD_SUM, TRUNCATED, UNENDED, LONG_BODY, b"text"])
            + rng.choice([b"\n", b"\r\n", b"", b"\n\n", b"\r\n\r\n", b"\r"])
        )
    return b"".join(lines)


@pytest.mark.parametrize("chunk", [1, 3, 64, 1 << 20])
def test_engine_matches_the_model_on_regular_logs(chunk):
    rng = random.Random(chunk)
    for round_ in range((16 if chunk < 64 else 60) // SCALE):
        delimiter = DELIMITERS[round_ % len(DELIMITERS)]
        log = delimited(_regular_log(rng), delimiter)
        native, model, _, _ = _both(log, chunk, delimiter=delimiter, repair=round_ % 2 == 1)
        assert native == model, log


def test_engine_matches_the_model_on_a_long_regular_log():
    log = b"".join(TS1 + F2 + b"\r\n" for _ in range(3000)) + b"".join(b"IN " + F3 + b"\n" for _ in range(3000))
    for delimiter in DELIMITERS:
        native, model, _, _ = _both(delimited(log, delimiter), 50_000, delimiter=delimiter)
        assert native == model
        assert len(native) == 6000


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
            lines.append(bytes(rng.choices(b"abc =:", k=rng.randrange(0, 3000))))
            size -= len(lines[-1]) + len(ending)
        tail = tails[round_ % len(tails)]
        log = ending.join(lines) + ending + tail + F1 + ending + b"y" * (3 * MAX_PREFIX) + ending + F2
        delimiter = (None, b"|")[round_ % 2]
        for strict in (False, True):
            native, model, _, _ = _both(delimited(log, delimiter), chunk, strict=strict, delimiter=delimiter)
            assert native == model, (round_, strict)


# Conditions of --where: one tag, two tags, a tag given twice (no message holds both values),
# and a tag no message has.
WHERE = [((35, b"D"),), ((55, b"IBM"), (54, b"1")), ((35, b"0"), (35, b"D")), ((9999, b"1"),), ((49, b"ALICE"),)]


def _kept(records, where):
    """The model's records that --where keeps: every garble, and the messages the conditions hold for."""
    return [r for r in records if type(r) is not LogMessage or log_reference.holds(r.message, where)]


@pytest.mark.parametrize("chunk", [1, 7, 1 << 20])
@pytest.mark.parametrize("delimiter", DELIMITERS, ids=DELIMITER_IDS)
def test_where_keeps_the_messages_the_conditions_hold_for(chunk, delimiter):
    rng = random.Random(chunk + 11 * DELIMITERS.index(delimiter))
    for round_ in range((16 if chunk < 64 else 40) // SCALE):
        log = _random_delimited(rng, round_, delimiter)
        where = WHERE[round_ % len(WHERE)]
        strict = rng.random() < 0.3
        repair = round_ % 2 == 1
        native = as_tuples(_records(Reader(where=where, strict=strict, delimiter=delimiter, repair=repair), log, chunk))
        model = as_tuples(_kept(_records(LogScanner(strict=strict, delimiter=delimiter, repair=repair), log, chunk),
                                where))
        assert native == model, (log, where)


def _json_case(rng, chunk, delimiter, round_, **options):
    log = _random_delimited(rng, round_, delimiter)
    strict = rng.random() < 0.3
    model = _records(LogScanner(strict=strict, delimiter=delimiter, **options), log, chunk)
    return log, strict, model


@pytest.mark.parametrize("delimiter", DELIMITERS, ids=DELIMITER_IDS)
def test_repaired_json_lines_match_the_model(delimiter):
    rng = random.Random(17 + DELIMITERS.index(delimiter))
    for round_ in range(24 // SCALE):
        log, strict, model = _json_case(rng, 64, delimiter, round_, repair=True)
        reader = Reader(output="json", strict=strict, delimiter=delimiter, repair=True)
        assert b"".join(_records(reader, log, 64)) == log_reference.json_lines(model), log
        assert reader.repaired == sum(type(r) is LogMessage and r.repaired is not None for r in model)


@pytest.mark.parametrize("chunk", [2, 64, 1 << 20])
@pytest.mark.parametrize("delimiter", DELIMITERS, ids=DELIMITER_IDS)
def test_json_output_matches_the_model(chunk, delimiter):
    rng = random.Random(chunk + 7 * DELIMITERS.index(delimiter))
    for selected in (None, frozenset(), frozenset({35, 55, 10})):
        tags = None if selected is None else tuple(sorted(selected))
        for round_ in range(12 // SCALE):
            log, strict, model = _json_case(rng, chunk, delimiter, round_)
            where = rng.choice([(), *WHERE])
            if where:
                model = _kept(model, where)
            reader = Reader(output="json", selected=tags, strict=strict, delimiter=delimiter, where=where or None)
            native = _records(reader, log, chunk)
            assert all(native), "no empty texts"
            assert b"".join(native) == log_reference.json_lines(model, selected), log
            assert reader.garbles == sum(type(r) is LogGarble for r in model)


_REASON_NAMES = [GarbledReason(code).name for code in range(len(GarbledReason))] + ["unfinished"]


def summary_of(counts):
    """Reader.summary()'s tuple in the form of log_reference.summary_counts."""
    messages, message_bytes, prefix_bytes, msg_types, reasons, garble_bytes, texts, text_bytes, repaired = counts
    return {
        "repaired": Counter(repaired),
        "texts": texts,
        "text_bytes": text_bytes,
        "messages": messages,
        "message_bytes": message_bytes,
        "prefix_bytes": prefix_bytes,
        "msg_types": Counter(dict(msg_types)),
        "reasons": Counter({name: count for name, count in zip(_REASON_NAMES, reasons, strict=True) if count}),
        "garble_bytes": garble_bytes,
    }


def _summed(summaries):
    total = {"messages": 0, "message_bytes": 0, "prefix_bytes": 0, "msg_types": Counter(), "reasons": Counter(),
             "garble_bytes": 0, "texts": 0, "text_bytes": 0, "repaired": Counter()}
    for summary in summaries:
        for key, value in summary.items():
            total[key] += value
    return total


@pytest.mark.parametrize("chunk", [2, 64, 1 << 20])
@pytest.mark.parametrize("delimiter", DELIMITERS, ids=DELIMITER_IDS)
def test_summary_output_matches_the_model(chunk, delimiter):
    """The counts, taken after any feed, add up to those of the model's records."""
    rng = random.Random(chunk + 3 * DELIMITERS.index(delimiter))
    for round_ in range(24 // SCALE):
        log = _random_delimited(rng, round_, delimiter) + delimited(frame(b"55=IBM\x01") + b"\n", delimiter)
        strict = rng.random() < 0.3
        repair = round_ % 2 == 1
        model = _records(LogScanner(strict=strict, delimiter=delimiter, extra_length_tags=(9000,), repair=repair), log,
                         chunk)
        where = rng.choice([(), *WHERE])
        if where:
            model = _kept(model, where)
        reader = Reader(output="summary", strict=strict, delimiter=delimiter, where=where or None,
                        extra_length_tags=(9000,), repair=repair)
        taken = []
        for at in range(0, len(log), chunk):
            assert reader.feed(log[at : at + chunk]) == []
            if rng.random() < 0.3:
                taken.append(summary_of(reader.summary()))
        assert reader.finish() == []
        taken.append(summary_of(reader.summary()))
        expected = log_reference.summary_counts(model)
        assert reader.malformed == expected.pop("malformed"), log
        assert _summed(taken) == expected, log
        assert reader.garbles == sum(type(r) is LogGarble for r in model)
        assert reader.texts == expected["texts"]


def test_summary_counts_start_afresh():
    reader = Reader(output="summary")
    reader.feed(TS1 + F1 + b"\nnot a message\n35=D\x0149=X\x01\n" + F2 + F2)
    reader.finish()
    messages, message_bytes, prefix_bytes, msg_types, reasons, garble_bytes, texts, text_bytes, repaired = reader.summary()
    assert repaired == {}
    assert (messages, message_bytes, prefix_bytes) == (3, len(F1) + 2 * len(F2), len(TS1))
    assert sum(count for _, count in msg_types) == 3
    # The line that looks like fields is garble; the plain one is text.
    assert reasons[GarbledReason.missing_begin_string] == 1 and sum(reasons) == 1
    assert garble_bytes == len(b"35=D\x0149=X\x01") and (texts, text_bytes) == (1, len(b"not a message"))
    assert reader.summary() == (0, 0, 0, [], (0,) * (len(GarbledReason) + 1), 0, 0, 0, {})
    assert reader.garbles == 1 and reader.texts == 1


@pytest.mark.parametrize("delimiter", DELIMITERS, ids=DELIMITER_IDS)
def test_every_delimiter_reads_on_the_engine(delimiter):
    scanner = record_scanner(ReadOptions(delimiter=delimiter), delimiter)
    assert type(scanner) is Reader
    log = delimited(TS1 + F1 + b"\n" + TS2 + F2 + b"\n", delimiter)
    second = len(delimited(TS1 + F1 + b"\n" + TS2, delimiter))
    assert as_tuples(scanner.feed(log) + scanner.finish()) == [("M", len(TS1), TS1, F1), ("M", second, TS2, F2)]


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
        ({"delimiter": b""}, ValueError),
        ({"delimiter": b"a\x01"}, ValueError),
        ({"delimiter": "|"}, TypeError),  # bytes, as the options give it
        ({"where": ((35, "D"),)}, TypeError),
        ({"where": ((35,),)}, TypeError),
        ({"where": ((-1, b"D"),)}, OverflowError),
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
    "records_bar": _fed("records", _LEAK_LOG.replace(b"\x01", b"|"), delimiter=b"|"),
    "records_where": _fed("records", _LEAK_LOG.replace(b"\x01", b"^A"), delimiter=b"^A", where=((35, b"D"),)),
    "json": _fed("json", _LEAK_LOG, selected=(35,)),
    "summary": _fed("summary", _LEAK_LOG, extra_length_tags=(9000,)),
    "records_repair": _fed("records", _LEAK_LOG + b"\n" + UNENDED + b"\n" + LONG_BODY, repair=True),
    "json_repair": _fed("json", UNENDED + b"\n" + LONG_BODY + b"\n" + _LEAK_LOG, repair=True),
    "summary_repair": _fed("summary", LONG_BODY + b"\n" + _LEAK_LOG + b"\n" + UNENDED, repair=True, strict=True),
    "bad_output": _failing(lambda: Reader(output="text"), ValueError),
    "bad_tags": _failing(lambda: Reader(extra_length_tags=[1]), TypeError),
    "bad_where": _failing(lambda: Reader(where=((35, "D"),)), TypeError),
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
