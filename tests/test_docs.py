"""Checks README.md: its Python examples run as doctests, and the tool output it shows is what the tool prints."""

import doctest
import os
import re
import subprocess
import sys
from pathlib import Path

import kavlo

README = Path(__file__).resolve().parent.parent / "README.md"
# The directory holding the kavlo package under test, so the tool runs the same (staged) build.
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kavlo.__file__)))
# Fenced blocks marked python or pycon; the fence itself must not become expected output.
_FENCED = re.compile(r"^```(?:python|pycon)[ \t]*\n(.*?)^```", re.DOTALL | re.MULTILINE)


def test_readme_examples_run():
    blocks = [block for block in _FENCED.findall(README.read_text(encoding="utf-8")) if ">>>" in block]
    assert blocks, "README.md has no >>> examples"
    test = doctest.DocTestParser().get_doctest("\n".join(blocks), {}, "README.md", str(README), 0)
    report: list[str] = []
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


def test_readme_shows_the_run_command():
    # The installed command: unlike `python -m`, it does not put the working folder on the import path.
    assert "\nkavlo examples/sample.fix\n" in README.read_text(encoding="utf-8")


def test_readme_tool_output_is_what_the_tool_prints():
    text = README.read_text(encoding="utf-8")
    after_run = r"^kavlo examples/sample\.fix\n```\n\n```text\n(.*?)^```"
    shown = re.search(after_run, text, re.DOTALL | re.MULTILINE)
    assert shown, "README.md lacks the sample output after the run command"
    env = {**os.environ, "PYTHONPATH": _PACKAGE_ROOT}
    done = subprocess.run(
        [sys.executable, "-P", "-m", "kavlo", "examples/sample.fix"],
        cwd=README.parent, env=env, capture_output=True, text=True, timeout=120,
    )
    printed = done.stdout.splitlines()
    lines = [line for line in shown.group(1).splitlines() if line != "..."]
    assert lines and all(line in printed for line in lines), lines
