"""Shared fixtures: a fresh interpreter that imports the same kavlo package as the tests do."""

import os
import subprocess
import sys
from collections.abc import Callable

import pytest

import kavlo

# The directory holding the kavlo package under test (the staged build, not the source tree).
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kavlo.__file__)))


def pytest_collection_modifyitems(items: list[pytest.Item]) -> None:
    """Tests marked linux_only (address-space limits, /proc, the build's shell scripts, thread exit
    through glibc) skip themselves on the other platforms the wheels are tested on."""
    if sys.platform.startswith("linux"):
        return
    skip = pytest.mark.skip(reason=f"needs Linux, this is {sys.platform}")
    for item in items:
        if item.get_closest_marker("linux_only") is not None:
            item.add_marker(skip)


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
