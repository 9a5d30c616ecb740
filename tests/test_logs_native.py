"""JSON lines and summary counts of the native reader (kavlo._logs.Reader) against the reference model, over odd bytes and every reason."""

import random
from collections import Counter

import pytest

import log_reference
from kavlo import GarbledReason
from kavlo._logs import Reader
from kavlo.logs import LogGarble, LogMessage, LogText
from log_corpus import UNDER_SANITIZER
from log_reference import LogScanner
from support import frame
from test_logs import BAD_SUM, F1, F2, F3, TRUNCATED, TS1, as_tuples, random_log
from test_logs_engine import DELIMITER_IDS, DELIMITERS, WHERE, _kept, _records, delimited, summary_of

# Bytes that JSON escapes, passes as they are, or widens to two UTF-8 bytes.
_ODD = bytes(range(0x20)) + b'"\\/ \x7f\x80\xa0\xe9\xff' + b"abc"
# A frame or piece of each garble reason (and a frame cut off by the end of the input).
REASON_PIECES = [
    b"8=FIX" + b"x" * 20 + b"\x019=5\x01",  # malformed_begin_string
    b"8=FIX.4.2\x0135=0\x0110=000\x01",  # missing_body_length
    b"8=FIX.4.2\x019=abc\x01",  # malformed_body_length
    b"8=FIX.4.2\x019=6\x0135=0\x0110=161\x01",  # body_length_mismatch
    b"8=FIX.4.2\x019=5\x0136=0\x0110=162\x01",  # missing_msg_type
    b"8=FIX.4.2\x019=5\x0135=0\x0110=16\x01",  # malformed_checksum
    BAD_SUM,  # checksum_mismatch
    b"8=FIX.4.4\x019=2000000\x0135=D\x01",  # frame_too_large
    TRUNCATED,
]
ROUNDS = 30 if UNDER_SANITIZER else 120


def _odd_bytes(rng, most):
    return bytes(rng.choice(_ODD) for _ in range(rng.randrange(most + 1)))


def _odd_frame(rng):
    """A message whose values hold odd bytes, with a data field (length tag 9000) that holds SOH too."""
    value = _odd_bytes(rng, 10).replace(b"\x01", b"")
    data = _odd_bytes(rng, 6)
    body = b"35=%b\x0155=%b\x0154=1\x019000=%d\x019001=%b\x01" % (rng.choice([b"D", b"0", b"8"]), value, len(data), data)
    return frame(body, begin=rng.choice([b"FIX.4.2", b"FIX.4.4", b"FIXT.1.1"]))


def odd_log(rng):
    """Lines of messages with odd values behind odd prefixes, odd text, every reason, then a random log."""
    lines = []
    for _ in range(rng.randrange(12)):
        prefix = rng.choice([b"", TS1, _odd_bytes(rng, 5).replace(b"\n", b"")])
        piece = rng.choice([_odd_frame(rng), _odd_frame(rng), F1, F2, F3, _odd_bytes(rng, 20), *REASON_PIECES])
        lines.append(prefix + piece + rng.choice([b"\n", b"\r\n", b"", b" "]))
    return b"".join(lines) + random_log(rng)


def _model(log, chunk, strict, delimiter):
    return _records(LogScanner(strict=strict, delimiter=delimiter, extra_length_tags=(9000,)), log, chunk)


@pytest.mark.parametrize("selected", [None, frozenset(), frozenset({35, 55, 9001, 10})], ids=["all", "none", "some"])
def test_json_lines_of_odd_bytes_match_the_model(selected):
    rng = random.Random(len(selected or ()) + (selected is None))
    tags = None if selected is None else tuple(sorted(selected))
    reasons = Counter()
    for round_ in range(ROUNDS):
        delimiter = DELIMITERS[round_ % len(DELIMITERS)]
        chunk = rng.choice([1, 5, 64, 1 << 20])
        strict = rng.random() < 0.3
        log = delimited(odd_log(rng), delimiter)
        model = _model(log, chunk, strict, delimiter)
        reader = Reader(output="json", selected=tags, strict=strict, delimiter=delimiter, extra_length_tags=(9000,))
        assert b"".join(_records(reader, log, chunk)) == log_reference.json_lines(model, selected), log
        assert reader.garbles == sum(type(record) is LogGarble for record in model)
        reasons.update(log_reference.reason_text(record) for record in model if type(record) is LogGarble)
    # Every reason, and a frame cut off at the end, turned up.
    assert set(reasons) == {reason.name for reason in GarbledReason} | {"unfinished"}


@pytest.mark.parametrize("delimiter", DELIMITERS, ids=DELIMITER_IDS)
def test_json_lines_of_a_filtered_read(delimiter):
    rng = random.Random(5)
    for round_ in range(ROUNDS // 4):
        log = delimited(odd_log(rng) + frame(b"35=D\x0155=IBM\x0154=1\x01") + b"\n", delimiter)
        where = WHERE[round_ % len(WHERE)]
        model = _kept(_model(log, 7, False, delimiter), where)
        reader = Reader(output="json", delimiter=delimiter, extra_length_tags=(9000,), where=where)
        assert b"".join(_records(reader, log, 7)) == log_reference.json_lines(model), (log, where)
        assert reader.garbles == sum(type(record) is LogGarble for record in model)


@pytest.mark.parametrize("filtered", [False, True], ids=["all", "where"])
def test_summary_counts_of_odd_bytes_match_the_model(filtered):
    rng = random.Random(filtered)
    for round_ in range(ROUNDS // 2):
        delimiter = DELIMITERS[round_ % len(DELIMITERS)]
        log = delimited(odd_log(rng) + frame(b"55=IBM\x01") + frame(b"35=D\x0155=IBM\x01"), delimiter)
        chunk = rng.choice([1, 5, 64, 1 << 20])
        where = WHERE[round_ % len(WHERE)] if filtered else ()
        model = _kept(_model(log, chunk, False, delimiter), where)
        reader = Reader(output="summary", delimiter=delimiter, extra_length_tags=(9000,), where=where or None)
        assert _records(reader, log, chunk) == []
        expected = log_reference.summary_counts(model)
        assert reader.malformed == expected.pop("malformed"), log
        assert summary_of(reader.summary()) == expected, log


def test_odd_logs_read_as_the_model_reads_them():
    """The records behind the JSON and the counts: the engine's are the model's."""
    rng = random.Random(9)
    for round_ in range(ROUNDS // 2):
        delimiter = DELIMITERS[round_ % len(DELIMITERS)]
        log = delimited(odd_log(rng), delimiter)
        chunk = rng.choice([1, 3, 1 << 20])
        native = _records(Reader(delimiter=delimiter, extra_length_tags=(9000,), copy=round_ % 3 == 0), log, chunk)
        assert as_tuples(native) == as_tuples(_model(log, chunk, False, delimiter)), log
        assert all(type(record) in (LogMessage, LogGarble, LogText) for record in native)
