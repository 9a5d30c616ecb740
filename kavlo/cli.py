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
from typing import TYPE_CHECKING, BinaryIO

from kavlo import _cli_tables, tags
from kavlo._cli_progress import Progress
from kavlo._cli_tables import say
from kavlo._cli_render import FixJsonRenderer, JsonRenderer, Renderer, SummaryRenderer, TextRenderer
from kavlo._core import version
from kavlo._decompress import DecompressionError
from kavlo._filters import Filter, compile_filter
from kavlo._options import DEFAULT_CHUNK_SIZE, MAX_CHUNK_SIZE, ReadOptions, check_chunk_size, check_delimiter
from kavlo._pipeline import scanned

if TYPE_CHECKING:
    from kavlo.dictionary import Dictionary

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
exit status: 0 on success; 1 with --check when any garble (an unfinished frame included), a
message with a malformed field or a repaired message (--repair) was found (text lines never count), or with --validate a problem; 2 for bad options, for files that cannot be read (the other files are still read) and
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


def _where(text: str) -> Filter:
    try:
        return compile_filter(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def _dictionaries(parser: argparse.ArgumentParser, paths: Sequence[str]) -> list[Dictionary]:
    from kavlo.dictionary import Dictionary, DictionaryError

    found = []
    for path in paths:
        try:
            found.append(Dictionary.from_xml(path))
        except OSError as error:
            parser.error(f"cannot read the dictionary {path!r}: {error.strerror or error}")
        except DictionaryError as error:
            parser.error(f"bad dictionary: {error}")
    return found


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
        type=_where,
        action="append",
        metavar="FILTER",
        help="show (or write, with --parquet and --csv) only the messages this filter keeps, e.g. MsgType=D, "
        "Side=SELL, 'MsgType in (D, 8) and Price >= 10.5', 'direction = in and time >= 2026-03-02T09:00'; "
        "repeat for more, all must hold (see the README's filters)",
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
    parser.add_argument(
        "--validate",
        action="store_true",
        help="check each message against its version's dictionary: a line '# problem kind=... tag=... name=... detail=...' "
        "(with --json an object of type \"problem\") after each message for each problem; counted by --summary, failing --check",
    )
    parser.add_argument(
        "--dictionary",
        action="append",
        metavar="FILE.xml",
        help="with --validate: a QuickFIX-format XML dictionary; one FIX dictionary validates every message, several "
        "(or a FIXT one) each replace the built-in one of their version",
    )
    parser.add_argument("--strict", action="store_true", help="report line breaks between messages as garble")
    parser.add_argument(
        "--repair", action="store_true",
        help="read a whole line that is one message but for a missing final delimiter, or a BodyLength that "
        "disagrees with a CheckSum that verifies, as a repaired message (--check still fails on it)",
    )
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
    tables.add_argument("--explode", metavar="GROUP", type=_group_tag,
                        help="one row per entry of this repeating group (by count tag number or name, e.g. "
                             "NoMDEntries), with an entry column; its entries' --tags come from each entry")
    tables.add_argument("--force", action="store_true", help="replace what OUT holds")
    tables.add_argument("--prefix", default="auto", metavar="FORMAT",
                        help="how line prefixes are read: auto (default), timestamp, quickfix, log4j, iso8601, viewer, "
                             "epoch_s, epoch_ms, epoch_us, epoch_ns, none, or a regular expression with named groups")
    tables.add_argument("--prefix-columns", type=_names, metavar="NAMES",
                        help="the prefix columns, e.g. time,direction,prefix (default: time; a regular expression's groups)")
    tables.add_argument("--timezone", default="UTC", metavar="ZONE", help="the IANA zone of naive prefix times (default UTC)")
    tables.add_argument("--time-format", metavar="FORMAT", help="the strptime format of a --prefix expression's time group")
    parser.add_argument("--version", action="version", version=f"kavlo {version()}")
    return parser


def _group_tag(text: str) -> int:
    """A group's count tag as --explode takes it: a number or a field name."""
    tag = tags.tag_of(text)
    if tag is None or tag == 0:
        raise argparse.ArgumentTypeError(f"{text.strip()!r} is neither a tag number nor a field name")
    return tag


def _names(text: str) -> tuple[str, ...]:
    return tuple(name.strip() for name in text.split(",") if name.strip())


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
            for flag in ("json", "summary", "names", "tags", "parquet", "csv", "validate"):
                if getattr(options, flag):
                    parser.error(f"--fix-json cannot be combined with --{flag}")
        if options.dictionary and not options.validate:
            parser.error("--dictionary needs --validate")
        if options.validate and (options.parquet or options.csv):
            parser.error("--validate cannot be combined with --parquet or --csv")
        options.dictionaries = _dictionaries(parser, options.dictionary or ())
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
    renderer: Renderer
    if options.summary:
        renderer = SummaryRenderer(selected, options.names, options.json)
    elif options.json:
        renderer = JsonRenderer(selected, options.names)
    elif options.fix_json:
        renderer = FixJsonRenderer(selected, options.names)
    else:
        renderer = TextRenderer(selected, options.names)
    if options.validate:
        from kavlo._cli_validate import Validation

        renderer.validation = Validation(options.dictionaries)
    return renderer


def where_of(options: argparse.Namespace) -> Filter | None:
    """The filter of every --where given (all must hold), or None."""
    return compile_filter(options.where) if options.where else None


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
    read_options = ReadOptions(options.delimiter, options.extra_length_tags, options.chunk_size, options.strict,
                               repair=options.repair, where=where_of(options))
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
    if options.check and renderer.repaired:
        print(f"kavlo: repaired messages (--repair): {renderer.repaired}", file=sys.stderr)
    problems = renderer.validation.problems if renderer.validation is not None else 0
    if options.check and problems:
        print(f"kavlo: messages with problems against their dictionary: {renderer.validation.invalid if renderer.validation else 0}", file=sys.stderr)
    return 1 if options.check and (renderer.garbles or renderer.malformed or renderer.repaired or problems) else 0
