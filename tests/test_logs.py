"""Tests of kavlo.logs: records of small logs, sameness across chunkings and arrival, sources and options."""

import asyncio
import bz2
import gzip
import io
import lzma
import os
import pickle
import random
import sys

import pytest

from kavlo import GarbledReason, RawMessage
from kavlo.logs import DecompressionError, LogGarble, LogMessage, LogText, aread, read
from support import frame

SOH = b"\x01"
R = GarbledReason
F1 = frame()
F2 = frame(b"35=D\x0149=ALICE\x0156=BOB\x0111=O1\x0155=IBM\x0154=1\x0138=100\x01", begin=b"FIX.4.4")
F3 = frame(b"35=8\x0149=BOB\x0156=ALICE\x0158=fill\x01", begin=b"FIXT.1.1")
BAD_SUM = frame(checksum=(sum(F1[:-7]) + 1) % 256)
# A line cut short: its BodyLength (300) overstates what follows, so the stream waits for more.
TRUNCATED = b"8=FIX.4.4\x019=300\x0135=D\x0149=ALICE\x0156=BO"
TS1, TS2, TS3 = (b"20231218-10:11:12.%03d : " % n for n in (123, 124, 125))
# The near misses of real logs, which repair=True reads: a last field with no final delimiter
# (CheckSum right), and a BodyLength of 404 where the body holds 375 (CheckSum right as written).
UNENDED = F2[:-1]
_BODY = b"35=D\x0149=ALICE\x0156=BOB\x0111=O1\x0155=IBM\x0154=1\x0138=100\x0158=" + b"n" * 317 + b"\x01"
LONG_BODY = frame(_BODY, begin=b"FIX.4.4", length=b"404")


def M(prefix, message):
    return ("M", prefix, message)


def G(data, reason):
    return ("G", data, reason)


def T(data):
    return ("T", data)


NL, CRLF = ("B", b"\n"), ("B", b"\r\n")


def build(parts, delimiter=SOH):
    """Return the log these parts make and the records it must give, with offsets counted in it."""
    log = b""
    expected = []
    for kind, first, second in ((*part, None)[:3] for part in parts):
        if kind == "M":
            log += first
            expected.append(("M", len(log), first, second))
            log += second.replace(SOH, delimiter)
        elif kind == "G":
            expected.append(("G", len(log), first.replace(SOH, delimiter), second))
            log += first.replace(SOH, delimiter)
        elif kind == "T":
            expected.append(("T", len(log), first))
            log += first
        else:
            log += first
    return log, expected


def as_tuples(records):
    out = []
    for record in records:
        if isinstance(record, LogMessage):
            assert type(record.message) is RawMessage
            repaired = () if record.repaired is None else (record.repaired,)
            out.append(("M", record.offset, record.prefix, record.message.bytes, *repaired))
        elif type(record) is LogText:
            out.append(("T", record.offset, record.data))
        else:
            assert type(record) is LogGarble
            out.append(("G", record.offset, record.data, record.reason))
    return out


def check_offsets(log, records):
    """Offsets index the input: a prefix ends where its message's "8" stands, garble is input bytes."""
    end = 0
    for record in records:
        if isinstance(record, LogMessage):
            start = record.offset - len(record.prefix)
            assert log[start : record.offset] == record.prefix
            assert log.startswith(b"8=FIX", record.offset)
        else:
            start = record.offset
            assert record.data and log[record.offset : record.offset + len(record.data)] == record.data
        assert start >= end
        end = record.offset + (len(record.data) if isinstance(record, (LogGarble, LogText)) else len(b"8=FIX"))


TRUNCATED_AT_END = [
    M(TS1, F1), NL, T(TS2), G(TRUNCATED, None), NL,
    M(TS3, F1), NL, M(TS1, F1), NL, M(TS2, F1), NL,
]
TIMESTAMPED = [M(TS1, F1), NL, M(TS2, F2), NL, M(TS3, F3), NL]

