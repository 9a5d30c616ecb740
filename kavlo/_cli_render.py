"""Output formats of the command line: readable lines, JSON lines, and a summary."""

from __future__ import annotations

import json
from codecs import escape_encode
from collections import Counter
from itertools import compress, repeat
from operator import not_
from typing import Any

from kavlo._core import Garble, RawMessage

# Readable message lines: SOH shows as "|", and other control bytes as "." so that a message
# always stays on one line; --json keeps every byte.
_SHOW = bytes(
    ord("|") if b == 1 else ord(".") if b < 0x20 or b == 0x7F else b for b in range(256)
)
# Garble previews are quoted ASCII: SOH shows as "|", anything else unprintable is escaped as in
# a bytes repr (\n, \t, \xff), and so are the quote and the backslash.
_SOH_AS_BAR = bytes(ord("|") if b == 1 else b for b in range(256))
PREVIEW_BYTES = 48
MISSING_BEGIN_STRING = "missing_begin_string"

_translate = bytes.translate
_get = RawMessage.get
_entries = RawMessage.entries


def preview(head: bytes) -> bytes:
    """Quote the first bytes of a garble, marking a cut with "..." (head holds one byte more than shown)."""
    # escape_encode escapes like a bytes repr in single quotes: undo the quote's escape (a
    # backslash in the data is doubled, so every remaining "\'" is one), then escape '"'.
    text = escape_encode(head[:PREVIEW_BYTES].translate(_SOH_AS_BAR))[0]
    text = text.replace(b"\\'", b"'").replace(b'"', b'\\"')
    return b'"' + text + (b'"...' if len(head) > PREVIEW_BYTES else b'"')


class Renderer:
    """Collects the output of items as bytes; the scanner writes it out after every chunk."""

    # messages() gets the input length of the run (size), and when this is True also the input
    # offset and length of every message (else both are None).
    per_message_lengths = False

    def __init__(self, tags: frozenset[int] | None) -> None:
        self._tags = tags
        self._out: list[bytes] = []

    def take_output(self) -> bytes:
        out = b"".join(self._out)
        self._out.clear()
        return out

    def file_start(self, name: str) -> None:
        pass

    def messages(
        self,
        items: list[RawMessage],
        raws: list[bytes],
        size: int,
        starts: list[int] | None,
        lengths: list[int] | None,
    ) -> None:
        raise NotImplementedError

    def segment(
        self,
        items: list[RawMessage | Garble],
        raws: list[bytes],
        size: int,
        garble: list[bool],
        loud: list[int],
        reasons: list[str],
        starts: list[int] | None,
        lengths: list[int] | None,
    ) -> None:
        """Messages (`size` input bytes in all) with garble between them, each garble final.

        `loud` indexes the garble to report, with `reasons`; the rest are bare line breaks.
        `starts` and `lengths` give every item's input offset and length; they are None only
        when `loud` is empty and per_message_lengths is False.
        """
        assert starts is not None and lengths is not None
        reported = dict(zip(loud, reasons))
        run: list[int] = []
        breaks = 0
        for index, is_garble in enumerate(garble):
            if not is_garble:
                run.append(index)
            elif index in reported:
                self._message_run(items, raws, starts, lengths, run)
                run = []
                self.garble(reported[index], starts[index], lengths[index], raws[index][: PREVIEW_BYTES + 1])
            else:
                breaks += lengths[index]
        self._message_run(items, raws, starts, lengths, run)
        if breaks:
            self.line_breaks(breaks)

    def _message_run(
        self, items: list[RawMessage | Garble], raws: list[bytes], starts: list[int], lengths: list[int], run: list[int]
    ) -> None:
        if run:
            picked = [lengths[i] for i in run]
            messages: list[RawMessage] = [items[i] for i in run]  # type: ignore[misc]
            self.messages(messages, [raws[i] for i in run], sum(picked), [starts[i] for i in run], picked)

    def garble(self, reason: str, offset: int, length: int, head: bytes) -> None:
        raise NotImplementedError

    def line_breaks(self, length: int) -> None:
        pass

    def unfinished(self, offset: int, length: int) -> None:
        raise NotImplementedError

    def finish(self, files: int, input_bytes: int, seconds: float) -> None:
        pass


