"""Eight threads share one Tokenizer and own a stream each; items are released on other threads."""

import queue
import sys
import threading

import pytest

from kavlo import errors
from kavlo._core import Garble, MessageStream, RawMessage, Tokenizer
from support import frame as _frame


def frame(body):
    return _frame(body, begin=b"FIX.4.4")

THREADS = 8
ROUNDS = 300


def chunk_for(thread, round_):
    """Each thread's own bytes: a message naming it, garble, and a data field holding SOH."""
    name = b"%d-%d" % (thread, round_)
    return frame(b"35=D\x0111=" + name + b"\x01") + b"junk" + frame(b"35=B\x0195=3\x0196=a\x01b\x01")


@pytest.fixture
def fast_switching():
    """Switch threads as often as the interpreter allows, so calls interleave finely."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_share_a_tokenizer_and_release_each_others_items(fast_switching):
    tokenizer = Tokenizer(extra_length_tags=[9000])
    # Thread i hands its items to thread i+1, which checks and drops them.
    inboxes = [queue.Queue() for _ in range(THREADS)]
    failures = []
    start = threading.Barrier(THREADS)

    def work(me):
        try:
            stream = MessageStream()
            outbox = inboxes[(me + 1) % THREADS]
            start.wait()
            for round_ in range(ROUNDS):
                data = chunk_for(me, round_)
                message = tokenizer.tokenize(data[: data.index(b"junk")])
                assert message.get(11) == b"%d-%d" % (me, round_)
                with pytest.raises(errors.TrailingBytesError):
                    tokenizer.tokenize(data)
                # Fed in two pieces, so the stream's buffer is shared by items while it grows.
                stream.feed(data[:7])
                assert stream.next_message() is None
                stream.feed(data[7:])
                items = []
                while (item := stream.next_message()) is not None:
                    items.append(item)
                outbox.put((me, round_, items, message))
                del items, message
                checked = inboxes[me].get(timeout=120)  # a failed neighbour must not hang the test
                check(*checked)
                del checked  # the other thread's items go here, on this thread
            del stream  # items already handed on outlive the stream
        except BaseException as error:  # noqa: B036 - the internal error derives from BaseException
            failures.append(error)

    def check(sender, round_, items, message):
        assert [type(item) for item in items] == [RawMessage, Garble, RawMessage]
        assert items[0].get(11) == b"%d-%d" % (sender, round_)
        assert items[1].bytes == b"junk" and items[1].reason == errors.GarbledReason("missing_begin_string")
        assert items[2].get(96) == b"a\x01b"
        assert items[0].entries() == message.entries()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