LOGS = {
    "no-prefix": ([M(b"", F1), NL, M(b"", F2), NL, M(b"", F3)], {}),
    "timestamps": (TIMESTAMPED, {}),
    "direction-markers": ([M(b"IN  ", F1), NL, M(b"OUT ", F2), NL, M(b"<- ", F3)], {}),
    "crlf": ([M(TS1, F1), CRLF, M(TS2, F2), CRLF, CRLF, M(TS3, F3), CRLF], {}),
    "text-lines-before": (
        [T(b"session opened"), NL, T(b"  second line"), CRLF, M(TS1, F1), NL],
        {},
    ),
    "junk-between-messages-on-a-line": ([M(TS1, F1), T(b" junk "), M(b"", F2), NL], {}),
    "text-behind-a-message": ([M(TS1, F1), T(b" trailing"), NL, M(TS2, F2), NL], {}),
    "fields-behind-a-message": (
        [M(TS1, F1), G(b" 35=D\x0149=X\x01", R.missing_begin_string), NL, M(TS2, F2), NL], {}
    ),
    "bad-checksum-line": ([M(TS1, F1), NL, T(TS2), G(BAD_SUM, R.checksum_mismatch), NL, M(TS3, F3), NL], {}),
    "bad-checksum-then-text-lines": (
        [G(BAD_SUM, R.checksum_mismatch), NL, T(b"INFO ok line one"), NL, T(b"INFO ok line two"), NL, M(b"", F1), NL],
        {},
    ),
    "truncated-line-in-the-middle": (
        [M(TS1, F1), NL, T(TS2), G(TRUNCATED, R.body_length_mismatch), NL,
         *[M(TS3, F2), NL] * 4],
        {},
    ),
    "truncated-line-at-the-end": (TRUNCATED_AT_END, {}),
    "only-a-truncated-frame": ([G(TRUNCATED, None)], {}),
    "frame-start-at-the-end": ([M(b"", F1), NL, G(b"8=F", None)], {}),
    "strict-keeps-line-breaks": (
        [M(TS1, F1), G(b"\r\n", R.missing_begin_string), M(TS2, F2), G(b"\n\n", R.missing_begin_string), M(b"", F3)],
        {"strict": True},
    ),
    "empty": ([], {}),
}


@pytest.mark.parametrize("parts, options", LOGS.values(), ids=LOGS.keys())
def test_small_logs(parts, options):
    log, expected = build(parts)
    records = list(read([log], **options))
    assert as_tuples(records) == expected
    check_offsets(log, records)


@pytest.mark.parametrize("delimiter", [b"|", b"^A"], ids=["bar", "caret-A"])
@pytest.mark.parametrize("option", ["given", "auto"])
@pytest.mark.parametrize("name", ["timestamps", "truncated-line-at-the-end", "bad-checksum-line"])
def test_delimited_logs(delimiter, option, name):
    parts, options = LOGS[name]
    log, expected = build(parts, delimiter)
    chosen = "auto" if option == "auto" else delimiter.decode()
    records = list(read([log], delimiter=chosen, **options))
    # Garble and prefixes are input bytes; messages hold SOH.
    assert as_tuples(records) == expected
    check_offsets(log, records)


@pytest.mark.parametrize(
    "log, chosen",
    [
        pytest.param(F1.replace(SOH, b"|"), b"|", id="bar"),
        pytest.param(b"see 8=FIXME later\n" + F1.replace(SOH, b"^A"), b"^A", id="caret-A-after-a-false-start"),
        pytest.param(F1, SOH, id="soh"),
        pytest.param(b"no frame here\n" * 10, SOH, id="no-frame-falls-back-to-soh"),
        pytest.param(b"8=FIX.4.4", SOH, id="cut-begin-string-falls-back-to-soh"),
    ],
)
def test_auto_delimiter(log, chosen):
    assert as_tuples(read([log], delimiter="auto")) == as_tuples(read([log], delimiter=chosen))


COMPRESSORS = {
    "gzip": gzip.compress,
    "bz2": bz2.compress,
    "xz": lzma.compress,
}


def _zstd_compress(data):
    zstandard = pytest.importorskip("zstandard")
    return zstandard.ZstdCompressor().compress(data)


@pytest.mark.parametrize("compress", [*COMPRESSORS.values(), _zstd_compress], ids=[*COMPRESSORS, "zstd"])
@pytest.mark.parametrize("name", ["timestamps", "truncated-line-at-the-end"])
def test_compressed_files_by_magic_bytes(tmp_path, compress, name):
    log, expected = build(LOGS[name][0])
    path = tmp_path / "engine.log"  # the name says nothing: the first bytes decide
    path.write_bytes(compress(log))
    assert as_tuples(read(path)) == expected
    assert as_tuples(read(str(path), chunk_size=7)) == expected
    assert as_tuples(read(io.BytesIO(compress(log)))) == expected


