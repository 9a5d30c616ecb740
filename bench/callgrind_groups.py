"""Instruction counts of exploded to_arrow against to_arrow of the same tags, in the native reader only (callgrind).

    PYTHONPATH=build/stage python bench/callgrind_groups.py [--capture FILE] [--bytes 4194304] [--symbols]

The market-data log is built from the capture as tables_bench.py builds it (each frame behind its
own SendingTime), --bytes of it. Each row runs in its own process under callgrind, counting only
inside kavlo._columns.Reader.feed (the engine, the group walk and the columns), with the tags of
tables_bench.py's --groups rows. The figure is the exploded row's count over the plain row's, the
number the wall-clock goal of that bench follows on a quiet machine. --symbols prints the exploded
row's functions by their own instructions (callgrind_annotate).
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import tables_bench  # noqa: E402

ROWS = {"to_arrow": "None", "exploded (NoMDEntries)": "'NoMDEntries'"}
PROGRAM = "import sys\nfrom kavlo import logs\nlogs.to_arrow(sys.argv[1], {tags!r}, explode={explode})\n"


def count(log: str, explode: str, work: str) -> tuple[int, str]:
    out = os.path.join(work, "callgrind.out")
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--toggle-collect=kavlo::ext::columns::(anonymous namespace)::feed(*",
         f"--callgrind-out-file={out}", sys.executable, "-P", "-c",
         PROGRAM.format(tags=tables_bench.GROUP_TAGS, explode=explode), log],
        capture_output=True, text=True, check=True, env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    found = re.search(r"refs:\s+([\d,]+)", done.stderr)
    assert found, done.stderr
    return int(found.group(1).replace(",", "")), out


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--capture", default=os.path.join(HERE, "..", "..", "shared", "corpus", "fix.5.0.set.1"))
    parser.add_argument("--bytes", type=int, default=4 << 20, help="bytes of the market-data log")
    parser.add_argument("--symbols", action="store_true", help="the exploded row's functions by instructions")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        log = os.path.join(work, "market.log")
        tables_bench.write_log(log, args.bytes, tables_bench.capture_frames(args.capture))
        counts = {}
        for name, explode in ROWS.items():
            counts[name], out = count(log, explode, work)
            if args.symbols and explode != "None":
                annotated = subprocess.run(["callgrind_annotate", "--inclusive=no", out], capture_output=True,
                                           text=True, check=True).stdout
                print("\n".join(annotated.splitlines()[:40]))
    base = counts["to_arrow"]
    print(f"instructions in kavlo._columns.Reader.feed over {args.bytes:,} bytes of the market-data log")
    for name, instructions in counts.items():
        print(f"  {name:34} {instructions:>14,} {instructions / base:7.3f}x")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
