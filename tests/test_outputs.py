"""Faults of the table outputs (--parquet, --csv, to_parquet): refused outputs, whole datasets, failed inputs, odd names and streams."""

import codecs
import gzip
import io
import json
import multiprocessing
import os
import re
import signal
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import kavlo
from kavlo import _cli_progress, cli, logs
from log_corpus import LazyModule, skip_under_sanitizer, timestamped_log

pa = LazyModule("pyarrow")
pq = LazyModule("pyarrow.parquet")
pa_csv = LazyModule("pyarrow.csv")

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(kavlo.__file__)))


def kavlo_command(args, cwd, shell="", **options):
    """Run the command in a fresh interpreter in `cwd`, through `sh -c` with `shell` in front (redirections, ulimit)."""
    env = {**os.environ, "PYTHONPATH": PACKAGE_ROOT, "PYTHONDONTWRITEBYTECODE": "1"}
    command = ["sh", "-c", f'{shell} exec "$@"', "sh", sys.executable, "-P", "-m", "kavlo", *map(str, args)]
    options.setdefault("stdout", subprocess.PIPE)
    return subprocess.run(command, cwd=cwd, env=env, stderr=subprocess.PIPE, timeout=120, **options)


def left_in(folder, *keep):
    """What is in the folder besides `keep`: what an output left behind."""
    return sorted(name for name in os.listdir(folder) if name not in keep)


def stored_name(text):
    """A file name back from the `source` column, by the rule the README gives."""
    if re.search(r"\\x[0-9a-f]{2}", text):
        return os.fsdecode(codecs.escape_decode(text.encode("utf-8"))[0])
    return text


@pytest.fixture
def logs_dir(tmp_path):
    """Three gzip logs in tmp_path/in, the middle one corrupt (its CRC does not match)."""
    folder = tmp_path / "in"
    folder.mkdir()
    paths = []
    for seed, name in [(1, "a.log.gz"), (2, "bad.log.gz"), (3, "c.log.gz")]:
        data = gzip.compress(timestamped_log(100, seed=seed))
        if name == "bad.log.gz":
            data = data[:-8] + bytes(8)
        path = folder / name
        path.write_bytes(data)
        paths.append(path)
    return paths


def rows_of(path):
    return logs.to_arrow(path, [35]).num_rows


# ---- an output that is one of its inputs ---------------------------------------------------------

@pytest.mark.parametrize(
    "args",
    [
        ["--csv", "{in}", "--force", "--tags", "MsgType", "{in}"],
        ["--csv", "{link}", "--force", "--tags", "MsgType", "{in}"],
        ["--csv", "{in}", "--force", "--tags", "MsgType", "{link}"],
        ["--parquet", "{in}", "--force", "--tags", "MsgType", "{in}"],
        ["--parquet", "{dir}", "--force", "--tags", "MsgType", "{in}"],
        ["--parquet", "{dir}/../in", "--force", "--tags", "MsgType", "{link}"],
    ],
)
def test_an_output_that_is_an_input_is_refused(tmp_path, logs_dir, args, capsys):
    source = logs_dir[0]
    link = tmp_path / "link.log.gz"
    link.symlink_to(source)
    before = source.read_bytes()
    names = {"{in}": str(source), "{link}": str(link), "{dir}": str(source.parent)}
    given = [names.get(arg, arg.replace("{dir}", str(source.parent))) for arg in args]
    assert cli.main(given) == 2
    assert "input" in capsys.readouterr().err
    assert source.read_bytes() == before
    assert left_in(source.parent) == ["a.log.gz", "bad.log.gz", "c.log.gz"]
    with pytest.raises(ValueError, match="input"):
        logs.to_parquet([link], source.parent, [35], workers=1, overwrite=True)


# ---- outputs left whole or not at all ------------------------------------------------------------

