"""Checks that no entry point of the module, Tokenizer or RawMessage leaks, on success or error paths."""

from collections.abc import Sequence

import pytest

from kavlo import _core, errors
from kavlo._core import Garble, MessageStream, RawMessage, Tokenizer
from support import F, F_EXTRA, fails, growth

ROUNDS = 100_000
WARM_UP = 2_000
CLASSES = [Garble, MessageStream, RawMessage, Tokenizer, errors.GarbledError, errors.IncompleteError,
           errors.TrailingBytesError, errors.TooLargeToIndexError]


class Blob(bytes):
    pass


class BrokenIterator(Sequence):
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, index):
        raise KeyError("iteration broke")


def raising(call, *args, **kwargs):
    """The call, made to raise; what it raises is the concern of the other tests."""
    return lambda: fails(call, *args, **kwargs)


TOKENIZER = Tokenizer()
MESSAGE = TOKENIZER.tokenize(F)
BLOB = Blob(F)

SCENARIOS = {
    "version": _core.version,
    "version_argument": raising(_core.version, 1),
    "new": Tokenizer,
    "new_tags": lambda: Tokenizer(extra_length_tags=[9000, 95, 0]),
    "new_range": lambda: Tokenizer(extra_length_tags=range(9000, 9010)),
    "new_positional": raising(Tokenizer, [95]),
    "new_keyword": raising(Tokenizer, tags=[95]),
    "new_str": raising(Tokenizer, extra_length_tags="95"),
    "new_none": raising(Tokenizer, extra_length_tags=None),
    "new_negative": raising(Tokenizer, extra_length_tags=[95, -1]),
    "new_float": raising(Tokenizer, extra_length_tags=[1.5]),
    "new_iterator": raising(Tokenizer, extra_length_tags=BrokenIterator()),
    "tokenize": lambda: TOKENIZER.tokenize(F),
    "tokenize_keyword": lambda: TOKENIZER.tokenize(data=BLOB),
    "tokenize_extra": lambda: Tokenizer(extra_length_tags=[9000]).tokenize(F_EXTRA).entries(),
    "tokenize_incomplete": raising(TOKENIZER.tokenize, b""),
    "tokenize_trailing": raising(TOKENIZER.tokenize, F + b"x"),
    "tokenize_garbled": raising(TOKENIZER.tokenize, b"abc"),
    "tokenize_too_large": raising(TOKENIZER.tokenize, b"8=FIX.4.4\x019=4294967266\x01"),
    "tokenize_bytearray": raising(TOKENIZER.tokenize, bytearray(F)),
    "tokenize_none": raising(TOKENIZER.tokenize, None),
    "tokenize_missing": raising(TOKENIZER.tokenize),
    "tokenize_multiple": raising(TOKENIZER.tokenize, F, data=F),
    "get": lambda: MESSAGE.get(35),
    "get_keyword": lambda: MESSAGE.get(tag=8),
    "get_missing_tag": lambda: MESSAGE.get(49),
    "get_negative": raising(MESSAGE.get, -1),
    "get_huge": raising(MESSAGE.get, 2**64),
    "get_str": raising(MESSAGE.get, "35"),
    "get_unexpected": raising(MESSAGE.get, x=1),
    "get_surplus": raising(MESSAGE.get, 1, 2),
    "entries": MESSAGE.entries,
    "entries_argument": raising(MESSAGE.entries, 1),
    "bytes": lambda: MESSAGE.bytes,
    "raw_message_new": raising(RawMessage),
}


@pytest.mark.parametrize("name", list(SCENARIOS))
def test_no_leak(name):
    blocks, refs, resident = growth(SCENARIOS[name], CLASSES, ROUNDS, WARM_UP)
    assert blocks < 50
    assert refs == [0] * len(CLASSES)
    assert resident is None or resident < 256 * 1024  # None: no /proc to read the RSS from
