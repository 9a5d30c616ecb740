"""Tests of kavlo.errors and of the lazy names of the kavlo package."""

import copy
import pickle

import pytest

from kavlo.errors import (
    FrameError,
    GarbledError,
    GarbledReason,
    IncompleteError,
    TooLargeToIndexError,
    TrailingBytesError,
)

REASONS = [
    (0, "missing_begin_string"),
    (1, "malformed_begin_string"),
    (2, "missing_body_length"),
    (3, "malformed_body_length"),
    (4, "body_length_mismatch"),
    (5, "missing_msg_type"),
    (6, "malformed_checksum"),
    (7, "checksum_mismatch"),
    (8, "frame_too_large"),
]


def test_reasons_are_exactly_the_nine_codes() -> None:
    assert [(member.value, member.name) for member in GarbledReason] == REASONS


@pytest.mark.parametrize(("code", "name"), REASONS)
def test_reason_from_name_or_code(code: int, name: str) -> None:
    member = GarbledReason(name)
    assert member is GarbledReason(code) is GarbledReason[name]
    assert member == code and isinstance(member, int)


@pytest.mark.parametrize(
    "value", ["CHECKSUM_MISMATCH", " checksum_mismatch", "7", "", "__class__", 9, -1, 7.5, None, b"checksum_mismatch"]
)
def test_reason_refuses_anything_else(value: object) -> None:
    with pytest.raises(ValueError, match="is not a valid GarbledReason"):
        GarbledReason(value)


# (make the error, its class, its args, its text, attributes it must carry)
ERRORS = [
    (
        lambda: GarbledError("checksum_mismatch"),
        GarbledError,
        ("checksum_mismatch",),
        "garbled frame: checksum_mismatch",
        {"reason": GarbledReason.checksum_mismatch},
    ),
    (
        lambda: GarbledError("missing_begin_string"),
        GarbledError,
        ("missing_begin_string",),
        "garbled frame: missing_begin_string",
        {"reason": GarbledReason.missing_begin_string},
    ),
    (
        lambda: GarbledError(GarbledReason.frame_too_large),
        GarbledError,
        (GarbledReason.frame_too_large,),
        "garbled frame: frame_too_large",
        {"reason": GarbledReason.frame_too_large},
    ),
    (lambda: IncompleteError(), IncompleteError, (), "incomplete frame: more bytes are needed", {}),
    (
        lambda: TrailingBytesError(26),
        TrailingBytesError,
        (26,),
        "trailing bytes after a frame of 26 bytes",
        {"frame_length": 26},
    ),
    (
        lambda: TooLargeToIndexError(),
        TooLargeToIndexError,
        (),
        "frame too large to index: its declared length exceeds 4294967295 bytes",
        {},
    ),
]
ERROR_IDS = ["garbled", "garbled-first-code", "garbled-member", "incomplete", "trailing", "too-large"]


@pytest.mark.parametrize(("make", "cls", "args", "text", "attributes"), ERRORS, ids=ERROR_IDS)
def test_error_shape(make, cls, args, text, attributes) -> None:
    error = make()
    assert type(error) is cls
    assert isinstance(error, FrameError) and isinstance(error, ValueError)
    assert error.args == args and [type(a) for a in error.args] == [type(a) for a in args]
    assert str(error) == text
    assert repr(error) == f"{cls.__name__}({', '.join(map(repr, args))})"
    for name, value in attributes.items():
        assert getattr(error, name) is value or getattr(error, name) == value


@pytest.mark.parametrize(("make", "cls", "args", "text", "attributes"), ERRORS, ids=ERROR_IDS)
@pytest.mark.parametrize("clone", [lambda e: pickle.loads(pickle.dumps(e)), copy.copy, copy.deepcopy])
def test_error_round_trips(make, cls, args, text, attributes, clone) -> None:
    error = make()
    error.add_note("while reading the feed")
    again = clone(error)
    assert type(again) is cls and again.args == args and str(again) == text
    assert again.__notes__ == ["while reading the feed"]
    for name, value in attributes.items():
        assert getattr(again, name) == value


def test_one_handler_catches_every_frame_error() -> None:
    caught = []
    for make, *_ in ERRORS:
        try:
            raise make()
        except FrameError as error:
            caught.append(type(error))
    assert caught == [row[1] for row in ERRORS]


@pytest.mark.parametrize(
    ("make", "error"),
    [
        (lambda: GarbledError("no_such_reason"), ValueError),
        (lambda: GarbledError(), TypeError),
        (lambda: IncompleteError("text"), TypeError),
        (lambda: TrailingBytesError("26"), TypeError),
        (lambda: TooLargeToIndexError(1), TypeError),
    ],
    ids=["unknown-reason", "garbled-no-reason", "incomplete-arg", "trailing-str", "too-large-arg"],
)
def test_errors_refuse_wrong_arguments(make, error) -> None:
    with pytest.raises(error):
        make()


def test_package_loads_nothing_until_a_name_is_used(run_python) -> None:
    run_python(
        "import sys, kavlo\n"
        "import re\n"
        "assert re.fullmatch(r'[0-9]+\\.[0-9]+\\.[0-9]+', kavlo.__version__)\n"
        "assert 'kavlo.errors' not in sys.modules and 'kavlo._core' not in sys.modules\n"
        "assert {'GarbledError', 'Tokenizer', '__version__'} <= set(dir(kavlo))\n"
        "assert 'kavlo.errors' not in sys.modules and 'kavlo._core' not in sys.modules\n"
        "error = kavlo.GarbledError\n"
        "import kavlo.errors\n"
        "assert error is kavlo.errors.GarbledError and kavlo.FrameError is kavlo.errors.FrameError\n"
        "assert 'kavlo._core' not in sys.modules\n"
        "try:\n"
        "    kavlo.no_such_name\n"
        "except AttributeError as e:\n"
        "    assert str(e) == \"module 'kavlo' has no attribute 'no_such_name'\"\n"
        "else:\n"
        "    raise AssertionError('no AttributeError')\n"
    )


def test_core_imports_when_errors_cannot(run_python) -> None:
    run_python(
        "import sys\n"
        "sys.modules['kavlo.errors'] = None\n"
        "import kavlo._core\n"
        "try:\n"
        "    import kavlo.errors\n"
        "except ImportError:\n"
        "    pass\n"
        "else:\n"
        "    raise AssertionError('kavlo.errors was importable')\n"
    )
