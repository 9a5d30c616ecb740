"""Timestamped, mutated FIX logs for the table tests, built from the project's corpus generator."""

import importlib.util
import os
import random
from pathlib import Path

import pytest

_GENERATOR = Path(__file__).resolve().parent.parent / "bench" / "make_corpus.py"
_spec = importlib.util.spec_from_file_location("make_corpus", _GENERATOR)
make_corpus = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(make_corpus)

frame = make_corpus.frame


def clean_frames(count, seed):
    """Generated frames, leaving out those whose data fields hold "8=FIX" or a line break (the
    documented limit of byte ranges)."""
    out = []
    for message in make_corpus.messages(seed):
        if len(out) == count:
            return out
        if message.find(b"8=FIX", 1) < 0 and b"\n" not in message and b"\r" not in message:
            out.append(message)
    return out


def prefix(rng, index):
    """A line prefix in one of the forms logs use, or none."""
    ms = index * 37 % 1000
    return rng.choice([
        b"20241105-10:%02d:%02d.%03d : " % (index // 60 % 60, index % 60, ms),
        b"2024-11-05T10:%02d:%02d.%03d123 " % (index // 60 % 60, index % 60, ms),
        b"2024-11-05 10:%02d:%02d,%03d INFO [FIX/Session] <- " % (index // 60 % 60, index % 60, ms),
        b"-> ",
        b"",
    ])


def mutate(rng, line):
    """A damaged copy of a log line: a changed byte, a cut, junk in front or a stray line."""
    kind = rng.randrange(4)
    if kind == 0:
        at = rng.randrange(len(line))
        return line[:at] + bytes([rng.randrange(32, 127)]) + line[at + 1 :]
    if kind == 1:
        return line[: rng.randrange(1, len(line))] + b"\n"
    if kind == 2:
        return b"junk text " + line
    return line + b"a stray line with no message\n"


def timestamped_log(count, seed, damage=0.0, crlf=False):
    """A log of `count` generated messages, each on its own line behind a prefix; `damage` is the
    share of lines mutated."""
    rng = random.Random(seed)
    ending = b"\r\n" if crlf else b"\n"
    lines = []
    for index, message in enumerate(clean_frames(count, seed)):
        line = prefix(rng, index) + message + ending
        if rng.random() < damage:
            line = mutate(rng, line)
        lines.append(line)
    return b"".join(lines)


# Values that do and do not read as their FIX type, for the conversion tests.
TRICKY_VALUES = [
    b"0", b"7", b"-12", b"00023", b"9223372036854775807", b"9223372036854775808", b"-9223372036854775808",
    b"1.5", b"-0.25", b"23.", b".5", b"1.2.3", b"1e5", b"inf", b"nan", b"+1", b"-", b"", b" 1", b"12a",
    b"123456789012345678901234567.0123456789", b"1.00000000001", b"1.000000000010", b"0.00000000001",
    b"Y", b"N", b"y", b"YES",
    b"20241105-10:11:12", b"20241105-10:11:12.123", b"20241105-10:11:12.123456789123", b"20241305-10:11:12",
    b"20240229-23:59:60", b"20230229-10:00:00", b"20241105-24:00:00", b"20241105 10:11:12", b"20241105-10:11:12.",
    b"16000101-00:00:00", b"\xe9t\xe9", b"caf\xc3\xa9",
]


def tricky_frames(rng, count, tags):
    """Frames whose values for `tags` are drawn from TRICKY_VALUES, some tags left out."""
    out = []
    for seq in range(count):
        fields = [(35, rng.choice([b"D", b"8", b"0"])), (49, b"SENDER"), (56, b"TARGET")]
        for tag in tags:
            if rng.random() < 0.8:
                fields.append((tag, rng.choice(TRICKY_VALUES)))
        fields.append((9999, b"%d" % seq))
        out.append(frame(b"FIX.4.4", fields))
    return out


class LazyModule:
    """An optional module imported at its first use in a test (skipping the test when it is
    missing), not when pytest collects the tests: the tests that measure memory run before
    these, with none of the extras loaded."""

    def __init__(self, name):
        self._name = name

    def __getattr__(self, attribute):
        if attribute.startswith("_") or attribute == "pytestmark":
            raise AttributeError(attribute)  # what pytest looks for when it collects
        return getattr(pytest.importorskip(self._name), attribute)


# The Python tests also run against a sanitizer build (its runtime preloaded). There the pools,
# the cluster and the repeated variants are left out: their native work is the same extraction
# that the other cases run, and they cost the most time under the sanitizer.
UNDER_SANITIZER = "asan" in os.environ.get("LD_PRELOAD", "")
skip_under_sanitizer = pytest.mark.skipif(UNDER_SANITIZER, reason="covered by the other cases under the sanitizer")
