"""The ``kavlo`` command: splits FIX logs into messages and garble, shown one per line."""

from __future__ import annotations

import argparse
import os
import stat
import sys
import time
from collections.abc import Callable, Sequence
from typing import BinaryIO

from kavlo._cli_progress import Progress
from kavlo._cli_render import JsonRenderer, Renderer, SummaryRenderer, TextRenderer
from kavlo._cli_scan import InputScan
from kavlo._core import version

CHUNK_SIZE = 1 << 20
_U32_MAX = 0xFFFFFFFF
_SOH = b"\x01"

_DESCRIPTION = """\
Split FIX logs or captures into messages. Each message is one line with SOH shown as "|";
each stretch of bytes that cannot begin a message is a line "# garble reason=... offset=...
length=..." (offsets are bytes from the start of that input); bytes of a frame still unfinished
at the end of an input are a final line "# unfinished offset=... length=...". Bare line breaks
between messages are not garble unless --strict is given. Each FILE is its own stream."""

_EPILOG = """\
exit status: 0 on success; 1 with --check when any garble or unfinished frame was found;
2 for bad options and for files that cannot be read."""


def _tag_list(text: str) -> tuple[int, ...]:
    tags = []
    for part in text.split(","):
        part = part.strip()
        if not part.isdigit() or not part.isascii() or int(part) > _U32_MAX:
            raise argparse.ArgumentTypeError(f"{text!r} is not a comma-separated list of tag numbers")
        tags.append(int(part))
    return tuple(tags)


def _delimiter(text: str) -> bytes:
    delimiter = os.fsencode(text)
    if not delimiter:
        raise argparse.ArgumentTypeError("the delimiter must not be empty")
    if _SOH in delimiter and delimiter != _SOH:
        raise argparse.ArgumentTypeError("the delimiter must not contain SOH")
    return delimiter


def _chunk_size(text: str) -> int:
    if not text.isdigit() or int(text) < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a positive number of bytes")
    return int(text)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="kavlo",
        description=_DESCRIPTION,
        epilog=_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("files", nargs="*", metavar="FILE", help="input files; '-' or none reads standard input")
    parser.add_argument("--json", action="store_true", help="write one JSON object per line")
    parser.add_argument(
        "--summary",
        action="store_true",
        help="print only counts per MsgType and per garble reason, with bytes and messages per second",
    )
    parser.add_argument("--tags", type=_tag_list, metavar="TAGS", help="show only these fields, e.g. 35,49,56")
    parser.add_argument(
        "--delimiter",
        type=_delimiter,
        metavar="TEXT",
        help="text that stands for SOH in the input, such as '|' or '^A'; offsets still count input bytes",
    )
    parser.add_argument("--check", action="store_true", help="exit with status 1 if any garble was found")
    parser.add_argument(
        "--extra-length-tags",
        type=_tag_list,
        default=(),
        metavar="TAGS",
        help="further tags that give the length of the next data field, e.g. 9000,9002",
    )
    parser.add_argument("--strict", action="store_true", help="report bare line breaks between messages as garble")
    parser.add_argument(
        "--chunk-size", type=_chunk_size, default=CHUNK_SIZE, metavar="BYTES", help="read size (default 1 MiB)"
    )
    parser.add_argument("--no-progress", action="store_true", help="never draw a progress bar on stderr")
    parser.add_argument("--version", action="version", version=f"kavlo {version()}")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with these arguments (default: sys.argv[1:]) and return its exit status."""
    try:
        options = build_parser().parse_args(argv)
    except SystemExit as stop:
        return stop.code if isinstance(stop.code, int) else 0 if stop.code is None else 2
    try:
        return _run(options)
    except BrokenPipeError:
        # The reader went away (as with `| head`): stop quietly, as a killed pipeline member would.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
        return 141
    except KeyboardInterrupt:
        return 130
    except OSError as error:
        print(f"kavlo: cannot write the output: {error.strerror or error}", file=sys.stderr)
        return 2


class _InputError(Exception):
    """A failed read of an input, told apart from a failed write of the output."""


def _reader(read: Callable[[int], bytes]) -> Callable[[int], bytes]:
    def guarded(size: int) -> bytes:
        try:
            return read(size)
        except OSError as error:
            raise _InputError(error.strerror or str(error)) from error

    return guarded


def _renderer(options: argparse.Namespace) -> Renderer:
    tags = frozenset(options.tags) if options.tags is not None else None
    if options.summary:
        return SummaryRenderer(tags, options.json)
    return JsonRenderer(tags) if options.json else TextRenderer(tags)


def _open(name: str) -> tuple[BinaryIO, Callable[[int], bytes], int | None, bool]:
    """Return the input, its read function, its size if known, and whether it is standard input."""
    if name == "-":
        stdin = sys.stdin.buffer
        # read1 returns what has arrived, so a live pipe (tail -f) is shown as it comes.
        return stdin, getattr(stdin, "read1", stdin.read), None, True
    source = open(name, "rb", buffering=0)  # closed by _run
    info = os.fstat(source.fileno())
    return source, source.read, info.st_size if stat.S_ISREG(info.st_mode) else None, False


def _run(options: argparse.Namespace) -> int:
    out = sys.stdout.buffer
    renderer = _renderer(options)
    names: list[str] = options.files or ["-"]
    show_progress = (
        not options.no_progress and sys.stderr.isatty() and (options.summary or not sys.stdout.isatty())
    )
    delimiter = None if options.delimiter == _SOH else options.delimiter
    status = 0
    files = problems = input_bytes = 0
    start = time.perf_counter()
    for name in names:
        try:
            source, read, size, is_stdin = _open(name)
        except OSError as error:
            print(f"kavlo: cannot open {name!r}: {error.strerror or error}", file=sys.stderr)
            status = 2
            continue
        if len(names) > 1:
            renderer.file_start(name)
        scan = InputScan(
            renderer,
            out.write,
            extra_length_tags=options.extra_length_tags,
            delimiter=delimiter,
            strict=options.strict,
        )
        progress = Progress(sys.stderr, name, size) if show_progress else None
        try:
            scan.run(_reader(read), options.chunk_size, progress, out.flush if is_stdin else None)
        except _InputError as error:
            print(f"kavlo: cannot read {name!r}: {error}", file=sys.stderr)
            status = 2
        finally:
            if progress is not None:
                progress.close()
            if not is_stdin:
                source.close()
        files += 1
        problems += scan.problems
        input_bytes += scan.input_bytes
    renderer.finish(files, input_bytes, time.perf_counter() - start)
    out.write(renderer.take_output())
    out.flush()
    if status:
        return status
    return 1 if options.check and problems else 0
