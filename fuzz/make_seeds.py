"""Writes the seed corpus of every fuzz target: synthetic frames, plus a few real ones when present."""
import argparse
import pathlib

SOH = b"\x01"
HERE = pathlib.Path(__file__).resolve().parent
REAL_CORPUS = pathlib.Path("/work/shared/corpus")
REAL_PER_FILE = 2


def frame(begin_string, body):
    """A valid frame; `body` is written with '|' for SOH and should start with 35= and end with '|'."""
    body = body.replace(b"|", SOH)
    head = b"8=" + begin_string + SOH + b"9=" + str(len(body)).encode() + SOH + body
    return head + b"10=%03d" % (sum(head) % 256) + SOH


def synthetic_frames():
    return {
        "heartbeat42": frame(b"FIX.4.2", b"35=0|"),
        "logon44": frame(b"FIX.4.4", b"35=A|34=1|49=SENDER|56=TARGET|98=0|108=30|"),
        "fixt11": frame(b"FIXT.1.1", b"35=X|1128=9|268=1|279=0|270=101.25|"),
        "data_field": frame(b"FIX.4.4", b"35=B|95=5|96=ab|cd|58=x|"),
        "extra_tag": frame(b"FIX.4.4", b"35=B|9000=3|9001=a|b|"),
        "empty_msg_type": frame(b"FIX.4.2", b"35=|"),
        "malformed_tags": frame(b"FIX.5.0SP2", b"35=0|x=1||=5|0035=7|"),
        "bad_checksum": frame(b"FIX.4.2", b"35=0|")[:-4] + b"000" + SOH,
        "short_checksum": b"8=FIX.4.2\x019=5\x0135=0\x0110=16\x01" + frame(b"FIX.4.2", b"35=0|"),
        "too_large": b"8=FIX.4.4\x019=4294967266\x01",
        "huge_length": b"8=FIX.4.4\x019=9999999999\x0135=0\x01",
        "length_before_data": frame(b"FIX.4.4", b"35=B|95=4294967295|96=ab|"),
        "garbage_then_frame": b"garbage8=FI" + frame(b"FIX.4.2", b"35=0|"),
        # A truncated order whose declared end falls on the CheckSum of the heartbeat behind it.
        "overstated_length": b"8=FIX.4.2\x019=33\x0135=D\x0149=TRUNC\x01" + frame(b"FIX.4.2", b"35=0|"),
        # A corrupted frame whose data field holds a whole valid frame.
        "frame_in_data_field": frame(b"FIX.4.4", b"35=B|95=26|96=" + frame(b"FIX.4.2", b"35=0|").replace(SOH, b"|")
                                     + b"|")[:-4] + b"000" + SOH,
    }


def real_frames():
    """The first few frames of each real capture, when the captures are present."""
    frames = {}
    if not REAL_CORPUS.is_dir():
        return frames
    for path in sorted(REAL_CORPUS.glob("fix.*")):
        pieces = path.read_bytes()[: 1 << 16].split(b"8=FIX")[1 : 1 + REAL_PER_FILE]
        for index, piece in enumerate(pieces):
            frames[f"real-{path.name}-{index}"] = b"8=FIX" + piece
    return frames


def stream_script(data, ops):
    """A stream-target input: script length, tag choice, script bytes, data bytes."""
    return bytes([len(ops), 1]) + bytes(ops) + data


def feed(size):
    return (size - 1) << 3  # feed 1..32 bytes


TAKE, DRAIN, PEEK, DROP, DESTROY = 3, 4 | 8, 5 | 8, 6, 7


def _declaring(begin_string, body, declared):
    """A frame whose BodyLength says `declared`, its CheckSum right over the bytes as written."""
    head = b"8=" + begin_string + b"\x019=%d\x01" % declared + body
    return head + b"10=%03d\x01" % (sum(head) % 256)


def log_engine_seeds(frames):
    """Log-engine inputs: flags (delimiter, strict, line start), four chunk sizes, then a short log."""
    heartbeat, logon = frames["heartbeat42"], frames["logon44"]
    logs = {
        "timestamped": b"20231218-10:11:12.123 : " + logon + b"\n2023-12-18 10:11:13,001 INFO " + heartbeat
                       + b"\r\n12:00:01 : " + heartbeat + b"\n",
        "garbled": b"start\n" + logon[:30] + b"\n8=FIX junk 8=FI" + heartbeat + b"\nx " + frames["bad_checksum"]
                   + b"\n\n" + frames["garbage_then_frame"],
        "two_per_line": b"<- " + heartbeat + logon + b"\r\n-> " + frames["data_field"] + b"tail",
        "waiting_frame": b"T1 " + heartbeat + b"\n" + b"8=FIX.4.2\x019=500\x0135=0\x01junk\nfoo " + heartbeat + b"end",
        "mid_line": b"9=5\x01garble " + frames["fixt11"] + b"\r\n" + frames["short_checksum"],
        # Read with repair: a line with no final delimiter, one whose BodyLength is off (CheckSum right).
        "near_misses": heartbeat[:-1] + b"\n" + _declaring(b"FIX.4.4", b"35=0\x0158=x\x01", 40) + b"\r\n"
                       + heartbeat[:-1] + logon + b"\n" + heartbeat[:-1],
    }
    delimiters = {"soh": (0, SOH), "pipe": (1, b"|"), "caret": (2, b"^A")}
    seeds = {}
    for index, (name, log) in enumerate(logs.items()):
        for form, (code, delimiter) in delimiters.items():
            repair = name == "near_misses"  # without strict, so the repair check (e) runs
            flags = code | (4 if index % 2 and not repair else 0) | 8 | (64 if repair else 0)
            sizes = bytes([0, 6, 40, 255]) if code != 1 else bytes([2, 2, 17, 99])
            seeds[f"{name}-{form}"] = bytes([flags]) + sizes + log.replace(SOH, delimiter)
    return seeds


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--out", type=pathlib.Path, default=HERE / "corpus")
    out = parser.parse_args().out

    frames = synthetic_frames() | real_frames()
    stream_data = b"".join(frames[k] for k in ("heartbeat42", "garbage_then_frame", "bad_checksum", "data_field"))
    streams = {
        "one_feed": stream_script(stream_data, [2 | (15 << 3), DRAIN]),
        "trickle": stream_script(stream_data, [feed(1), TAKE] * 60 + [DRAIN]),
        "peek_drop": stream_script(stream_data, [feed(20), PEEK, feed(32), PEEK, DROP, feed(9), DRAIN, DROP]),
        "destroy_early": stream_script(stream_data, [feed(30), DRAIN, DESTROY]),
        "too_large": stream_script(b"8=FIX.4.2\x019=2000000\x0135=0\x01" + frames["heartbeat42"], [feed(25), DRAIN]),
        "overstated_length": stream_script(frames["overstated_length"] + frames["frame_in_data_field"],
                                           [feed(30), TAKE, feed(32), DRAIN, feed(32), feed(32), DRAIN]),
    }

    plan = {"scanner": frames, "tokenizer": frames, "python_layer": frames, "stream": streams,
            "log_engine": log_engine_seeds(frames)}
    for target, seeds in plan.items():
        directory = out / target
        directory.mkdir(parents=True, exist_ok=True)
        for name, data in seeds.items():
            (directory / f"seed-{name}").write_bytes(data)


if __name__ == "__main__":
    main()
