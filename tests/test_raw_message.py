"""Tests of the Python RawMessage: get, entries and bytes, and what the class refuses."""

import pytest

from kavlo import _core
from kavlo._core import MALFORMED_TAG, RawMessage, Tokenizer
from support import F, frame


assert frame(b"35=0\x01") == F
F_DUPLICATE = b"8=FIX.4.2\x019=10\x0135=0\x0135=1\x0110=164\x01"
assert frame(b"35=0\x0135=1\x01") == F_DUPLICATE

MESSAGES = {
    "plain": F,
    "duplicate": F_DUPLICATE,
    "empty_value": frame(b"35=\x0158=\x01"),
    "malformed_tag": frame(b"35=0\x01x=1\x01=2\x01"),
    "data_field": frame(b"35=B\x0195=5\x0196=ab\x01cd\x0158=x\x01"),
}


def message(name):
    return Tokenizer().tokenize(MESSAGES[name])


@pytest.mark.parametrize(
    "name, tag, value",
    [
        ("plain", 35, b"0"),
        ("plain", 8, b"FIX.4.2"),
        ("plain", 9, b"5"),
        ("plain", 10, b"161"),
        ("plain", 49, None),
        ("plain", 0, None),
        ("plain", 4294967295, None),
        ("duplicate", 35, b"0"),
        ("empty_value", 35, b""),
        ("empty_value", 58, b""),
        ("malformed_tag", MALFORMED_TAG, b"1"),
        ("data_field", 96, b"ab\x01cd"),
        ("data_field", 58, b"x"),
    ],
)
def test_get(name, tag, value):
    m = message(name)
    assert m.get(tag) == value
    assert m.get(tag=tag) == value
    if value is not None:
        assert type(m.get(tag)) is bytes


@pytest.mark.parametrize(
    "name, entries",
    [
        ("plain", [(8, b"FIX.4.2"), (9, b"5"), (35, b"0"), (10, b"161")]),
        ("duplicate", [(8, b"FIX.4.2"), (9, b"10"), (35, b"0"), (35, b"1"), (10, b"164")]),
        ("empty_value", [(8, b"FIX.4.2"), (9, b"8"), (35, b""), (58, b""), (10, None)]),
        ("malformed_tag", [(8, b"FIX.4.2"), (9, b"12"), (35, b"0"), (0, b"1"), (0, b"2"), (10, None)]),
        ("data_field", [(8, b"FIX.4.2"), (9, b"24"), (35, b"B"), (95, b"5"), (96, b"ab\x01cd"), (58, b"x"), (10, None)]),
    ],
)
def test_entries(name, entries):
    got = message(name).entries()
    assert type(got) is list and len(got) == len(entries)
    for (tag, value), (expected_tag, expected_value) in zip(got, entries):
        assert type(tag) is int and type(value) is bytes
        assert tag == expected_tag
        if expected_value is not None:  # the checksum values are left out of the table
            assert value == expected_value
    assert all(type(entry) is tuple and len(entry) == 2 for entry in got)


def test_entries_are_new_objects_each_call():
    m = message("data_field")
    first, second = m.entries(), m.entries()
    assert first == second and first is not second
    assert first[4][1] is not second[4][1]


@pytest.mark.parametrize("name", list(MESSAGES))
def test_bytes(name):
    m = message(name)
    assert m.bytes == MESSAGES[name]
    assert type(m.bytes) is bytes
    assert m.bytes is not m.bytes  # a new copy each time
    if name != "malformed_tag":  # its unreadable tags come back as 0
        assert b"".join(b"%d=%s\x01" % entry for entry in m.entries()) == MESSAGES[name]


def test_refusals():
    m = message("plain")
    with pytest.raises(TypeError):
        RawMessage()
    with pytest.raises(AttributeError):
        m.x = 1
    with pytest.raises(AttributeError):
        m.bytes = b""
    with pytest.raises(AttributeError):
        del m.bytes
    with pytest.raises(TypeError):
        m.entries(1)
    with pytest.raises(TypeError):
        m.entries(x=1)
    with pytest.raises(TypeError):
        type(m).__new__ = lambda cls: object.__new__(cls)
    with pytest.raises(TypeError):
        len(m)
    with pytest.raises(TypeError):
        iter(m)
    with pytest.raises(TypeError):
        m[35]


def test_identity_equality_and_hash():
    first, second = message("plain"), message("plain")
    assert first != second and first == first
    assert hash(first) != hash(second)


def test_message_survives_its_tokenizer():
    tokenizer = Tokenizer(extra_length_tags=[9000])
    m = tokenizer.tokenize(F)
    del tokenizer
    assert m.get(35) == b"0" and m.bytes == F


def test_same_class_from_tokenizer_and_stream():
    stream = _core.MessageStream()
    stream.feed(F)
    assert type(stream.next_message()) is type(message("plain")) is RawMessage
