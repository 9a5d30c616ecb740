"""kavlo.logs.to_arrow and to_arrow_batches: values against get(), conversions and their failure counts."""

import collections
import datetime
import decimal
import json
import random
import re
from decimal import Decimal

import pytest

from kavlo import _columns, logs
from kavlo._core import MessageStream
from kavlo.tags import type as fix_type
from log_corpus import LazyModule, frame, timestamped_log, tricky_frames

pa = LazyModule("pyarrow")

UTC = datetime.timezone.utc
EPOCH = datetime.datetime(1970, 1, 1)
INT_TYPES = {"INT", "SEQNUM", "LENGTH", "NUMINGROUP"}
FLOAT_TYPES = {"PRICE", "QTY", "AMT", "FLOAT", "PRICEOFFSET", "PERCENTAGE"}
_DECIMAL_TEXT = re.compile(rb"-?(\d+\.?\d*|\.\d+)")
_TIMESTAMP = re.compile(rb"(\d{4})(\d\d)(\d\d)-(\d\d):(\d\d):(\d\d)(?:\.(\d+))?")
# One tag of each kind the conversions know, plus ones the generator leaves out.
TAGS = [35, 34, 52, 55, 54, 38, 44, 31, 43, 268, 60, 11, 9999, 123456]
ORDER_TAGS = ["MsgType", "SenderCompID", "MsgSeqNum", "SendingTime", "Symbol", "Side", "OrderQty", "Price"]


def nanoseconds(text):
    """UTCTIMESTAMP text as int nanoseconds since the epoch (digits past nine truncated), or None."""
    match = _TIMESTAMP.fullmatch(text)
    if not match:
        return None
    year, month, day, hour, minute, second = (int(g) for g in match.groups()[:6])
    try:
        day_start = datetime.datetime(year, month, day)
    except ValueError:
        return None
    if hour > 23 or minute > 59 or second > 60:
        return None
    fraction = (match.group(7) or b"").decode()
    nanos = int((fraction + "000000000")[:9])
    seconds = (day_start - EPOCH) // datetime.timedelta(seconds=1) + hour * 3600 + minute * 60 + second
    value = seconds * 10**9 + nanos
    return value if -(2**63) <= value < 2**63 else None


def expected(value, fix, decimals):
    """What a column holds for a raw value (None for an absent tag), and whether it failed."""
    if value is None:
        return None, False
    if fix in INT_TYPES:
        ok = re.fullmatch(rb"-?\d+", value) and -(2**63) <= int(value) < 2**63
        return (int(value), False) if ok else (None, True)
    if fix in FLOAT_TYPES:
        if not _DECIMAL_TEXT.fullmatch(value):
            return None, True
        if not decimals:
            return float(value), False
        with decimal.localcontext(prec=80):
            number = Decimal(value.decode())
            scaled = number.scaleb(10)
            if scaled != scaled.to_integral_value() or abs(scaled) >= 10**38:
                return None, True
            return number.quantize(Decimal("1e-10")), False
    if fix == "BOOLEAN":
        return ({b"Y": True, b"N": False}[value], False) if value in (b"Y", b"N") else (None, True)
    if fix == "UTCTIMESTAMP":
        nanos = nanoseconds(value)
        return (None, True) if nanos is None else (nanos, False)
    return value.decode("latin-1"), False


def cell(column, row):
    """A table cell as plain Python: timestamps as int nanoseconds."""
    scalar = column[row]
    if pa.types.is_timestamp(scalar.type):
        return None if not scalar.is_valid else scalar.cast(pa.int64()).as_py()
    return scalar.as_py()


def messages_of(source):
    return [record for record in logs.read(source) if isinstance(record, logs.LogMessage)]


@pytest.mark.parametrize("decimals", [False, True])
def test_values_equal_get_for_random_messages_and_tags(tmp_path, decimals):
    rng = random.Random(15 + decimals)
    lines = [timestamped_log(400, seed=3, damage=0.05)]
    lines += [b"20241105-10:00:00.000 : " + f + b"\n" for f in tricky_frames(rng, 300, [34, 52, 38, 44, 31, 43, 268])]
    rng.shuffle(lines)
    path = tmp_path / "log.fix"
    path.write_bytes(b"".join(lines))
    table = logs.to_arrow(path, TAGS, decimals=decimals, batch_size=97)
    records = messages_of(path)
    assert table.num_rows == len(records)
    assert table.column("offset").to_pylist() == [r.offset for r in records]
    names = table.column_names[2:]
    failures = dict.fromkeys(["prefix_time", *names], 0)
    # A prefix that holds no time (such as "-> ") is a failure of prefix_time; no prefix is none.
    failures["prefix_time"] = sum(1 for r in records if r.prefix and r.prefix_fields("timestamp").time_ns is None)
    for name, tag in zip(names, TAGS):
        for record in records:
            failures[name] += expected(record.message.get(tag), fix_type(tag), decimals)[1]
    assert json.loads(table.schema.metadata[b"kavlo.conversion_failures"]) == failures
    assert sum(failures.values()) > 0
    for row in rng.sample(range(len(records)), 200):
        for name, tag in rng.sample(list(zip(names, TAGS)), 6):
            value, _ = expected(records[row].message.get(tag), fix_type(tag), decimals)
            assert cell(table.column(name), row) == value, (name, records[row])