class TextRenderer(Renderer):
    """One line per message, SOH shown as "|"; garble and other notes are lines starting with "# "."""

    def file_start(self, name: str) -> None:
        self._out.append(f"# file {name}\n".encode("utf-8", "surrogateescape"))

    def messages(
        self,
        items: list[RawMessage],
        raws: list[bytes],
        size: int,
        starts: list[int] | None,
        lengths: list[int] | None,
    ) -> None:
        tags = self._tags
        if tags is None:
            self._out.append(b"\n".join(map(_translate, raws, repeat(_SHOW))))
        else:
            self._out.append(b"\n".join([_selected_text(entries, tags) for entries in map(_entries, items)]))
        self._out.append(b"\n")

    def segment(
        self,
        items: list[RawMessage | Garble],
        raws: list[bytes],
        size: int,
        garble: list[bool],
        loud: list[int],
        reasons: list[str],
        starts: list[int] | None,
        lengths: list[int] | None,
    ) -> None:
        tags = self._tags
        if tags is None:
            lines = list(map(_translate, raws, repeat(_SHOW)))
        else:
            lines = [
                b"" if is_garble else _selected_text(item.entries(), tags)  # type: ignore[union-attr]
                for item, is_garble in zip(items, garble)
            ]
        keep = list(map(not_, garble))
        if loud:
            assert starts is not None and lengths is not None
            for index, reason in zip(loud, reasons):
                lines[index] = _garble_line(reason.encode(), starts[index], lengths[index], raws[index])
                keep[index] = True
        self._out.append(b"\n".join(compress(lines, keep)))
        self._out.append(b"\n")

    def garble(self, reason: str, offset: int, length: int, head: bytes) -> None:
        self._out.append(_garble_line(reason.encode(), offset, length, head) + b"\n")

    def unfinished(self, offset: int, length: int) -> None:
        self._out.append(f"# unfinished offset={offset} length={length}\n".encode("ascii"))


def _garble_line(reason: bytes, offset: int, length: int, head: bytes) -> bytes:
    shown = preview(head[: PREVIEW_BYTES + 1])
    return b"# garble reason=%b offset=%d length=%d data=%b" % (reason, offset, length, shown)


def _selected_text(entries: list[tuple[int, bytes]], tags: frozenset[int]) -> bytes:
    return b"".join([b"%d=%b\x01" % field for field in entries if field[0] in tags]).translate(_SHOW)


class JsonRenderer(Renderer):
    """One JSON object per line, in UTF-8; field values are decoded as latin-1, so every byte survives."""

    per_message_lengths = True

    def __init__(self, tags: frozenset[int] | None) -> None:
        super().__init__(tags)
        # Containers here are fresh trees, so the circular-reference check only costs time.
        self._encode = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False, check_circular=False).encode

    def file_start(self, name: str) -> None:
        self._line({"type": "file", "name": name})

    def messages(
        self,
        items: list[RawMessage],
        raws: list[bytes],
        size: int,
        starts: list[int] | None,
        lengths: list[int] | None,
    ) -> None:
        assert starts is not None and lengths is not None
        encode = self._encode
        tags = self._tags
        lines = []
        for message, offset, length in zip(items, starts, lengths):
            entries = message.entries()
            if tags is None:
                fields = [[tag, value.decode("latin-1")] for tag, value in entries]
            else:
                fields = [[tag, value.decode("latin-1")] for tag, value in entries if tag in tags]
            lines.append(f'{{"type":"message","offset":{offset},"length":{length},"fields":{encode(fields)}}}')
        lines.append("")
        self._out.append("\n".join(lines).encode("utf-8"))

    def garble(self, reason: str, offset: int, length: int, head: bytes) -> None:
        self._line({"type": "garble", "reason": reason, "offset": offset, "length": length})

    def unfinished(self, offset: int, length: int) -> None:
        self._line({"type": "unfinished", "offset": offset, "length": length})

    def _line(self, record: dict[str, Any]) -> None:
        # ASCII escapes keep a file name that is not UTF-8 (surrogate escapes) valid JSON.
        self._out.append(json.dumps(record, separators=(",", ":")).encode("ascii") + b"\n")