def test_concatenated_gzip_members():
    log, expected = build(TIMESTAMPED * 3)
    third = len(log) // 3
    data = b"".join(gzip.compress(log[i : i + third]) for i in range(0, len(log), third))
    assert as_tuples(read([data[i : i + 5] for i in range(0, len(data), 5)])) == expected


@pytest.mark.parametrize(
    "damage, message",
    [
        pytest.param(lambda data: data[:-12], "ends before", id="truncated"),
        pytest.param(lambda data: data[:20] + b"\xff" * 30 + data[50:], "corrupt", id="corrupt"),
    ],
)
def test_broken_compressed_input(damage, message):
    log, _ = build(TIMESTAMPED * 50)
    with pytest.raises(DecompressionError, match=message):
        list(read([damage(gzip.compress(log))]))


def test_missing_zstd_names_the_extra(run_python):
    run_python(
        "import sys\n"
        "sys.modules['zstandard'] = None\n"
        "sys.modules['compression.zstd'] = None\n"
        "from kavlo.logs import read\n"
        "try:\n"
        "    list(read([b'\\x28\\xb5\\x2f\\xfd' + bytes(20)]))\n"
        "except ImportError as error:\n"
        "    assert 'kavlo[zstd]' in str(error), error\n"
        "else:\n"
        "    raise AssertionError('no ImportError')\n"
    )


def test_importing_reads_no_optional_module(run_python):
    run_python(
        "import sys, kavlo, kavlo.logs, kavlo.tags\n"
        "list(kavlo.logs.read([b'8=FIX.4.2\\x019=5\\x0135=0\\x0110=161\\x01']))\n"
        "loaded = {'zstandard', 'compression.zstd', 'bz2', 'lzma', 'asyncio'} & set(sys.modules)\n"
        "assert not loaded, loaded\n"
    )


def test_records_are_immutable_and_match():
    (message, garble, text) = read([TS1 + F1 + b" 35=D\x0149=X\x01 \n tail"])
    match message:
        case LogMessage(offset, prefix, raw):
            assert (offset, prefix, raw.get(35)) == (len(TS1), TS1, b"0")
    at = len(TS1) + len(F1)
    match garble:
        case LogGarble(offset=offset, data=data, reason=reason):
            assert (offset, data, reason) == (at, b" 35=D\x0149=X\x01 ", R.missing_begin_string)
    match text:
        case LogText(offset, data):
            assert (offset, data) == (at + 13, b" tail")
    with pytest.raises(AttributeError):
        message.offset = 1
    assert repr(garble) == f"LogGarble(offset={at}, data=b' 35=D\\x0149=X\\x01 ', reason=GarbledReason.missing_begin_string)"
    assert repr(text) == f"LogText(offset={at + 13}, data=b' tail')"
    assert repr(message).startswith(f"LogMessage(offset={len(TS1)}, prefix={TS1!r}, message=<RawMessage b'8=FIX.4.2")
    assert pickle.loads(pickle.dumps(garble)) == garble and pickle.loads(pickle.dumps(text)) == text
    assert repr(LogGarble(0, b"8=F", None)) == "LogGarble(offset=0, data=b'8=F', reason=None)"
    assert not message.malformed


def test_long_text_on_a_line_is_text_not_prefix():
    text = b"x" * (64 * 1024)
    assert as_tuples(read([text + F1])) == [("M", len(text), text, F1)]
    assert as_tuples(read([b"y" + text + F1])) == [("T", 0, b"y" + text), ("M", len(text) + 1, b"", F1)]


def test_copy_gives_equal_messages_of_their_own():
    log, expected = build(TIMESTAMPED * 3)
    copied = list(read([log], copy=True))
    assert as_tuples(copied) == expected
    assert [r.message.entries() for r in copied] == [r.message.entries() for r in read([log])]


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the RSS would count the sanitizer's quarantine")
def test_copy_keeps_only_the_kept_messages():
    # Keeping one message of each 1 MiB block keeps every block, unless the messages are copied.
    code = (
        "import gc\n"
        "from kavlo.logs import read\n"
        "from support import frame, rss\n"
        "line = b'20231218-10:11:12.123 : ' + frame(b'35=D\\x0158=' + b'x' * 400 + b'\\x01') + b'\\n'\n"
        "log = line * (48 * 1024 * 1024 // len(line))\n"
        "def kept(copy):\n"
        "    gc.collect(); before = rss()\n"
        "    keep = [r for i, r in enumerate(read([log], copy=copy)) if i % 2000 == 0]\n"
        "    gc.collect(); return rss() - before, keep\n"
        "kept(True)\n"  # a warm-up: one-time costs of a first read are no message's
        "own, _ = kept(True)\n"
        "del _\n"
        "shared, _ = kept(False)\n"
        "assert shared > 24 * 1024 * 1024 and own < 8 * 1024 * 1024, (shared, own)\n"
    )
    import subprocess

    from conftest import _PACKAGE_ROOT

    tests = str(__import__("pathlib").Path(__file__).parent)
    done = subprocess.run(
        [sys.executable, "-P", "-c", code], env={**os.environ, "PYTHONPATH": f"{_PACKAGE_ROOT}:{tests}"}, capture_output=True,
        text=True, timeout=120,
    )
    assert done.returncode == 0, done.stderr + done.stdout


