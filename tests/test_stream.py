"""Tests of the Python MessageStream: arguments, item order, chunking and the exclusive-use flag."""

import gc
import random
import sys
import weakref

import pytest

from kavlo import errors
from kavlo._core import Garble, MessageStream, RawMessage, Tokenizer
from support import F, frame

SOH = b"\x01"


assert frame() == F
F_DATA = frame(b"35=B\x0195=5\x0196=ab\x01cd\x0158=x\x01")  # a data field holding SOH
F_EXTRA = frame(b"35=C\x019000=3\x019001=a\x01b\x01", begin=b"FIXT.1.1")  # needs extra tag 9000
F_BAD_SUM = frame(checksum=0)


def drain(stream):
    items = []
    while (item := stream.next_message()) is not None:
        items.append(item)
    return items


def describe(item):
    """An item as a comparable tuple: ("m", bytes) or ("g", bytes)."""
    if type(item) is RawMessage:
        return ("m", item.bytes)
    assert type(item) is Garble
    return ("g", item.bytes)


@pytest.fixture
def reasons(monkeypatch):
    """A stand-in kavlo.errors whose GarbledReason hands back the name it is called with."""
    module = type(sys)("kavlo.errors")
    module.GarbledReason = lambda name: ("reason", name)
    monkeypatch.setitem(sys.modules, "kavlo.errors", module)
    return module


# --- class surface -----------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [MessageStream, Garble])
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_class_properties():
    assert MessageStream.__module__ == Garble.__module__ == "kavlo._core"
    assert MessageStream.__text_signature__ == "(*, extra_length_tags=...)"
    assert MessageStream.feed.__text_signature__ == "($self, data)"
    assert MessageStream.next_message.__text_signature__ == "($self)"
    assert Garble.__doc__ == "Bytes between messages that cannot begin one."
    assert Garble.bytes.__doc__ is None and Garble.reason.__doc__ is None
    with pytest.raises(TypeError):
        Garble()
    with pytest.raises(TypeError):
        Garble.__new__(Garble)


def test_instances_are_plain():
    stream = MessageStream()
    stream.feed(b"abc")
    garble = stream.next_message()
    for obj in (stream, garble):
        assert not gc.is_tracked(obj)
        with pytest.raises(TypeError):
            weakref.ref(obj)
        with pytest.raises(AttributeError):
            obj.x = 1
    for name in ("bytes", "reason"):
        with pytest.raises(AttributeError):
            setattr(garble, name, b"")
        with pytest.raises(AttributeError):
            delattr(garble, name)


# --- constructor -------------------------------------------------------------------------------


@pytest.mark.parametrize("kwargs", [{}, {"extra_length_tags": []}, {"extra_length_tags": (0, 95)}])
def test_constructor_defaults(kwargs):
    stream = MessageStream(**kwargs)
    assert stream.next_message() is None
    stream.feed(F_DATA + F_EXTRA)
    assert [m.entries() for m in drain(stream)] == [
        Tokenizer().tokenize(F_DATA).entries(),
        Tokenizer().tokenize(F_EXTRA).entries(),
    ]


@pytest.mark.parametrize(
    ("args", "kwargs", "error", "message", "noted"),
    [
        ((5,), {}, TypeError, "MessageStream.__new__() takes 0 positional arguments but 1 was given", False),
        (([95], 1), {}, TypeError, "MessageStream.__new__() takes 0 positional arguments but 2 were given", False),
        ((), {"tags": [95]}, TypeError, "MessageStream.__new__() got an unexpected keyword argument 'tags'", False),
        ((), {"extra_length_tags": None}, TypeError, "'None' is not an instance of 'Sequence'", True),
        ((), {"extra_length_tags": 5}, TypeError, "'int' object is not an instance of 'Sequence'", True),
        ((), {"extra_length_tags": {95}}, TypeError, "'set' object is not an instance of 'Sequence'", True),
        ((), {"extra_length_tags": [-1]}, OverflowError, "out of range integral type conversion attempted", True),
        ((), {"extra_length_tags": [2**32]}, OverflowError, "out of range integral type conversion attempted", True),
    ],
)
def test_constructor_refusals(args, kwargs, error, message, noted):
    with pytest.raises(error) as info:
        MessageStream(*args, **kwargs)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (["while processing 'extra_length_tags'"] if noted else None)


