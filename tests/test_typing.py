"""Checks the typing of kavlo: mypy --strict over the examples and typed uses, and stubtest against the build."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

import kavlo

pytest.importorskip("mypy", reason="mypy is not installed (it is listed in requirements/test.txt)")

ROOT = Path(__file__).resolve().parent.parent
# The directory holding the kavlo package under test (the staged build), for the runtime side of stubtest.
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kavlo.__file__)))
STRICT_TARGETS = [
    "examples",
    "tests/typed_usage.py",
    "kavlo/cli.py",
    "kavlo/analysis.py",
    "kavlo/report.py",
    *sorted(str(path.relative_to(ROOT)) for path in (ROOT / "kavlo").glob("_cli_*.py")),
]


def run(args, cwd):
    env = {**os.environ, "PYTHONPATH": _PACKAGE_ROOT}
    return subprocess.run([sys.executable, "-P", *args], cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def test_mypy_strict(tmp_path):
    # Run from the source tree, whose kavlo/ holds the stubs; other modules are checked by their owners' runs.
    done = run(
        ["-m", "mypy", "--strict", "--follow-imports=silent", "--cache-dir", str(tmp_path), *STRICT_TARGETS],
        cwd=ROOT,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def test_stubtest_matches_the_built_module(tmp_path):
    # Outside the source tree, so both the stubs and the module come from the package under test;
    # the package check covers kavlo._core and what kavlo re-exports from it.
    done = run(["-m", "mypy.stubtest", "--mypy-config-file", str(ROOT / "pyproject.toml"), "kavlo"], cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr


def test_package_all_is_what_it_loads():
    # __all__ is spelled out for type checkers; it must name exactly the lazily loaded names.
    assert kavlo.__all__ == ["__version__", *kavlo._EXPORTS]


# A misspelt option of each table route, and a wrong use of what it returns: mypy --strict must refuse
# each, and take the same code spelt right.
_TABLE_CALLS = {
    "to_arrow": ('logs.to_arrow("a.log", ["MsgType"], {kw}="|").num_rows + 1', "delimiter", "delimter"),
    "to_arrow_batches": ('next(logs.to_arrow_batches("a.log", [35], {kw}=10)).num_rows + 1', "batch_size", "batchsize"),
    "to_parquet": ('logs.to_parquet(["a.log"], "out", [35], {kw}=2).rows + 1', "workers", "worker"),
    "analyze": ('analysis.analyze("a.log", {kw}="prefix").sessions.num_rows + 1', "time", "times"),
}


def test_misspelt_table_options_fail_mypy(tmp_path):
    # Two runs in all (one cache): every call spelt right passes, and each misspelling is named.
    results = {}
    for name, pick in (("right", 1), ("wrong", 2)):
        lines = [f"count_{route}: int = {call.format(kw=spelling[pick - 1])}"
                 for route, (call, *spelling) in sorted(_TABLE_CALLS.items())]
        source = tmp_path / f"{name}.py"
        source.write_text("from kavlo import analysis, logs\n\n" + "\n".join(lines) +
                          "\nname: str = logs.to_arrow('a.log', [35]).column_names[0]\n")
        results[name] = run(["-m", "mypy", "--strict", "--follow-imports=silent", "--cache-dir",
                             str(tmp_path / ".cache"), str(source)], cwd=ROOT)
    assert results["right"].returncode == 0, results["right"].stdout
    assert results["wrong"].returncode == 1
    for _call, _right, wrong in _TABLE_CALLS.values():
        assert f'Unexpected keyword argument "{wrong}"' in results["wrong"].stdout, results["wrong"].stdout
