"""Runs every benchmark (C++ rows, memory rows, Python rows) and prints one combined table."""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import report  # noqa: E402


# The Python groups' rounds: their rows swing more from pass to pass than the C++ ones, so the
# median over rounds of the paired ratios needs more of them to settle.
PY_ROUNDS = 5

PIN: list[str] = []  # taskset prefix when --cpu is given; children inherit the affinity


def run(command: list[str], env: dict | None = None) -> str:
    done = subprocess.run(PIN + command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.stderr.write(done.stderr)
        raise SystemExit(f"failed: {' '.join(command)}")
    return done.stdout


def core_bench(build: str, corpus: str, repetitions: int, rounds: int = 3) -> list[dict]:
    """Every row's repetitions, from `rounds` runs of the whole program. Within a run the rows
    take turns, each running its repetitions back to back (at least 7, their median is the row's
    figure for that round); the table keeps each row's best repetition, the goals pair the rows'
    medians round by round."""
    results: list[dict] = []
    for round_index in range(rounds):
        out = os.path.join(build, f"core_bench.{os.path.basename(corpus)}.{round_index}.json")
        run([
            os.path.join(build, "bench", "core_bench"), f"--corpus={corpus}", f"--benchmark_out={out}",
            "--benchmark_out_format=json", f"--benchmark_repetitions={max(repetitions, 7)}",
            "--benchmark_min_time=0.2",
        ])
        with open(out) as f:
            for b in json.load(f)["benchmarks"]:
                b["round"] = round_index
                results.append(b)
    return results


def machine() -> str:
    try:
        for text in run(["lscpu"]).splitlines():
            if text.startswith("Model name:"):
                return text.split(":", 1)[1].strip()
    except (OSError, SystemExit):
        pass
    return platform.processor() or "unknown"


def commit() -> str:
    try:
        return run(["git", "-C", HERE, "rev-parse", "--short", "HEAD"]).strip()
    except (OSError, SystemExit):
        return "unknown"


def describe(path: str) -> str:
    with open(path, "rb") as f:
        data = f.read()
    frames = data.count(b"\x0110=") or 1
    return f"{path} ({len(data):,} bytes, about {frames:,} frames, mean {len(data) / frames:.1f} bytes)"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--corpus", required=True, help="the main input")
    parser.add_argument("--generated", required=True, help="the generated corpus (memory rows, second C++ table)")
    parser.add_argument("--build", default="build-bench")
    parser.add_argument("--python", default=sys.executable, help="interpreter with the peers installed")
    parser.add_argument("--memory-bytes", type=int, default=1 << 30)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--cpu", help="pin every benchmark process to this CPU (taskset -c), for steadier figures")
    args = parser.parse_args()
    if args.cpu:
        PIN[:] = ["taskset", "-c", args.cpu]

    cpp = core_bench(args.build, args.corpus, args.repetitions)
    same = os.path.realpath(args.corpus) == os.path.realpath(args.generated)
    cpp_generated = None if same else core_bench(args.build, args.generated, args.repetitions)
    core_memory = json.loads(run([os.path.join(args.build, "bench", "core_memory"), f"--corpus={args.generated}", str(args.memory_bytes)]))
    env = dict(os.environ, PYTHONPATH=os.path.join(args.build, "stage"))
    py = json.loads(run([
        args.python, "-P", os.path.join(HERE, "py_bench.py"), "--corpus", args.corpus, "--python", args.python,
        "--memory-corpus", args.generated, "--memory-bytes", str(args.memory_bytes), "--rounds", str(PY_ROUNDS),
    ], env=env))
    PIN.clear()
    py_version = run([args.python, "-c", "import sys; print(sys.version.split()[0])"]).strip()

    print(f"kavlo benchmarks — commit {commit()}, {machine()}, Python {py_version}")
    print(f"corpus: {describe(args.corpus)}" + (f"; pinned to CPU {args.cpu}" if args.cpu else ""))
    print()
    lines, cpp_ns = report.cpp_table(cpp, f"C++ rows (Google Benchmark, best repetition; three runs, each row {max(args.repetitions, 7)} repetitions a turn)")
    print("\n".join(lines))
    print()
    py_lines, py_ns = report.py_table(py, PY_ROUNDS)
    print("\n".join(py_lines))
    if cpp_generated is not None:
        print()
        print(f"generated corpus: {describe(args.generated)}")
        print("\n".join(report.cpp_table(cpp_generated, "C++ rows on the generated corpus")[0]))
    print()
    py_memory = next((r for r in py if "streaming" in r), None)
    print("\n".join(report.memory_lines(core_memory, py)))
    print()
    print("\n".join(report.goals(cpp_ns, py_ns, core_memory, py_memory, {r["name"]: r for r in py}, report.cpp_medians(cpp))))
    print()
    print("vs kavlo: the row's time per message over kavlo's (C++: scan + tokenize_fields; Python: MessageStream + get(35)).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
