"""kavlo's native modules run in the main interpreter only: a subinterpreter's import fails cleanly, the main one goes on."""

import textwrap

import pytest

from kavlo import _core

# Runs in a fresh process: `order` says whether the main interpreter raises kavlo's first exception
# before or after the subinterpreter tries, which starts with `kind` ("legacy" or "isolated").
PROGRAM = textwrap.dedent(
    """
    import os, sys, tempfile
    import kavlo
    from kavlo._core import Tokenizer

    SUB = '''
    import sys
    sys.path[:0] = {{path!r}}
    import importlib
    try:
        importlib.import_module({{module!r}})
        import kavlo._core
    except ImportError as error:
        outcome = "ImportError: " + str(error)
    else:
        try:
            kavlo._core.Tokenizer().tokenize(b"x")
        except BaseException as error:
            outcome = "imported; raised " + type(error).__qualname__
        else:
            outcome = "imported; no error"
    with open({{out!r}}, "w") as out:
        out.write(outcome)
    '''

    def main_raises_and_catches():
        try:
            Tokenizer().tokenize(b"x")
        except kavlo.GarbledError as error:
            assert error.args == ("missing_begin_string",), error.args
        else:
            raise AssertionError("no error")

    def in_subinterpreter(kind, code):
        if kind == "legacy":
            import _testcapi
            _testcapi.run_in_subinterp(code)
            return
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, code)
        finally:
            interpreters.destroy(interp)

    kind, order, module = {kind!r}, {order!r}, {module!r}
    if order == "main first":
        main_raises_and_catches()
    out = os.path.join(tempfile.mkdtemp(), "outcome")
    in_subinterpreter(kind, SUB.format(path=sys.path, out=out, module=module))
    with open(out) as result:
        print(result.read())
    main_raises_and_catches()
    main_raises_and_catches()
    print("main interpreter fine")
    """
)


@pytest.mark.parametrize("order", ["main first", "subinterpreter first"])
@pytest.mark.parametrize("kind", ["legacy", "isolated"])
@pytest.mark.parametrize(
    "module", ["kavlo._core", "kavlo._columns", "kavlo._logs", "kavlo._validate", "kavlo._analysis", "kavlo._group_access"]
)
def test_subinterpreters_refused_and_main_unaffected(run_python, module, kind, order):
    if kind == "legacy":
        pytest.importorskip("_testcapi")
    lines = run_python(PROGRAM.format(kind=kind, order=order, module=module)).stdout.splitlines()
    assert lines[-1] == "main interpreter fine"
    outcome = lines[0]
    assert outcome.startswith("ImportError: "), outcome
    if kind == "legacy":
        # CPython's own check refuses isolated ones; legacy ones reach the module's.
        assert f"{module} runs in the main interpreter only" in outcome, outcome


def test_main_interpreter_imports_as_before():
    assert _core.Tokenizer().tokenize(b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01").get(35) == b"0"