@pytest.mark.parametrize("value", ["95", [1.5], ["95"]])
def test_constructor_refuses_non_integers(value):
    with pytest.raises(TypeError) as info:
        MessageStream(extra_length_tags=value)
    assert info.value.__notes__ == ["while processing 'extra_length_tags'"]


def test_extra_length_tags_split_like_tokenize():
    stream = MessageStream(extra_length_tags=range(9000, 9001))
    stream.feed(F_EXTRA)
    (message,) = drain(stream)
    expected = Tokenizer(extra_length_tags=[9000]).tokenize(F_EXTRA).entries()
    assert message.entries() == expected
    assert (9001, b"a\x01b") in expected


# --- feed arguments and the exclusive-use flag --------------------------------------------------


class Chunk(bytes):
    pass


@pytest.mark.parametrize("call", [lambda s: s.feed(F), lambda s: s.feed(data=F), lambda s: s.feed(Chunk(F))])
def test_feed_forms(call):
    stream = MessageStream()
    assert call(stream) is None
    (message,) = drain(stream)
    assert message.bytes == F


def test_feed_keeps_no_reference_to_data():
    data = Chunk(F)
    before = sys.getrefcount(data)
    stream = MessageStream()
    stream.feed(data)
    assert sys.getrefcount(data) == before
    del data
    assert drain(stream)[0].bytes == F


@pytest.mark.parametrize(
    ("call", "message", "noted"),
    [
        (lambda s: s.feed(), "MessageStream.feed() missing 1 required positional argument: 'data'", False),
        (lambda s: s.feed(F, F), "MessageStream.feed() takes 1 positional arguments but 2 were given", False),
        (lambda s: s.feed(F, data=F), "MessageStream.feed() got multiple values for argument 'data'", False),
        (lambda s: s.feed(chunk=F), "MessageStream.feed() got an unexpected keyword argument 'chunk'", False),
        (lambda s: s.feed(bytearray(F)), "'bytearray' object is not an instance of 'bytes'", True),
        (lambda s: s.feed(memoryview(F)), "'memoryview' object is not an instance of 'bytes'", True),
        (lambda s: s.feed(data=F.decode()), "'str' object is not an instance of 'bytes'", True),
        (lambda s: s.feed(None), "'None' is not an instance of 'bytes'", True),
        (lambda s: s.feed([F]), "'list' object is not an instance of 'bytes'", True),
    ],
)
def test_refused_feed_leaves_stream_usable(call, message, noted):
    stream = MessageStream()
    stream.feed(F[:10])
    with pytest.raises(TypeError) as info:
        call(stream)
    assert str(info.value) == message
    assert getattr(info.value, "__notes__", None) == (["while processing 'data'"] if noted else None)
    # The flag was released and nothing was appended: the stream goes on where it was.
    assert stream.next_message() is None
    stream.feed(F[10:])
    assert [describe(i) for i in drain(stream)] == [("m", F)]


def test_next_message_takes_no_arguments():
    stream = MessageStream()
    stream.feed(F)
    with pytest.raises(TypeError):
        stream.next_message(1)
    with pytest.raises(TypeError):
        stream.next_message(x=1)
    assert drain(stream)[0].bytes == F


NO_ARGUMENTS = "MessageStream.next_message() takes no arguments ({} given)"
NO_KEYWORDS = "MessageStream.next_message() takes no keyword arguments"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.next_message(1), NO_ARGUMENTS.format(1)),
        (lambda s: s.next_message(1, 2), NO_ARGUMENTS.format(2)),
        (lambda s: s.next_message(*[None] * 5), NO_ARGUMENTS.format(5)),
        (lambda s: (bound := s.next_message)(1) or bound(1), NO_ARGUMENTS.format(1)),
        (lambda s: s.next_message(x=1), NO_KEYWORDS),
        (lambda s: s.next_message(1, x=1), NO_KEYWORDS),
        (lambda s: MessageStream.next_message(s, 1), NO_ARGUMENTS.format(1)),
        (lambda s: MessageStream.next_message(s, x=1), NO_KEYWORDS),
        (lambda s: MessageStream.next_message(), "unbound method MessageStream.next_message() needs an argument"),
        (lambda s: MessageStream.next_message(F),
         "descriptor 'next_message' for 'kavlo._core.MessageStream' objects doesn't apply to a 'bytes' object"),
    ],
)
def test_next_message_argument_errors_are_exact_and_consume_nothing(call, message):
    stream = MessageStream()
    stream.feed(F + F)
    # Many times over, so that the interpreter's specialised forms of each call are met too.
    for _ in range(40):
        with pytest.raises(TypeError) as caught:
            call(stream)
        assert type(caught.value) is TypeError
        assert str(caught.value) == message
    assert [describe(i) for i in drain(stream)] == [("m", F), ("m", F)]


