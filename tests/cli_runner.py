"""Runs the kavlo command inside the test process, with its standard streams as bytes."""

import contextlib
import io
import os
import subprocess
import sys

from kavlo.cli import main


class _Output(io.TextIOWrapper):
    """A text stream over bytes, as a pipe is: not a terminal, and never given a file number."""

    def __init__(self) -> None:
        super().__init__(io.BytesIO(), encoding="utf-8", errors="backslashreplace", write_through=True)

    def isatty(self) -> bool:
        return False


def run_cli(*args, stdin=b"", cwd=None):
    """The command's exit status and outputs, as subprocess.run would give them for `kavlo ARGS`.

    It runs in this process, costing no interpreter start: a table of options then takes
    milliseconds a case. Tests of what a real process does (signals, pipes closed early, exit
    through an uncaught error) start one instead.
    """
    out, err = _Output(), _Output()
    source = io.TextIOWrapper(io.BytesIO(stdin), encoding="utf-8")
    argv = [os.fspath(arg) if isinstance(arg, os.PathLike) else str(arg) for arg in args]
    with contextlib.ExitStack() as stack:
        if cwd is not None:
            stack.enter_context(contextlib.chdir(cwd))
        saved = sys.stdin, sys.stdout, sys.stderr
        sys.stdin, sys.stdout, sys.stderr = source, out, err
        try:
            code = main(argv)
        except SystemExit as stop:
            code = stop.code if isinstance(stop.code, int) else 0 if stop.code is None else 1
        finally:
            sys.stdin, sys.stdout, sys.stderr = saved
    out.flush()
    err.flush()
    return subprocess.CompletedProcess(["kavlo", *argv], code, out.buffer.getvalue(), err.buffer.getvalue())
