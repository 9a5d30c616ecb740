"""Tests of the kavlo command line: in this process for tables of options, as `python -m kavlo` where a real process matters."""

import bz2
import gzip
import importlib.util
import io
import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import pytest

import kavlo
from kavlo import _cli_progress
from kavlo._core import version
from kavlo.logs import LogMessage, LogText, read
import log_reference
from log_reference import DelimiterTranslator
from cli_runner import run_cli
from support import frame
from test_logs import TS1, TS2, TS3, TRUNCATED, random_log

SOH = b"\x01"
SAMPLE = Path(__file__).resolve().parent.parent / "examples" / "sample.fix"
# The directory holding the kavlo package under test, so the tool runs the same (staged) build.
_PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kavlo.__file__)))


F1 = b"8=FIX.4.2\x019=5\x0135=0\x0110=161\x01"
assert frame() == F1
F2 = frame(b"35=D\x0149=ALICE\x0156=BOB\x0111=O1\x01", begin=b"FIX.4.4")
F3 = frame(b"35=8\x0149=BOB\x0156=ALICE\x0158=fill\x01", begin=b"FIXT.1.1")
BAD = frame(checksum=(sum(F1[:-7]) + 1) % 256)
F_EXTRA = frame(b"35=C\x019000=3\x019001=a\x01b\x01")  # a data field whose length tag is 9000
BUY = frame(b"35=D\x0154=1\x0155=IBM\x01", begin=b"FIX.4.4")
SELL = frame(b"35=8\x0154=2\x0139=Q\x01", begin=b"FIX.4.4")  # Q: no OrdStatus
TOO_LARGE = b"8=FIX.4.4\x019=1048600\x0135=D\x01" + b"x" * 300


def shown(message):
    return message.replace(SOH, b"|").decode()


def kavlo_process(*args, stdin=b"", cwd=None):
    """`kavlo ARGS` in a process of its own, for what only a real process shows."""
    env = {**os.environ, "PYTHONPATH": _PACKAGE_ROOT}
    return subprocess.run(
        [sys.executable, "-P", "-m", "kavlo", *map(str, args)],
        input=stdin, capture_output=True, env=env, cwd=cwd, timeout=120,
    )


# Every other case runs the command in this process, at no interpreter's start.
kavlo_run = run_cli


def lines_of(done):
    assert done.returncode in (0, 1), done.stderr.decode()
    return done.stdout.decode().splitlines()


@pytest.fixture
def log(tmp_path):
    """Writes bytes to a file and returns its path."""
    def write(data, name="in.fix"):
        path = tmp_path / name
        path.write_bytes(data)
        return path
    return write


def garble(reason, offset, data, shown_data=None):
    text = shown_data if shown_data is not None else data.replace(SOH, b"|").decode("latin-1")
    return f'# garble reason={reason} offset={offset} length={len(data)} data="{text}"'


def text_line(offset, data, shown_data=None):
    text = shown_data if shown_data is not None else data.replace(SOH, b"|").decode("latin-1")
    return f'# text offset={offset} length={len(data)} data="{text}"'


HEARTBEATS = b"".join(ts + F1 + b"\n" for ts in (TS1, TS2, TS3))