def test_sources(tmp_path):
    log, expected = build(TIMESTAMPED * 4)
    path = tmp_path / "a.log"
    path.write_bytes(log)
    with open(path, "rb") as file:
        assert as_tuples(read(file, chunk_size=10)) == expected
    with open(path, "rb", buffering=0) as file:
        assert as_tuples(read(file)) == expected
    assert as_tuples(read(str(path))) == expected
    assert as_tuples(read(iter([bytearray(log[:9]), memoryview(log)[9:]]))) == expected
    assert as_tuples(read([log], chunk_size=3)) == expected  # a large chunk is fed in pieces


@pytest.mark.parametrize(
    "source, kwargs, error",
    [
        pytest.param(F1, {}, TypeError, id="bytes-source"),
        pytest.param(42, {}, TypeError, id="int-source"),
        pytest.param(["8=FIX"], {}, TypeError, id="str-chunk"),
        pytest.param(io.StringIO("8=FIX"), {}, TypeError, id="text-file"),
        pytest.param([F1], {"chunk_size": 0}, ValueError, id="zero-chunk"),
        pytest.param([F1], {"chunk_size": -1}, ValueError, id="negative-chunk"),
        pytest.param([F1], {"chunk_size": 10**20}, ValueError, id="huge-chunk"),
        pytest.param([F1], {"chunk_size": "1"}, TypeError, id="str-chunk-size"),
        pytest.param([F1], {"chunk_size": True}, TypeError, id="bool-chunk-size"),
        pytest.param([F1], {"delimiter": ""}, ValueError, id="empty-delimiter"),
        pytest.param([F1], {"delimiter": "a\x01"}, ValueError, id="delimiter-with-soh"),
        pytest.param([F1], {"delimiter": 5}, TypeError, id="int-delimiter"),
        pytest.param([F1], {"extra_length_tags": "9000"}, TypeError, id="str-tags"),
        pytest.param([F1], {"extra_length_tags": [-1]}, ValueError, id="negative-tag"),
    ],
)
def test_bad_arguments(source, kwargs, error):
    with pytest.raises(error):
        list(read(source, **kwargs))


def test_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        list(read(tmp_path / "absent.log"))


def test_extra_length_tags_and_delimiter_soh():
    message = frame(b"35=C\x019000=3\x019001=a\x01b\x01")
    (record,) = read([message], extra_length_tags=[9000], delimiter="\x01")
    assert record.message.get(9001) == b"a\x01b"


# Random logs for the differential tests: lines of messages with prefixes, text, broken frames,
# then random damage, so that every kind of garble and cut turns up.
_PIECES = [F1, F2, F3, BAD_SUM, TRUNCATED, b"8=FIX.4.2\x019=abc\x01", b"8=FIX.4.2\x019=5\x0136=0\x0110=162\x01",
           b"8=FIX.4.4\x019=2000000\x0135=D\x01", b"8=F", b"8=FIX.4.2\x019=5\x0135=0\x0110=16\x01"]
_PREFIXES = [b"", TS1, b"IN  ", b"x", b"12:00 8=FIX? ", b"\t"]
_BREAKS = [b"\n", b"\r\n", b"", b"\n\n", b" "]


def random_log(rng):
    log = b"".join(
        rng.choice(_PREFIXES) + rng.choice(_PIECES) + rng.choice(_BREAKS) for _ in range(rng.randrange(0, 14))
    )
    log = bytearray(log)
    for _ in range(rng.randrange(0, 4)):
        if not log:
            break
        at = rng.randrange(len(log))
        match rng.randrange(3):
            case 0:
                del log[at : at + rng.randrange(1, 30)]
            case 1:
                log[at:at] = rng.choice([b"8=FIX", b"\n", SOH, b"|", b"^A", b"8=FIX.4.2\x019="])
            case _:
                log[at] = rng.randrange(256)
    return bytes(log)


