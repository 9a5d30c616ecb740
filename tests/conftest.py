"""Shared fixtures: a fresh interpreter that imports the same kavlo package as the tests do."""

import os
import subprocess
import sys
from collections.abc import Callable

import pytest

import kavlo

# The directory holding the kavlo package under test (the staged build, not the source tree).
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kavlo.__file__)))


@pytest.fixture
def run_python(tmp_path: "os.PathLike[str]") -> Callable[[str], subprocess.CompletedProcess[str]]:
    """Runs code in a new interpreter (warnings are errors there too); fails the test if it exits non-zero."""

    def run(code: str) -> subprocess.CompletedProcess[str]:
        env = {**os.environ, "PYTHONPATH": _PACKAGE_ROOT}
        done = subprocess.run(
            [sys.executable, "-P", "-W", "error", "-c", code],
            cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120,
        )
        assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
        return done

    return run
