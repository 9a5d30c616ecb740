"""Checks that no entry point of the module, Tokenizer or RawMessage leaks, on success or error paths."""

import gc
import os
import sys
from collections.abc import Sequence

import pytest

from kavlo import _core, errors
from kavlo._core import Garble, MessageStream, RawMessage, Tokenizer

F = b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"
_EXTRA_BODY = b"35=C\x019000=3\x019001=a\x01b\x01"
_EXTRA_HEAD = b"8=FIX.4.2\x019=%d\x01" % len(_EXTRA_BODY) + _EXTRA_BODY
F_EXTRA = _EXTRA_HEAD + b"10=%03d\x01" % (sum(_EXTRA_HEAD) % 256)
ROUNDS = 100_000
WARM_UP = 2_000
CLASSES = [Garble, MessageStream, RawMessage, Tokenizer, errors.GarbledError, errors.IncompleteError,
           errors.TrailingBytesError, errors.TooLargeToIndexError]
PAGE = os.sysconf("SC_PAGE_SIZE")


class Blob(bytes):
    pass


class BrokenIterator(Sequence):
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, index):
        raise KeyError("iteration broke")


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def fails(call, *args, **kwargs):
    """The call, made to raise; what it raises is the concern of the other tests."""

    def run():
        try:
            call(*args, **kwargs)
        except BaseException:
            return
        raise AssertionError("no error")

    return run


TOKENIZER = Tokenizer()
MESSAGE = TOKENIZER.tokenize(F)
BLOB = Blob(F)

SCENARIOS = {
    "version": _core.version,
    "version_argument": fails(_core.version, 1),
    "new": Tokenizer,
    "new_tags": lambda: Tokenizer(extra_length_tags=[9000, 95, 0]),
    "new_range": lambda: Tokenizer(extra_length_tags=range(9000, 9010)),
    "new_positional": fails(Tokenizer, [95]),
    "new_keyword": fails(Tokenizer, tags=[95]),
    "new_str": fails(Tokenizer, extra_length_tags="95"),
    "new_none": fails(Tokenizer, extra_length_tags=None),
    "new_negative": fails(Tokenizer, extra_length_tags=[95, -1]),
    "new_float": fails(Tokenizer, extra_length_tags=[1.5]),
    "new_iterator": fails(Tokenizer, extra_length_tags=BrokenIterator()),
    "tokenize": lambda: TOKENIZER.tokenize(F),
    "tokenize_keyword": lambda: TOKENIZER.tokenize(data=BLOB),
    "tokenize_extra": lambda: Tokenizer(extra_length_tags=[9000]).tokenize(F_EXTRA).entries(),
    "tokenize_incomplete": fails(TOKENIZER.tokenize, b""),
    "tokenize_trailing": fails(TOKENIZER.tokenize, F + b"x"),
    "tokenize_garbled": fails(TOKENIZER.tokenize, b"abc"),
    "tokenize_too_large": fails(TOKENIZER.tokenize, b"8=FIX.4.4\x019=4294967266\x01"),
    "tokenize_bytearray": fails(TOKENIZER.tokenize, bytearray(F)),
    "tokenize_none": fails(TOKENIZER.tokenize, None),
    "tokenize_missing": fails(TOKENIZER.tokenize),
    "tokenize_multiple": fails(TOKENIZER.tokenize, F, data=F),
    "get": lambda: MESSAGE.get(35),
    "get_keyword": lambda: MESSAGE.get(tag=8),
    "get_missing_tag": lambda: MESSAGE.get(49),
    "get_negative": fails(MESSAGE.get, -1),
    "get_huge": fails(MESSAGE.get, 2**64),
    "get_str": fails(MESSAGE.get, "35"),
    "get_unexpected": fails(MESSAGE.get, x=1),
    "get_surplus": fails(MESSAGE.get, 1, 2),
    "entries": MESSAGE.entries,
    "entries_argument": fails(MESSAGE.entries, 1),
    "bytes": lambda: MESSAGE.bytes,
    "raw_message_new": fails(RawMessage),
}


def snapshot():
    gc.collect()
    return sys.getallocatedblocks(), [sys.getrefcount(cls) for cls in CLASSES], rss()


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_no_leak(name):
    call = SCENARIOS[name]
    for _ in range(WARM_UP):
        call()
    blocks_before, refs_before, rss_before = snapshot()
    for _ in range(ROUNDS):
        call()
    blocks_after, refs_after, rss_after = snapshot()
    assert blocks_after - blocks_before < 50
    assert [after - before for before, after in zip(refs_before, refs_after)] == [0] * len(CLASSES)
    assert rss_after - rss_before < 256 * 1024
