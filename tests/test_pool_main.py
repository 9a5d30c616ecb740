"""to_parquet's worker processes never import the caller's __main__: scripts without a main guard and code run through exec() can use them."""

import os
import subprocess
import sys
import textwrap

import pytest

import kavlo
from log_corpus import timestamped_log

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kavlo.__file__)))

# Top-level code with no `if __name__ == "__main__":`: each run of it adds a line to ran.txt.
SCRIPT = """
import kavlo._parquet
from kavlo import logs
with open("ran.txt", "a") as ran:
    ran.write("ran\\n")
if {spawn}:
    kavlo._parquet._pool_context = kavlo._parquet._SpawnContext
summary = logs.to_parquet(["a.log", "b.log"], "out", ["MsgType", "MsgSeqNum"], workers=2)
print(summary.rows, len(summary.files))
"""

# A runner as a notebook kernel is: the user's code read and exec()'d as __main__ by another file.
RUNNER = """
import sys
with open(sys.argv[1]) as source:
    code = source.read()
exec(compile(code, sys.argv[1], "exec"), {"__name__": "__main__"})
"""

# (command after the interpreter, whether the workers are spawned rather than forked from the server)
RUNS = [
    (["script.py"], False),  # a plain script
    (["runner.py", "script.py"], False),  # code exec()'d by a runner file
    (["script.py"], True),
]


@pytest.mark.parametrize("command, spawn", RUNS)
def test_the_callers_top_level_code_runs_once(tmp_path, command, spawn):
    (tmp_path / "a.log").write_bytes(timestamped_log(60, seed=1))
    (tmp_path / "b.log").write_bytes(timestamped_log(60, seed=2))
    (tmp_path / "script.py").write_text(textwrap.dedent(SCRIPT.format(spawn=spawn)))
    (tmp_path / "runner.py").write_text(RUNNER)
    env = {**os.environ, "PYTHONPATH": PACKAGE_ROOT, "PYTHONDONTWRITEBYTECODE": "1"}
    done = subprocess.run([sys.executable, "-W", "error", *command], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split()[1] == "2" and int(done.stdout.split()[0]) > 100
    assert (tmp_path / "ran.txt").read_text() == "ran\n"


def test_the_main_module_is_put_back_after_a_launch():
    from kavlo import _parquet

    main = sys.modules["__main__"]
    seen = []
    _parquet._launch_without_main(lambda process: seen.append(sys.modules["__main__"]), None)
    assert sys.modules["__main__"] is main and seen[0] is not main and not hasattr(seen[0], "__file__")
    with pytest.raises(OSError):
        _parquet._launch_without_main(lambda process: (_ for _ in ()).throw(OSError("no process")), None)
    assert sys.modules["__main__"] is main
