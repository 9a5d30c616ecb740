"""Counts instructions per message of the core's rows over a corpus under callgrind, for one build or old against new.

Each row of bench/core_counts runs in its own callgrind process, collecting only around its
measured pass. With --base, the same rows of a second driver (built against an older core, for
example with -DKAVLO_COUNTS_NO_ONE_PASS before the one pass) are counted too, and the table gives
both and their ratio; a row the base driver lacks shows as "-".

    python3 bench/callgrind_core.py --driver build-bench/bench/core_counts --corpus ../shared/corpus/fix.5.0.set.1
    python3 bench/callgrind_core.py --driver new/core_counts --base old/core_counts --corpus ...

Counts do not drift with the machine, so unlike timings they compare across runs.
"""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

ROWS = ["scan", "scan_split_scratch", "scan_split", "one_pass_scratch", "one_pass_array", "tokenize_copy",
        "stream_64k", "heartbeats_stream", "test_requests_stream", "one_byte_feed"]


def count(driver: str, row: str, corpus: str) -> tuple[int, int, int] | None:
    """(instructions, messages, bytes) of one row, or None when the driver has no such row."""
    with tempfile.TemporaryDirectory(prefix="kavlo-cg-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        done = subprocess.run(
            ["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--callgrind-out-file={out}", driver, row,
             f"--corpus={corpus}"],
            capture_output=True, text=True)
        if done.returncode == 3:
            return None
        if done.returncode != 0:
            raise RuntimeError(f"{driver} {row} failed: {done.stderr[-2000:]}")
        printed = re.search(r"^\S+ (\d+) messages (\d+) bytes$", done.stdout, re.MULTILINE)
        with open(out) as f:
            summary = re.search(r"^summary:\s*(\d+)", f.read(), re.MULTILINE)
        if printed is None or summary is None:
            raise RuntimeError(f"no counts from {driver} {row}")
        return int(summary.group(1)), int(printed.group(1)), int(printed.group(2))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", default="build-bench/bench/core_counts")
    parser.add_argument("--base", help="a second driver, counted as the old side")
    parser.add_argument("--corpus", default="../shared/corpus/fix.5.0.set.1")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("rows", nargs="*", default=ROWS)
    args = parser.parse_args()

    drivers = [args.driver] + ([args.base] if args.base else [])
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        runs = {(d, r): pool.submit(count, d, r, args.corpus) for d in drivers for r in args.rows}
        header = f"{'row':<20} {'Ir/message':>11} {'Ir/byte':>8}"
        if args.base:
            header += f" {'base Ir/msg':>12} {'new/base':>9}"
        print(header)
        for row in args.rows:
            new = runs[args.driver, row].result()
            line = f"{row:<20} "
            line += f"{new[0] / new[1]:>11.0f} {new[0] / new[2]:>8.2f}" if new else f"{'-':>11} {'-':>8}"
            if args.base:
                old = runs[args.base, row].result()
                line += f" {old[0] / old[1]:>12.0f}" if old else f" {'-':>12}"
                line += f" {(new[0] / new[1]) / (old[0] / old[1]):>9.3f}" if old and new else f" {'-':>9}"
            print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
