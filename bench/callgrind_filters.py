"""Instruction counts of to_arrow with where= against without, in the native reader only (callgrind), for the filter goals.

    PYTHONPATH=build/stage python bench/callgrind_filters.py --log LOG [--bytes 33554432]

Timings on a shared virtual machine swing by a third from run to run; instructions do not. Each
row runs in its own process under callgrind, counting only inside kavlo._columns.Reader.feed (the
engine, the filter and the columns), over the first --bytes of the log (tables_bench.py --filters
makes one where D and 8 are 20% of the messages). The figures are each row's count over the
unfiltered row's; callgrind counts a `rep movsb` copy a step per byte, so the copies weigh more here
than in time, which makes the filtered rows look dearer than they run.
"""

from __future__ import annotations

import argparse
import os
import re
import subprocess
import sys
import tempfile

TAGS = ["MsgType", "SenderCompID", "MsgSeqNum", "SendingTime", "Symbol", "Side", "OrderQty", "Price"]
ROWS = {"to_arrow": "", "every message (MsgSeqNum >= 0)": "MsgSeqNum >= 0", "MsgType in (D, 8)": "MsgType in (D, 8)"}
PROGRAM = "import sys\nfrom kavlo import logs\nlogs.to_arrow(sys.argv[1], {tags!r}, where=sys.argv[2] or None)\n"


def count(log: str, where: str, work: str) -> int:
    out = os.path.join(work, "callgrind.out")
    done = subprocess.run(
        ["valgrind", "--tool=callgrind", "--toggle-collect=kavlo::ext::columns::(anonymous namespace)::feed(*",
         f"--callgrind-out-file={out}", sys.executable, "-P", "-c", PROGRAM.format(tags=TAGS), log, where],
        capture_output=True, text=True, check=True, env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    found = re.search(r"refs:\s+([\d,]+)", done.stderr)
    assert found, done.stderr
    return int(found.group(1).replace(",", ""))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--log", required=True)
    parser.add_argument("--bytes", type=int, default=32 << 20, help="bytes of the log's head to read")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        head = os.path.join(work, "head.log")
        with open(args.log, "rb") as source, open(head, "wb") as target:
            target.write(source.read(args.bytes))
        counts = {name: count(head, where, work) for name, where in ROWS.items()}
    base = counts["to_arrow"]
    print(f"instructions in kavlo._columns.Reader.feed over {args.bytes:,} bytes of {args.log}")
    for name, instructions in counts.items():
        print(f"  {name:34} {instructions:>14,} {instructions / base:7.3f}x")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
