"""Runs the Python examples of README.md (its fenced ``>>>`` blocks) as one doctest session."""

import doctest
import re
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"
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
    assert "python -m kavlo examples/sample.fix" in README.read_text(encoding="utf-8")
