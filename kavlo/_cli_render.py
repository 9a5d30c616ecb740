"""Output formats of the command line, over log records: readable lines, JSON lines, and a summary."""

from __future__ import annotations

import json
from codecs import escape_encode
from collections import Counter
from collections.abc import Callable
from typing import TYPE_CHECKING, Any

from kavlo import tags
from kavlo._core import RawMessage
from kavlo._log_records import LogGarble, LogMessage, LogRecord, LogText
from kavlo._log_scan import Scanner, reader
from kavlo._logs import Reader
from kavlo._options import ReadOptions
from kavlo.errors import GarbledReason

if TYPE_CHECKING:
    from kavlo._cli_validate import Validation

# Readable message lines: SOH shows as "|", and other control bytes as "." so that a message
# always stays on one line; --json keeps every byte.
_SHOW = bytes(ord("|") if b == 1 else ord(".") if b < 0x20 or b == 0x7F else b for b in range(256))
# Garble previews are quoted ASCII: SOH shows as "|", anything else unprintable is escaped as in
# a bytes repr (\n, \t, \xff), and so are the quote and the backslash.
_SOH_AS_BAR = bytes(ord("|") if b == 1 else b for b in range(256))
PREVIEW_BYTES = 48
UNFINISHED = "unfinished"

# The reason names of the native summary's garble counts, by reason code, then the unfinished frames.
_REASON_NAMES = [*(GarbledReason(code).name for code in range(len(GarbledReason))), UNFINISHED]


def reason_text(record: LogGarble) -> str:
    """The reason's name, such as "checksum_mismatch"; "unfinished" for a frame cut off by the end of input."""
    return UNFINISHED if record.reason is None else record.reason.name


def preview(data: bytes) -> bytes:
    """Quote the first bytes of a garble, marking a cut with "..."."""
    # escape_encode escapes like a bytes repr in single quotes: undo the quote's escape (a
    # backslash in the data is doubled, so every remaining "\'" is one), then escape '"'.
    text = escape_encode(data[:PREVIEW_BYTES].translate(_SOH_AS_BAR))[0]
    text = text.replace(b"\\'", b"'").replace(b'"', b'\\"')
    return b'"' + text + (b'"...' if len(data) > PREVIEW_BYTES else b'"')


def garble_line(record: LogGarble) -> bytes:
    reason = reason_text(record).encode()
    return b"# garble reason=%b offset=%d length=%d data=%b" % (reason, record.offset, len(record.data), preview(record.data))


def text_line(record: LogText) -> bytes:
    return b"# text offset=%d length=%d data=%b" % (record.offset, len(record.data), preview(record.data))


def _named(tag: int, value: bytes) -> bytes:
    name = tags.name(tag)
    text = b"%d(%b)=%b" % (tag, name.encode(), value) if name else b"%d=%b" % (tag, value)
    value_name = tags.value_name(tag, value)
    if value_name:
        text += b"(%b)" % value_name.encode()
    return text


class Renderer:
    """Turns the native reader's output into output bytes; counts the garble that --check fails on.

    The reader applies --where (the read options' filter) to every message."""

    def __init__(self, selected: frozenset[int] | None, names: bool) -> None:
        self._selected = selected
        self._names = names
        self.garbles = 0  # garble records: --check fails on them, never on text
        self.malformed = 0  # messages that hold a malformed field: --check fails on them too
        self.repaired = 0  # messages repaired (--repair): --check fails on them too
        self.validation: Validation | None = None  # --validate: problems after their messages, counted

    def file_start(self, name: str) -> bytes:
        return b""

    def note(self, name: str, text: str) -> None:
        """Told how an input was taken when its first bytes suggest otherwise (the summary shows it)."""

    def finish(self, files: int, input_bytes: int, seconds: float) -> bytes:
        return b""

    def scanner(self, options: ReadOptions, delimiter: bytes | None) -> Scanner[bytes]:
        """The scanner of one input, giving this renderer's output texts (none of them empty)."""
        raise NotImplementedError


class _Counted:
    """One input's native reader: its output made into the renderer's texts (by `render`, for
    record lists; else the reader's own JSON lines, or none for counts that `take` takes in), and
    its garble and malformed messages added to the renderer's counts as they come."""

    def __init__(
        self,
        renderer: Renderer,
        reader: Reader,
        render: Callable[[list[Any]], bytes] | None = None,
        take: Callable[[Reader], None] | None = None,
    ) -> None:
        self._renderer = renderer
        self._reader = reader
        self._render = render
        self._take = take
        self._garbles = 0  # those already added to the renderer's
        self._malformed = 0
        self._repaired = 0

    def feed(self, chunk: bytes, /) -> list[bytes]:
        return self._count(self._reader.feed(chunk))

    def finish(self) -> list[bytes]:
        return self._count(self._reader.finish())

    def _count(self, out: list[Any]) -> list[bytes]:
        reader = self._reader
        if self._take is not None:
            self._take(reader)
        renderer = self._renderer
        garbles, malformed = reader.garbles, reader.malformed
        renderer.garbles += garbles - self._garbles
        renderer.malformed += malformed - self._malformed
        self._garbles, self._malformed = garbles, malformed
        repaired = reader.repaired
        renderer.repaired += repaired - self._repaired
        self._repaired = repaired
        if self._render is not None:
            text = self._render(out) if out else b""
            return [text] if text else []
        return out