def random_pieces(rng, data, largest):
    pieces, position = [], 0
    while position < len(data):
        step = rng.randint(1, largest)
        pieces.append(data[position : position + step])
        position += step
    return pieces


async def _collect(source, **options):
    return [record async for record in aread(source, **options)]


async def _chunks_of(pieces):
    for piece in pieces:
        await asyncio.sleep(0)
        yield piece


@pytest.mark.parametrize(
    "options",
    [{}, {"strict": True}, {"delimiter": "|"}, {"delimiter": "^A"}, {"delimiter": "auto"}],
    ids=["soh", "strict", "bar", "caret-A", "auto"],
)
def test_records_never_depend_on_chunks_or_arrival(options):
    rng = random.Random(repr(sorted(options.items())))
    delimiter = options.get("delimiter")
    for _ in range(60):
        log = random_log(rng)
        if delimiter in ("|", "^A") or (delimiter == "auto" and rng.random() < 0.5):
            log = log.replace(SOH, rng.choice([b"|", b"^A"]) if delimiter == "auto" else delimiter.encode())
        reference = as_tuples(read([log], **options))
        for chunk_size in (1, 2, 3, 7, 64):
            assert as_tuples(read([log], chunk_size=chunk_size, **options)) == reference, (log, chunk_size)
        pieces = random_pieces(rng, log, 40)
        assert as_tuples(asyncio.run(_collect(_chunks_of(pieces), **options))) == reference, log
        check_offsets(log, read([log], **options))
        if options == {"strict": True}:
            assert _covered(log, read([log], **options)) == log  # every byte is in a record
        elif not options:
            assert _line_breaks_only(log, read([log]))


def _covered(log, records):
    """The input bytes that records hold, in order: a message's are its prefix and its frame."""
    out = b""
    for record in records:
        if isinstance(record, LogMessage):
            out += record.prefix + record.message.bytes
        else:
            out += record.data
    return out


def _line_breaks_only(log, records):
    """Without strict, the bytes no record holds are line breaks."""
    held = bytearray(len(log))
    for record in records:
        if isinstance(record, LogMessage):
            start, end = record.offset - len(record.prefix), record.offset + len(record.message.bytes)
        else:
            start, end = record.offset, record.offset + len(record.data)
        held[start:end] = b"\x01" * (end - start)
    return all(held[i] or log[i] in b"\r\n" for i in range(len(log)))


@pytest.mark.parametrize("chunk_size", [1, 5, 333, 4096])
def test_regular_stretches_read_alike_in_one_chunk_and_in_many(chunk_size):
    # Long runs of prefixed lines go through a faster path than irregular input; both must agree.
    rng = random.Random(chunk_size)
    lines = []
    for _ in range(250):
        lines.append(rng.choice([TS1, TS2, b"", b"IN "]) + rng.choice([F1, F2, F3]) + rng.choice([b"\n", b"\r\n", b""]))
        if rng.random() < 0.03:
            long_line = b"8=FIX" + b"x" * 66_000 if chunk_size > 100 else b"8=FIX" + b"x" * 600  # kept quick
            lines.append(rng.choice([b"text\n", BAD_SUM, b"\n\n", long_line, TRUNCATED + b"\n"]))
    log = b"".join(lines)
    reference = as_tuples(read([log], chunk_size=chunk_size))
    assert as_tuples(read([log])) == reference
    assert as_tuples(read([log], copy=True)) == reference
    assert _covered(log, read([log], strict=True)) == log


def test_asyncio_loopback_server():
    rng = random.Random(14)
    log = b"".join(random_log(rng) + b"\n" + TS1 + F2 + b"\n" for _ in range(40))

    async def main():
        async def serve(reader, writer):
            for piece in random_pieces(rng, log, 700):
                writer.write(piece)
                await writer.drain()
                await asyncio.sleep(0)
            writer.close()
            await writer.wait_closed()

        server = await asyncio.start_server(serve, "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        async with server:
            reader, writer = await asyncio.open_connection("127.0.0.1", port)
            records = await _collect(reader, chunk_size=512)
            writer.close()
            await writer.wait_closed()
        return records

    assert as_tuples(asyncio.run(main())) == as_tuples(read([log]))


def test_aread_refuses_other_sources():
    with pytest.raises(TypeError):
        aread([F1])
    with pytest.raises(ValueError):
        aread(_chunks_of([F1]), chunk_size=0)
