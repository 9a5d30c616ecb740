"""gzip files of many members (concatenated, BGZF) in parts: together exactly the rows and counts of one serial read."""

import gzip
import random
import threading
import zlib

import pytest

from kavlo import _ranges, logs
from kavlo._decompress import DecompressionError
from kavlo._gzip_members import UNKNOWN, members_of
from kavlo._options import ReadOptions, TableOptions
from kavlo._parquet import part_batches, source_schema
from kavlo._ranges import split_files
from kavlo._tables import GARBLE_KEY, TEXT_KEY, plan_columns, table_of
from log_corpus import LazyModule, timestamped_log

pa = LazyModule("pyarrow")
pq = LazyModule("pyarrow.parquet")

TAGS = ["MsgType", "SenderCompID", "MsgSeqNum", "SendingTime", "Symbol", "Price", 58]
LOG = timestamped_log(1500, seed=41, damage=0.1)


def bgzf(data, block):
    """BGZF: members of at most `block` bytes whose header's "BC" subfield holds the member's size
    less one, then the empty end-of-file member."""
    out = []
    for start in [*range(0, len(data), block), len(data)]:
        piece = data[start : start + block]
        deflate = zlib.compressobj(6, zlib.DEFLATED, -zlib.MAX_WBITS)
        body = deflate.compress(piece) + deflate.flush()
        size = 18 + len(body) + 8
        header = b"\x1f\x8b\x08\x04" + bytes(4) + b"\x00\xff" + b"\x06\x00BC\x02\x00" + (size - 1).to_bytes(2, "little")
        out.append(header + body + zlib.crc32(piece).to_bytes(4, "little") + len(piece).to_bytes(4, "little"))
    return b"".join(out)


def members(data, cuts):
    """Concatenated gzip members of `data` cut at `cuts`."""
    bounds = [0, *cuts, len(data)]
    return b"".join(gzip.compress(data[a:b], mtime=0) for a, b in zip(bounds, bounds[1:]))


def random_cuts(rng, data, count):
    # Many inside frames: every member boundary inside "8=FIX" or a frame's body, some at line starts.
    begins = [i for i in range(len(data)) if data.startswith(b"8=FIX", i)]
    return sorted({rng.choice(begins) + rng.randrange(0, 40) for _ in range(count)})


def archives():
    rng = random.Random(5)
    cuts = random_cuts(rng, LOG, 30)
    return {
        "bgzf-4k-blocks": bgzf(LOG, 4000),
        "bgzf-then-NULs": bgzf(LOG, 9000) + bytes(7),
        "members-cut-inside-frames": members(LOG, cuts),
        "members-then-NULs": members(LOG, cuts[::3]) + bytes(5),
        # One member, in parts that each decode it from its start (with isal's inflate).
        "one-member": gzip.compress(LOG, mtime=0),
        "one-member-then-NULs": gzip.compress(LOG, mtime=0) + bytes(9),
        "members-with-names": b"".join(
            gzip.compress(piece, mtime=0)[:3] + b"\x08" + bytes(6) + b"part.log\x00" + gzip.compress(piece, mtime=0)[10:]
            for piece in (LOG[:40_000], LOG[40_000:90_000], LOG[90_000:])
        ),
    }


ARCHIVES = archives()


def parts_table(path, blocksize, read):
    """The parts of a file and the table they give together; the progress they report must add up
    to the file's size."""
    plan = plan_columns(TAGS)
    parts = split_files([path], blocksize, read.delimiter, one_member_parts=4)
    reported = []
    counted = [c for part in parts for c in part_batches(part, plan, read, TableOptions(batch_size=97), reported.append)]
    assert sum(reported) == path.stat().st_size
    return parts, table_of(pa, source_schema(plan), plan.names, counted).drop_columns(["source"])