class TextRenderer(Renderer):
    """One line per message with its prefix, SOH shown as "|"; garble, text and notes are lines starting with "# "."""

    def file_start(self, name: str) -> bytes:
        # repr-style, so no file name (a line break in it, say) can pass for a message line.
        return f"# file {name!r}\n".encode("utf-8", "backslashreplace")

    def scanner(self, options: ReadOptions, delimiter: bytes | None) -> Scanner[bytes]:
        return _Counted(self, reader(options, delimiter), render=self.records)

    def records(self, batch: list[LogRecord]) -> bytes:
        lines: list[bytes] = []
        append = lines.append
        plain = self._selected is None and not self._names
        found = self.validation.problems_of(batch) if self.validation is not None else {}
        for index, record in enumerate(batch):
            if type(record) is LogMessage:
                if plain:
                    append((record.prefix + record.message.bytes).translate(_SHOW))
                else:
                    append(record.prefix.translate(_SHOW) + self._fields(record.message))
                if found and index in found:
                    from kavlo._cli_validate import problem_line

                    lines += [problem_line(problem) for problem in found[index]]
            elif type(record) is LogGarble:
                append(garble_line(record))
            else:
                append(text_line(record))  # type: ignore[arg-type]
        if not lines:
            return b""
        lines.append(b"")
        return b"\n".join(lines)

    def _fields(self, message: RawMessage) -> bytes:
        selected = self._selected
        entries = message.entries()
        if selected is not None:
            entries = [field for field in entries if field[0] in selected]
        if self._names:
            text = b"".join([_named(tag, value) + b"\x01" for tag, value in entries])
        elif selected is None:
            text = message.bytes
        else:
            text = b"".join([b"%d=%b\x01" % field for field in entries])
        return text.translate(_SHOW)


class JsonRenderer(Renderer):
    """One JSON object per line, in UTF-8; bytes are decoded as latin-1, so every byte survives.
    The native reader writes the lines (kavlo-logs/src/json_lines.cpp)."""

    def __init__(self, selected: frozenset[int] | None, names: bool) -> None:
        super().__init__(selected, names)
        self._selected_tags = None if selected is None else tuple(sorted(selected))

    def file_start(self, name: str) -> bytes:
        # ASCII escapes keep a file name that is not UTF-8 (surrogate escapes) valid JSON.
        return json.dumps({"type": "file", "name": name}, separators=(",", ":")).encode("ascii") + b"\n"

    def scanner(self, options: ReadOptions, delimiter: bytes | None) -> Scanner[bytes]:
        lines = _Counted(self, reader(options, delimiter, output="json", selected=self._selected_tags))
        if self.validation is None:
            return lines
        from kavlo._cli_validate import JsonWithProblems

        return JsonWithProblems(lines, options, delimiter, self.validation)


