"""Line breaks of every kind, garble longer than a piece, and byte ranges of logs with long lines or none."""

import os
import random
import subprocess
import sys

import pytest

import log_reference
from kavlo import logs
from kavlo._logs import Reader
from kavlo._options import SOH, ReadOptions, TableOptions
from kavlo._parquet import part_batches, source_schema
from kavlo._ranges import Part
from kavlo._tables import plan_columns, table_of
from kavlo.logs import LogGarble, LogMessage, LogText
from log_corpus import LazyModule, UNDER_SANITIZER, clean_frames
from test_logs_engine import delimited

pa = LazyModule("pyarrow")
PIECE = log_reference.GARBLE_PIECE
TAGS = [35, 34, 49, 56]


def records_of(data, chunk, **options):
    reader = Reader(**options)
    out = []
    for at in range(0, len(data), chunk):
        out += reader.feed(data[at : at + chunk])
    return out + reader.finish()


def comparable(records):
    return [
        (type(r).__name__, r.offset, r.prefix, r.message.bytes)
        if type(r) is LogMessage
        else (type(r).__name__, r.offset, r.data, getattr(r, "reason", None))
        for r in records
    ]


FRAMES = clean_frames(40, 3)


@pytest.mark.parametrize(
    "ending, lines",
    [(b"\n", 1), (b"\r\n", 1), (b"\r", 1), (b"\r\r\n", 2), (b"\n\r", 2), (b"\r\n\r\n", 2)],
    ids=["lf", "crlf", "cr", "cr-crlf", "lf-cr", "crlf-crlf"],
)
@pytest.mark.parametrize("strict", [False, True], ids=["lines", "strict"])
def test_line_breaks_of_every_kind(ending, lines, strict):
    """A lone CR ends a line as LF does: every message keeps its timestamp prefix, and without
    strict no line break is garble; CR CR LF is two line breaks (an empty line, which vanishes)."""
    log = b"".join(b"20241105-10:00:%02d.000 : " % (i % 60) + frame + ending for i, frame in enumerate(FRAMES))
    log += b"text without a frame" + ending + b"20241105-10:01:00.000 : " + FRAMES[0]
    for chunk in (1, 7, 1 << 20):
        records = records_of(log, chunk, strict=strict)
        assert comparable(records) == comparable(log_reference.reference_records(log, chunk, strict=strict))
        messages = [r for r in records if type(r) is LogMessage]
        assert len(messages) == len(FRAMES) + 1
        assert all(r.prefix.startswith(b"20241105-10:0") for r in messages), chunk
        garble = [r for r in records if type(r) is not LogMessage]
        if not strict:
            assert [(type(g), g.data) for g in garble] == [(LogText, b"text without a frame")]
        else:
            # The line breaks between messages, and the text line with its own.
            assert all(g.data.replace(b"text without a frame", b"").strip(b"\r\n") == b"" for g in garble)
    table = logs.to_arrow([log], [35])
    assert table.column("prefix_time").null_count == 0


