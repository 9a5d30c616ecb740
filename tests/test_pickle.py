"""RawMessage and the log records pickle and copy: unpickled, a message equals the original field for field."""

import copy
import pickle
import random
from concurrent.futures import ProcessPoolExecutor

import pytest

import kavlo
from kavlo import MessageStream, RawMessage, Tokenizer
from kavlo.logs import LogGarble, LogMessage, LogText, read
from support import frame

SOH = b"\x01"


def messages(rng, extra_length_tags):
    """Frames with data fields that hold SOH, behind a built-in length tag (95/96) or an extra one."""
    out = []
    for index in range(60):
        fields = [b"35=D", b"34=%d" % index]
        for _ in range(rng.randrange(3)):
            data = bytes(rng.choice(b"ab\x01=9") for _ in range(rng.randrange(0, 12)))
            length = rng.choice([95, *extra_length_tags])
            fields += [b"%d=%d" % (length, len(data)), b"%d=" % (length + 1) + data]
        out.append(frame(SOH.join(fields) + SOH))
    return out


@pytest.mark.parametrize("extra_length_tags", [(), (9000,), (9000, 9100)])
def test_messages_pickle_and_copy_field_for_field(extra_length_tags):
    rng = random.Random(len(extra_length_tags))
    stream = MessageStream(extra_length_tags=extra_length_tags)
    for data in messages(rng, extra_length_tags or (95,)):
        stream.feed(data)
    found = [item for item in iter(stream.next_message, None)]
    assert len(found) == 60 and all(type(item) is RawMessage for item in found)
    for message in found:
        for again in (*(pickle.loads(pickle.dumps(message, p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)),
                      copy.copy(message), copy.deepcopy(message)):
            assert type(again) is RawMessage
            assert again.bytes == message.bytes and again.entries() == message.entries()


def test_log_records_pickle(tmp_path):
    data = b"12:00 " + frame(b"35=0\x01") + b"\n35=D\x0149=X\x01\nnot a frame\n"
    records = list(read([data]))
    assert [type(r) for r in records] == [LogMessage, LogGarble, LogText]
    again = pickle.loads(pickle.dumps(records))
    assert again[0].message.entries() == records[0].message.entries()
    assert again[0][:2] == records[0][:2] and again[1:] == records[1:]


def _msg_type(message):
    return message.get(35)


def test_messages_go_to_a_process_pool():
    message = Tokenizer(extra_length_tags=[9000]).tokenize(frame(b"35=D\x019000=3\x019001=a\x01b\x01"))
    with ProcessPoolExecutor(1) as pool:
        assert pool.submit(_msg_type, message).result() == b"D"
        assert pool.submit(copy.copy, message).result().entries() == message.entries()


def test_registered_once_a_core_class_is_handed_out(run_python):
    run_python(
        """
import pickle, kavlo
message = kavlo.Tokenizer().tokenize(b"8=FIX.4.2\\x019=5\\x0135=0\\x0110=161\\x01")
assert pickle.loads(pickle.dumps(message)).entries() == message.entries()
"""
    )