class FixJsonRenderer(TextRenderer):
    """One FIX JSON object per message and line (kavlo.fix_json); garble, text and file lines as --json writes them."""

    def file_start(self, name: str) -> bytes:
        return json.dumps({"type": "file", "name": name}, separators=(",", ":")).encode("ascii") + b"\n"

    def records(self, batch: list[LogRecord]) -> bytes:
        from kavlo._groups import fix_json

        lines: list[bytes] = []
        for record in batch:
            if type(record) is LogMessage:
                encoded = fix_json(record.message)
            elif type(record) is LogText:
                encoded = {"type": "text", "offset": record.offset, "data": record.data.decode("latin-1")}
            else:
                garble: LogGarble = record  # type: ignore[assignment]
                encoded = {"type": "garble", "offset": garble.offset, "reason": reason_text(garble), "data": garble.data.decode("latin-1")}
            lines.append(json.dumps(encoded, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n")
        return b"".join(lines)


class SummaryRenderer(Renderer):
    """Counts messages per MsgType and garble per reason, and prints them, named, at the end."""

    def __init__(self, selected: frozenset[int] | None, names: bool, as_json: bool) -> None:
        super().__init__(selected, names)
        self._as_json = as_json
        self._msg_types: Counter[bytes | None] = Counter()
        self._reasons: Counter[str] = Counter()
        self._repairs: Counter[str] = Counter()
        self._messages = 0
        self._message_bytes = 0
        self._prefix_bytes = 0
        self._garble_bytes = 0
        self._texts = 0
        self._text_bytes = 0
        self._notes: list[tuple[str, str]] = []

    def note(self, name: str, text: str) -> None:
        self._notes.append((name, text))

    def scanner(self, options: ReadOptions, delimiter: bytes | None) -> Scanner[bytes]:
        counted = _Counted(self, reader(options, delimiter, output="summary"), take=self._take)
        if self.validation is None:
            return counted
        from kavlo._cli_validate import CountingProblems

        return CountingProblems(counted, options, delimiter, self.validation)

    def _take(self, reader: Reader) -> None:
        """Add the counts the reader gathered since the last call."""
        messages, message_bytes, prefix_bytes, msg_types, reasons, garble_bytes, texts, text_bytes, repaired = (
            reader.summary())
        self._repairs.update(repaired)
        self._messages += messages
        self._message_bytes += message_bytes
        self._prefix_bytes += prefix_bytes
        counts = self._msg_types
        for key, count in msg_types:
            counts[key] += count
        for name, count in zip(_REASON_NAMES, reasons):
            if count:
                self._reasons[name] += count
        self._garble_bytes += garble_bytes
        self._texts += texts
        self._text_bytes += text_bytes

    def finish(self, files: int, input_bytes: int, seconds: float) -> bytes:
        seconds = max(seconds, 1e-9)
        msg_types = {
            (b"(none)" if key is None else key).decode("latin-1"): count
            for key, count in sorted(self._msg_types.items(), key=_by_count)
        }
        names = {key: tags.msg_type_name(key) for key in msg_types}
        reasons = dict(sorted(self._reasons.items(), key=_by_count))
        unfinished = reasons.get(UNFINISHED, 0)
        notes = [text if files == 1 else f"{name}: {text}" for name, text in self._notes]
        if self._as_json:
            record: dict[str, Any] = {
                "type": "summary",
                "files": files,
                "bytes": input_bytes,
                "messages": self._messages,
                "message_bytes": self._message_bytes,
                "prefix_bytes": self._prefix_bytes,
                "garbles": sum(reasons.values()),
                "garble_bytes": self._garble_bytes,
                "unfinished": unfinished,
                "malformed": self.malformed,
                "texts": self._texts,
                "text_bytes": self._text_bytes,
                "seconds": round(seconds, 6),
                "bytes_per_second": round(input_bytes / seconds),
                "messages_per_second": round(self._messages / seconds),
                "msg_types": msg_types,
                "msg_type_names": {key: name for key, name in names.items() if name},
                "garble_reasons": reasons,
            }
            # Only a log read with --repair has repaired messages; other summaries stay as they were.
            if self._repairs:
                record["repaired"] = sum(self._repairs.values())
                record["repair_reasons"] = dict(sorted(self._repairs.items(), key=_by_count))
            if notes:
                record["notes"] = notes
            if self.validation is not None:
                record["problems"] = self.validation.problems
                record["invalid_messages"] = self.validation.invalid
                record["problem_kinds"] = dict(sorted(self.validation.kinds.items()))
            return json.dumps(record).encode("ascii") + b"\n"
        rows = [
            ("input", f"{files} file{'s' if files != 1 else ''}, {input_bytes} bytes"),
            *(("input", note) for note in notes),
            ("messages", f"{self._messages} ({self._message_bytes} bytes, prefixes {self._prefix_bytes} bytes)"),
            ("garbles", f"{sum(reasons.values())} ({self._garble_bytes} bytes, {unfinished} unfinished)"),
            ("malformed", f"{self.malformed} message{'s' if self.malformed != 1 else ''} with a malformed field (tag 0)"),
            ("text", f"{self._texts} line{'s' if self._texts != 1 else ''} ({self._text_bytes} bytes)"),
            *([("repaired", f"{self.repaired} message{'s' if self.repaired != 1 else ''} (among the messages)")]
              if self._repairs else []),
            ("time", f"{seconds:.3f} s"),
            ("throughput", f"{input_bytes / seconds / 1e6:.1f} MB/s, {self._messages / seconds:.0f} messages/s"),
        ]
        if self.validation is not None:
            from kavlo._cli_validate import summary_rows

            rows[5:5] = summary_rows(self.validation)
        lines = [f"{name:<14}{value}" for name, value in rows]
        if msg_types:
            lines += ["", f"{'MsgType':<10}{'name':<32}{'count':>10}"]
            lines += [f"{key:<10}{names[key] or '':<32}{count:>10}" for key, count in msg_types.items()]
        if reasons:
            lines += ["", f"{'garble reason':<42}{'count':>10}"]
            lines += [f"{key:<42}{count:>10}" for key, count in reasons.items()]
        if self._repairs:
            lines += ["", f"{'repair reason':<42}{'count':>10}"]
            lines += [f"{key:<42}{count:>10}" for key, count in sorted(self._repairs.items(), key=_by_count)]
        if self.validation is not None:
            from kavlo._cli_validate import summary_kinds

            lines += summary_kinds(self.validation)
        return ("\n".join(lines) + "\n").encode("utf-8", "backslashreplace")


def _by_count(item: tuple[Any, int]) -> tuple[int, str]:
    key, count = item
    return (-count, key.decode("latin-1") if isinstance(key, bytes) else str(key))
