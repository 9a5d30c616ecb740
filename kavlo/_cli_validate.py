"""--validate of the command line: problem lines after their messages, in text and JSON, and their counts."""

from __future__ import annotations

import json
from collections import Counter
from collections.abc import Sequence
from typing import Any

from kavlo._log_records import LogMessage
from kavlo._log_scan import Scanner, reader
from kavlo._options import ReadOptions
from kavlo.dictionary import Dictionary, Problem


class Validation:
    """The dictionaries of --dictionary (none: the built-in ones) and the problems counted so far."""

    def __init__(self, dictionaries: Sequence[Dictionary]) -> None:
        from kavlo._validation import checker

        given: Any = dictionaries[0] if len(dictionaries) == 1 and dictionaries[0].kind == "FIX" else list(dictionaries) or None
        self._checker = checker(given, "FIX.5.0SP2")
        self.problems = 0
        self.invalid = 0  # messages with at least one problem
        self.kinds: Counter[str] = Counter()

    def count(self, records: list[Any]) -> None:
        """Count the problems of the records' messages, making no Problem (what --summary needs)."""
        from kavlo.dictionary import PROBLEM_KINDS

        packed, invalid = self._checker.packed_records(records)
        self.problems += len(packed) // 40
        self.invalid += invalid
        # The low bytes of the kind words (kinds are under 256; the words are little-endian).
        kinds = packed[4::40]
        for code, kind in enumerate(PROBLEM_KINDS):
            if count := kinds.count(code):
                self.kinds[kind] += count

    def problems_of(self, records: list[Any]) -> dict[int, list[Problem]]:
        found = self._checker.by_record(records)
        self.invalid += len(found)
        for problems in found.values():
            self.problems += len(problems)
            self.kinds.update(problem.kind for problem in problems)
        return found


def problem_line(problem: Problem) -> bytes:
    name = f" name={problem.name}" if problem.name else ""
    tag = f" tag={problem.tag}" if problem.tag is not None else ""
    detail = json.dumps(problem.detail, ensure_ascii=False)
    return f"# problem kind={problem.kind}{tag}{name} detail={detail}".encode("utf-8", "backslashreplace")


def json_line(offset: int, problem: Problem) -> bytes:
    record = {"type": "problem", "offset": offset, "kind": problem.kind, "tag": problem.tag, "name": problem.name, "detail": problem.detail}
    return json.dumps(record, ensure_ascii=False, separators=(",", ":")).encode("utf-8") + b"\n"


class JsonWithProblems:
    """The native reader's JSON lines, each message's problem lines after it (read from a records reader
    over the same input, whose records pair one to one with the lines)."""

    def __init__(self, lines: Scanner[bytes], options: ReadOptions, delimiter: bytes | None, validation: Validation) -> None:
        self._lines = lines
        self._records = reader(options, delimiter)
        self._validation = validation

    def feed(self, chunk: bytes, /) -> list[bytes]:
        return self._join(self._lines.feed(chunk), self._records.feed(chunk))

    def finish(self) -> list[bytes]:
        return self._join(self._lines.finish(), self._records.finish())

    def _join(self, texts: list[bytes], records: list[Any]) -> list[bytes]:
        found = self._validation.problems_of(records) if records else {}
        if not found:
            return texts
        lines = b"".join(texts).splitlines(keepends=True)
        if len(lines) != len(records):  # not expected; then the problems follow the chunk's lines
            return [*texts, *(json_line(records[i].offset, p) for i, ps in sorted(found.items()) for p in ps)]
        out: list[bytes] = []
        for index, line in enumerate(lines):
            out.append(line)
            for problem in found.get(index, ()):
                out.append(json_line(records[index].offset, problem))
        return [b"".join(out)]


class CountingProblems:
    """Another scanner's output as it is, with the problems of the same input counted from a records reader."""

    def __init__(self, scanner: Scanner[bytes], options: ReadOptions, delimiter: bytes | None, validation: Validation) -> None:
        self._scanner = scanner
        self._records = reader(options, delimiter)
        self._validation = validation

    def feed(self, chunk: bytes, /) -> list[bytes]:
        out = self._scanner.feed(chunk)
        self._validation.count(self._records.feed(chunk))
        return out

    def finish(self) -> list[bytes]:
        out = self._scanner.finish()
        self._validation.count(self._records.finish())
        return out


def summary_rows(validation: Validation) -> list[tuple[str, str]]:
    rows = [("problems", f"{validation.problems} in {validation.invalid} message{'s' if validation.invalid != 1 else ''}")]
    return rows


def summary_kinds(validation: Validation) -> list[str]:
    if not validation.kinds:
        return []
    lines = ["", f"{'problem':<42}{'count':>10}"]
    lines += [f"{kind:<42}{count:>10}" for kind, count in sorted(validation.kinds.items(), key=lambda item: (-item[1], item[0]))]
    return lines


def is_message(record: Any) -> bool:
    return type(record) is LogMessage