class SummaryRenderer(Renderer):
    """Counts messages per MsgType and garble per reason, and prints them at the end."""

    def __init__(self, tags: frozenset[int] | None, as_json: bool) -> None:
        super().__init__(tags)
        self._as_json = as_json
        self._msg_types: Counter[bytes | None] = Counter()
        self._reasons: Counter[str] = Counter()
        self._messages = 0
        self._message_bytes = 0
        self._garble_bytes = 0
        self._line_break_bytes = 0
        self._unfinished = 0
        self._unfinished_bytes = 0

    def messages(
        self,
        items: list[RawMessage],
        raws: list[bytes],
        size: int,
        starts: list[int] | None,
        lengths: list[int] | None,
    ) -> None:
        self._msg_types.update(map(_get, items, repeat(35)))
        self._messages += len(items)
        self._message_bytes += size

    def segment(
        self,
        items: list[RawMessage | Garble],
        raws: list[bytes],
        size: int,
        garble: list[bool],
        loud: list[int],
        reasons: list[str],
        starts: list[int] | None,
        lengths: list[int] | None,
    ) -> None:
        self.messages(list(compress(items, map(not_, garble))), raws, size, None, None)  # type: ignore[arg-type]
        breaks = sum(map(len, compress(raws, garble)))
        if loud:
            assert lengths is not None
            self._reasons.update(reasons)
            loud_bytes = sum([lengths[index] for index in loud])
            self._garble_bytes += loud_bytes
            breaks -= sum([len(raws[index]) for index in loud])
        self._line_break_bytes += breaks

    def garble(self, reason: str, offset: int, length: int, head: bytes) -> None:
        self._reasons[reason] += 1
        self._garble_bytes += length

    def line_breaks(self, length: int) -> None:
        self._line_break_bytes += length

    def unfinished(self, offset: int, length: int) -> None:
        self._unfinished += 1
        self._unfinished_bytes += length

    def finish(self, files: int, input_bytes: int, seconds: float) -> None:
        seconds = max(seconds, 1e-9)
        msg_types = {
            (b"(none)" if key is None else key).decode("latin-1"): count
            for key, count in sorted(self._msg_types.items(), key=_by_count)
        }
        reasons = dict(sorted(self._reasons.items(), key=_by_count))
        if self._as_json:
            record = {
                "type": "summary",
                "files": files,
                "bytes": input_bytes,
                "messages": self._messages,
                "message_bytes": self._message_bytes,
                "garbles": sum(reasons.values()),
                "garble_bytes": self._garble_bytes,
                "unfinished": self._unfinished,
                "unfinished_bytes": self._unfinished_bytes,
                "line_break_bytes": self._line_break_bytes,
                "seconds": round(seconds, 6),
                "bytes_per_second": round(input_bytes / seconds),
                "messages_per_second": round(self._messages / seconds),
                "msg_types": msg_types,
                "garble_reasons": reasons,
            }
            self._out.append(json.dumps(record).encode("ascii") + b"\n")
            return
        rows = [
            ("input", f"{files} file{'s' if files != 1 else ''}, {input_bytes} bytes"),
            ("messages", f"{self._messages} ({self._message_bytes} bytes)"),
            ("garbles", f"{sum(reasons.values())} ({self._garble_bytes} bytes)"),
            ("unfinished", f"{self._unfinished} ({self._unfinished_bytes} bytes)"),
            ("line breaks", f"{self._line_break_bytes} bytes"),
            ("time", f"{seconds:.3f} s"),
            ("throughput", f"{input_bytes / seconds / 1e6:.1f} MB/s, {self._messages / seconds:.0f} messages/s"),
        ]
        lines = [f"{name:<14}{value}" for name, value in rows]
        if msg_types:
            lines += ["", f"{'MsgType':<24}{'count':>10}"]
            lines += [f"{key:<24}{count:>10}" for key, count in msg_types.items()]
        if reasons:
            lines += ["", f"{'garble reason':<24}{'count':>10}"]
            lines += [f"{key:<24}{count:>10}" for key, count in reasons.items()]
        self._out.append(("\n".join(lines) + "\n").encode("utf-8", "surrogateescape"))


def _by_count(item: tuple[Any, int]) -> tuple[int, str]:
    key, count = item
    return (-count, key.decode("latin-1") if isinstance(key, bytes) else str(key))