# --- items in stream order -----------------------------------------------------------------------


@pytest.mark.parametrize(
    ("chunks", "expected"),
    [
        ([], []),
        ([b""], []),
        ([F], [("m", F)]),
        ([F[:13], F[13:]], [("m", F)]),
        ([F + F_DATA], [("m", F), ("m", F_DATA)]),
        ([b"abc"], [("g", b"abc", "missing_begin_string")]),
        ([b"abc" + F], [("g", b"abc", "missing_begin_string"), ("m", F)]),
        ([b"8=FI"], []),
        ([b"xy8=F"], [("g", b"xy", "missing_begin_string")]),
        ([b"xy8=F", b"IX.4.2\x019=5\x0135=0\x0110=161\x01"], [("g", b"xy", "missing_begin_string"), ("m", F)]),
        ([F_BAD_SUM + F], [("g", F_BAD_SUM, "checksum_mismatch"), ("m", F)]),
        ([b"8=FIX.4.2\x019=5\x0135=0\x0110=16\x01\x01"], [("g", F[:24] + b"\x01\x01", "malformed_checksum")]),
        ([b"8=FIX.4.2\x019=6\x0135=0\x0110=161\x01" + F],
         [("g", b"8=FIX.4.2\x019=6\x0135=0\x0110=161\x01", "body_length_mismatch"), ("m", F)]),
        ([b"8=FIX.4.2\x019=5\x0136=0\x0110=162\x01"],
         [("g", b"8=FIX.4.2\x019=5\x0136=0\x0110=162\x01", "missing_msg_type")]),
        # A truncated order whose declared end falls on the heartbeat's CheckSum: garble up to
        # the heartbeat, then the heartbeat, fed whole or split inside it.
        ([b"8=FIX.4.2\x019=33\x0135=D\x0149=TRUNC\x01" + F],
         [("g", b"8=FIX.4.2\x019=33\x0135=D\x0149=TRUNC\x01", "checksum_mismatch"), ("m", F)]),
        ([b"8=FIX.4.2\x019=33\x0135=D\x0149=TRUNC\x01" + F[:20], F[20:]],
         [("g", b"8=FIX.4.2\x019=33\x0135=D\x0149=TRUNC\x01", "checksum_mismatch"), ("m", F)]),
        # A corrupted frame holding a whole frame in a data field yields garble up to it, then it.
        ([frame(b"35=B\x0195=26\x0196=" + F + b"\x01", checksum=0)],
         [("g", frame(b"35=B\x0195=26\x0196=" + F + b"\x01", checksum=0)[:29], "checksum_mismatch"), ("m", F),
          ("g", b"\x0110=000\x01", "missing_begin_string")]),
        ([b"8=FIXABCDEFGHIJKL"], [("g", b"8=FIXABCDEFGHIJKL", "malformed_begin_string")]),
        ([b"8=FIX.4.2\x01XY"], [("g", b"8=FIX.4.2\x01XY", "missing_body_length")]),
        ([b"8=FIX.4.2\x019=12a\x01"], [("g", b"8=FIX.4.2\x019=12a\x01", "malformed_body_length")]),
        # Refused from the header alone: 20 header bytes + 1048550 + 7 is one more than the limit.
        ([b"8=FIX.4.2\x019=1048550\x0135=0\x01"], [("g", b"8=FIX.4.2\x019=1048550\x0135=0\x01", "frame_too_large")]),
    ],
)
def test_items_in_order(reasons, chunks, expected):
    stream = MessageStream()
    got = []
    for chunk in chunks:
        assert stream.feed(chunk) is None
        got += drain(stream)
    assert [describe(i) + ((i.reason[1],) if type(i) is Garble else ()) for i in got] == expected
    assert stream.next_message() is None  # and again: no item, nothing consumed


