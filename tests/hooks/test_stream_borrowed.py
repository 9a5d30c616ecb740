"""Tests of the MessageStream exclusive-use flag, re-entered through a hook compiled into test builds only."""

import pytest

from kavlo._core import MessageStream

# Both methods hold the interpreter lock throughout and run no Python code while the flag is
# taken (only bytes are accepted, and reading them calls nothing), so plain Python code cannot
# re-enter a running method; test builds add `_while_borrowed(callable)`, which holds the flag.
pytestmark = pytest.mark.skipif(
    not hasattr(MessageStream, "_while_borrowed"), reason="built without KAVLO_TEST_HOOKS"
)

F = b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"


def boom():
    raise LookupError("raised while borrowed")


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda s: s.feed(F[10:]), RuntimeError, "Already borrowed"),
        (lambda s: s.next_message(), RuntimeError, "Already borrowed"),
        (lambda s: s.feed(bytearray(F)), RuntimeError, "Already borrowed"),  # the flag comes before conversion
        (lambda s: s.feed(), TypeError, "MessageStream.feed() missing 1 required positional argument: 'data'"),
        (lambda s: s._while_borrowed(s.next_message), RuntimeError, "Already borrowed"),
        (lambda s: boom(), LookupError, "raised while borrowed"),
    ],
    ids=["feed", "next_message", "feed-refused", "feed-unbound", "nested", "raises"],
)
def test_reentrant_call_is_refused(call, error, message):
    stream = MessageStream()
    stream.feed(F[:10])
    with pytest.raises(error) as info:
        stream._while_borrowed(lambda: call(stream))
    assert str(info.value) == message
    assert not hasattr(info.value, "__notes__")
    # Nothing happened to the stream, and the flag is free again.
    assert stream.next_message() is None
    stream.feed(F[10:])
    message_item = stream.next_message()
    assert message_item.bytes == F
    assert stream.next_message() is None


def test_borrowed_flag_is_per_stream():
    stream, other = MessageStream(), MessageStream()
    assert stream._while_borrowed(lambda: other.feed(F)) is None
    assert other.next_message().bytes == F
