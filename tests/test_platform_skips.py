"""The Linux-only tests skip themselves on the other platforms the wheels are built and tested for."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
# Runs pytest in a fresh interpreter that reports the given platform while the tests are selected.
PRETEND = """
import sys, pytest
platform = sys.argv.pop(1)
class Pretend:
    @pytest.hookimpl(wrapper=True)
    def pytest_collection_modifyitems(self, items):
        real, sys.platform = sys.platform, platform
        try:
            return (yield)
        finally:
            sys.platform = real
raise SystemExit(pytest.main(sys.argv[1:], plugins=[Pretend()]))
"""
LINUX_ONLY = ["test_scripts.py", "test_nomemory.py::test_bad_alloc_is_memory_error_and_the_stream_is_unchanged"]


def pretend(platform: str, *args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-P", "-c", PRETEND, platform, "-p", "no:cacheprovider", "-q", "-rs", *args],
        cwd=TESTS.parent, env=os.environ.copy(), capture_output=True, text=True, timeout=300,
    )


@pytest.mark.linux_only
def test_linux_only_tests_skip_elsewhere():
    platform = "darwin"  # any name but linux: the check is the same for win32
    done = pretend(platform, *(str(TESTS / test) for test in LINUX_ONLY))
    assert done.returncode == 0, done.stdout + done.stderr
    summary = done.stdout.strip().splitlines()[-1]
    assert " skipped" in summary and "passed" not in summary and "failed" not in summary, done.stdout
    assert f"needs Linux, this is {platform}" in done.stdout