def test_frame_at_the_size_limit():
    body = b"35=0\x0158=" + b"x" * (1048549 - 9) + SOH
    big = frame(body)
    assert len(big) == 1048576
    stream = MessageStream()
    stream.feed(big[:-1])
    assert stream.next_message() is None
    stream.feed(big[-1:])
    (message,) = drain(stream)
    assert message.bytes == big and message.get(35) == b"0"


def test_frame_byte_by_byte():
    stream = MessageStream()
    for byte in F[:-1]:
        stream.feed(bytes([byte]))
        assert stream.next_message() is None
    stream.feed(F[-1:])
    assert [describe(i) for i in drain(stream)] == [("m", F)]


# --- one stream against Tokenizer.tokenize, under several chunkings -------------------------------

STREAM = b"".join([F, b"abc", F_DATA, F_BAD_SUM, F_EXTRA, b"xx", F, b"8=FIX.4.2\x019=6\x0135=0\x0110=161\x01", F_DATA])
TAIL = b"8=FIX.4.4\x019=1"  # the start of a frame that never completes
FRAMES = [F, F_DATA, F_EXTRA, F, F_DATA]


def chunkings():
    data = STREAM + TAIL
    yield "whole", [data]
    for size in (1, 2, 3, 7, 26, 64):
        yield f"size {size}", [data[i : i + size] for i in range(0, len(data), size)]
    rng = random.Random(20261218)
    cuts = sorted(rng.sample(range(1, len(data)), 25))
    yield "random", [data[a:b] for a, b in zip([0, *cuts], [*cuts, len(data)])]


@pytest.mark.parametrize("tags", [(), (9000,)])
@pytest.mark.parametrize(("name", "chunks"), list(chunkings()), ids=[n for n, _ in chunkings()])
def test_stream_matches_tokenize(reasons, tags, name, chunks):
    stream = MessageStream(extra_length_tags=tags)
    items = []
    for chunk in chunks:
        stream.feed(chunk)
        items += drain(stream)
    messages = [i for i in items if type(i) is RawMessage]
    assert [m.bytes for m in messages] == FRAMES
    tokenizer = Tokenizer(extra_length_tags=tags)
    assert [m.entries() for m in messages] == [tokenizer.tokenize(f).entries() for f in FRAMES]
    # Nothing lost, nothing duplicated: the items tile the input up to the unfinished tail.
    assert b"".join(i.bytes for i in items) == STREAM
    for garble in (i for i in items if type(i) is Garble):
        assert garble.bytes and garble.reason[0] == "reason"
    assert stream.next_message() is None


def test_whole_stream_garble_reasons(reasons):
    stream = MessageStream()
    stream.feed(STREAM)
    assert [i.reason[1] for i in drain(stream) if type(i) is Garble] == [
        "missing_begin_string",
        "checksum_mismatch",
        "missing_begin_string",
        "body_length_mismatch",
    ]


# --- items outlive the stream ---------------------------------------------------------------------


def test_items_outlive_stream_and_later_feeds():
    stream = MessageStream()
    stream.feed(b"abc" + F + F_DATA[:30])
    garble, message = drain(stream)
    # More input, more items and growth of the buffer leave earlier items alone.
    stream.feed(F_DATA[30:] + F * 2000)
    assert len(drain(stream)) == 2001
    del stream
    gc.collect()
    assert garble.bytes == b"abc"
    assert message.bytes == F and message.get(35) == b"0"


def test_garble_bytes_is_a_new_copy():
    stream = MessageStream()
    stream.feed(b"abc")
    garble = stream.next_message()
    first, second = garble.bytes, garble.bytes
    assert first == second == b"abc"
    assert first is not second
    assert type(first) is bytes


def test_reason_from_kavlo_errors():
    stream = MessageStream()
    stream.feed(b"abc" + F_BAD_SUM)
    first, second = drain(stream)
    assert first.reason == errors.GarbledReason("missing_begin_string")
    assert second.reason == errors.GarbledReason("checksum_mismatch")