def killing_writer(fifo, before):
    """Feeds a frame into the FIFO once a worker has opened it, then kills the pool's workers."""

    def run():
        with open(fifo, "wb") as pipe:
            pipe.write(timestamped_log(3, seed=5))
            pipe.flush()
            for child in multiprocessing.active_children():
                if child.pid not in before:
                    os.kill(child.pid, signal.SIGKILL)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def dead_worker(tmp_path, inputs, capsys):
    fifo = tmp_path / "in" / "live.log"
    os.mkfifo(fifo)
    before = {child.pid for child in multiprocessing.active_children()}
    thread = killing_writer(fifo, before)
    status = cli.main(["--parquet", str(tmp_path / "out"), "--tags", "35", "--workers", "2", str(fifo), str(inputs[0])])
    thread.join(30)
    err = capsys.readouterr().err
    assert "live.log" in err and "died" in err and "Traceback" not in err
    os.remove(fifo)
    return status


def dead_worker_api(tmp_path, inputs, capsys):
    from concurrent.futures.process import BrokenProcessPool

    fifo = tmp_path / "in" / "live.log"
    os.mkfifo(fifo)
    thread = killing_writer(fifo, {child.pid for child in multiprocessing.active_children()})
    with pytest.raises(BrokenProcessPool, match="live.log"):
        logs.to_parquet([inputs[0], fifo], tmp_path / "out", [35], workers=2)
    thread.join(30)
    os.remove(fifo)
    return 3


def file_size_limit(mode):
    def case(tmp_path, inputs, capsys):
        big = tmp_path / "in" / "big.log"
        big.write_bytes(timestamped_log(3000, seed=9))
        out = tmp_path / ("out" if mode == "--parquet" else "out.csv")
        done = kavlo_command([mode, out, "--tags", "MsgType,MsgSeqNum,SendingTime,Symbol", "--workers", "1", big],
                             tmp_path / "in", shell="ulimit -f 16;")
        assert b"Traceback" not in done.stderr and b"large" in done.stderr, done.stderr
        return done.returncode
    return case


def interrupted(workers):
    def case(tmp_path, inputs, capsys):
        calls = []

        def progress(count):
            calls.append(count)
            if len(calls) == 2 or workers > 1:
                raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            logs.to_parquet(inputs[::2] * 3, tmp_path / "out", [35], workers=workers, progress=progress,
                            chunk_size=4096)
        return 130
    return case


def bogus_codec(tmp_path, inputs, capsys):
    with pytest.raises(ValueError, match="bogus"):
        logs.to_parquet(inputs[:1], tmp_path / "out", [35], compression="bogus")
    return 2


def csv_of_missing_input(tmp_path, inputs, capsys):
    status = cli.main(["--csv", str(tmp_path / "out.csv"), "--tags", "35", str(tmp_path / "in" / "missing.log")])
    assert "missing.log" in capsys.readouterr().err
    return status


def csv_of_unknown_tag(tmp_path, inputs, capsys):
    status = cli.main(["--csv", str(tmp_path / "out.csv"), "--tags", "35,NoSuchField", str(inputs[0])])
    capsys.readouterr()
    return status


OUTPUT_FAULTS = [
    pytest.param(dead_worker, 3, id="worker killed: exit 3, input named",
                 marks=[pytest.mark.linux_only, skip_under_sanitizer]),
    pytest.param(dead_worker_api, 3, id="worker killed under to_parquet",
                 marks=[pytest.mark.linux_only, skip_under_sanitizer]),
    pytest.param(file_size_limit("--parquet"), 2, id="ulimit -f under --parquet", marks=pytest.mark.linux_only),
    pytest.param(file_size_limit("--csv"), 2, id="ulimit -f under --csv", marks=pytest.mark.linux_only),
    pytest.param(interrupted(1), 130, id="interrupted, one process"),
    pytest.param(interrupted(2), 130, id="interrupted, a pool", marks=skip_under_sanitizer),
    pytest.param(bogus_codec, 2, id="unknown compression"),
    pytest.param(csv_of_missing_input, 2, id="--csv of a missing input"),
    pytest.param(csv_of_unknown_tag, 2, id="--csv with an unknown tag"),
]


