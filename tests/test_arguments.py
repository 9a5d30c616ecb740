"""Tests of argument binding and conversion: parser messages, extract_u32 edges and argument notes."""

import sys

import pytest

from kavlo import _core
from support import frame

FRAME = b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"


MESSAGE = _core.Tokenizer().tokenize(frame(b"35=0\x011=ACC\x01"))
TOKENIZER = _core.Tokenizer()


def non_interned(text):
    """An equal str that is a different object from the interned literal."""
    made = "".join(list(text))
    assert made == text and made is not sys.intern(text)
    return made


PARSER_ERRORS = [
    (lambda: MESSAGE.get(), "RawMessage.get() missing 1 required positional argument: 'tag'"),
    (lambda: MESSAGE.get(1, 2), "RawMessage.get() takes 1 positional arguments but 2 were given"),
    (lambda: MESSAGE.get(1, 2, 3), "RawMessage.get() takes 1 positional arguments but 3 were given"),
    (lambda: MESSAGE.get(1, tag=1), "RawMessage.get() got multiple values for argument 'tag'"),
    (lambda: MESSAGE.get(x=1), "RawMessage.get() got an unexpected keyword argument 'x'"),
    (lambda: MESSAGE.get(tag=1, x=1), "RawMessage.get() got an unexpected keyword argument 'x'"),
    (lambda: MESSAGE.get(**{"tägg": 1}), "RawMessage.get() got an unexpected keyword argument 'tägg'"),
    (lambda: MESSAGE.get(**{"\udc80": 1}), "RawMessage.get() got an unexpected keyword argument '\udc80'"),
    # Surplus positional arguments fail before any keyword is looked at.
    (lambda: MESSAGE.get(1, 2, x=1), "RawMessage.get() takes 1 positional arguments but 2 were given"),
    (lambda: TOKENIZER.tokenize(), "Tokenizer.tokenize() missing 1 required positional argument: 'data'"),
    (lambda: TOKENIZER.tokenize(FRAME, FRAME), "Tokenizer.tokenize() takes 1 positional arguments but 2 were given"),
    (lambda: TOKENIZER.tokenize(FRAME, data=FRAME), "Tokenizer.tokenize() got multiple values for argument 'data'"),
    (lambda: TOKENIZER.tokenize(bytes=FRAME), "Tokenizer.tokenize() got an unexpected keyword argument 'bytes'"),
    (lambda: _core.Tokenizer(5), "Tokenizer.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: _core.Tokenizer([95], [96]), "Tokenizer.__new__() takes 0 positional arguments but 2 were given"),
    (lambda: _core.Tokenizer(tags=[95]), "Tokenizer.__new__() got an unexpected keyword argument 'tags'"),
    (lambda: _core.Tokenizer(5, tags=[95]), "Tokenizer.__new__() takes 0 positional arguments but 1 was given"),
]


@pytest.mark.parametrize("call, message", PARSER_ERRORS)
def test_parser_errors_have_exact_messages_and_no_note(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert type(caught.value) is TypeError
    assert str(caught.value) == message
    assert not hasattr(caught.value, "__notes__")


@pytest.mark.parametrize(
    "call",
    [
        lambda: MESSAGE.get(**{non_interned("tag"): 35}),
        lambda: TOKENIZER.tokenize(**{non_interned("data"): FRAME}).get(35),
        lambda: _core.Tokenizer(**{non_interned("extra_length_tags"): [9000]}).tokenize(FRAME).get(35),
    ],
)
def test_keywords_match_by_text_not_identity(call):
    assert call() == b"0"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Int(int):
    """An int subclass: never read as an exact int."""


class IndexFails:
    def __index__(self):
        raise ValueError("no index today")


@pytest.mark.parametrize(
    "tag, expected",
    [
        (35, b"0"),
        (1, b"ACC"),
        (True, b"ACC"),  # bool is an int: tag 1
        (False, None),
        (0, None),
        (4294967295, None),
        (Index(35), b"0"),
        (Index(4294967295), None),
        (Int(35), b"0"),
        (Int(1), b"ACC"),
        (2**31, None),
    ],
)
def test_extract_u32_accepts(tag, expected):
    assert MESSAGE.get(tag) == expected
    assert MESSAGE.get(tag=tag) == expected


OUT_OF_RANGE = "out of range integral type conversion attempted"


@pytest.mark.parametrize(
    "tag, error, message",
    [
        (-1, OverflowError, OUT_OF_RANGE),
        (-(2**40), OverflowError, OUT_OF_RANGE),
        (2**32, OverflowError, OUT_OF_RANGE),
        (2**63 - 1, OverflowError, OUT_OF_RANGE),
        (-(2**63), OverflowError, OUT_OF_RANGE),
        (Int(-1), OverflowError, OUT_OF_RANGE),
        (Int(2**32), OverflowError, OUT_OF_RANGE),
        (Index(-1), OverflowError, OUT_OF_RANGE),
        (Index(2**32), OverflowError, OUT_OF_RANGE),
        (2**63, OverflowError, "Python int too large to convert to C long"),
        (2**64, OverflowError, "Python int too large to convert to C long"),
        (-(2**64), OverflowError, "Python int too large to convert to C long"),
        (-(2**63) - 1, OverflowError, "Python int too large to convert to C long"),
        (Int(2**64), OverflowError, "Python int too large to convert to C long"),
        ("35", TypeError, "'str' object cannot be interpreted as an integer"),
        (35.0, TypeError, "'float' object cannot be interpreted as an integer"),
        (None, TypeError, "'NoneType' object cannot be interpreted as an integer"),
        (b"35", TypeError, "'bytes' object cannot be interpreted as an integer"),
        (IndexFails(), ValueError, "no index today"),
    ],
)
def test_extract_u32_refuses_with_note(tag, error, message):
    for call in (lambda: MESSAGE.get(tag), lambda: MESSAGE.get(tag=tag)):
        with pytest.raises(error) as caught:
            call()
        assert type(caught.value) is error
        assert str(caught.value) == message
        assert caught.value.__notes__ == ["while processing 'tag'"]


def test_index_returning_non_int_keeps_interpreter_error():
    with pytest.raises(TypeError) as caught:
        MESSAGE.get(Index("35"))
    assert caught.value.__notes__ == ["while processing 'tag'"]


def test_note_keeps_cause_and_a_failing_add_note_is_discarded():
    class NoNotes(Exception):
        def add_note(self, note):
            raise RuntimeError("add_note refused")

    cause = KeyError("why")

    class Raises:
        def __init__(self, error):
            self.error = error

        def __index__(self):
            raise self.error from cause

    with pytest.raises(NoNotes) as caught:
        MESSAGE.get(Raises(NoNotes("kept")))
    assert str(caught.value) == "kept"
    assert not hasattr(caught.value, "__notes__")
    assert caught.value.__cause__ is cause

    with pytest.raises(ValueError) as caught:
        MESSAGE.get(Raises(ValueError("noted")))
    assert caught.value.__cause__ is cause
    assert caught.value.__notes__ == ["while processing 'tag'"]


def test_existing_notes_are_kept():
    error = ValueError("x")
    error.add_note("first")

    class Raises:
        def __index__(self):
            raise error

    with pytest.raises(ValueError) as caught:
        MESSAGE.get(Raises())
    assert caught.value.__notes__ == ["first", "while processing 'tag'"]


@pytest.mark.parametrize(
    "data, message",
    [
        (bytearray(FRAME), "'bytearray' object is not an instance of 'bytes'"),
        (memoryview(FRAME), "'memoryview' object is not an instance of 'bytes'"),
        (FRAME.decode(), "'str' object is not an instance of 'bytes'"),
        (None, "'None' is not an instance of 'bytes'"),
        (26, "'int' object is not an instance of 'bytes'"),
        (Index(1), "'Index' object is not an instance of 'bytes'"),
    ],
)
def test_type_mismatch_for_data(data, message):
    for call in (lambda: TOKENIZER.tokenize(data), lambda: TOKENIZER.tokenize(data=data)):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == message
        assert caught.value.__notes__ == ["while processing 'data'"]


def test_type_mismatch_uses_the_qualified_name():
    class Outer:
        class Inner:
            pass

    with pytest.raises(TypeError) as caught:
        TOKENIZER.tokenize(Outer.Inner())
    assert str(caught.value) == (
        "'test_type_mismatch_uses_the_qualified_name.<locals>.Outer.Inner' object is not an instance of 'bytes'"
    )
