"""Typed use of the kavlo API, checked by mypy --strict (tests/test_typing.py); assert_type pins the stubs."""

from __future__ import annotations

from typing import assert_type

import kavlo
from kavlo import errors
from kavlo._core import MALFORMED_TAG, Garble, MessageStream, RawMessage, Tokenizer, version

FRAME = b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"


def one_shot() -> list[tuple[int, bytes]]:
    tokenizer = Tokenizer(extra_length_tags=(9000, 9002))
    message = tokenizer.tokenize(FRAME)
    assert_type(message, RawMessage)
    assert_type(message.get(35), bytes | None)
    assert_type(message.bytes, bytes)
    assert_type(MALFORMED_TAG, int)
    assert_type(version(), str)
    assert_type(kavlo.Tokenizer, type[Tokenizer])
    assert_type(kavlo.GarbledReason, type[errors.GarbledReason])
    try:
        tokenizer.tokenize(FRAME + b"x")
    except errors.TrailingBytesError as error:
        assert_type(error.frame_length, int)
    except errors.FrameError as error:
        assert_type(error, errors.FrameError)
    return message.entries()


def streaming(chunks: list[bytes]) -> tuple[int, list[errors.GarbledReason]]:
    stream = MessageStream(extra_length_tags=range(9000, 9001))
    messages = 0
    reasons: list[errors.GarbledReason] = []
    for chunk in chunks:
        stream.feed(chunk)
        while (item := stream.next_message()) is not None:
            assert_type(item, RawMessage | Garble)
            if isinstance(item, Garble):
                assert_type(item.bytes, bytes)
                reasons.append(item.reason)
            else:
                messages += 1
    return messages, reasons


def market_data(message: RawMessage) -> list[bytes | None]:
    entries = kavlo.groups(message, "NoMDEntries")
    assert_type(entries.problems, list[str])
    encoded = kavlo.fix_json(message, default_version="FIX.4.4")
    assert isinstance(encoded["Body"], dict)
    return [entry.get("MDEntryPx") for entry in entries]


if __name__ == "__main__":
    print(one_shot(), streaming([FRAME[:9], FRAME[9:] + b"junk"]))