@pytest.mark.parametrize("case, status", OUTPUT_FAULTS)
def test_a_failed_output_leaves_nothing(tmp_path, logs_dir, case, status, capsys):
    assert case(tmp_path, logs_dir, capsys) == status
    # No part, no empty or footer-less file, no temporary, no empty dataset directory.
    assert left_in(tmp_path, "in") == []


def test_a_dataset_is_marked_complete_last(tmp_path, logs_dir):
    out = tmp_path / "out"
    summary = logs.to_parquet(logs_dir[::2], out, [35], workers=1)
    assert left_in(out) == ["_SUCCESS", "_common_metadata", "part-00000.parquet", "part-00001.parquet"]
    assert os.path.getmtime(out / "_SUCCESS") >= max(os.path.getmtime(path) for path in summary.files)
    # A replacement keeps the old dataset until it fails, and replaces it whole when it succeeds.
    with pytest.raises(KeyboardInterrupt):
        logs.to_parquet(logs_dir[::2], out, [35], workers=1, overwrite=True, progress=interrupt)
    assert pq.read_table(out).num_rows == summary.rows
    logs.to_parquet(logs_dir[:1], out, [35], workers=1, overwrite=True)
    assert left_in(out) == ["_SUCCESS", "_common_metadata", "part-00000.parquet"]


def interrupt(count):
    raise KeyboardInterrupt


# ---- one input that cannot be read among several -------------------------------------------------

def parquet_rows(out, err, tmp_path):
    metadata = pq.read_schema(tmp_path / "out" / "_common_metadata").metadata
    assert [name.endswith("bad.log.gz") for name in json.loads(metadata[b"kavlo.failed_inputs"])] == [True]
    return pq.read_table(tmp_path / "out").num_rows


def csv_rows(out, err, tmp_path):
    return pa_csv.read_csv(tmp_path / "out.csv").num_rows


def text_rows(out, err, tmp_path):
    return sum(1 for line in out.splitlines() if not line.startswith(b"#"))


def json_rows(out, err, tmp_path):
    return sum(json.loads(line).get("type") == "message" for line in out.splitlines())


def summary_rows(out, err, tmp_path):
    return int(re.search(rb"messages +(\d+)", out).group(1))


@pytest.mark.parametrize(
    "mode, rows, exact",
    [
        (["--parquet", "{out}", "--tags", "35", "--workers", "1"], parquet_rows, True),
        pytest.param(["--parquet", "{out}", "--tags", "35", "--workers", "2"], parquet_rows, True,
                     marks=skip_under_sanitizer),
        (["--csv", "{out}.csv", "--tags", "35"], csv_rows, True),
        ([], text_rows, False),
        (["--json"], json_rows, False),
        (["--summary"], summary_rows, False),
    ],
)
def test_a_failed_input_is_named_and_the_others_are_read(tmp_path, logs_dir, mode, rows, exact, capfdbinary):
    args = [arg.replace("{out}", str(tmp_path / "out")) for arg in mode]
    assert cli.main([*args, *map(str, logs_dir)]) == 2
    out, err = capfdbinary.readouterr()
    assert b"cannot read '" + str(logs_dir[1]).encode() + b"'" in err
    good = rows_of(logs_dir[0]) + rows_of(logs_dir[2])
    got = rows(out, err, tmp_path)
    # The text modes show what the bad file gave before its fault; tables keep none of its rows.
    assert got == good if exact else got >= good


def test_to_parquet_lists_failed_inputs(tmp_path, logs_dir):
    summary = logs.to_parquet([*logs_dir, tmp_path / "missing.log"], tmp_path / "out", [35], workers=1)
    assert set(summary.failed_inputs) == {str(logs_dir[1]), str(tmp_path / "missing.log")}
    assert summary.rows == pq.read_table(tmp_path / "out").num_rows == rows_of(logs_dir[0]) + rows_of(logs_dir[2])


# ---- file names that are not UTF-8 ---------------------------------------------------------------