@pytest.mark.parametrize(
    "data, expected",
    [
        pytest.param(F1 + b"\n" + F2 + b"\n", [shown(F1), shown(F2)], id="messages-one-per-line"),
        pytest.param(F1 + F2, [shown(F1), shown(F2)], id="messages-back-to-back"),
        pytest.param(
            TS1 + F1 + b"\n" + b"IN: " + F2 + b"\r\n",
            [TS1.decode() + shown(F1), "IN: " + shown(F2)],
            id="prefixes",
        ),
        pytest.param(
            b"09:30:01 session up\n" + F1 + b" tail\n",
            [text_line(0, b"09:30:01 session up"), shown(F1), text_line(20 + len(F1), b" tail")],
            id="text-lines-around-messages",
        ),
        pytest.param(
            F1 + BAD + F2,
            [shown(F1), garble("checksum_mismatch", 26, BAD), shown(F2)],
            id="bad-checksum",
        ),
        pytest.param(
            F1 + F2[:-5],
            [shown(F1), garble("unfinished", 26, F2[:-5], shown(F2[:-5]))],
            id="unfinished-frame-at-end",
        ),
        pytest.param(
            TS1 + TRUNCATED + b"\n" + HEARTBEATS,
            [text_line(0, TS1), garble("unfinished", len(TS1), TRUNCATED),
             *[(ts + F1.replace(SOH, b"|")).decode() for ts in (TS1, TS2, TS3)]],
            id="messages-behind-a-truncated-line-near-the-end",
        ),
        pytest.param(b"8=FI", [garble("unfinished", 0, b"8=FI")], id="only-a-frame-start"),
        pytest.param(
            F1 + b"\x00\xff\"\\" + F1,
            [shown(F1), text_line(26, b"1234", '\\x00\\xff\\"\\\\'), shown(F1)],
            id="garble-preview-escaped",
        ),
        pytest.param(
            F1 + b"y" * 60,
            [shown(F1), '# text offset=26 length=60 data="' + "y" * 48 + '"...'],
            id="long-garble-preview-cut",
        ),
        pytest.param(
            frame(b"35=B\x0195=3\x0196=a\nb\x01"),
            [shown(frame(b"35=B\x0195=3\x0196=a\nb\x01")).replace("\n", ".")],
            id="control-bytes-keep-one-line",
        ),
        pytest.param(b"", [], id="empty-input"),
    ],
)
def test_default_output(log, data, expected):
    assert lines_of(kavlo_run(log(data))) == expected


@pytest.mark.parametrize(
    "args, data, expected",
    [
        pytest.param(["--tags", "35,49,56"], F2 + F1, ["35=D|49=ALICE|56=BOB|", "35=0|"], id="tags"),
        pytest.param(["--tags", "MsgType,SenderCompID,56"], F2, ["35=D|49=ALICE|56=BOB|"], id="tags-by-name"),
        pytest.param(["--tags", "58"], F1, [""], id="tags-none-present"),
        pytest.param(["--tags", "35"], TS1 + F1, [TS1.decode() + "35=0|"], id="tags-keep-the-prefix"),
        pytest.param(
            ["--tags", "35"],
            b"x\n" + F1 + b"\n" + F2,
            [text_line(0, b"x"), "35=0|", "35=D|"],
            id="tags-with-garble",
        ),
        pytest.param(["--where", "MsgType=D"], F1 + F2 + F3 + F2, [shown(F2), shown(F2)], id="where-by-name"),
        pytest.param(["--where", "35=D", "--where", "49=BOB"], F2 + F3, [], id="where-all-must-hold"),
        pytest.param(["--where", "56=BOB", "--where", "49=ALICE"], F3 + F2, [shown(F2)], id="where-two"),
        pytest.param(["--where", "35=0"], F1 + b"junk", [shown(F1), text_line(26, b"junk")],
                     id="where-keeps-garble"),
        pytest.param(
            ["--names", "--tags", "35,49,9999"],
            F2,
            ["35(MsgType)=D(NewOrderSingle)|49(SenderCompID)=ALICE|"],
            id="names",
        ),
        pytest.param(["--names", "--tags", "35,49"], frame(b"35=ZZ\x0149=A\x01"), ["35(MsgType)=ZZ|49(SenderCompID)=A|"],
                     id="names-unknown-msg-type"),
        pytest.param(["--names", "--tags", "54,39,55"], BUY + SELL, ["54(Side)=1(BUY)|55(Symbol)=IBM|", "54(Side)=2(SELL)|39(OrdStatus)=Q|"],
                     id="names-of-values"),
        pytest.param(["--where", "Side=SELL", "--where", "MsgType=ExecutionReport"], BUY + SELL, [shown(SELL)],
                     id="where-value-names"),
        pytest.param(["--where", "54=1"], BUY + SELL, [shown(BUY)], id="where-value"),
        pytest.param(
            ["--tags", "9001"], F_EXTRA, ["9001=a|"], id="data-field-without-extra-length-tag"
        ),
        pytest.param(
            ["--tags", "9001", "--extra-length-tags", "9000"], F_EXTRA, ["9001=a|b|"], id="extra-length-tags"
        ),
        pytest.param(
            ["--strict"],
            F1 + b"\r\n" + F1,
            [shown(F1), garble("missing_begin_string", 26, b"\r\n", "\\r\\n"), shown(F1)],
            id="strict-reports-line-breaks",
        ),
        pytest.param(
            [],
            TOO_LARGE + b"\n" + F1,
            [f'# garble reason=frame_too_large offset=0 length={len(TOO_LARGE)} data="'
             + shown(TOO_LARGE[:48]) + '"...', shown(F1)],
            id="frame-too-large",
        ),
    ],
)
def test_options(log, args, data, expected):
    assert lines_of(kavlo_run(*args, log(data))) == expected


