"""The ``kavlo`` command: reads FIX logs into messages (with their line prefixes) and garble, one per line."""

from __future__ import annotations

import argparse
import errno
import functools
import os
import stat
import sys
import time
from collections.abc import Callable, Iterator, Sequence
from typing import BinaryIO

from kavlo import _cli_tables, tags
from kavlo._cli_progress import Progress
from kavlo._cli_tables import say
from kavlo._cli_render import FixJsonRenderer, JsonRenderer, Renderer, SummaryRenderer, TextRenderer
from kavlo._core import version
from kavlo._decompress import DecompressionError
from kavlo._options import DEFAULT_CHUNK_SIZE, MAX_CHUNK_SIZE, ReadOptions, check_chunk_size, check_delimiter
from kavlo._pipeline import scanned

_DESCRIPTION = """\
Read FIX logs or captures: each message is one line, behind the text in front of it on its line
(its prefix, such as a timestamp), with SOH shown as "|". Each stretch of bytes that cannot begin
a message is a line "# garble reason=... offset=... length=... data=..." (offsets are bytes from
the start of that input, after decompression); a frame still unfinished at the end of an input
has the reason "unfinished", and the messages behind it are still read. A line of ordinary log
text (no "8=FIX", nothing like FIX fields) is a line "# text offset=... length=... data=...".
Line breaks are not garble, and text is not told apart, unless --strict is given. gzip, bz2, xz and zstd input is decompressed. Each FILE is its
own stream; '-' is standard input."""

_EPILOG = """\
exit status: 0 on success; 1 with --check when any garble (an unfinished frame included) or a
message with a malformed field was found (text lines never count); 2 for bad options, for files that cannot be read (the other files are still read) and
for an output that cannot be written; 3 when a worker process of --parquet or --csv died; 141
when the reader of standard output went away."""


def _tag_list(text: str) -> tuple[int, ...]:
    found = []
    for part in text.split(","):
        tag = tags.tag_of(part)
        if tag is None:
            raise argparse.ArgumentTypeError(f"{part.strip()!r} is neither a tag number nor a field name")
        found.append(tag)
    return tuple(found)


def _delimiter(text: str) -> bytes | str | None:
    try:
        return check_delimiter(text if text == "auto" else os.fsencode(text))
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _chunk_size(text: str) -> int:
    number = text.strip()
    if number.isascii() and number.lstrip("-").isdigit():
        try:
            return check_chunk_size(int(number))
        except ValueError:
            pass
    raise argparse.ArgumentTypeError(f"{text!r} is not a number of bytes from 1 to {MAX_CHUNK_SIZE}")


def _condition(text: str) -> tuple[int, bytes]:
    tag_text, equals, value = text.partition("=")
    tag = tags.tag_of(tag_text)
    if not equals or tag is None:
        raise argparse.ArgumentTypeError(f"{text!r} is not TAG=VALUE with a tag number or a field name")
    try:
        given = value.encode("latin-1")
    except UnicodeEncodeError:
        given = None
    # A field with enumerated values takes one of them or its name (a value first, as "CORP" of
    # SecurityType is a value and another value's name); other fields take any value.
    # BeginString is left open: the dictionary names only three of its values (FIX.4.2, FIX.4.4
    # and FIXT.1.1), and logs hold the others.
    known = tags.values(tag) if tag != 8 else {}
    if not known or (given is not None and given in known):
        if given is None:
            raise argparse.ArgumentTypeError(f"the value in {text!r} is not latin-1 text")
        return tag, given
    named = [found for found, name in known.items() if name == value]
    if len(named) == 1:
        return tag, named[0]
    field = tags.name(tag) or str(tag)
    if named:
        choices = " or ".join(found.decode("latin-1") for found in named)
        raise argparse.ArgumentTypeError(f"{value!r} names several values of {field}: give the value, {choices}")
    names = ", ".join(sorted(set(known.values())))
    raise argparse.ArgumentTypeError(f"{value!r} is neither a value of {field} nor the name of one: the names are {names}")


