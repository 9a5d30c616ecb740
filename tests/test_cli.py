"""Tests of the kavlo command line, run as `python -m kavlo` in a fresh interpreter."""

import importlib.util
import io
import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

import kavlo
from kavlo import _cli_progress
from kavlo._delimiters import DelimiterTranslator
from kavlo._core import version
from support import frame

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
TOO_LARGE = b"8=FIX.4.4\x019=1048600\x0135=D\x01" + b"x" * 300


def shown(message):
    return message.replace(SOH, b"|").decode()


def kavlo_run(*args, stdin=b"", cwd=None):
    env = {**os.environ, "PYTHONPATH": _PACKAGE_ROOT}
    return subprocess.run(
        [sys.executable, "-P", "-m", "kavlo", *map(str, args)],
        input=stdin, capture_output=True, env=env, cwd=cwd, timeout=120,
    )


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


@pytest.mark.parametrize(
    "data, expected",
    [
        pytest.param(F1 + b"\n" + F2 + b"\n", [shown(F1), shown(F2)], id="messages-one-per-line"),
        pytest.param(F1 + F2, [shown(F1), shown(F2)], id="messages-back-to-back"),
        pytest.param(
            b"09:30:01 session up\n" + F1 + b"\nIN: " + F2 + b"\n",
            [
                '# garble reason=missing_begin_string offset=0 length=20 data="09:30:01 session up\\n"',
                shown(F1),
                f'# garble reason=missing_begin_string offset={20 + len(F1)} length=5 data="\\nIN: "',
                shown(F2),
            ],
            id="text-lines-around-messages",
        ),
        pytest.param(
            F1 + BAD + F2,
            [shown(F1), f'# garble reason=checksum_mismatch offset=26 length=26 data="{shown(BAD)}"', shown(F2)],
            id="bad-checksum",
        ),
        pytest.param(
            F1 + F2[:-5],
            [shown(F1), f"# unfinished offset=26 length={len(F2) - 5}"],
            id="unfinished-frame-at-end",
        ),
        pytest.param(b"8=FI", ["# unfinished offset=0 length=4"], id="only-a-frame-start"),
        pytest.param(
            b"\x00\xff\"\\" + F1,
            ['# garble reason=missing_begin_string offset=0 length=4 data="\\x00\\xff\\"\\\\"', shown(F1)],
            id="garble-preview-escaped",
        ),
        pytest.param(
            F1 + b"y" * 60,
            [shown(F1), '# garble reason=missing_begin_string offset=26 length=60 data="' + "y" * 48 + '"...'],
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
        pytest.param(["--tags", "58"], F1, [""], id="tags-none-present"),
        pytest.param(
            ["--tags", "35"],
            b"x\n" + F1 + b"\n" + F2,
            ['# garble reason=missing_begin_string offset=0 length=2 data="x\\n"', "35=0|", "35=D|"],
            id="tags-with-garble",
        ),
        pytest.param(
            ["--tags", "9001"], F_EXTRA, ["9001=a|"], id="data-field-without-extra-length-tag"
        ),
        pytest.param(
            ["--tags", "9001", "--extra-length-tags", "9000"], F_EXTRA, ["9001=a|b|"], id="extra-length-tags"
        ),
        pytest.param(
            ["--strict"],
            F1 + b"\r\n" + F1,
            [shown(F1), '# garble reason=missing_begin_string offset=26 length=2 data="\\r\\n"', shown(F1)],
            id="strict-reports-line-breaks",
        ),
        pytest.param(
            [],
            TOO_LARGE + b"\n" + F1,
            [f'# garble reason=frame_too_large offset=0 length={len(TOO_LARGE) + 1} data="'
             + shown(TOO_LARGE[:48]) + '"...', shown(F1)],
            id="frame-too-large",
        ),
    ],
)
def test_options(log, args, data, expected):
    assert lines_of(kavlo_run(*args, log(data))) == expected


def test_json(log):
    data = b"noise\n" + F1 + BAD + F_EXTRA + F2[:10]
    records = [json.loads(line) for line in lines_of(kavlo_run("--json", "--extra-length-tags", "9000", log(data)))]
    assert records == [
        {"type": "garble", "reason": "missing_begin_string", "offset": 0, "length": 6},
        {"type": "message", "offset": 6, "length": 26, "fields": [[8, "FIX.4.2"], [9, "5"], [35, "0"], [10, "161"]]},
        {"type": "garble", "reason": "checksum_mismatch", "offset": 32, "length": 26},
        {
            "type": "message", "offset": 58, "length": len(F_EXTRA),
            "fields": [
                [8, "FIX.4.2"], [9, F_EXTRA.split(SOH)[1][2:].decode()], [35, "C"], [9000, "3"], [9001, "a\x01b"],
                [10, F_EXTRA[-4:-1].decode()],
            ],
        },
        {"type": "unfinished", "offset": 58 + len(F_EXTRA), "length": 10},
    ]


def test_json_keeps_every_byte_and_repeated_tags(log):
    message = frame(b"35=0\x0158=caf\xe9\x0158=\x00\"\x01")
    (record,) = [json.loads(line) for line in lines_of(kavlo_run("--json", "--tags", "58", log(message)))]
    assert record["fields"] == [[58, "caf\xe9"], [58, '\x00"']]


@pytest.mark.parametrize("as_json", [False, True], ids=["text", "json"])
def test_summary(log, as_json):
    data = b"start\n" + F2 + b"\n" + F1 + b"\n" + BAD + F1 + b"\n" + F3 + F1[:5]
    done = kavlo_run("--summary", *(["--json"] if as_json else []), log(data))
    if as_json:
        (summary,) = [json.loads(line) for line in lines_of(done)]
        assert summary["type"] == "summary"
        assert summary["msg_types"] == {"0": 2, "D": 1, "8": 1}
        assert summary["garble_reasons"] == {"checksum_mismatch": 1, "missing_begin_string": 1}
        assert (summary["files"], summary["bytes"], summary["messages"]) == (1, len(data), 4)
        assert (summary["unfinished"], summary["unfinished_bytes"], summary["line_break_bytes"]) == (1, 5, 3)
        assert summary["bytes_per_second"] > 0 and summary["messages_per_second"] > 0
    else:
        text = done.stdout.decode()
        assert f"1 file, {len(data)} bytes" in text
        assert "MB/s" in text and "messages/s" in text
        rows = {tuple(line.split()) for line in text.splitlines()}
        assert {("0", "2"), ("D", "1"), ("8", "1"), ("checksum_mismatch", "1"), ("missing_begin_string", "1")} <= rows


def test_sample_log_is_as_described():
    (summary,) = map(json.loads, lines_of(kavlo_run("--summary", "--json", SAMPLE)))
    assert summary["messages"] == 299
    assert summary["garble_reasons"] == {"missing_begin_string": 4, "checksum_mismatch": 1}
    assert summary["unfinished"] == 0
    assert {"A", "D", "8", "0", "B"} <= set(summary["msg_types"])


def test_sample_is_what_make_sample_writes():
    loader_spec = importlib.util.spec_from_file_location("make_sample", SAMPLE.with_name("make_sample.py"))
    make_sample = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(make_sample)
    assert make_sample.sample() == SAMPLE.read_bytes()


def delimited(data, text):
    return data.replace(SOH, text)


MIXED = b"log line\n" + F1 + b"\n" + BAD + F2 + b"xx" + F3 + b"\n" + F1[:12]


@pytest.mark.parametrize("delimiter", [b"|", b"^A", b"<SOH>", b"aa"], ids=["bar", "caret-A", "word", "self-overlap"])
def test_delimiter_offsets_refer_to_the_input(log, delimiter):
    data = MIXED if delimiter != b"aa" else MIXED.replace(b"a", b"@")  # "aa" must only mean SOH here
    original = delimited(data, delimiter)
    done = kavlo_run("--json", "--strict", "--delimiter", delimiter.decode(), log(original))
    records = [json.loads(line) for line in lines_of(done)]
    expected = [json.loads(line) for line in lines_of(kavlo_run("--json", "--strict", log(data, "plain.fix")))]
    assert [(r["type"], r.get("reason"), r.get("fields")) for r in records] == [
        (r["type"], r.get("reason"), r.get("fields")) for r in expected
    ]
    # Every offset and length cuts the original input exactly where the SOH form would be cut.
    position = 0
    for record, plain in zip(records, expected):
        assert record["offset"] == position
        piece = original[record["offset"]: record["offset"] + record["length"]]
        assert piece.replace(delimiter, SOH) == data[plain["offset"]: plain["offset"] + plain["length"]]
        position += record["length"]
    assert position == len(original)


@pytest.mark.parametrize("delimiter", [None, "^A"], ids=["soh", "caret-A"])
def test_summary_accounts_for_every_input_byte(log, delimiter):
    data, args = MIXED, ["--summary", "--json"]
    if delimiter is not None:
        data, args = delimited(MIXED, delimiter.encode()), [*args, "--delimiter", delimiter]
    (summary,) = map(json.loads, lines_of(kavlo_run(*args, log(data))))
    parts = ("message_bytes", "garble_bytes", "unfinished_bytes", "line_break_bytes")
    assert sum(summary[part] for part in parts) == summary["bytes"] == len(data)
    assert (summary["messages"], summary["garbles"], summary["unfinished"]) == (3, 3, 1)


def test_delimiter_keeps_input_soh_bytes(log):
    # A real SOH inside a caret-A log stays SOH and still counts as one input byte.
    data = F1.replace(SOH, b"^A")
    second = data.index(b"^A", 10)
    mixed = data[:second] + SOH + data[second + 2:]  # the second separator written as a real SOH
    done = kavlo_run("--json", "--delimiter", "^A", log(b"zz" + mixed + b"q" + mixed))
    records = [json.loads(line) for line in lines_of(done)]
    assert [(r["type"], r["offset"], r["length"]) for r in records] == [
        ("garble", 0, 2),
        ("message", 2, len(mixed)),
        ("garble", 2 + len(mixed), 1),
        ("message", 3 + len(mixed), len(mixed)),
    ]


@pytest.mark.parametrize("chunk_size", [1, 3, 7, 64])
@pytest.mark.parametrize("delimiter", [None, "^A", "aa"])
@pytest.mark.parametrize("mode", [["--json"], ["--tags", "35,56"], ["--strict"]], ids=["json", "tags", "strict"])
def test_output_does_not_depend_on_chunk_size(log, chunk_size, delimiter, mode):
    data = (
        b"header\n" + F1 + b"x" * 40 + BAD + b"8=F" + F2 + b"\r\n" + F1 + b"\n\n" + F2
        + b"8=FIX.4.2\x019=abc\x01trailing text\n" + F3 + TOO_LARGE + F1 + b"\n" + F3[:20]
    )
    if delimiter is not None:
        data = data.replace(b"a", b"@").replace(SOH, delimiter.encode())
    options = mode + ([] if delimiter is None else ["--delimiter", delimiter])
    path = log(data)
    assert lines_of(kavlo_run(*options, "--chunk-size", chunk_size, path)) == lines_of(kavlo_run(*options, path))


@pytest.mark.parametrize(
    "args, data, status",
    [
        pytest.param(["--check"], F1 + b"\n" + F2 + b"\n", 0, id="clean"),
        pytest.param(["--check"], F1 + b"junk" + F2, 1, id="garble"),
        pytest.param(["--check"], F1 + BAD, 1, id="bad-checksum"),
        pytest.param(["--check"], F1 + F2[:-1], 1, id="unfinished"),
        pytest.param(["--check", "--strict"], F1 + b"\n" + F2, 1, id="strict-line-break"),
        pytest.param(["--check", "--summary"], F1 + b"junk", 1, id="with-summary"),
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
        pytest.param(["--extra-length-tags", "4294967296"], "--extra-length-tags", id="tag-too-large"),
        pytest.param(["--chunk-size", "0"], "--chunk-size", id="zero-chunk"),
        pytest.param(["--delimiter", ""], "--delimiter", id="empty-delimiter"),
        pytest.param(["--delimiter", "a\x01"], "SOH", id="delimiter-with-soh"),
    ],
)
def test_bad_options_exit_2(args, message):
    done = kavlo_run(*args)
    assert done.returncode == 2
    assert message in done.stderr.decode()
    assert done.stdout == b""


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
    done = kavlo_run("--json", *args, stdin=b"xy" + F1)
    assert [json.loads(line)["type"] for line in lines_of(done)] == ["garble", "message"]


def test_each_file_is_its_own_stream(log):
    first = log(F1 + F2[:20], "a.fix")
    second = log(F2[20:] + b"zz" + F1, "b.fix")
    assert lines_of(kavlo_run(first, second)) == [
        f"# file {first}",
        shown(F1),
        "# unfinished offset=26 length=20",
        f"# file {second}",
        f'# garble reason=missing_begin_string offset=0 length={len(F2) - 20 + 2} data="{shown(F2[20:])}zz"',
        shown(F1),
    ]


def test_help_and_version():
    assert kavlo_run("--help").returncode == 0
    done = kavlo_run("--version")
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
