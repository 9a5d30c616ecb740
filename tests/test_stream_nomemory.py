"""Failed allocations in MessageStream: an item whose Python object cannot be made stays in the buffer."""

import sys

import pytest

from kavlo._core import Garble, MessageStream, RawMessage
from support import F, failing, is_allocation_failure

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("_testcapi has no allocation fault hook", allow_module_level=True)

INPUT = b"abc" + F + b"xy" + F
EXPECTED = [(Garble, b"abc"), (RawMessage, F), (Garble, b"xy"), (RawMessage, F)]
WINDOW = range(12)  # which allocation after the hook is set fails; the first ones are in the call


@pytest.mark.parametrize("position", range(len(EXPECTED)))
def test_failed_allocation_keeps_the_item(position):
    failures = 0
    for nth in WINDOW:
        stream = MessageStream()
        stream.feed(INPUT)
        before = [stream.next_message() for _ in range(position)]
        item, error = failing(stream.next_message, nth)
        if error is not None:
            assert is_allocation_failure(error), error
            failures += 1
        # Whatever failed, the stream hands out every item exactly once and in order.
        items = before + ([item] if error is None else [])
        while (next_item := stream.next_message()) is not None:
            items.append(next_item)
        assert [(type(i), i.bytes) for i in items] == EXPECTED
    assert failures, "no allocation inside next_message was made to fail"


def test_failed_constructor_allocation():
    for nth in WINDOW:
        stream, error = failing(MessageStream, nth)
        if error is not None:
            assert is_allocation_failure(error), error
            continue
        stream.feed(F)
        assert stream.next_message().bytes == F


def test_failed_garble_bytes(monkeypatch):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    stream = MessageStream()
    stream.feed(b"abc")
    garble = stream.next_message()
    for nth in WINDOW:
        value, error = failing(lambda: garble.bytes, nth)
        if error is not None:
            assert is_allocation_failure(error), error
        else:
            assert value == b"abc"
    assert garble.bytes == b"abc"
