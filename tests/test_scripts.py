"""Tests of scripts/find-python: which interpreter the build picks, with refusing shims and pyenv trees."""

import subprocess
import sys
from pathlib import Path

import pytest

# The build's POSIX shell scripts, as the Linux make build runs them.
pytestmark = pytest.mark.linux_only

FIND_PYTHON = Path(__file__).resolve().parent.parent / "scripts" / "find-python"
REFUSING_SHIM = "#!/bin/sh\necho \"pyenv: $(basename \"$0\"): command not found\" >&2\nexit 127\n"


def fake(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)
    return path


def pretend(version: str) -> str:
    # Answers the version probe the way a real interpreter of that version would.
    return f"#!/bin/sh\necho {version}\n"


@pytest.fixture
def machine(tmp_path: Path) -> Path:
    """A home with no pyenv on PATH and python3.12 / python3.13 shims that refuse to run."""
    fake(tmp_path / "bin" / "python3.13", REFUSING_SHIM)
    fake(tmp_path / "bin" / "python3.12", REFUSING_SHIM)
    return tmp_path


def find(machine: Path, *args: str, python: str | None = None) -> str:
    env = {"PATH": str(machine / "bin"), "HOME": str(machine)}
    if python is not None:
        env["PYTHON"] = python
    done = subprocess.run(["/bin/sh", str(FIND_PYTHON), *args], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_python_variable_comes_first(machine: Path) -> None:
    fake(machine / ".pyenv" / "versions" / "3.12.9" / "bin" / "python3", pretend("3.12"))
    assert find(machine, python=sys.executable) == sys.executable


@pytest.mark.parametrize("python", ["/no/such/python", "too-old"])
def test_unusable_python_variable_falls_through(machine: Path, python: str) -> None:
    if python == "too-old":
        python = str(fake(machine / "old" / "python3", pretend("3.11") + "exit 1\n"))
    found = fake(machine / ".pyenv" / "versions" / "3.12.9" / "bin" / "python3", pretend("3.12"))
    assert find(machine, python=python) == str(found)


def test_working_command_beats_pyenv_tree(machine: Path) -> None:
    fake(machine / ".pyenv" / "versions" / "3.12.9" / "bin" / "python3", pretend("3.12"))
    command = machine / "bin" / "python3.12"
    command.unlink()
    command.symlink_to(sys.executable)
    assert find(machine) == str(command)


def test_other_is_a_different_version(machine: Path) -> None:
    fake(machine / ".pyenv" / "versions" / "3.12.1" / "bin" / "python3", pretend("3.12"))
    fake(machine / ".pyenv" / "versions" / "3.12.9" / "bin" / "python3", pretend("3.12"))
    other = fake(machine / ".pyenv" / "versions" / "3.13.0" / "bin" / "python3", pretend("3.13"))
    assert find(machine, "--other") == str(other)


def test_other_is_empty_without_a_second_version(machine: Path) -> None:
    fake(machine / ".pyenv" / "versions" / "3.12.1" / "bin" / "python3", pretend("3.12"))
    assert find(machine, "--other") == ""


def test_nothing_usable_fails_with_advice(machine: Path) -> None:
    done = subprocess.run(
        ["/bin/sh", str(FIND_PYTHON)],
        env={"PATH": str(machine / "bin"), "HOME": str(machine)},
        capture_output=True, text=True, timeout=60,
    )
    assert done.returncode == 1 and done.stdout == ""
    assert "set PYTHON=" in done.stderr


def test_real_machine_finds_a_new_enough_python() -> None:
    found = subprocess.run(["/bin/sh", str(FIND_PYTHON)], capture_output=True, text=True, timeout=60).stdout.strip()
    version = subprocess.run([found, "-c", "import sys; print(sys.version_info >= (3, 12))"],
                             capture_output=True, text=True, timeout=60).stdout.strip()
    assert version == "True"