def test_json(log):
    data = b"noise\n" + TS1 + F1 + BAD + F_EXTRA + F2[:10]
    records = [json.loads(line) for line in lines_of(kavlo_run("--json", "--extra-length-tags", "9000", log(data)))]
    after_bad = 6 + len(TS1) + 26 + 26
    assert records == [
        {"type": "text", "offset": 0, "data": "noise"},
        {"type": "message", "offset": 6 + len(TS1), "prefix": TS1.decode(),
         "fields": [[8, "FIX.4.2"], [9, "5"], [35, "0"], [10, "161"]]},
        {"type": "garble", "offset": 6 + len(TS1) + 26, "reason": "checksum_mismatch", "data": BAD.decode()},
        {
            "type": "message", "offset": after_bad, "prefix": "",
            "fields": [
                [8, "FIX.4.2"], [9, F_EXTRA.split(SOH)[1][2:].decode()], [35, "C"], [9000, "3"], [9001, "a\x01b"],
                [10, F_EXTRA[-4:-1].decode()],
            ],
        },
        {"type": "garble", "offset": after_bad + len(F_EXTRA), "reason": "unfinished", "data": F2[:10].decode()},
    ]


def test_json_keeps_every_byte_and_repeated_tags(log):
    message = frame(b"35=0\x0158=caf\xe9\x0158=\x00\"\x01")
    (record,) = [json.loads(line) for line in lines_of(kavlo_run("--json", "--tags", "58", log(b"\xe9 " + message)))]
    assert record["fields"] == [[58, "caf\xe9"], [58, '\x00"']]
    assert record["prefix"] == "\xe9 "


@pytest.mark.parametrize("as_json", [False, True], ids=["text", "json"])
def test_summary(log, as_json):
    data = b"start\n" + TS1 + F2 + b"\n" + F1 + b"\n" + BAD + F1 + b"\n" + F3 + F1[:5]
    done = kavlo_run("--summary", *(["--json"] if as_json else []), log(data))
    if as_json:
        (summary,) = [json.loads(line) for line in lines_of(done)]
        assert summary["type"] == "summary"
        assert summary["msg_types"] == {"0": 2, "D": 1, "8": 1}
        assert summary["msg_type_names"] == {"0": "Heartbeat", "D": "NewOrderSingle", "8": "ExecutionReport"}
        assert summary["garble_reasons"] == {"checksum_mismatch": 1, "unfinished": 1}
        assert (summary["files"], summary["bytes"], summary["messages"], summary["garbles"]) == (1, len(data), 4, 2)
        assert (summary["unfinished"], summary["prefix_bytes"], summary["garble_bytes"]) == (1, len(TS1), 26 + 5)
        assert (summary["texts"], summary["text_bytes"], summary["malformed"]) == (1, 5, 0)
        assert summary["bytes_per_second"] > 0 and summary["messages_per_second"] > 0
    else:
        text = done.stdout.decode()
        assert f"1 file, {len(data)} bytes" in text
        assert "MB/s" in text and "messages/s" in text
        rows = {tuple(line.split()) for line in text.splitlines()}
        assert {("0", "Heartbeat", "2"), ("D", "NewOrderSingle", "1"), ("8", "ExecutionReport", "1"),
                ("checksum_mismatch", "1"), ("unfinished", "1"), ("text", "1", "line", "(5", "bytes)")} <= rows