@pytest.mark.parametrize("strict", [False, True], ids=["lines", "strict"])
@pytest.mark.parametrize("delimiter", [None, b"^A"], ids=["soh", "caret-A"])
def test_long_garble_comes_in_pieces_whatever_the_chunks(strict, delimiter):
    """A NUL run of 2.5 pieces and a line of 1.3 pieces between messages: cut at multiples of the
    piece that lie more than a prefix before the end, the same records at every chunk size, and
    the message behind keeps its prefix."""
    log = b"09:00 " + FRAMES[1] + b"\n" + bytes(PIECE * 5 // 2) + b"\n10:00 " + FRAMES[2] + b"\n"
    log += b"y" * (PIECE * 13 // 10) + b"\r11:00 " + FRAMES[3]
    data = delimited(log, delimiter)
    model = comparable(log_reference.reference_records(data, 1 << 20, strict=strict, delimiter=delimiter))
    for chunk in (65536, 1 << 20, 3 << 20, 999_999):
        assert comparable(records_of(data, chunk, strict=strict, delimiter=delimiter)) == model
    garble = [r for r in model if r[0] != "LogMessage"]
    assert len(garble) >= 4
    assert max(len(r[2]) for r in garble) <= PIECE + 64 * 1024 + 2
    assert [r[2] for r in model if r[0] == "LogMessage"] == [b"09:00 ", b"10:00 ", b"11:00 "]


def test_a_nul_tail_is_read_in_flat_memory(tmp_path):
    """A log ending in a 512 MiB sparse NUL tail (a preallocated or crash-truncated file) is
    summarised under an address-space limit far below the tail's size."""
    path = tmp_path / "preallocated.log"
    with open(path, "wb") as file:
        for index, frame in enumerate(FRAMES):
            file.write(b"10:00:%02d " % index + frame + b"\n")
        file.truncate(file.tell() + (512 << 20))
    script = (
        "import resource, sys\n"
        "from kavlo.cli import main\n"
        "with open('/proc/self/status') as status:\n"
        "    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith('VmSize:'))\n"
        "limit = size + (200 << 20)\n"
        "resource.setrlimit(resource.RLIMIT_AS, (limit, limit))\n"
        "sys.exit(main(['--summary', '--no-progress', sys.argv[1]]))\n"
    )
    if UNDER_SANITIZER:
        pytest.skip("the sanitizer's shadow memory does not fit an address-space limit")
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, text=True,
                          env={**os.environ, "PYTHONWARNINGS": "error"})
    assert done.returncode == 0, done.stderr
    # The NUL run is no FIX: text, in pieces.
    assert f"{len(FRAMES)} (" in done.stdout and "text          512 lines (536870912 bytes)" in done.stdout, done.stdout


def raw_capture(rng):
    """Frames back to back with no line breaks, some broken, as a capture of a session is."""
    frames = [rng.choice(FRAMES) for _ in range(400)]
    for index in rng.sample(range(len(frames)), 20):
        frames[index] = frames[index][: rng.randrange(10, len(frames[index]))]
    return b"".join(frames)


def long_lines(rng, ending):
    """Lines of up to 150 KB: a long run of text, then a prefix and a message."""
    lines = []
    for index in range(12):
        text = bytes(rng.choices(b"abc de", k=rng.randrange(1000, 150_000)))
        lines.append(text + b" 10:00:%02d " % index + rng.choice(FRAMES) + ending)
    return b"".join(lines)


@pytest.mark.parametrize(
    "shape", ["raw-capture", "long-lf", "long-crlf", "long-cr"],
)
@pytest.mark.parametrize("delimiter", [None, b"|", b"^A"], ids=["soh", "bar", "caret-A"])
def test_byte_ranges_together_give_one_read(tmp_path, shape, delimiter):
    """Ranges of any size, starting anywhere (inside a long line, in a raw capture with no line
    break at all), together give the rows and the garble count of one whole read."""
    rng = random.Random(f"{shape}-{delimiter!r}")
    if shape == "raw-capture":
        log = raw_capture(rng)
    else:
        log = long_lines(rng, {"long-lf": b"\n", "long-crlf": b"\r\n", "long-cr": b"\r"}[shape])
    data = delimited(log, delimiter)
    path = tmp_path / "log.fix"
    path.write_bytes(data)
    read = ReadOptions(delimiter=delimiter)
    plan = plan_columns(TAGS)
    whole = logs.to_arrow(path, TAGS, delimiter=delimiter)
    for _ in range(2 if UNDER_SANITIZER else 4):
        count = rng.randrange(2, 24)
        bounds = sorted({0, len(data), *(rng.randrange(1, len(data)) for _ in range(count))})
        counted = [
            c
            for start, end in zip(bounds, bounds[1:])
            for c in part_batches(Part(str(path), start, end), plan, read, TableOptions(batch_size=50))
        ]
        joined = table_of(pa, source_schema(plan), plan.names, counted).drop_columns(["source"])
        assert joined.replace_schema_metadata(None).equals(whole.replace_schema_metadata(None))
        assert joined.schema.metadata == whole.schema.metadata, bounds