@pytest.mark.parametrize(
    "name",
    [b"plain.log", b"\xff.log", b"caf\xc3\xa9.log", b"lit\\x41.log", b"back\\slash\xfe.log"],
    ids=["plain", "not UTF-8", "UTF-8", "looks escaped", "backslash and not UTF-8"],
)
@pytest.mark.parametrize("mode", ["to_parquet", "--parquet", "--csv"])
def test_file_names_are_stored_losslessly(tmp_path, name, mode, capsys):
    path = os.path.join(os.fsencode(tmp_path), name)
    with open(path, "wb") as file:
        file.write(timestamped_log(20, seed=4))
    text_name = os.fsdecode(path)
    out = tmp_path / "out"
    if mode == "to_parquet":
        logs.to_parquet([path], out, [35], workers=1)
    else:
        assert cli.main([mode, str(out), "--tags", "35", text_name]) == 0, capsys.readouterr().err
    table = pq.read_table(out) if mode != "--csv" else pa_csv.read_csv(out)
    sources = set(table.column("source").to_pylist())
    assert {stored_name(str(source)) for source in sources} == {text_name}
    if b"\\" not in name and name.isascii():
        assert sources == {text_name}  # plain names are stored as they are


# ---- smaller faults of the same outputs ----------------------------------------------------------

class Terminal(io.StringIO):
    def isatty(self):
        return True


def report_after_bar(tmp_path, logs_dir, capsys, monkeypatch):
    monkeypatch.setattr(_cli_progress, "PROGRESS_THRESHOLD", 0)
    monkeypatch.setattr(_cli_progress, "_INTERVAL", 0)
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    big = tmp_path / "in" / "big.log"
    big.write_bytes(timestamped_log(400, seed=7))
    assert cli.main(["--parquet", str(tmp_path / "out"), "--tags", "35", "--workers", "1",
                     "--chunk-size", "4096", str(big)]) == 0
    drawn = terminal.getvalue()
    assert "[" in drawn  # a bar was drawn
    # What a terminal shows: each line's text after its last carriage return, erasures dropped.
    shown = [line.rsplit("\r", 1)[-1].replace("\x1b[K", "") for line in drawn.split("\n")]
    assert any(line.startswith("kavlo: wrote") for line in shown), shown


def executor_progress(tmp_path, logs_dir, capsys, monkeypatch):
    read = []
    with ThreadPoolExecutor(2) as pool:
        logs.to_parquet(logs_dir[::2], tmp_path / "out", [35], executor=pool, progress=read.append)
    assert read and all(count > 0 for count in read)  # increments, not totals
    assert sum(read) == sum(path.stat().st_size for path in logs_dir[::2])


def closed_stream(shell, args, text):
    def case(tmp_path, logs_dir, capsys, monkeypatch):
        given = [str(logs_dir[0]) if arg == "{in}" else str(tmp_path / arg) if arg == "out.csv" else arg
                 for arg in args]
        done = kavlo_command(given, tmp_path / "in", shell=shell)
        assert b"Traceback" not in done.stderr and text in done.stderr, done.stderr
        assert done.returncode == 2
    return case


def broken_pipe(target):
    def case(tmp_path, logs_dir, capsys, monkeypatch):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            done = kavlo_command(["--csv", target, "--tags", "35", logs_dir[0]], tmp_path / "in", stdout=write_end)
        finally:
            os.close(write_end)
        assert done.returncode == 141, done.stderr
        assert b"Broken pipe" not in done.stderr
    return case


def csv_from_stdin_has_source(tmp_path, logs_dir, capsys, monkeypatch):
    monkeypatch.setattr(sys, "stdin", io.TextIOWrapper(io.BytesIO(gzip.decompress(logs_dir[0].read_bytes()))))
    assert cli.main(["--csv", str(tmp_path / "out.csv"), "--tags", "35", "-"]) == 0
    table = pa_csv.read_csv(tmp_path / "out.csv")
    assert table.column_names[0] == "source" and set(table.column("source").to_pylist()) == {"-"}


