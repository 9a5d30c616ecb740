"""Daemon threads inside kavlo when the interpreter exits: the process ends cleanly, every time.

At exit CPython ends a daemon thread that takes the interpreter lock back by unwinding its stack
(a forced unwind); nothing in kavlo may stop that unwind, swallow it or call back into the
interpreter while it runs.
"""

import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import kavlo

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kavlo.__file__)))
RUNS = 5

# Each family is the body of `spin(me)`, run forever by every daemon thread; `ready` is set once a
# thread has been round its loop, and the main thread exits as soon as all threads are ready.
F = b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"
FAMILIES = {
    "tokenize": """
        inputs = [F, b"8=FIX.4.2\\x019=5\\x0135=0\\x0110=162\\x01", F + b"xy"]
        tk = Tokenizer()
        while True:
            for data in inputs:
                try:
                    tk.tokenize(data)
                except (kavlo.GarbledError, kavlo.TrailingBytesError):
                    pass
            ready()
        """,
    "stream": """
        stream = MessageStream()
        while True:
            stream.feed(F + b"junk" + F[:20])
            stream.feed(F[20:] + b"8=FIX.4.2\\x019=5\\x0135=0\\x0110=000\\x01")
            while stream.next_message() is not None:
                pass
            ready()
        """,
    "garble": """
        stream = MessageStream()
        while True:
            stream.feed(b"junk" + F)
            garble = stream.next_message()
            stream.next_message()
            garble.reason
            garble.bytes
            ready()
        """,
    "message": """
        message = Tokenizer().tokenize(F)
        while True:
            message.get(35)
            message.get(tag=9)
            message.entries()
            message.bytes
            ready()
        """,
    # Batches large enough that their buffers are copied out with the lock released.
    "columns": """
        from kavlo import _columns
        chunk = F * 4096
        while True:
            reader = _columns.Reader([35, 10], b"si", 4096)
            reader.feed(chunk)
            reader.finish()
            ready()
        """,
    # A fresh process: the threads race to fill the first-use slots, waiting with the lock released.
    "first_use": """
        start.wait()
        tk = Tokenizer()
        stream = MessageStream()
        stream.feed(b"junk" + F)
        garble = stream.next_message()
        while True:
            for call in (lambda: tk.tokenize(b"x"), lambda: garble.reason,
                         lambda: Tokenizer(extra_length_tags=5), lambda: tk.tokenize(F).get(-1)):
                try:
                    call()
                except (kavlo.GarbledError, TypeError, OverflowError):
                    pass
            ready()
        """,
}

PROGRAM = """
import sys, threading, time
import kavlo
from kavlo import MessageStream, Tokenizer

F = {frame!r}
THREADS = {threads}
start = threading.Barrier(THREADS + 1)
all_ready = threading.Barrier(THREADS + 1)
sys.setswitchinterval(1e-5)

def spin(me):
    once = []
    def ready():
        if not once:
            once.append(1)
            all_ready.wait()
{body}

for me in range(THREADS):
    threading.Thread(target=spin, args=(me,), daemon=True).start()
if {first_use}:
    start.wait()  # the threads are racing towards their first exceptions as the main thread leaves
else:
    all_ready.wait()
    time.sleep(0.02)  # every thread busy in its loop as the main thread leaves
"""


def program(family, threads):
    body = textwrap.indent(textwrap.dedent(FAMILIES[family]).strip(), " " * 4)
    return PROGRAM.format(frame=F, threads=threads, body=body, first_use=family == "first_use")


def run(code):
    env = {**os.environ, "PYTHONPATH": PACKAGE_ROOT}
    done = subprocess.run(
        [sys.executable, "-P", "-W", "error", "-c", code], env=env, capture_output=True, text=True, timeout=60
    )
    return done.returncode, done.stderr


@pytest.mark.slow
@pytest.mark.linux_only
@pytest.mark.parametrize("family", list(FAMILIES))
def test_interpreter_exits_cleanly_with_daemon_threads_inside(family):
    codes = [program(family, 4 + 4 * (i % 2)) for i in range(RUNS)]  # 4 and 8 threads
    with ThreadPoolExecutor(max_workers=RUNS) as pool:
        results = list(pool.map(run, codes))
    failures = [(status, stderr) for status, stderr in results if status != 0 or stderr]
    assert not failures, f"{len(failures)} of {RUNS} runs failed; first: exit {failures[0][0]}\n{failures[0][1]}"
