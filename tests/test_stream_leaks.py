"""No-leak checks for MessageStream and Garble: every entry point and error path, run many times."""

import sys

import pytest

from kavlo._core import Garble, MessageStream, RawMessage
from support import F, fails, growth

ITERATIONS = 100_000
WARM_UP = 2_000
CLASSES = (Garble, MessageStream, RawMessage)
BLOCK_SLACK = 64  # Python blocks: caches and interned names filled once
RSS_SLACK = 1 << 20  # bytes; a per-call C++ leak of even 16 bytes would pass this after 10^5 calls

GARBLED = b"abc" + F[:-4] + b"000\x01"  # a missing BeginString, then a bad checksum


class Reasons:
    """A stand-in kavlo.errors, with a GarbledReason that answers or raises."""

    def __init__(self, answer):
        self.GarbledReason = answer

    @staticmethod
    def refuse(name):
        raise ValueError(name)


def make_scenarios():
    stream = MessageStream()
    garbles = MessageStream()
    garbles.feed(b"abc")
    garble = garbles.next_message()

    def feed_and_take():
        stream.feed(F)
        stream.next_message().get(35)

    def feed_in_two_and_take():
        stream.feed(F[:20])
        stream.next_message()
        stream.feed(F[20:])
        stream.next_message().bytes

    def garble_items():
        stream.feed(GARBLED)
        first, second = stream.next_message(), stream.next_message()
        first.bytes, second.bytes
        assert stream.next_message() is None

    def items_outlive_stream():
        own = MessageStream(extra_length_tags=[9000])
        own.feed(b"xy" + F + F[:10])
        items = own.next_message(), own.next_message()
        del own
        items[0].bytes, items[1].bytes

    return {
        "construct": lambda: MessageStream(),
        "construct-tags": lambda: MessageStream(extra_length_tags=(9000, 95, 0)),
        "construct-none": lambda: fails(MessageStream, extra_length_tags=None),
        "construct-overflow": lambda: fails(MessageStream, extra_length_tags=[1, -1]),
        "construct-positional": lambda: fails(MessageStream, [95]),
        "construct-keyword": lambda: fails(MessageStream, tags=[95]),
        "feed-take": feed_and_take,
        "feed-in-two": feed_in_two_and_take,
        "garble-items": garble_items,
        "outlive": items_outlive_stream,
        "next-empty": stream.next_message,
        "feed-bytearray": lambda: fails(stream.feed, bytearray(F)),
        "feed-none": lambda: fails(stream.feed, data=None),
        "feed-missing": lambda: fails(stream.feed),
        "feed-surplus": lambda: fails(stream.feed, F, F),
        "feed-multiple": lambda: fails(stream.feed, F, data=F),
        "feed-keyword": lambda: fails(stream.feed, chunk=F),
        "next-arguments": lambda: fails(stream.next_message, 1),
        "garble-bytes": lambda: garble.bytes,
        "garble-construct": lambda: fails(Garble),
        "reason": lambda: garble.reason,
    }


SCENARIOS = list(make_scenarios())

REASON_MODULES = {
    "answer": Reasons(lambda name: name),
    "raises": Reasons(Reasons.refuse),
    "missing-attribute": object(),
    "unimportable": None,
}


CASES = [(name, "answer") for name in SCENARIOS] + [("reason", m) for m in REASON_MODULES if m != "answer"]


@pytest.mark.parametrize(("name", "errors"), CASES, ids=[f"{n}-{e}" for n, e in CASES])
def test_no_leak(monkeypatch, name, errors):
    monkeypatch.setitem(sys.modules, "kavlo.errors", REASON_MODULES[errors])
    scenario = make_scenarios()[name]
    if name == "reason" and errors != "answer":
        garble_reason = scenario
        scenario = lambda: fails(garble_reason)  # noqa: E731
    blocks, refs, resident = growth(scenario, CLASSES, ITERATIONS, WARM_UP, rss_slack=RSS_SLACK)
    assert blocks < BLOCK_SLACK
    assert refs == [0] * len(CLASSES)
    assert resident is None or resident < RSS_SLACK  # None: no /proc to read the RSS from
