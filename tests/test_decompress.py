"""Tests of compressed input: bombs in bounded memory, records before a fault, padding, skippable frames, bz2-like text."""

import bz2
import contextlib
import gzip
import lzma
import os
import random
import subprocess
import sys
import zlib

import pytest

import kavlo
from kavlo.logs import DecompressionError, LogGarble, LogMessage, read
from support import frame

zstandard = pytest.importorskip("zstandard", reason="zstandard is listed in requirements/test.txt")

_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kavlo.__file__)))
LINE = b"20231218-10:11:12.123 : " + frame() + b"\n"
LOG = LINE * 2000
# From bytes a piece to larger than the whole archive: what comes out must not depend on it.
CHUNK_SIZES = [16, 100, 1 << 20]
MIXED = LOG * 40 + bytes(300_000) + random.Random(5).randbytes(200_000) + LOG


def zstd(data, **options):
    return zstandard.ZstdCompressor(**options).compress(data)


def skippable(payload, magic=0x184D2A50):
    return magic.to_bytes(4, "little") + len(payload).to_bytes(4, "little") + payload


def gzip_member(data):
    return gzip.compress(data, mtime=0)


def bgzf(data, piece=3000, misstated=0):
    """BGZF blocks of `piece` bytes each, then the empty end block; `misstated` is added to the
    block size in every header but the end block's (a wrong size must not change what is read)."""
    out = []
    for start in range(0, len(data), piece):
        deflate = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
        body = deflate.compress(data[start : start + piece]) + deflate.flush()
        size = 26 + len(body) + misstated
        out.append(b"\x1f\x8b\x08\x04" + bytes(4) + b"\x00\xff\x06\x00BC\x02\x00" + (size - 1).to_bytes(2, "little")
                   + body + zlib.crc32(data[start : start + piece]).to_bytes(4, "little")
                   + len(data[start : start + piece]).to_bytes(4, "little"))
    return b"".join(out) + bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def with_crc(member, crc):
    return member[:-8] + crc.to_bytes(4, "little") + member[-4:]


def records(data, chunk_size):
    """The records read from `data` cut into chunks of `chunk_size`, and the error that ended them."""
    out = []
    try:
        for record in read([data[i : i + chunk_size] for i in range(0, len(data), chunk_size)], chunk_size=chunk_size):
            out.append((type(record).__name__, record.offset, getattr(record, "prefix", None)))
    except DecompressionError as error:
        return out, str(error)
    return out, None


def plain(data):
    return records(data, 1 << 20)[0]


# Archives that read whole, as the standard tools read them: (archive, the bytes it holds).
READ_WHOLE = {
    "gzip-then-512-NULs": (gzip_member(LOG) + bytes(512), LOG),
    "gzip-header-with-name-extra-and-header-crc": (
        (lambda member: member[:3] + b"\x1e" + member[4:10] + b"\x02\x00ab" + b"log\x00" + b"note\x00"
         + (zlib.crc32(member[:3] + b"\x1e" + member[4:10] + b"\x02\x00ab" + b"log\x00" + b"note\x00") & 0xFFFF)
         .to_bytes(2, "little") + member[10:])(gzip_member(LOG)),
        LOG,
    ),
    "two-gzip-members-then-NULs": (gzip_member(LOG[:5000]) + gzip_member(LOG[5000:]) + bytes(3), LOG),
    # Many members to a chunk, whose headers give the deflate length: exact, short of it, past it.
    "gzip-bgzf-blocks": (bgzf(LOG), LOG),
    "gzip-bgzf-block-sizes-short": (bgzf(LOG, misstated=-7), LOG),
    "gzip-bgzf-block-sizes-long": (bgzf(LOG, misstated=5), LOG),
    "xz-with-stream-padding": (lzma.compress(LOG) + bytes(8), LOG),
    "xz-padding-between-streams": (lzma.compress(LOG[:777]) + bytes(4) + lzma.compress(LOG[777:]), LOG),
    "pzstd-like-skippable-frame-first": (skippable((len(LOG)).to_bytes(4, "little")) + zstd(LOG), LOG),
    "zstd-skippable-frames-between-and-after": (
        zstd(LOG[:3000]) + skippable(b"", 0x184D2A5F) + skippable(b"x" * 300) + zstd(LOG[3000:]) + skippable(b"?"),
        LOG,
    ),
    # Many blocks, raw and RLE ones among them (random bytes, a run of NULs), and a content checksum.
    "zstd-many-blocks-with-checksum": (zstd(MIXED, write_checksum=True), MIXED),
    "zstd-streamed-without-content-size": (
        (lambda c: b"".join([c.compress(LOG[:9000]), c.compress(LOG[9000:]), c.flush()]))(
            zstandard.ZstdCompressor(write_content_size=False).compressobj()
        ),
        LOG,
    ),
    "bz2-then-bz2": (bz2.compress(LOG[:100]) + bz2.compress(LOG[100:]), LOG),
    # A magic number that text may begin with: not bz2 when it does not decode from the start.
    "text-beginning-BZh": (b"BZh, said the log\n" + LOG, b"BZh, said the log\n" + LOG),
    "text-beginning-BZh9": (b"BZh9 is how bz2 begins\n" + LOG, b"BZh9 is how bz2 begins\n" + LOG),
}


