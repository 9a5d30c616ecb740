"""Tests of the entry guard's internal-failure paths, through hooks compiled into test builds only."""

import sys

import pytest

import kavlo
from kavlo import _core

hooks = getattr(_core, "_test_hooks", None)
pytestmark = pytest.mark.skipif(hooks is None, reason="built without KAVLO_TEST_HOOKS")

F = b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"


@pytest.fixture
def unraisable(monkeypatch):
    """What reaches sys.unraisablehook, captured here so -W error does not turn it into a failure."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(report.exc_value))
    return seen


def internal_error():
    try:
        hooks.raise_internal()
    except BaseException as error:  # noqa: B036 - the point is that Exception does not catch it
        return error
    raise AssertionError("no error")


def test_internal_error_escapes_except_exception():
    with pytest.raises(BaseException) as caught:
        try:
            hooks.raise_internal()
        except Exception:
            pytest.fail("except Exception caught the internal error")
    error = caught.value
    assert type(error).__bases__ == (BaseException,)
    assert type(error).__name__ == "InternalError"
    assert error.args == ("test hook: broken invariant",)


def test_internal_error_class_is_made_once_and_hidden():
    first, second = internal_error(), internal_error()
    assert type(first) is type(second)
    assert type(first) not in [value for value in vars(_core).values() if isinstance(value, type)]
    assert "_test_hooks" not in _core.__all__


def test_module_keeps_working_after_internal_errors():
    for _ in range(3):
        internal_error()
    assert _core.Tokenizer().tokenize(F).get(35) == b"0"
    assert _core.version() == kavlo.__version__


def test_bad_alloc_becomes_memory_error():
    with pytest.raises(MemoryError):
        hooks.raise_bad_alloc()


def test_failure_without_exception_is_system_error():
    with pytest.raises(SystemError) as caught:
        hooks.null_without_error()
    assert str(caught.value) == "attempted to fetch exception but none was set"


def test_null_object_rule(unraisable):
    with pytest.raises(BaseException) as caught:
        hooks.null_object_created()
    assert caught.value.args == ("PyObject pointer is null",)
    assert type(caught.value) is type(internal_error())
    # The error of the call that returned null went to the unraisable hook first.
    assert [type(error) for error in unraisable] == [ValueError]


def test_deallocation_failure_reaches_unraisable_hook(unraisable):
    instance = hooks.failing_dealloc()
    del instance
    assert len(unraisable) == 1
    assert type(unraisable[0]) is type(internal_error())
    assert unraisable[0].args == ("test hook: failure during deallocation",)
    # Nothing is left pending and the module still works.
    assert _core.Tokenizer().tokenize(F).bytes == F


def test_deallocation_failure_keeps_a_pending_exception(unraisable):
    def raise_while_freeing():
        # The instance sits on the value stack when the KeyError is raised, so unwinding frees
        # it while that error is still pending.
        return [hooks.failing_dealloc(), {}["kept"]]

    with pytest.raises(KeyError) as caught:
        raise_while_freeing()
    assert caught.value.args == ("kept",)
    assert len(unraisable) == 1


def test_class_creation_failure_is_runtime_error_with_cause():
    for _ in range(2):  # a failed creation is not remembered
        with pytest.raises(RuntimeError) as caught:
            hooks.broken_class()
        assert str(caught.value) == "An error occurred while initializing class Broken"
        assert caught.value.__cause__ is not None
        assert caught.value.__suppress_context__


def test_one_internal_error_class_for_every_module(run_python):
    """The class is made once, by whichever module needs it first, and left where the others find
    it: with hooks compiled in, _core's internal error is of the class in the interpreter's dict."""
    from test_module_builds import STATE

    run_python(
        STATE
        + """
from kavlo import _core
assert "kavlo._core.InternalError" not in state  # made on first use only
try:
    _core._test_hooks.raise_internal()
except BaseException as error:
    assert type(error) is state["kavlo._core.InternalError"], (type(error), state)
    assert type(error).__name__ == "InternalError" and type(error).__bases__ == (BaseException,)
else:
    raise AssertionError("no error")
import kavlo._logs, kavlo._columns  # their guards find the same class there
"""
    )
