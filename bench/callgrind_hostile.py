"""Counts instructions per byte of hostile inputs at a small and a large size under callgrind."""

from __future__ import annotations

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

INPUTS = [
    "no_begin", "eights", "begin_repeated", "begin_almost", "header_only", "header_1mib", "bad_body_length",
    "checksum_mismatch", "short_checksum", "soh_only", "valid",
    "frame_tiny_fields", "frame_length_chain", "frame_no_equals", "frame_digits",
]
FRAME_INPUTS = {name for name in INPUTS if name.startswith("frame_")}
MIB = 1 << 20


def instructions(driver: str, name: str, size: int, chunk: int) -> int:
    """Instructions executed between the driver's two collection toggles."""
    with tempfile.TemporaryDirectory(prefix="kavlo-cg-") as tmp:
        out = os.path.join(tmp, "callgrind.out")
        subprocess.run(
            ["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--callgrind-out-file={out}", driver, name, str(size), str(chunk)],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
        )
        with open(out) as f:
            match = re.search(r"^summary:\s*(\d+)", f.read(), re.MULTILINE)
        if match is None:
            raise RuntimeError(f"no summary in callgrind output for {name} {size}")
        return int(match.group(1))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--driver", default="build-bench/bench/hostile_driver")
    parser.add_argument("--small", type=int, default=1, help="small size in MiB")
    parser.add_argument("--large", type=int, default=64, help="large size in MiB")
    parser.add_argument("--chunk", type=int, default=65536, help="feed size for the stream inputs; 0 feeds all at once")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("inputs", nargs="*", default=INPUTS)
    args = parser.parse_args()

    runs = {}
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        for name in args.inputs:
            for size in (args.small * MIB, args.large * MIB):
                chunk = size if args.chunk == 0 or name in FRAME_INPUTS else args.chunk
                runs[name, size] = pool.submit(instructions, args.driver, name, size, chunk)
        print(f"{'input':<20} {'Ir/byte @' + str(args.small) + 'MiB':>15} {'Ir/byte @' + str(args.large) + 'MiB':>16} {'ratio':>7}")
        worst = 0.0
        for name in args.inputs:
            small = runs[name, args.small * MIB].result() / (args.small * MIB)
            large = runs[name, args.large * MIB].result() / (args.large * MIB)
            worst = max(worst, large / small)
            print(f"{name:<20} {small:>15.2f} {large:>16.2f} {large / small:>7.3f}")
    print(f"worst ratio {worst:.3f} (feeds of {args.chunk or 'all'} bytes; frame_* inputs go through Tokenizer::tokenize)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