@pytest.mark.parametrize("chunk_size", CHUNK_SIZES)
@pytest.mark.parametrize("name", READ_WHOLE)
def test_archives_read_whole(name, chunk_size):
    archive, content = READ_WHOLE[name]
    got, error = records(archive, chunk_size)
    assert got == plain(content)
    assert error is None


def _flip(data, index):
    return data[:index] + bytes([data[index] ^ 0x40]) + data[index + 1 :]


# Archives with a fault: (archive, the bytes decoded before it, what the error says).
FAULTS = {
    "gzip-bad-crc": (with_crc(gzip_member(LOG), zlib.crc32(LOG) ^ 1), LOG, "CRC check failed"),
    "gzip-bad-length": (gzip_member(LOG)[:-4] + b"\0\0\0\0", LOG, "length check failed"),
    "gzip-second-member-bad-crc": (
        gzip_member(LOG[:4000]) + with_crc(gzip_member(LOG[4000:]), 0), LOG, "CRC check failed"
    ),
    "gzip-cut-in-its-trailer": (gzip_member(LOG)[:-3], LOG, "ends before"),
    # The second of many blocks (its end block cut off) fails its CRC, after its bytes came out.
    "gzip-bgzf-block-bad-crc": (with_crc(bgzf(LOG[:6000])[:-28], 0) + bgzf(LOG[6000:]), LOG[:6000], "CRC check failed"),
    "gzip-trailing-garbage": (gzip_member(LOG) + b"not gzip", LOG, "not a gzip member"),
    "gzip-garbage-behind-NULs": (gzip_member(LOG) + bytes(16) + gzip_member(LOG), LOG, "other than NUL"),
    "xz-padding-not-a-multiple-of-4": (lzma.compress(LOG) + bytes(6), LOG, "multiple of four"),
    "xz-bad-padding-between-streams": (lzma.compress(LOG) + bytes(3) + lzma.compress(LOG), LOG, "multiple of four"),
    "zstd-trailing-NULs": (zstd(LOG) + bytes(8), LOG, "not a zstd frame"),
    "zstd-bad-checksum": (zstd(MIXED, write_checksum=True)[:-4] + bytes(4), MIXED, "corrupt"),
    "zstd-second-frame-corrupt": (zstd(LOG) + zstd(LOG)[:6] + b"\xff" * 40, LOG, "corrupt"),
    # Only the first stream may turn out to be text.
    "bz2-second-stream-corrupt": (bz2.compress(LOG) + b"BZh9 and then text\n" + LOG, LOG, "corrupt"),
    # A bad check of xz's block: the output of the last step may be lost, not what came before.
    "xz-bad-check": (lzma.compress(LOG * 50)[:-40] + bytes(4) + lzma.compress(LOG * 50)[-36:], None, "corrupt"),
    # Binary magic numbers: the input is compressed, and broken from the start.
    "gzip-corrupt-from-the-start": (gzip_member(LOG)[:2] + b"\x07" + gzip_member(LOG)[3:], b"", "compression method"),
    "xz-corrupt-from-the-start": (_flip(lzma.compress(LOG), 7), b"", "corrupt"),
    "zstd-corrupt-from-the-start": (zstd(LOG)[:4] + b"\xff" * 40, b"", "corrupt"),
}


@pytest.mark.parametrize("name", FAULTS)
def test_a_file_decoded_in_its_thread_gives_what_chunks_give(tmp_path, name):
    """Paths and files are decompressed in a thread of their own: the same records, then the same error."""
    archive = FAULTS[name][0]
    path = tmp_path / "log"
    path.write_bytes(archive)
    for chunk_size in (100, 1 << 20) if name.startswith("gzip") else (1 << 20,):
        out, error = [], None
        try:
            for record in read(path, chunk_size=chunk_size):
                out.append((type(record).__name__, record.offset, getattr(record, "prefix", None)))
        except DecompressionError as failed:
            error = str(failed)
        assert (out, error) == records(archive, chunk_size)


# Pieces (their lengths) joined up to a limit of 10 bytes: (pieces, what comes out).
JOINS = [
    ([3, 3, 3, 3], [9, 3]),
    ([4, 4, 4], [8, 4]),
    ([2, 7, 3], [2, 7, 3]),  # a piece of half the limit or more passes as it is, after those held
    ([10, 1, 1], [10, 2]),
    ([], []),
]


