"""Tests of kavlo._logs, the native helpers of the log reader, against the Python code they stand in for."""

import random

import pytest

from kavlo import GarbledReason, Tokenizer
from kavlo._cli_render import JsonRenderer
from kavlo._logs import json_lines
from kavlo.logs import LogGarble, LogMessage, read
from support import frame
from test_logs import random_log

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


GOOD = LogMessage(0, b"", Tokenizer().tokenize(frame()))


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
