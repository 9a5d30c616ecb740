"""Checks README.md: its Python examples run as doctests, and the tool output it shows is what the tool prints."""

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


_DOCTEST = """
import doctest, re, sys
text = open(sys.argv[1], encoding="utf-8").read()
blocks = [b for b in re.findall(sys.argv[2], text, re.DOTALL | re.MULTILINE) if ">>>" in b]
assert blocks, "README.md has no >>> examples"
test = doctest.DocTestParser().get_doctest("\\n".join(blocks), {}, "README.md", sys.argv[1], 0)
runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
runner.run(test, out=sys.stdout.write)
sys.exit(1 if runner.failures else 0)
"""


def test_readme_examples_run():
    # In a process of its own: the examples query tables with duckdb and polars, whose thread pools
    # would stay in the test process and move the RSS that the leak tests measure.
    env = {**os.environ, "PYTHONPATH": _PACKAGE_ROOT}
    done = subprocess.run([sys.executable, "-P", "-c", _DOCTEST, str(README), _FENCED.pattern],
                          cwd=README.parent, env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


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


_CODE = re.compile(r"^```(?:sh|python|pycon)[ \t]*\n(.*?)^```", re.DOTALL | re.MULTILINE)
# Log inputs as examples name them (outputs are .parquet, .csv, .html and are made by the examples).
_INPUT = re.compile(r"(?<![\w./*-])([\w./*-]+\.(?:fix|log)(?:\.gz)?)(?![\w.-])")


def test_readme_examples_name_files_that_exist():
    root = README.parent
    blocks = _CODE.findall(README.read_text(encoding="utf-8"))
    named = {name for block in blocks for name in _INPUT.findall(block)}
    # A file a generator script writes first ("python bench/make_corpus.py capture.fix ...") is made, not named.
    made = {name for block in blocks for name in re.findall(r"\.py ([\w./-]+)", block)}
    assert "examples/sample.fix" in named and "examples/report.log" in named
    missing = [name for name in sorted(named - made) if not list(root.glob(name))]
    assert missing == [], f"README examples name files that are not in the repository: {missing}"


# Each shown `kavlo` command that reads the examples (no pipe), with its output put in a temporary folder.
_OUTPUTS = ("-o", "--parquet", "--csv")


def _shown_commands():
    for block in _CODE.findall(README.read_text(encoding="utf-8")):
        for line in block.splitlines():
            command = line.split("  #")[0].strip()
            if command.startswith("kavlo ") and "|" not in command.replace("'|'", "").replace("\\|", "") and "examples/" in command:
                yield command


def test_readme_commands_run(tmp_path):
    import glob
    import shlex

    commands = list(_shown_commands())
    assert any(command.startswith("kavlo report ") for command in commands)
    env = {**os.environ, "PYTHONPATH": _PACKAGE_ROOT}
    for command in commands:
        words = shlex.split(command)[1:]
        args = []
        for previous, word in zip([None, *words], words):
            if previous in _OUTPUTS:
                word = str(tmp_path / os.path.basename(word))
            args += sorted(glob.glob(word, root_dir=README.parent)) if "*" in word else [word]
        done = subprocess.run([sys.executable, "-P", "-m", "kavlo", *args, *(["--no-progress"] if args[0] != "report" else [])],
                              cwd=README.parent, env=env, capture_output=True, text=True, timeout=300)
        # --check exits 1 on the sample's bad checksum; anything else must succeed.
        assert done.returncode == (1 if "--check" in args else 0), (command, done.stderr)