def test_sample_log_is_as_described():
    (summary,) = map(json.loads, lines_of(kavlo_run("--summary", "--json", SAMPLE)))
    assert summary["messages"] == 299
    assert summary["garble_reasons"] == {"checksum_mismatch": 1}
    assert summary["texts"] == 3  # the session log's own lines are text, not garble
    assert summary["unfinished"] == 0 and summary["prefix_bytes"] > 0
    assert {"A", "D", "8", "0", "B"} <= set(summary["msg_types"])


def test_sample_is_what_make_sample_writes():
    loader_spec = importlib.util.spec_from_file_location("make_sample", SAMPLE.with_name("make_sample.py"))
    make_sample = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(make_sample)
    assert make_sample.sample() == SAMPLE.read_bytes()


def test_clean_timestamped_log_passes_check(log):
    data = (TS1 + F1 + b"\n" + TS2 + F2 + b"\r\n" + TS3 + F3 + b"\n") * 50
    done = kavlo_run("--check", "--summary", "--json", log(data))
    assert done.returncode == 0
    (summary,) = map(json.loads, lines_of(done))
    assert (summary["messages"], summary["garbles"]) == (150, 0)


MIXED = b"log line\n" + TS1 + F1 + b"\n" + BAD + F2 + b"xx" + F3 + b"\n" + F1[:12]


@pytest.mark.parametrize(
    "delimiter, option",
    [(b"|", "|"), (b"^A", "^A"), (b"<SOH>", "<SOH>"), (b"aa", "aa"), (b"|", "auto"), (b"^A", "auto")],
    ids=["bar", "caret-A", "word", "self-overlap", "auto-bar", "auto-caret-A"],
)
def test_delimiter_offsets_refer_to_the_input(log, delimiter, option):
    data = MIXED if delimiter != b"aa" else MIXED.replace(b"a", b"@")  # "aa" must only mean SOH here
    original = data.replace(SOH, delimiter)
    done = kavlo_run("--json", "--strict", "--delimiter", option, log(original))
    records = [json.loads(line) for line in lines_of(done)]
    expected = [json.loads(line) for line in lines_of(kavlo_run("--json", "--strict", log(data, "plain.fix")))]
    assert [(r["type"], r.get("reason"), r.get("fields"), r.get("prefix")) for r in records] == [
        (r["type"], r.get("reason"), r.get("fields"), r.get("prefix")) for r in expected
    ]
    # Garble is the original input at its offset, and a message's prefix ends where its "8" stands.
    for record in records:
        offset = record["offset"]
        if record["type"] == "garble":
            assert original[offset : offset + len(record["data"])] == record["data"].encode("latin-1")
        else:
            assert original[:offset].endswith(record["prefix"].encode("latin-1"))
            assert original.startswith(b"8=FIX", offset)


def test_delimiter_keeps_input_soh_bytes(log):
    # A real SOH inside a caret-A log stays SOH and still counts as one input byte.
    data = F1.replace(SOH, b"^A")
    second = data.index(b"^A", 10)
    mixed = data[:second] + SOH + data[second + 2:]  # the second separator written as a real SOH
    done = kavlo_run("--json", "--delimiter", "^A", log(b"zz\n" + mixed + b"q" + mixed))
    records = [json.loads(line) for line in lines_of(done)]
    assert [(r["type"], r["offset"]) for r in records] == [
        ("text", 0), ("message", 3), ("text", 3 + len(mixed)), ("message", 4 + len(mixed)),
    ]


@pytest.mark.parametrize("suffix, compress", [(".gz", gzip.compress), (".bz2", bz2.compress), ("", gzip.compress)],
                         ids=["gz", "bz2", "gzip-without-suffix"])
