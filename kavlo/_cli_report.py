"""`kavlo report LOG... -o report.html`: the analysis of logs as one self-contained HTML page."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Sequence

from kavlo._cli_tables import _Output
from kavlo._extras import require

USAGE = "kavlo report LOG... -o report.html [--force]"


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kavlo report", description="Write the sessions, orders and corruption of FIX logs as one HTML page "
        "that needs no network: charts of message rates, a session timeline, order latencies and a map of the "
        "input, with tables of the worst events. Needs the extra kavlo[arrow].")
    parser.add_argument("logs", nargs="+", metavar="LOG", help="the logs (gzip, bz2, xz and zstd are read transparently)")
    parser.add_argument("-o", "--output", required=True, metavar="OUT", help="the HTML file to write")
    parser.add_argument("--force", action="store_true", help="replace what OUT holds")
    parser.add_argument("--title", default="kavlo report", help="the page's title")
    parser.add_argument("--time", choices=("sending", "prefix"), default="sending",
                        help="take times from SendingTime (52, the default) or from the line prefix")
    parser.add_argument("--heartbeat-margin", type=float, default=1.0, metavar="SECONDS",
                        help="how long past HeartBtInt a direction may stay silent before it counts (default 1)")
    parser.add_argument("--delimiter", default=None, metavar="TEXT", help="what stands for SOH, or auto")
    parser.add_argument("--strict", action="store_true", help="text lines count as garble")
    return parser


def main(argv: Sequence[str]) -> int:
    """Run `kavlo report` with these arguments (after the word "report") and return its exit status."""
    parser = build_parser()
    try:
        options = parser.parse_args(argv)
        if not options.heartbeat_margin >= 0:
            parser.error("--heartbeat-margin must be 0 or more seconds")
    except SystemExit as stop:
        return stop.code if isinstance(stop.code, int) else 0 if stop.code is None else 2
    try:
        require("pyarrow", "kavlo report")
        output = _Output(options.output, list(options.logs), options.force)
        if options.output == "-":
            raise ValueError("the report is a file: -o - is not taken")
    except (ImportError, OSError, ValueError) as error:
        print(f"kavlo report: {error}", file=sys.stderr)
        return 2
    for name in options.logs:
        if not os.path.isfile(name):
            print(f"kavlo report: cannot read {name!r}: not a file", file=sys.stderr)
            return 2
    from kavlo import report

    try:
        page = report.report(options.logs, title=options.title, time=options.time,
                             heartbeat_margin=options.heartbeat_margin, delimiter=options.delimiter,
                             strict=options.strict)
    except (OSError, ValueError) as error:
        print(f"kavlo report: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        return 130
    try:
        file = output.open()
        file.write(page.encode("utf-8"))
        output.commit()
    except OSError as error:
        output.discard()
        print(f"kavlo report: cannot write {options.output!r}: {error.strerror or error}", file=sys.stderr)
        return 2
    print(f"kavlo report: wrote {options.output} ({len(page.encode('utf-8')):,} bytes)", file=sys.stderr)
    return 0
