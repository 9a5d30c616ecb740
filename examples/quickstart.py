"""Quick start: check one message with Tokenizer, then split a whole log with MessageStream."""

from __future__ import annotations

import sys
from collections import Counter
from pathlib import Path

from kavlo import GarbledError, MessageStream, RawMessage, Tokenizer

HEARTBEAT = b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"


def one_shot() -> None:
    """Tokenizer: exactly one complete, valid frame in, one RawMessage out (or an exception saying why not)."""
    tokenizer = Tokenizer()
    message = tokenizer.tokenize(HEARTBEAT)
    print("MsgType:", message.get(35))
    print("fields:", message.entries())
    try:
        tokenizer.tokenize(HEARTBEAT.replace(b"10=161", b"10=169"))
    except GarbledError as error:
        print("refused:", error.reason.name)


def streaming(path: Path) -> None:
    """MessageStream: feed chunks of any size, take messages and garble out in stream order."""
    stream = MessageStream()
    msg_types: Counter[bytes] = Counter()
    garble: Counter[str] = Counter()
    line_breaks = 0
    with path.open("rb") as log:
        while chunk := log.read(64 * 1024):
            stream.feed(chunk)
            while (item := stream.next_message()) is not None:
                if isinstance(item, RawMessage):
                    msg_types[item.get(35) or b"?"] += 1
                elif not item.bytes.strip(b"\r\n"):
                    line_breaks += 1  # the newline between two messages is garble to the stream too
                else:
                    garble[item.reason.name] += 1
    print("messages per MsgType:", dict(msg_types.most_common()))
    print("garble per reason:", dict(garble), "and", line_breaks, "bare line breaks")


if __name__ == "__main__":
    one_shot()
    streaming(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).with_name("sample.fix"))