def _workers(text: str) -> int:
    if not (text.isascii() and text.isdigit()) or not 1 <= int(text) <= 4096:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number of processes from 1 to 4096")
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
        help="print only counts per MsgType (named) and per garble reason, with bytes and messages per second",
    )
    parser.add_argument(
        "--tags", type=_tag_list, metavar="TAGS", help="show only these fields, by number or name, e.g. MsgType,55"
    )
    parser.add_argument(
        "--where",
        type=_condition,
        action="append",
        metavar="TAG=VALUE",
        help="show only messages with this field value (exact bytes) or value name, e.g. MsgType=D, Side=SELL; "
        "repeat for more, all must hold",
    )
    parser.add_argument(
        "--fix-json",
        action="store_true",
        help="write each message as its FIX JSON object, one per line: {\"Header\": ..., \"Body\": ..., \"Trailer\": ...} "
        "with names as keys and groups as arrays (by the layouts of its version; FIXT.1.1 without ApplVerID as FIX.5.0SP2)",
    )
    parser.add_argument("--names", action="store_true", help="show fields as 35(MsgType)=D(NewOrderSingle), 54(Side)=2(SELL)")
    parser.add_argument(
        "--delimiter",
        type=_delimiter,
        metavar="TEXT",
        help="text that stands for SOH in the input, such as '|' or '^A', or 'auto' to choose SOH, '|' or '^A' "
        "from the first frame; offsets still count input bytes",
    )
    parser.add_argument(
        "--check", action="store_true",
        help="exit with status 1 if any garble, or a message with a malformed field (tag 0), was found; text lines never count",
    )
    parser.add_argument(
        "--extra-length-tags",
        type=_tag_list,
        default=(),
        metavar="TAGS",
        help="further tags that give the length of the next data field, e.g. 9000,9002",
    )
    parser.add_argument("--strict", action="store_true", help="report line breaks between messages as garble")
    parser.add_argument(
        "--chunk-size",
        type=_chunk_size,
        default=DEFAULT_CHUNK_SIZE,
        metavar="BYTES",
        help="read size (default 1 MiB)",
    )
    parser.add_argument("--no-progress", action="store_true", help="never draw a progress bar on stderr")
    tables = parser.add_argument_group("tables (need the extra kavlo[arrow]; one row per message, one column per --tags)")
    tables.add_argument("--parquet", metavar="OUT", help="write a Parquet dataset (a directory of part files) to OUT")
    tables.add_argument("--csv", metavar="OUT", help="write one CSV file to OUT")
    tables.add_argument("--workers", type=_workers, metavar="N", help="processes for --parquet and --csv (default: one per CPU this process may run on)")
    tables.add_argument("--decimals", action="store_true", help="prices and quantities as decimal128(38, 10), not float64")
    tables.add_argument("--force", action="store_true", help="replace what OUT holds")
    parser.add_argument("--version", action="version", version=f"kavlo {version()}")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command with these arguments (default: sys.argv[1:]) and return its exit status."""
    args = sys.argv[1:] if argv is None else list(argv)
    if args[:1] == ["report"]:
        from kavlo import _cli_report

        return _cli_report.main(args[1:])
    try:
        parser = build_parser()
        options = parser.parse_args(argv)
        _cli_tables.check(parser, options)
        if options.json and options.names:
            parser.error("--names has no JSON form: it cannot be combined with --json")
        if options.fix_json:
            for flag in ("json", "summary", "names", "tags", "parquet", "csv"):
                if getattr(options, flag):
                    parser.error(f"--fix-json cannot be combined with --{flag}")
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
        say(f"kavlo: cannot write the output: {error.strerror or error}")
        return 2


class _InputError(Exception):
    """A failed read of an input, told apart from a failed write of the output."""


def _renderer(options: argparse.Namespace) -> Renderer:
    selected = frozenset(options.tags) if options.tags is not None else None
    # Each condition holds when any field with its tag (which may repeat, in groups) has its value.
    where = tuple(options.where or ())
    if options.summary:
        return SummaryRenderer(selected, where, options.names, options.json)
    if options.json:
        return JsonRenderer(selected, where, options.names)
    if options.fix_json:
        return FixJsonRenderer(selected, where, options.names)
    return TextRenderer(selected, where, options.names)


def _open(name: str) -> tuple[BinaryIO, Callable[[int], bytes], int | None, bool]:
    """Return the input, its read function, its size if known, and whether it is standard input."""
    if name == "-":
        if sys.stdin is None:
            raise OSError(errno.EBADF, "standard input is closed")
        stdin = sys.stdin.buffer
        # read1 returns what has arrived, so a live pipe (tail -f) is shown as it comes.
        return stdin, getattr(stdin, "read1", stdin.read), None, True
    source = open(name, "rb", buffering=0)  # closed by _run
    info = os.fstat(source.fileno())
    return source, source.read, info.st_size if stat.S_ISREG(info.st_mode) else None, False


class _Input:
    """The chunks of one input: counts them, draws progress, and writes the output so far before each read."""

    def __init__(self, read: Callable[[int], bytes], chunk_size: int, progress: Progress | None, emit: Callable[[], None]):
        self._read = read
        self._chunk_size = chunk_size
        self._progress = progress
        self._emit = emit
        self.size = 0

    def __iter__(self) -> Iterator[bytes]:
        while True:
            # Output waits for no input: a live pipe shows each message once it has arrived.
            self._emit()
            try:
                chunk = self._read(self._chunk_size)
            except OSError as error:
                raise _InputError(error.strerror or str(error)) from error
            if not chunk:
                return
            self.size += len(chunk)
            if self._progress is not None:
                self._progress.update(self.size)
            yield chunk


def _run(options: argparse.Namespace) -> int:
    on_terminal = not options.no_progress and sys.stderr is not None and sys.stderr.isatty()
    if options.parquet or options.csv:
        return _cli_tables.run(options, on_terminal)
    if sys.stdout is None:
        say("kavlo: cannot write the output: standard output is closed")
        return 2
    out = sys.stdout.buffer
    renderer = _renderer(options)
    names: list[str] = options.files or ["-"]
    show_progress = on_terminal and (options.summary or not sys.stdout.isatty())
    read_options = ReadOptions(options.delimiter, options.extra_length_tags, options.chunk_size, options.strict)
    status = 0
    files = input_bytes = 0
    start = time.perf_counter()
    pending: list[bytes] = []

    for name in names:
        try:
            source, read, size, is_stdin = _open(name)
        except OSError as error:
            say(f"kavlo: cannot open {name!r}: {error.strerror or error}")
            status = 2
            continue

        def emit(flush: bool = is_stdin) -> None:
            if pending:
                out.write(b"".join(pending))
                pending.clear()
                if flush:
                    out.flush()

        if len(names) > 1:
            pending.append(renderer.file_start(name))
        progress = Progress(sys.stderr, name, size) if show_progress else None
        chunks = _Input(read, options.chunk_size, progress, emit)
        try:
            for texts in scanned(chunks, read_options, renderer.scanner, functools.partial(renderer.note, name)):
                pending += texts
        except _InputError as error:
            say(f"kavlo: cannot read {name!r}: {error}")
            status = 2
        except (DecompressionError, ImportError) as error:
            say(f"kavlo: cannot read {name!r}: {error}")
            status = 2
        finally:
            if progress is not None:
                progress.close()
            if not is_stdin:
                source.close()
        emit()
        files += 1
        input_bytes += chunks.size
    out.write(renderer.finish(files, input_bytes, time.perf_counter() - start))
    out.flush()
    if status:
        return status
    if options.check and renderer.malformed:
        print(
            f"kavlo: messages with a malformed field (tag 0): {renderer.malformed}; a data field that holds SOH "
            "needs its length tag in --extra-length-tags",
            file=sys.stderr,
        )
    return 1 if options.check and (renderer.garbles or renderer.malformed) else 0
