"""Running from a clone's root, where ./kavlo holds the sources but no built module: a clear ImportError."""

import importlib.machinery
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import kavlo

PACKAGE = Path(kavlo.__file__).parent


def clone(root: Path, built: bool) -> Path:
    """A folder laid out like the clone: the build files beside kavlo/, which holds the package's Python files."""
    (root / "kavlo-message").mkdir(parents=True)
    (root / "CMakeLists.txt").write_text("# the project's build\n")
    (root / "kavlo").mkdir()
    for source in PACKAGE.iterdir():
        if source.suffix in (".py", ".pyi") or source.name == "py.typed":
            shutil.copy(source, root / "kavlo" / source.name)
        elif built and any(source.name.endswith(s) for s in importlib.machinery.EXTENSION_SUFFIXES):
            shutil.copy(source, root / "kavlo" / source.name)
    return root


def run(root: Path, *args: str) -> subprocess.CompletedProcess[str]:
    # No -P: like a user's `python -c` or `python -m`, the working folder comes first on the import path.
    env = {key: value for key, value in os.environ.items() if key != "PYTHONSAFEPATH"}
    return subprocess.run([sys.executable, "-W", "error", *args], cwd=root, env=env, capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("args", [("-c", "import kavlo"), ("-c", "import kavlo._core"), ("-m", "kavlo", "--help")])
def test_unbuilt_source_folder_says_so_and_what_to_do(tmp_path, args):
    root = clone(tmp_path, built=False)
    done = run(root, *args)
    assert done.returncode == 1, done
    last = done.stderr.strip().splitlines()[-1]
    assert last == (
        f"ImportError: kavlo was imported from its source folder {root / 'kavlo'}, where kavlo._core is not built: "
        "Python looks in the working folder before the installed packages, so the sources hide an installed kavlo. "
        "Run Python from another folder (the installed `kavlo` command works from anywhere), or build in place "
        "with `make build`."
    ), done.stderr
    assert "ModuleNotFoundError" not in done.stderr


def test_the_error_names_the_module_and_the_folder(tmp_path):
    root = clone(tmp_path, built=False)
    done = run(root, "-c", "try:\n import kavlo\nexcept ImportError as e:\n print(type(e).__name__, e.name, e.path)")
    assert done.stdout.split() == ["ImportError", "kavlo._core", str(root / "kavlo")], done


def test_a_source_folder_built_in_place_imports(tmp_path):
    root = clone(tmp_path, built=True)
    done = run(root, "-c", "import kavlo; print(kavlo.__file__, kavlo.Tokenizer().tokenize("
               "b'8=FIX.4.2\\x019=5\\x0135=0\\x0110=161\\x01').get(35))")
    assert done.returncode == 0, done
    assert done.stdout.split() == [str(root / "kavlo" / "__init__.py"), "b'0'"]


def test_a_package_outside_a_clone_imports_without_its_module(tmp_path):
    # Only the clone's layout triggers the check: kavlo.errors stays usable without kavlo._core.
    root = clone(tmp_path, built=False)
    shutil.rmtree(root / "kavlo-message")
    done = run(root, "-c", "import kavlo, kavlo.errors; print(kavlo.GarbledReason.__name__)")
    assert done.returncode == 0, done
    assert done.stdout.split() == ["GarbledReason"]
