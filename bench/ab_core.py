"""Compares builds of bench/core_bench on one row: the builds take turns of a third of a second on one CPU.

On a machine whose speed drifts by 2x within seconds, two builds timed minutes apart cannot be
compared; timed in short alternating turns (every other round in reverse order), each round's
ratio to the first build sees the same spell. Prints each build's median time per message and
the median and quartiles of its per-round ratios to the first build.

    python3 bench/ab_core.py --corpus ../shared/corpus/fix.5.0.set.1 --cpu 12 build-a/bench/core_bench build-b/bench/core_bench
"""

from __future__ import annotations

import argparse
import json
import statistics
import subprocess


def timed(binary: str, corpus: str, cpu: str, row: str) -> float:
    """Nanoseconds per message of one turn of `row`."""
    done = subprocess.run(
        ["taskset", "-c", cpu, binary, f"--corpus={corpus}", f"--benchmark_filter=^{row}$",
         "--benchmark_min_time=0.3s", "--benchmark_format=json"],
        capture_output=True, text=True, check=True)
    found = json.loads(done.stdout)["benchmarks"]
    if not found:
        raise SystemExit(f"{binary} has no row {row!r}")
    return 1e9 / found[0]["items_per_second"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binaries", nargs="+", help="core_bench programs; the first is the base")
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--cpu", required=True, help="the one CPU every turn is pinned to")
    parser.add_argument("--row", default="scan_tokenize_fields_scratch")
    parser.add_argument("--rounds", type=int, default=12)
    args = parser.parse_args()

    times: dict[str, list[float]] = {b: [] for b in args.binaries}
    for index in range(args.rounds):
        for binary in args.binaries if index % 2 == 0 else reversed(args.binaries):
            times[binary].append(timed(binary, args.corpus, args.cpu, args.row))
    base = times[args.binaries[0]]
    for binary in args.binaries:
        ratios = sorted(t / b for t, b in zip(times[binary], base))
        quartiles = statistics.quantiles(ratios, n=4) if len(ratios) > 1 else [ratios[0]] * 3
        print(f"{binary}: {statistics.median(times[binary]):.1f} ns/message, {statistics.median(ratios):.3f}x the first"
              f" (quartiles {quartiles[0]:.3f}, {quartiles[2]:.3f})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
