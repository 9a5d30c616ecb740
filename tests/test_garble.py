"""Tests of Garble.reason: kavlo.errors is imported afresh on every read, whatever it holds."""

import sys

import pytest

from kavlo._core import Garble, MessageStream


class Boom(Exception):
    pass


BOOM = Boom("no such reason")


def raise_boom(name):
    raise BOOM


SENTINEL = object()


def stand_in(**attributes):
    module = type(sys)("kavlo.errors")
    module.__dict__.update(attributes)
    return module


@pytest.fixture
def garble():
    stream = MessageStream()
    stream.feed(b"abc8=FIX.4.2\x019=5\x0135=0\x0110=000\x01")
    item = stream.next_message()
    assert type(item) is Garble
    return item


def test_reason_calls_garbled_reason_with_the_name(monkeypatch, garble):
    calls = []

    def record(*args, **kwargs):
        calls.append((args, kwargs))
        return SENTINEL

    monkeypatch.setitem(sys.modules, "kavlo.errors", stand_in(GarbledReason=record))
    assert garble.reason is SENTINEL
    assert calls == [(("missing_begin_string",), {})]
    assert type(calls[0][0][0]) is str


def test_reason_is_looked_up_on_every_read(monkeypatch, garble):
    monkeypatch.setitem(sys.modules, "kavlo.errors", stand_in(GarbledReason=lambda name: 1))
    assert garble.reason == 1
    monkeypatch.setitem(sys.modules, "kavlo.errors", stand_in(GarbledReason=lambda name: 2))
    assert garble.reason == 2


@pytest.mark.parametrize(
    ("module", "error"),
    [
        (None, ImportError),  # unimportable: a None entry halts the import
        (stand_in(), AttributeError),  # no GarbledReason
        (stand_in(GarbledReason=5), TypeError),  # not callable
        (stand_in(GarbledReason=raise_boom), Boom),  # the call raises
    ],
    ids=["unimportable", "missing-attribute", "not-callable", "call-raises"],
)
def test_reason_failures_leave_garble_usable(monkeypatch, module, error):
    monkeypatch.setitem(sys.modules, "kavlo.errors", module)
    # Neither making garble nor reading its bytes needs kavlo.errors.
    stream = MessageStream()
    stream.feed(b"abc8=FIX.4.2\x019=5\x0135=0\x0110=000\x01")
    first, second = stream.next_message(), stream.next_message()
    assert (type(first), type(second)) == (Garble, Garble)
    for _ in range(2):
        with pytest.raises(error) as info:
            first.reason
        if error is Boom:
            assert info.value is BOOM
        assert first.bytes == b"abc"
    monkeypatch.setitem(sys.modules, "kavlo.errors", stand_in(GarbledReason=lambda name: name))
    assert (first.reason, second.reason) == ("missing_begin_string", "checksum_mismatch")
    assert second.bytes == b"8=FIX.4.2\x019=5\x0135=0\x0110=000\x01"


def test_reason_after_kavlo_errors_comes_back(monkeypatch, garble):
    from kavlo import errors

    monkeypatch.setitem(sys.modules, "kavlo.errors", None)
    with pytest.raises(ImportError):
        garble.reason
    monkeypatch.setitem(sys.modules, "kavlo.errors", errors)
    assert garble.reason == errors.GarbledReason("missing_begin_string")