@pytest.mark.parametrize("lengths, out", JOINS)
@pytest.mark.parametrize("fails", [False, True])
def test_small_pieces_are_joined_in_order_then_the_error(lengths, out, fails):
    from kavlo._pipeline import joined

    data = random.Random(len(lengths)).randbytes(sum(lengths))
    starts = [sum(lengths[:i]) for i in range(len(lengths) + 1)]

    def pieces():
        yield from (data[a:b] for a, b in zip(starts, starts[1:]))
        if fails:
            raise DecompressionError("broken")

    got = []
    with pytest.raises(DecompressionError) if fails else contextlib.nullcontext():
        for piece in joined(pieces(), 10):
            got.append(piece)
    assert [len(piece) for piece in got] == out and b"".join(got) == data


GZIP_CASES = {name: case[0] for name, case in {**READ_WHOLE, **FAULTS}.items() if name.startswith(("gzip", "two-gzip"))}


@pytest.mark.parametrize("name", GZIP_CASES)
def test_isal_and_zlib_decode_gzip_alike(monkeypatch, name):
    pytest.importorskip("isal", reason="isal (kavlo[gzip]) is listed in requirements/test.txt")
    from kavlo import _decompress

    got = []
    for module in ("zlib", "isal.isal_zlib"):
        monkeypatch.setattr(_decompress, "_INFLATE", __import__(module, fromlist=["_"]))
        got.append([records(GZIP_CASES[name], chunk_size) for chunk_size in CHUNK_SIZES])
    assert got[0] == got[1]


@pytest.mark.parametrize("name", FAULTS)
def test_records_before_a_fault_then_the_error(name):
    archive, decoded, message = FAULTS[name]
    for chunk_size in CHUNK_SIZES:
        got, error = records(archive, chunk_size)
        assert error is not None and message in error, (chunk_size, error)
        # However the input is cut, everything before the fault comes out.
        if decoded is not None:
            assert got == plain(decoded), chunk_size


def kavlo_run(*args):
    env = {**os.environ, "PYTHONPATH": _PACKAGE_ROOT}
    return subprocess.run(
        [sys.executable, "-P", "-W", "error", "-m", "kavlo", *map(str, args)],
        capture_output=True, env=env, timeout=120, text=True,
    )


# --summary over one file: (file content, messages, exit status, what stdout and stderr hold).
SUMMARIES = {
    "text-beginning-BZh": (
        b"BZh, said the log\n" + LOG, 2000, 0, "input         plain text (starts like bz2 but does not decode)\n"
    ),
    "gzip-bad-crc": (with_crc(gzip_member(LOG), 0), 2000, 2, "CRC check failed"),
    "bz2": (bz2.compress(LOG), 2000, 0, None),
}


@pytest.mark.parametrize("name", SUMMARIES)
def test_summary(tmp_path, name):
    content, messages, status, said = SUMMARIES[name]
    path = tmp_path / "in.log"
    path.write_bytes(content)
    done = kavlo_run("--summary", "--no-progress", "--chunk-size", 100, path)
    assert done.returncode == status, done.stderr
    assert f"messages      {messages} (" in done.stdout
    assert ("plain text" in done.stdout) == name.startswith("text-")
    if said is not None:
        assert said in done.stdout + done.stderr


# Reads a bomb with --summary in an address space of its baseline plus BOMB_ROOM: far less than
# it unpacks to, and than a list of its pieces would take.
BOMB_SIZE = 128 << 20
BOMB_ROOM = 64 << 20
_BOMB = r"""
import bz2, lzma, resource, sys, zlib, zstandard
from kavlo import cli
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) << 10 for l in status if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + {room}, resource.RLIM_INFINITY))
sys.exit(cli.main(["--summary", "--no-progress", {path!r}]))
"""


def _bomb(kind):
    unit = LINE * ((1 << 20) // len(LINE))
    times = BOMB_SIZE // len(unit)
    if kind == "zstd":  # one frame: the zstandard package alone would give its whole output at once
        compressor = zstandard.ZstdCompressor().compressobj()
        return b"".join([compressor.compress(unit) for _ in range(times)] + [compressor.flush()]), times * len(unit)
    compress = {"gzip": gzip_member, "bz2": bz2.compress, "xz": lambda data: lzma.compress(data, preset=0)}[kind]
    return compress(unit) * times, times * len(unit)


@pytest.mark.linux_only  # RLIMIT_AS and /proc/self/status
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="ASan reserves address space beyond any limit")
@pytest.mark.parametrize("kind", ["gzip", "bz2", "xz", "zstd"])
def test_bomb_summary_in_bounded_memory(tmp_path, kind):
    archive, size = _bomb(kind)
    assert len(archive) < (1 << 20)  # one chunk of input
    path = tmp_path / "bomb"
    path.write_bytes(archive)
    env = {**os.environ, "PYTHONPATH": _PACKAGE_ROOT}
    done = subprocess.run(
        [sys.executable, "-P", "-W", "error", "-c", _BOMB.format(room=BOMB_ROOM, path=str(path))],
        capture_output=True, env=env, timeout=120, text=True,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    assert f"messages      {size // len(LINE)} (" in done.stdout
