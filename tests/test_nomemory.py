"""Failed allocations in tokenize, feed, next_message, entries and get: each raises, nothing leaks or is lost."""

import gc
import os
import subprocess
import sys

import pytest

from kavlo import errors
from kavlo._core import Garble, MessageStream, RawMessage, Tokenizer
from support import F, F_EXTRA, failing, is_allocation_failure

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "set_nomemory"):
    pytest.skip("_testcapi has no allocation fault hook", allow_module_level=True)

WINDOW = range(40)  # which Python allocation, counted from the call, fails
ROUNDS = 5


@pytest.fixture(autouse=True)
def unraisable(monkeypatch):
    """A null object becomes the internal error after its pending error went to the unraisable hook."""
    monkeypatch.setattr(sys, "unraisablehook", lambda report: None)


TOKENIZER = Tokenizer()
EXTRA_TOKENIZER = Tokenizer(extra_length_tags=[9000])
MESSAGE = EXTRA_TOKENIZER.tokenize(F_EXTRA)
EXPECTED_ENTRIES = [(8, b"FIX.4.2"), (9, b"21"), (35, b"C"), (9000, b"3"), (9001, b"a\x01b"),
                    (10, F_EXTRA[-4:-1])]


def outcome(result, error):
    """A comparable form of what a call gave: its result, or the type and arguments of its error."""
    if error is not None:
        return type(error), error.args
    if isinstance(result, RawMessage):
        return RawMessage, result.bytes, result.entries()
    return result


# name, call, whether it allocates Python objects; each call is repeatable
CALLS = [
    ("tokenize", lambda: TOKENIZER.tokenize(F), True),
    ("tokenize_extra_tags", lambda: EXTRA_TOKENIZER.tokenize(F_EXTRA), True),
    ("tokenize_garbled", lambda: TOKENIZER.tokenize(b"xx" + F), True),
    ("tokenize_trailing", lambda: TOKENIZER.tokenize(F + b"8"), True),
    ("tokenize_incomplete", lambda: TOKENIZER.tokenize(F[:-1]), True),
    ("tokenizer_new", lambda: Tokenizer(extra_length_tags=[9000, 95]).tokenize(F_EXTRA), True),
    ("get", lambda: MESSAGE.get(9001), True),
    ("get_missing", lambda: MESSAGE.get(58), False),
    ("entries", MESSAGE.entries, True),
    ("bytes", lambda: MESSAGE.bytes, True),
]


def unfailing(call):
    try:
        return call(), None
    except errors.FrameError as error:
        return None, error


@pytest.mark.parametrize(("call", "allocates"), [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_each_failure_raises_and_changes_nothing(call, allocates):
    clean = outcome(*unfailing(call))
    failures = 0
    for nth in WINDOW:
        result, error = failing(call, nth)
        if error is not None and not isinstance(error, errors.FrameError):
            assert is_allocation_failure(error), repr(error)
            failures += 1
        else:
            assert outcome(result, error) == clean
        assert outcome(*unfailing(call)) == clean  # the objects involved still work
    assert MESSAGE.entries() == EXPECTED_ENTRIES
    assert bool(failures) == allocates


@pytest.mark.parametrize("call", [c[1] for c in CALLS], ids=[c[0] for c in CALLS])
def test_failures_leak_nothing(call):
    def failing_rounds():
        for nth in WINDOW:
            failing(call, nth)

    failing_rounds()  # first-use caches fill here
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(ROUNDS):
        failing_rounds()
    gc.collect()
    # A leak of one object per failure would add ROUNDS times as many blocks as the window.
    assert sys.getallocatedblocks() - before < len(WINDOW)


STREAM_INPUT = [b"abc" + F[:10], F[10:] + b"xy", F_EXTRA + F]
STREAM_ITEMS = [(Garble, b"abc"), (RawMessage, F), (Garble, b"xy"), (RawMessage, F_EXTRA), (RawMessage, F)]


@pytest.mark.parametrize("nth", WINDOW)
def test_stream_loses_nothing_when_calls_fail_and_are_retried(nth):
    """Every feed and next_message runs first with its nth allocation failing, then again."""
    stream = MessageStream(extra_length_tags=[9000])
    items = []
    for chunk in STREAM_INPUT:
        _, error = failing(lambda: stream.feed(chunk), nth)
        if error is not None:
            assert is_allocation_failure(error), repr(error)
            stream.feed(chunk)
        while True:
            item, error = failing(stream.next_message, nth)
            if error is not None:
                assert is_allocation_failure(error), repr(error)
                item = stream.next_message()
            if item is None:
                break
            items.append(item)
    assert [(type(i), i.bytes) for i in items] == STREAM_ITEMS
    assert [i.entries() for i in items if type(i) is RawMessage][1] == MESSAGE.entries()


_BAD_ALLOC = r"""
import resource
from kavlo._core import MessageStream, Tokenizer
F = b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"
stream = MessageStream()
stream.feed(F[:7])
data = b"x" * (160 << 20)
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize:"))
# Room for a little more, not for another copy of `data` (let alone a buffer twice its size).
resource.setrlimit(resource.RLIMIT_AS, (size + (96 << 20), resource.RLIM_INFINITY))
for call in (lambda: stream.feed(data), lambda: Tokenizer().tokenize(data)):
    try:
        call()
    except MemoryError:
        pass
    else:
        raise AssertionError("no MemoryError")
stream.feed(F[7:])
assert stream.next_message().bytes == F and stream.next_message() is None
assert Tokenizer().tokenize(F).bytes == F
"""


@pytest.mark.linux_only  # RLIMIT_AS and /proc/self/status
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="ASan reserves address space beyond any limit")
def test_bad_alloc_is_memory_error_and_the_stream_is_unchanged(run_python):
    run_python(_BAD_ALLOC)