def json_names_refused(tmp_path, logs_dir, capsys, monkeypatch):
    assert cli.main(["--json", "--names", str(logs_dir[0])]) == 2
    assert "--names" in capsys.readouterr().err


def csv_dash_is_stdout(tmp_path, logs_dir, capsys, monkeypatch):
    done = kavlo_command(["--csv", "-", "--tags", "35", logs_dir[0]], tmp_path)
    assert done.returncode == 0 and left_in(tmp_path, "in") == []
    assert done.stdout.startswith(b'"source","offset"') and done.stdout.count(b"\n") == 1 + rows_of(logs_dir[0])


def overwrite_names_force(tmp_path, logs_dir, capsys, monkeypatch):
    args = ["--parquet", str(tmp_path / "out"), "--tags", "35", str(logs_dir[0])]
    assert cli.main(args) == 0
    capsys.readouterr()
    assert cli.main(args) == 2
    err = capsys.readouterr().err
    assert "--force" in err and "overwrite=True" not in err
    for target in ("out.csv",):
        (tmp_path / target).write_bytes(b"kept")
        assert cli.main(["--csv", str(tmp_path / target), "--tags", "35", str(logs_dir[0])]) == 2
        assert "--force" in capsys.readouterr().err and (tmp_path / target).read_bytes() == b"kept"


def bad_arguments(tmp_path, logs_dir, capsys, monkeypatch):
    source = os.fsencode(logs_dir[0])
    assert logs.to_parquet(source, os.fsencode(tmp_path / "one"), [35], workers=1).rows == rows_of(logs_dir[0])
    assert logs.to_parquet([source], tmp_path / "list", [35], workers=1).rows == rows_of(logs_dir[0])
    for sources, text in [(5, "sources must be a path"), ([5], "sources holds 5"), ([None], "sources holds None")]:
        with pytest.raises(TypeError, match=text):
            logs.to_parquet(sources, tmp_path / "bad", [35])
    with pytest.raises(ValueError, match="batch_size"):
        logs.to_parquet([source], tmp_path / "bad", [35], batch_size=2**63)
    with pytest.raises(TypeError, match="path must be"):
        logs.to_parquet([source], 5, [35])
    assert not (tmp_path / "bad").exists()


SMALLER_FAULTS = [
    pytest.param(report_after_bar, id="report on its own line after the bar"),
    pytest.param(executor_progress, id="progress with executor="),
    pytest.param(closed_stream("exec <&-;", ["-"], b"standard input is closed"), id="closed stdin, text",
                 marks=pytest.mark.linux_only),
    pytest.param(closed_stream("exec <&-;", ["--csv", "out.csv", "--tags", "35", "-"], b"standard input is closed"),
                 id="closed stdin, --csv", marks=pytest.mark.linux_only),
    pytest.param(closed_stream("exec >&-;", ["{in}"], b"standard output is closed"), id="closed stdout, text",
                 marks=pytest.mark.linux_only),
    pytest.param(closed_stream("exec >&-;", ["--csv", "-", "--tags", "35", "{in}"], b"standard output is closed"),
                 id="closed stdout, --csv -", marks=pytest.mark.linux_only),
    pytest.param(broken_pipe("/dev/stdout"), id="--csv /dev/stdout into a closed pipe", marks=pytest.mark.linux_only),
    pytest.param(broken_pipe("-"), id="--csv - into a closed pipe", marks=pytest.mark.linux_only),
    pytest.param(csv_from_stdin_has_source, id="--csv from stdin has a source column"),
    pytest.param(json_names_refused, id="--json --names refused"),
    pytest.param(csv_dash_is_stdout, id="--csv - is standard output"),
    pytest.param(overwrite_names_force, id="a refusal names --force"),
    pytest.param(bad_arguments, id="paths as bytes, bad arguments named"),
]


@pytest.mark.parametrize("case", SMALLER_FAULTS)
def test_smaller_output_faults(tmp_path, logs_dir, case, capsys, monkeypatch):
    case(tmp_path, logs_dir, capsys, monkeypatch)
