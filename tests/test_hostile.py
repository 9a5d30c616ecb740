"""Hostile input through the Python classes: buffered bytes and work stay bounded by counts and sizes."""

import pytest

from kavlo import errors
from kavlo._core import Garble, MessageStream, RawMessage, Tokenizer
from support import frame as _frame


def frame(body):
    return _frame(body, begin=b"FIX.4.4")

MiB = 1 << 20
LIMIT = 1048576  # the stream's frame limit


def frame_of_size(size):
    """A frame of exactly `size` bytes, padded in a field 58."""
    filler = size - len(frame(b"35=0\x0158=\x01"))
    while len(made := frame(b"35=0\x0158=" + b"x" * filler + b"\x01")) != size:
        filler -= len(made) - size
    return made


HEARTBEAT = frame(b"35=0\x01")
HUGE_DATA_LENGTH = frame(b"35=B\x0195=4294967295\x0196=ab\x01")

# name, input, chunk size, messages expected, most items allowed (linear work)
STREAM_CASES = [
    ("no_begin_string_64MiB", b"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345" * (2 * MiB), MiB, 0, 64),
    ("begin_prefix_repeated", b"8=FIX" * (MiB // 5), 64 * 1024, 0, MiB // 5 + 16),
    ("header_repeated", b"8=FIX.4.4\x019=" * (MiB // 12), 64 * 1024, 0, MiB // 12 + 16),
    ("body_length_9999999999", b"8=FIX.4.4\x019=9999999999\x01" + b"35=0\x01" * MiB + HEARTBEAT, 64 * 1024, 1, 2 * 80 + 4),
    ("length_4294967295_before_data", HUGE_DATA_LENGTH * 20000, 4096, 20000, 20000),
    ("tiny_frames_100000_in_one_chunk", HEARTBEAT * 100_000, 26 * 100_000, 100_000, 100_000),
    ("frame_1MiB_bytewise", frame_of_size(LIMIT), 1, 1, 1),
]


@pytest.mark.parametrize(("data", "chunk", "messages", "most_items"),
                         [case[1:] for case in STREAM_CASES], ids=[case[0] for case in STREAM_CASES])
def test_stream_stays_bounded(data, chunk, messages, most_items):
    stream = MessageStream()
    fed = handed_out = items = found = 0
    most_after_feed = most_after_drain = 0
    items_before_last_chunk = None
    for start in range(0, len(data), chunk):
        piece = data[start:start + chunk]
        if start + chunk >= len(data):
            items_before_last_chunk = items
        stream.feed(piece)
        fed += len(piece)
        most_after_feed = max(most_after_feed, fed - handed_out)
        while (item := stream.next_message()) is not None:
            items += 1
            found += type(item) is RawMessage
            handed_out += len(item.bytes)
        most_after_drain = max(most_after_drain, fed - handed_out)
    assert found == messages
    assert items <= most_items
    assert most_after_feed <= LIMIT + chunk
    assert most_after_drain < LIMIT
    if chunk == 1:  # a frame fed byte by byte comes out with its last byte, not before
        assert items_before_last_chunk == 0


ONE_SHOT_CASES = [
    ("no_begin_string_64MiB", b"ABCDEFGH" * (8 * MiB), errors.GarbledError, ("missing_begin_string",)),
    ("begin_prefix_repeated", b"8=FIX" * (MiB // 5), errors.GarbledError, ("malformed_begin_string",)),
    ("header_repeated", b"8=FIX.4.4\x019=" * (MiB // 12), errors.GarbledError, ("malformed_body_length",)),
    ("body_length_9999999999", b"8=FIX.4.4\x019=9999999999\x01" + b"x" * MiB, errors.TooLargeToIndexError, ()),
    ("tiny_frames_100000", HEARTBEAT * 100_000, errors.TrailingBytesError, (len(HEARTBEAT),)),
]


@pytest.mark.parametrize(("data", "error", "args"), [case[1:] for case in ONE_SHOT_CASES],
                         ids=[case[0] for case in ONE_SHOT_CASES])
def test_tokenize_refuses_at_once(data, error, args):
    with pytest.raises(error) as caught:
        Tokenizer().tokenize(data)
    assert caught.value.args == args


def test_tokenize_keeps_a_huge_declared_data_length_inside_the_frame():
    message = Tokenizer().tokenize(HUGE_DATA_LENGTH)
    assert message.get(95) == b"4294967295"
    assert message.get(96) == b"ab"


def test_frame_too_large_comes_out_before_its_body():
    stream = MessageStream()
    stream.feed(b"8=FIX.4.4\x019=9999999999\x01")
    item = stream.next_message()
    assert type(item) is Garble
    assert item.reason == errors.GarbledReason("frame_too_large")