def test_column_names_and_types():
    table = logs.to_arrow([b""], ["MsgType", 34, "SendingTime", 44, 43, 9999])
    assert table.schema.names == ["offset", "prefix_time", "MsgType", "MsgSeqNum", "SendingTime", "Price",
                                  "PossDupFlag", "9999"]
    assert [str(t) for t in table.schema.types] == [
        "int64", "timestamp[ns, tz=UTC]", "string", "int64", "timestamp[ns, tz=UTC]", "double", "bool", "string"]
    assert str(logs.to_arrow([b""], [44], decimals=True).schema.field("Price").type) == "decimal128(38, 10)"
    assert table.num_rows == 0 and table.schema.metadata[b"kavlo.garble_records"] == b"0"


def test_types_none_keeps_bytes():
    data = timestamped_log(300, seed=5, damage=0.1)
    table = logs.to_arrow([data], TAGS, types=None)
    assert {str(t) for t in table.schema.types[2:]} == {"binary"}
    records = messages_of([data])
    for name, tag in zip(table.column_names[2:], TAGS):
        assert table.column(name).to_pylist() == [r.message.get(tag) for r in records]
    failures = json.loads(table.schema.metadata[b"kavlo.conversion_failures"])
    assert {failures[name] for name in table.column_names[2:]} == {0}


@pytest.mark.parametrize(
    "prefix, expected_time",
    [
        (b"20231218-10:11:12.123 : ", "2023-12-18T10:11:12.123"),
        (b"20231218-10:11:12 ", "2023-12-18T10:11:12"),
        (b"2023-12-18T10:11:12.123456789Z ", "2023-12-18T10:11:12.123456789"),
        (b"2023-12-18 10:11:12,5 INFO <- ", "2023-12-18T10:11:12.5"),
        (b"[2023-12-18T10:11:12+01:00] ", "2023-12-18T09:11:12"),  # the offset applies: UTC
        (b"<- 20231218-10:11:12.123456789999 ", "2023-12-18T10:11:12.123456789"),
        (b"seq 12 20231218-10:11:12 ", "2023-12-18T10:11:12"),
        (b"120231218-10:11:12 ", None),  # the date is part of a longer number
        (b"20231318-10:11:12 ", None),
        (b"20231218-10:11 ", None),
        (b"-> ", None),
        (b"", None),
    ],
)
def test_prefix_time(prefix, expected_time):
    data = prefix + frame(b"FIX.4.2", [(35, b"0")]) + b"\n"
    table = logs.to_arrow([data], [35])
    assert table.num_rows == 1
    got = table.column("prefix_time").cast(pa.int64())[0].as_py()
    if expected_time is None:
        assert got is None
    else:
        whole, _, fraction = expected_time.partition(".")
        seconds = (datetime.datetime.fromisoformat(whole) - EPOCH) // datetime.timedelta(seconds=1)
        assert got == seconds * 10**9 + int((fraction + "0" * 9)[:9])


def test_batches_carry_their_own_counts_and_the_table_their_sum():
    data = timestamped_log(500, seed=7, damage=0.2)
    records = list(logs.read([data]))
    garbles = sum(isinstance(r, logs.LogGarble) for r in records)
    assert garbles > 0
    batches = list(logs.to_arrow_batches([data], TAGS, batch_size=64))
    assert len(batches) > 5 and all(b.num_rows <= 64 for b in batches)
    per_batch = [json.loads(b.schema.metadata[b"kavlo.conversion_failures"]) for b in batches]
    assert sum(int(b.schema.metadata[b"kavlo.garble_records"]) for b in batches) == garbles
    table = logs.to_arrow([data], TAGS, batch_size=64)
    assert int(table.schema.metadata[b"kavlo.garble_records"]) == garbles
    total = json.loads(table.schema.metadata[b"kavlo.conversion_failures"])
    assert total == {name: sum(counts[name] for counts in per_batch) for name in total}
    assert pa.Table.from_batches(batches).replace_schema_metadata(None).equals(table.replace_schema_metadata(None))


