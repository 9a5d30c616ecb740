"""Tests of the Python Tokenizer: extra_length_tags, tokenize results and the exceptions it raises."""

import gc
import sys
from collections.abc import Sequence

import pytest

from kavlo import _core
from kavlo._core import RawMessage, Tokenizer
from kavlo.errors import GarbledError, IncompleteError, TooLargeToIndexError, TrailingBytesError
from support import F, F_EXTRA, frame


assert frame() == F
# Field 9001 holds an SOH when 9000 is a length tag; otherwise "b" becomes a field of its own.
EXTRA_SPLIT = [(35, b"C"), (9000, b"3"), (9001, b"a\x01b")]
DEFAULT_SPLIT = [(35, b"C"), (9000, b"3"), (9001, b"a"), (0, b"b")]


def body_entries(message):
    return message.entries()[2:-1]


class BrokenLength(Sequence):
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, index):
        if index == 0:
            return 9000
        raise IndexError(index)


class BrokenIterator(Sequence):
    def __len__(self):
        return 1

    def __getitem__(self, index):
        raise KeyError("iteration broke")


class HugeLength(Sequence):
    def __len__(self):
        return sys.maxsize

    def __iter__(self):
        return iter([9000])

    def __getitem__(self, index):
        raise AssertionError("iterated, not indexed")


class Text(str):
    pass


@pytest.mark.parametrize(
    "kwargs, split",
    [
        ({}, DEFAULT_SPLIT),
        ({"extra_length_tags": []}, DEFAULT_SPLIT),
        ({"extra_length_tags": ()}, DEFAULT_SPLIT),
        ({"extra_length_tags": [0, 95]}, DEFAULT_SPLIT),
        ({"extra_length_tags": [4294967295]}, DEFAULT_SPLIT),
        ({"extra_length_tags": [True]}, DEFAULT_SPLIT),
        ({"extra_length_tags": b"\x5f"}, DEFAULT_SPLIT),  # bytes: its items are small ints
        ({"extra_length_tags": (9000,)}, EXTRA_SPLIT),
        ({"extra_length_tags": [9000, 9000, 0]}, EXTRA_SPLIT),
        ({"extra_length_tags": range(9000, 9001)}, EXTRA_SPLIT),
        ({"extra_length_tags": [95, 9000]}, EXTRA_SPLIT),
        ({"extra_length_tags": BrokenLength()}, EXTRA_SPLIT),  # a failing len() only loses the size hint
        ({"extra_length_tags": HugeLength()}, EXTRA_SPLIT),
    ],
)
def test_extra_length_tags_accepted(kwargs, split):
    tokenizer = Tokenizer(**kwargs)
    assert type(tokenizer) is Tokenizer
    assert body_entries(tokenizer.tokenize(F_EXTRA)) == split


def test_true_is_length_tag_one():
    data = frame(b"35=0\x011=3\x012=a\x01b\x01")
    assert body_entries(Tokenizer(extra_length_tags=[True]).tokenize(data))[-1] == (2, b"a\x01b")
    assert body_entries(Tokenizer().tokenize(data))[-1] == (0, b"b")


OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "value, error, message",
    [
        ("95", TypeError, "a 'str' object cannot be taken as a list of tags"),
        ("", TypeError, "a 'str' object cannot be taken as a list of tags"),
        (Text("95"), TypeError, "a 'str' object cannot be taken as a list of tags"),
        (None, TypeError, "'None' is not an instance of 'Sequence'"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ({95}, TypeError, "'set' object is not an instance of 'Sequence'"),
        ({95: 1}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        (iter([95]), TypeError, "'list_iterator' object is not an instance of 'Sequence'"),
        ([-1], OverflowError, OUT_OF_RANGE),
        ([95, 4294967296], OverflowError, OUT_OF_RANGE),
        ([2**64], OverflowError, "Python int too large to convert to C long"),
        ([1.5], TypeError, "'float' object cannot be interpreted as an integer"),
        (["95"], TypeError, "'str' object cannot be interpreted as an integer"),
        ([95, None], TypeError, "'NoneType' object cannot be interpreted as an integer"),
        (BrokenIterator(), KeyError, "'iteration broke'"),
    ],
)
def test_extra_length_tags_refused_with_note(value, error, message):
    with pytest.raises(error) as caught:
        Tokenizer(extra_length_tags=value)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert caught.value.__notes__ == ["while processing 'extra_length_tags'"]


@pytest.mark.parametrize("data", [F, frame(begin=b"FIXT.1.1", body=b"35=A\x01"), frame(b"35=\x01")])
def test_tokenize_valid_frames(data):
    tokenizer = Tokenizer()
    for message in (tokenizer.tokenize(data), tokenizer.tokenize(data=data)):
        assert type(message) is RawMessage
        assert message.bytes == data
        assert [tag for tag, _ in message.entries()] == [8, 9, 35, 10]


def test_tokenize_gives_the_fields():
    assert Tokenizer().tokenize(F).entries() == [(8, b"FIX.4.2"), (9, b"5"), (35, b"0"), (10, b"161")]


@pytest.mark.parametrize(
    "data, frame_length",
    [(F + b"x", 26), (F + F, 26), (F + b"8=FIX.4.4\x01", 26), (frame(b"35=0\x0158=hello\x01") + b"\x01", 36)],
)
def test_trailing_bytes(data, frame_length):
    with pytest.raises(TrailingBytesError) as caught:
        Tokenizer().tokenize(data)
    assert caught.value.args == (frame_length,)


@pytest.mark.parametrize("data", [b"", b"8", b"8=FI", b"8=FIX", F[:-1], F[:20], frame(length=b"4294967000")[:40]])
def test_incomplete(data):
    with pytest.raises(IncompleteError) as caught:
        Tokenizer().tokenize(data)
    assert caught.value.args == ()


@pytest.mark.parametrize(
    "data, reason",
    [
        (b"abc", "missing_begin_string"),
        (b"8=FO", "missing_begin_string"),
        (b"garbage" + F, "missing_begin_string"),
        (b"8=FIX" + b"x" * 20, "malformed_begin_string"),
        (F.replace(b"9=5", b"X=5"), "missing_body_length"),
        (F.replace(b"9=5", b"9=x"), "malformed_body_length"),
        (F.replace(b"9=5", b"9=\x01"), "malformed_body_length"),
        (F.replace(b"9=5", b"9=4"), "body_length_mismatch"),
        (F.replace(b"10=", b"11="), "body_length_mismatch"),
        (frame(b"36=0\x01"), "missing_msg_type"),
        (frame(checksum=b"1x1"), "malformed_checksum"),
        (frame(checksum=b"169"), "checksum_mismatch"),
    ],
)
def test_garbled(data, reason):
    with pytest.raises(GarbledError) as caught:
        Tokenizer().tokenize(data)
    assert type(caught.value) is GarbledError
    assert caught.value.args == (reason,)
    assert type(caught.value.args[0]) is str


@pytest.mark.parametrize("data", [b"8=FIX.4.4\x019=4294967266\x01", b"8=FIX.4.4\x019=9999999999\x01"])
def test_frames_too_large_to_index(data):
    with pytest.raises(TooLargeToIndexError) as caught:
        Tokenizer().tokenize(data)
    assert caught.value.args == ()


def test_largest_indexable_frame_is_only_incomplete():
    # 8=FIX.4.4 and 9=4294967265 declare a frame of exactly 4294967295 bytes.
    with pytest.raises(IncompleteError):
        Tokenizer().tokenize(b"8=FIX.4.4\x019=4294967265\x01")


class Blob(bytes):
    pass


def test_bytes_subclass_accepted_and_copied():
    data = Blob(F)
    before = sys.getrefcount(data)
    message = Tokenizer().tokenize(data)
    assert sys.getrefcount(data) == before  # no reference to the argument is kept
    assert not any(referent is data for referent in gc.get_referents(message))
    assert type(message.bytes) is bytes and message.bytes == F
    del data
    gc.collect()
    assert message.get(35) == b"0" and message.bytes == F


def test_message_outlives_its_input_and_tokenizer():
    data = bytes(bytearray(F))
    tokenizer = Tokenizer(extra_length_tags=[9000])
    message = tokenizer.tokenize(data)
    del data, tokenizer
    gc.collect()
    assert message.bytes == F


def test_tokenizer_is_reusable_after_errors():
    tokenizer = Tokenizer()
    for data in (b"", b"abc", F + b"x"):
        with pytest.raises(Exception):
            tokenizer.tokenize(data)
    assert tokenizer.tokenize(F).get(35) == b"0"


# ---- kavlo.errors missing or replaced (the class slots fill once per process) -------------------


def test_errors_unimportable_then_importable(run_python):
    run_python(
        """
import sys
sys.modules["kavlo.errors"] = None
from kavlo._core import Tokenizer
tokenizer = Tokenizer()
for attempt in range(2):
    try:
        tokenizer.tokenize(b"")
    except ImportError as error:
        assert type(error) is ModuleNotFoundError, type(error)
    else:
        raise AssertionError("no error")
del sys.modules["kavlo.errors"]
from kavlo.errors import IncompleteError
try:
    tokenizer.tokenize(b"")
except IncompleteError as error:
    assert error.args == ()
assert tokenizer.tokenize(%r).get(35) == b"0"
"""
        % F
    )


def test_errors_stand_ins(run_python):
    run_python(
        """
import sys, types
errors = types.ModuleType("kavlo.errors")
errors.IncompleteError = int                 # a class, but not an exception
errors.GarbledError = 5                      # not a class at all
sys.modules["kavlo.errors"] = errors
from kavlo._core import Tokenizer
tokenizer = Tokenizer()

def raised(data):
    try:
        tokenizer.tokenize(data)
    except BaseException as error:
        return error
    raise AssertionError("no error")

error = raised(b"")
assert type(error) is TypeError and str(error) == "exceptions must derive from BaseException", error
error = raised(b"abc")
assert type(error) is TypeError and str(error) == "'int' object is not an instance of 'type'", error
error = raised(b"8=FIX.4.4\\x019=4294967266\\x01")
assert type(error) is AttributeError, error

# A failed fill leaves the slot empty: fixing the module lets the next call fill it.
class Garbled(ValueError):
    pass
errors.GarbledError = Garbled
error = raised(b"abc")
assert type(error) is Garbled and error.args == ("missing_begin_string",), error
# A filled slot is never refreshed.
errors.GarbledError = KeyError
assert type(raised(b"abc")) is Garbled
# The slot that holds a non-exception class keeps it: the refusal repeats.
assert type(raised(b"")) is TypeError
"""
    )


def test_reentrant_fill_does_not_deadlock(run_python):
    # Importing the stand-in kavlo.errors calls tokenize, which needs the very slot being filled.
    run_python(
        """
import importlib.abc, importlib.util, sys
from kavlo._core import Tokenizer

SOURCE = '''
from kavlo._core import Tokenizer
try:
    Tokenizer().tokenize(b"")
except AttributeError:
    inner = "attribute missing while importing"
class IncompleteError(Exception):
    pass
'''

class Finder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path, target=None):
        return importlib.util.spec_from_loader(name, self) if name == "kavlo.errors" else None
    def create_module(self, module_spec):
        return None
    def exec_module(self, module):
        exec(SOURCE, vars(module))

sys.modules.pop("kavlo.errors", None)
sys.meta_path.insert(0, Finder())
try:
    Tokenizer().tokenize(b"")
except Exception as caught:
    error = caught
import kavlo.errors
assert kavlo.errors.inner == "attribute missing while importing"
assert type(error) is kavlo.errors.IncompleteError
"""
    )


def test_threads_waiting_on_a_slow_fill(run_python):
    # The filling thread sleeps inside the import; waiters must let it take the lock back.
    run_python(
        """
import importlib.abc, importlib.util, sys, threading, time
from kavlo._core import Tokenizer

class Finder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    def find_spec(self, name, path, target=None):
        return importlib.util.spec_from_loader(name, self) if name == "kavlo.errors" else None
    def create_module(self, module_spec):
        return None
    def exec_module(self, module):
        time.sleep(0.3)
        exec("class IncompleteError(Exception): pass", vars(module))

sys.modules.pop("kavlo.errors", None)
sys.meta_path.insert(0, Finder())
seen = []
def call():
    try:
        Tokenizer().tokenize(b"")
    except Exception as error:
        seen.append(type(error))
threads = [threading.Thread(target=call) for _ in range(8)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join(60)
assert len(seen) == 8 and len(set(seen)) == 1 and seen[0].__name__ == "IncompleteError", seen
"""
    )