def test_compressed_input(log, suffix, compress):
    data = TS1 + F1 + b"\n" + TS2 + F2 + b"\n"
    assert lines_of(kavlo_run(log(compress(data), "in.fix" + suffix))) == lines_of(kavlo_run(log(data)))
    assert lines_of(kavlo_run("-", stdin=compress(data))) == lines_of(kavlo_run(log(data)))


def test_corrupt_compressed_input_exit_2(log):
    done = kavlo_run(log(gzip.compress(F1 * 100)[:-9]))
    assert done.returncode == 2 and "gzip" in done.stderr.decode()


# The two first rows are once-reported faults: a short CheckSum followed by an "8", and garble
# around a message arriving in two pieces.
CHUNKING_LOGS = [  # one file each in a run
    pytest.param(b"8=FIX.4.2\x019=5\x0135=0\x0110=16\x01" + F1 + b"\n" + F1, id="short-checksum-then-8"),
    pytest.param(b"junk" + F1 + b"\n8=FIX.4.2\x01XXXX", id="garble-message-garble"),
    pytest.param(
        b"header\n" + F1 + b"x" * 40 + BAD + b"8=F" + F2 + b"\r\n" + TS1 + F1 + b"\n\n" + F2
        + b"8=FIX.4.2\x019=abc\x01trailing text\n" + F3 + TOO_LARGE + F1 + b"\n" + TS2 + TRUNCATED + b"\n"
        + HEARTBEATS + F3[:20],
        id="mixed",
    ),
]


@pytest.mark.parametrize("delimiter", [None, "^A"])  # "auto" is read()'s, tested across chunkings there
@pytest.mark.parametrize("mode", [["--json"], ["--strict"], []], ids=["json", "strict", "text"])
def test_output_does_not_depend_on_chunk_size(tmp_path, delimiter, mode):
    paths = []
    for number, param in enumerate(CHUNKING_LOGS):
        data = param.values[0]
        if delimiter is not None:
            data = data.replace(SOH, b"^A")
        paths.append(tmp_path / f"{number}.log")
        paths[-1].write_bytes(data)
    options = mode + ([] if delimiter is None else ["--delimiter", delimiter])
    expected = lines_of(kavlo_run(*options, *paths))
    for chunk_size in (1, 7):
        assert lines_of(kavlo_run(*options, "--chunk-size", chunk_size, *paths)) == expected