@pytest.mark.parametrize("reach", ["real", "small"])
@pytest.mark.parametrize("name", ARCHIVES)
def test_parts_of_a_gzip_of_many_members_give_one_serial_read(tmp_path, monkeypatch, name, reach):
    if reach == "small":  # a look-back shorter than the file, so that a part's table is a slice of the file's
        monkeypatch.setattr(_ranges, "FRAME_LIMIT", 3000)
        monkeypatch.setattr(_ranges, "MAX_PREFIX", 100)
    if name.startswith("one"):
        pytest.importorskip("isal", reason="isal (kavlo[gzip]) is listed in requirements/test.txt")
    path = tmp_path / f"{name}.gz"
    path.write_bytes(ARCHIVES[name])
    serial = logs.to_arrow(path, TAGS)
    assert serial.num_rows > 1000 and int(serial.schema.metadata[GARBLE_KEY]) > 0
    for blocksize in (len(LOG) // 9, len(LOG) // 3):
        parts, table = parts_table(path, blocksize, ReadOptions())
        # (With the larger size, the last member of "members-with-names" is larger than a part.)
        assert (len(parts) > 1 and all(part.members for part in parts)) or blocksize > len(LOG) // 9
        if reach == "small" and len(parts) > 2 and not name.startswith("one"):
            assert len(parts[1].members) < len(members_of(str(path)))
        assert table.equals(serial), blocksize
        assert table.schema.metadata == serial.schema.metadata  # garble and text counts too


def test_member_tables(tmp_path):
    cuts = [100, 5000, 5001, 60_000]
    table = []
    for name, blob in (("m.gz", members(LOG, cuts)), ("b.gz", bgzf(LOG, 30_000)), ("p.gz", members(LOG, cuts) + bytes(3))):
        path = tmp_path / name
        path.write_bytes(blob)
        table.append(members_of(str(path)))
    offsets = [0, *cuts]
    assert [offset for _, offset in table[0][:-1]] == offsets and table[0][-1] == (len(members(LOG, cuts)), UNKNOWN)
    assert [offset for _, offset in table[1]] == [0, 30_000, 60_000, 90_000, *range(120_000, len(LOG), 30_000), len(LOG), len(LOG)]
    assert table[2][-1] == (len(members(LOG, cuts)) + 3, UNKNOWN)
    single = tmp_path / "one.gz"
    single.write_bytes(gzip.compress(LOG))
    assert members_of(str(single)) is None and split_files([single], 1000) == [_ranges.Part(str(single))]


def test_a_wrong_plan_is_caught_and_to_parquet_reads_the_file_whole(tmp_path):
    # A stored member (level 0) that holds another gzip member byte for byte: the search takes
    # the inner header for a member boundary, and decoding the outer member shows it is not.
    inner = gzip.compress(LOG[:3000], mtime=0)
    blob = gzip.compress(LOG[:50_000] + inner + LOG[50_000:100_000], compresslevel=0, mtime=0)
    blob += gzip.compress(LOG[100_000:], mtime=0)
    path = tmp_path / "tricky.gz"
    path.write_bytes(blob)
    assert len(members_of(str(path))) == 4  # three members found, one of them false
    parts = split_files([path], 20_000)
    plan = plan_columns(TAGS)
    with pytest.raises(DecompressionError, match="did not end where its plan said"):
        for part in parts:
            list(part_batches(part, plan, ReadOptions(), TableOptions()))
    out = tmp_path / "out"
    summary = logs.to_parquet([path], out, TAGS, workers=1, blocksize=20_000)
    serial = logs.to_arrow(path, TAGS)
    assert summary.failed_inputs == {} and len(summary.files) == 1
    assert pq.read_table(summary.files[0]).drop_columns(["source"]).replace_schema_metadata(None).equals(
        serial.replace_schema_metadata(None))


def test_to_parquet_splits_a_bgzf_file_and_reads_back_the_serial_table(tmp_path):
    path = tmp_path / "log.bgz"
    path.write_bytes(ARCHIVES["bgzf-4k-blocks"])
    for delimiter in (None, "auto"):
        out = tmp_path / f"out-{delimiter}"
        summary = logs.to_parquet([path], out, TAGS, workers=1, blocksize=len(LOG) // 4, delimiter=delimiter)
        assert len(summary.files) >= 4
        serial = logs.to_arrow(path, TAGS)
        got = pa.concat_tables(pq.read_table(name) for name in summary.files).drop_columns(["source"])
        assert got.replace_schema_metadata(None).equals(serial.replace_schema_metadata(None))
        assert summary.garble_records == int(serial.schema.metadata[GARBLE_KEY])
        assert summary.text_records == int(serial.schema.metadata[TEXT_KEY])


def test_a_compressed_read_stops_its_decoding_thread_when_left(tmp_path):
    path = tmp_path / "log.gz"
    path.write_bytes(gzip.compress(LOG * 20))
    before = threading.active_count()
    records = logs.read(path, chunk_size=4096)
    next(records)
    assert threading.active_count() == before + 1
    records.close()
    assert threading.active_count() == before