def test_bad_arguments():
    cases = [
        (dict(tags=["NoSuchField"]), ValueError, "not a FIX field name"),
        (dict(tags=[35, "MsgType"]), ValueError, "requested twice"),
        (dict(tags="35"), TypeError, "not one string"),
        (dict(tags=[2**32]), ValueError, "out of range"),
        (dict(tags=[35.0]), TypeError, "a tag is a number"),
        (dict(tags=[35], types="numpy"), ValueError, "types must be"),
        (dict(tags=[35], batch_size=0), ValueError, "batch_size"),
    ]
    for kwargs, error, text in cases:
        tags = kwargs.pop("tags")
        with pytest.raises(error, match=text):
            logs.to_arrow([b""], tags, **kwargs)


def test_native_extract_on_stream_messages():
    stream = MessageStream()
    body = [(35, b"D"), (44, b"1.5"), (38, b"x"), (55, b"\xe9")]
    stream.feed(frame(b"FIX.4.2", body) + b"junk" + frame(b"FIX.4.2", [(35, b"0")]))
    items = list(iter(stream.next_message, None))
    message = collections.namedtuple("message", "offset prefix message")
    records = [message(10, b"20231218-10:11:12 : ", items[0]), (30, b"junk", None), message(50, b"", items[2])]
    rows, garbles, offsets, prefix, columns, failures, texts, repaired = _columns.extract(
        records, message, [44, 38, 55], b"ffs")
    assert (rows, garbles, failures, texts, repaired) == (2, 1, [0, 1, 0], 0, 0)
    # The large buffers show the native batch's vectors in place (read-only), the bitmaps are bytes.
    assert bytes(offsets) == (10).to_bytes(8, "little") + (50).to_bytes(8, "little")
    assert prefix[0] == b"\x01"  # the second row has no prefix time
    validity, value_offsets, data = columns[2]
    assert (validity, bytes(value_offsets), bytes(data)) == (b"\x01", b"\x00" * 4 + b"\x02\x00\x00\x00" * 2, b"\xc3\xa9")
    # Only records in the window [start, end) count, the garble too.
    assert _columns.extract(records, message, [], b"", 0, 11, 100)[:2] == (1, 1)
    assert _columns.extract(records, message, [], b"", 20, 50, 100)[:2] == (1, 1)
    for args, error in [
        ((records, message, [44], b""), ValueError),
        ((records, message, [44], b"q"), ValueError),
        ((records, message, [44], "f"), TypeError),
        ((records, message, [44, 44], b"ff"), ValueError),
        ((tuple(records), message, [44], b"f"), TypeError),
        (([message(1, b"", "not a message")], message, [44], b"f"), TypeError),
        (([message(1, 5, items[0])], message, [44], b"f"), TypeError),
        (([(1, b"", items[0])], tuple, [44], b"f", 0, 0, "end"), TypeError),
        ((records, message, [-1], b"f"), OverflowError),
    ]:
        with pytest.raises(error):
            _columns.extract(*args)


def _decimal_texts(rng):
    """Decimal texts around the exact path's edges: 19 significant digits, 2^53, 22 fraction digits."""
    for _ in range(3000):
        whole = "".join(rng.choice("0123456789") for _ in range(rng.choice([0, 1, 3, 9, 15, 16, 17, 19, 20, 30])))
        part = "".join(rng.choice("0123456789") for _ in range(rng.choice([0, 1, 2, 6, 21, 22, 23, 30])))
        text = (whole or "0") + ("." + part if part or rng.random() < 0.3 else "")
        yield ("-" if rng.random() < 0.3 else "") + "0" * rng.choice([0, 0, 1, 5]) + text
    yield from ["9007199254740992", "9007199254740993", "0.1", "1" * 19, "1" * 20, "0." + "0" * 21 + "1", "1e5"]


def test_floats_are_the_nearest_double_on_every_path(tmp_path):
    texts = list(_decimal_texts(random.Random(44)))
    path = tmp_path / "prices.fix"
    path.write_bytes(b"".join(frame(b"FIX.4.4", [(35, b"D"), (44, t.encode())]) + b"\n" for t in texts))
    column = logs.to_arrow(path, [44]).column("Price").to_pylist()
    assert column == [float(t) if _DECIMAL_TEXT.fullmatch(t.encode()) else None for t in texts]