def test_output_does_not_depend_on_how_input_arrives(log):
    data = b"junk" + F1 + b"\n8=FIX.4.2\x01XXXX"
    env = {**os.environ, "PYTHONPATH": _PACKAGE_ROOT}
    tool = subprocess.Popen(
        [sys.executable, "-P", "-m", "kavlo"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env
    )
    for piece in (b"junk", F1 + b"\n8=FIX.4.2", b"\x01XXXX"):
        tool.stdin.write(piece)
        tool.stdin.flush()
        time.sleep(0.2)
    tool.stdin.close()
    out = tool.stdout.read()
    tool.stdout.close()
    assert tool.wait(timeout=60) == 0
    assert out.decode().splitlines() == lines_of(kavlo_run(log(data)))


def _json_of_records(records):
    out = []
    for record in records:
        if isinstance(record, LogMessage):
            fields = [[tag, value.decode("latin-1")] for tag, value in record.message.entries()]
            out.append({"type": "message", "offset": record.offset, "prefix": record.prefix.decode("latin-1"),
                        "fields": fields, **({"malformed": True} if record.malformed else {})})
        elif isinstance(record, LogText):
            out.append({"type": "text", "offset": record.offset, "data": record.data.decode("latin-1")})
        else:
            reason = "unfinished" if record.reason is None else record.reason.name
            out.append({"type": "garble", "offset": record.offset, "reason": reason,
                        "data": record.data.decode("latin-1")})
    return out


def test_random_logs_text_and_json_agree_across_chunk_sizes(tmp_path):
    """Many random logs, one file each: the output at every chunk size is the same, and the JSON is read()'s records."""
    rng = random.Random(1414)
    logs = [random_log(rng) for _ in range(40)]
    paths = []
    for number, data in enumerate(logs):
        path = tmp_path / f"{number:02}.log"
        path.write_bytes(data)
        paths.append(path)
    for mode in (["--json"], []):
        reference = lines_of(kavlo_run(*mode, *paths))
        for chunk_size in (1, 3, 64):
            assert lines_of(kavlo_run(*mode, "--chunk-size", chunk_size, *paths)) == reference
        if mode:
            expected = []
            for path, data in zip(paths, logs):
                expected.append({"type": "file", "name": str(path)})
                expected += _json_of_records(read([data]))
            assert [json.loads(line) for line in reference] == expected


@pytest.mark.parametrize("delimiter", ["|", "^A", "aa"])
def test_json_of_delimited_logs_and_where_is_the_model_s(tmp_path, delimiter):
    """--json over random logs written with a stand-in for SOH, with and without --where: the
    lines that the reference model's records give."""
    rng = random.Random(len(delimiter))
    logs = [random_log(rng).replace(SOH, delimiter.encode()) for _ in range(12)]
    paths = []
    for number, data in enumerate(logs):
        paths.append(tmp_path / f"{number:02}.log")
        paths[-1].write_bytes(data)
    for where in ((), ((35, b"D"),)):
        args = [arg for tag, value in where for arg in ("--where", f"{tag}={value.decode()}")]
        done = kavlo_run("--json", "--delimiter", delimiter, *args, *paths)
        expected = b""
        for path, data in zip(paths, logs):
            expected += json.dumps({"type": "file", "name": str(path)}, separators=(",", ":")).encode() + b"\n"
            records = log_reference.reference_records(data, delimiter=delimiter.encode())
            kept = [r for r in records if type(r) is not LogMessage or log_reference.holds(r.message, where)]
            expected += log_reference.json_lines(kept)
        assert done.returncode in (0, 1), done.stderr.decode()
        assert done.stdout == expected


@pytest.mark.parametrize(
    "args, data, status",
    [
        pytest.param(["--check"], F1 + b"\n" + F2 + b"\n", 0, id="clean"),
        pytest.param(["--check"], TS1 + F1 + b"\n" + TS2 + F2 + b"\n", 0, id="clean-with-prefixes"),
        pytest.param(["--check"], F1 + b"junk" + F2, 0, id="text"),
        pytest.param(["--check"], F1 + b"35=D\x0149=X\x01" + F2, 1, id="garble"),
        pytest.param(["--check"], F1 + frame(b"35=0\x0158=CLOSE\x01OPEN\x01"), 1, id="malformed-field"),
        pytest.param(["--check"], F1 + BAD, 1, id="bad-checksum"),
        pytest.param(["--check"], F1 + F2[:-1], 1, id="unfinished"),
        pytest.param(["--check", "--strict"], F1 + b"\n" + F2, 1, id="strict-line-break"),
        pytest.param(["--check", "--summary"], F1 + b"9=1\x0135=x\x01", 1, id="with-summary"),
        pytest.param(["--check", "--where", "35=D"], F1 + b"9=1\x0135=x\x01", 1, id="with-where"),
        pytest.param(["--check", "--where", "35=0"], frame(b"35=0\x0158=A\x01B\x01"), 1, id="malformed-with-where"),
        pytest.param([], F1 + b"junk", 0, id="no-check"),
    ],
)
def test_check_exit_status(log, args, data, status):
    assert kavlo_run(*args, log(data)).returncode == status


@pytest.mark.parametrize(
    "args, message",
    [
        pytest.param(["--nope"], "unrecognized arguments", id="unknown-option"),
        pytest.param(["--tags", "35,x"], "--tags", id="bad-tags"),
        pytest.param(["--tags", ""], "--tags", id="empty-tags"),
        pytest.param(["--tags", "NoSuchField"], "NoSuchField", id="unknown-tag-name"),
        pytest.param(["--extra-length-tags", "4294967296"], "--extra-length-tags", id="tag-too-large"),
        pytest.param(["--chunk-size", "0"], "--chunk-size", id="zero-chunk"),
        pytest.param(["--chunk-size", "-5"], "--chunk-size", id="negative-chunk"),
        pytest.param(["--chunk-size", "99999999999999999999"], "--chunk-size", id="huge-chunk"),
        pytest.param(["--chunk-size", "1k"], "--chunk-size", id="chunk-not-a-number"),
        pytest.param(["--delimiter", ""], "--delimiter", id="empty-delimiter"),
        pytest.param(["--delimiter", "a\x01"], "SOH", id="delimiter-with-soh"),
        pytest.param(["--where", "35"], "--where", id="where-without-value"),
        pytest.param(["--where", "Nope=1"], "--where", id="where-unknown-tag"),
        pytest.param(["--where", "Side=SOLD"], "the names are AS_DEFINED, BORROW, BUY,", id="where-unknown-value-name"),
        pytest.param(["--where", "327=ORDER_INFLUX"], "give the value, 1 or E", id="where-name-of-two-values"),
        pytest.param(["--fix-json", "--json"], "--fix-json", id="fix-json-with-json"),
        pytest.param(["--fix-json", "--tags", "35"], "--fix-json", id="fix-json-with-tags"),
    ],
)
def test_bad_options_exit_2(args, message):
    done = kavlo_run(*args)
    assert done.returncode == 2
    assert message in done.stderr.decode() and "usage:" in done.stderr.decode()
    assert done.stdout == b""


@pytest.mark.parametrize(
    "text, expected",
    [
        ("Side=SELL", (54, b"2")),
        ("54=2", (54, b"2")),
        ("MsgType=NewOrderSingle", (35, b"D")),
        ("MsgType=D", (35, b"D")),
        # A value matches before a name: CORP is a value of SecurityType and the name of CMBS.
        ("SecurityType=CORP", (167, b"CORP")),
        ("SecurityType=CORPORATE_BOND", (167, b"CORP")),
        ("Symbol=SELL", (55, b"SELL")),  # no enumeration: any value
        ("Text=\xe9", (58, b"\xe9")),
        ("BeginString=FIX.4.0", (8, b"FIX.4.0")),  # named values, but not all of them
    ],
)
def test_where_takes_values_and_value_names(text, expected):
    from kavlo import cli
    from kavlo._filters import Term

    tag, value = expected
    assert cli._where(text).tree == Term("field", tag, "=", "bytes", (value,))


def test_fix_json_lines(log):
    message = frame(b"35=W\x0155=ES\x01268=2\x01269=0\x01270=1.5\x01269=1\x01270=1.75\x01", begin=b"FIX.4.4")
    done = kavlo_run("--fix-json", "--where", "MsgType=MarketDataSnapshotFullRefresh", log(b"x\n" + BUY + message))
    garbage, record = map(json.loads, lines_of(done))
    assert garbage == {"type": "text", "offset": 0, "data": "x"}
    assert record["Body"] == {"Symbol": "ES", "NoMDEntries": [{"MDEntryType": "0", "MDEntryPx": "1.5"},
                                                             {"MDEntryType": "1", "MDEntryPx": "1.75"}]}
    assert record == kavlo.fix_json(kavlo.Tokenizer().tokenize(message))


def test_missing_file_exit_2_other_files_still_read(log, tmp_path):
    good = log(F1)
    done = kavlo_run(tmp_path / "absent.fix", good)
    assert done.returncode == 2
    assert "absent.fix" in done.stderr.decode() and "No such file" in done.stderr.decode()
    assert shown(F1) in done.stdout.decode()


def test_directory_exit_2(tmp_path):
    done = kavlo_run(tmp_path)
    assert done.returncode == 2 and str(tmp_path) in done.stderr.decode()


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_unwritable_output_exit_2(log):
    env = {**os.environ, "PYTHONPATH": _PACKAGE_ROOT}
    with open("/dev/full", "wb") as full:
        done = subprocess.run(
            [sys.executable, "-P", "-m", "kavlo", str(log(F1 * 1000))],
            stdout=full, stderr=subprocess.PIPE, env=env, timeout=120,
        )
    assert done.returncode == 2
    assert b"cannot write the output" in done.stderr


@pytest.mark.parametrize("args", [[], ["-"]], ids=["no-file", "dash"])
def test_stdin(args):
    done = kavlo_process("--json", *args, stdin=b"xy\n" + F1)
    assert [json.loads(line)["type"] for line in lines_of(done)] == ["text", "message"]


def test_each_file_is_its_own_stream(log):
    first = log(F1 + F2[:20], "a.fix")
    second = log(F2[20:] + b"zz\n" + F1, "b.fix")
    assert lines_of(kavlo_run(first, second)) == [
        f"# file {str(first)!r}",
        shown(F1),
        garble("unfinished", 26, F2[:20]),
        f"# file {str(second)!r}",
        garble("missing_begin_string", 0, F2[20:] + b"zz"),  # the rest of a frame: it looks like fields
        shown(F1),
    ]


def test_file_names_cannot_fake_a_message_line(log):
    odd = log(F1, "x\n8=FIX.4.2|9=5|35=0|10=161|")
    plain = log(F1, "b.fix")
    lines = lines_of(kavlo_run(odd, plain))
    assert lines[0] == f"# file {str(odd)!r}" and "\\n" in lines[0]
    assert [line for line in lines if not line.startswith("#")] == [shown(F1), shown(F1)]
    records = [json.loads(line) for line in lines_of(kavlo_run("--json", odd, plain))]
    assert records[0] == {"type": "file", "name": str(odd)}


def test_help_and_version():
    assert kavlo_process("--help").returncode == 0
    done = kavlo_process("--version")
    assert (done.returncode, done.stdout.decode().strip()) == (0, f"kavlo {version()}")


def test_broken_pipe_is_quiet(log):
    path = log((F1 + b"\n") * 200_000)
    env = {**os.environ, "PYTHONPATH": _PACKAGE_ROOT}
    tool = subprocess.Popen(
        [sys.executable, "-P", "-m", "kavlo", str(path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env
    )
    tool.stdout.read(100)
    tool.stdout.close()
    assert tool.wait(timeout=120) == 141
    assert tool.stderr.read() == b""
    tool.stderr.close()


def test_progress_bar(monkeypatch):
    out = io.StringIO()
    monkeypatch.setattr(_cli_progress, "PROGRESS_THRESHOLD", 10)
    clock = iter([0.0, 1.0, 1.1, 2.0])
    monkeypatch.setattr(_cli_progress, "perf_counter", lambda: next(clock))
    progress = _cli_progress.Progress(out, "big.fix", 200)
    progress.update(100)  # drawn: past the threshold and the interval
    progress.update(150)  # not drawn: too soon after the last
    progress.update(200)
    progress.close()
    drawn = out.getvalue().split("\r")
    assert drawn[1].startswith("big.fix [###############---------------]  50.0%")
    assert drawn[2].startswith("big.fix [##############################] 100.0%")
    assert drawn[-1] == "\x1b[K"


@pytest.mark.parametrize("delimiter", [b"|", b"^A", b"aa", b"aba", b"abab"])
def test_translator_matches_one_replace_and_maps_offsets(delimiter):
    """Translating in random chunks equals one replace of the whole input; item lengths map back exactly."""
    rng = random.Random(len(delimiter) * 31 + delimiter[0])
    for _ in range(400):
        data = bytes(rng.choice(b"ab^A|\x01x") for _ in range(rng.randrange(0, 40)))
        translator = DelimiterTranslator(delimiter)
        pieces, position = [], 0
        while position < len(data):
            step = rng.randrange(1, 6)
            pieces.append(translator.translate(data[position:position + step]))
            position += step
        pieces.append(translator.flush())
        translated = b"".join(pieces)
        assert translated == data.replace(delimiter, SOH)
        cuts = sorted({0, len(translated), *(rng.randrange(len(translated) + 1) for _ in range(3))})
        original = 0
        for start, end in zip(cuts, cuts[1:]):
            length = translator.advance([translated[start:end]])
            assert data[original:original + length].replace(delimiter, SOH) == translated[start:end]
            original += length
        assert original == len(data)
