"""The native readers of tables, --summary and --json run without the interpreter lock: threads get
correct tables at once, and a reader fed from two threads refuses the second call cleanly."""

import threading

import pytest

from kavlo import _columns, _logs, logs
from log_corpus import LazyModule, timestamped_log

pa = LazyModule("pyarrow")

TAGS = ["MsgType", "MsgSeqNum", "SendingTime", "Symbol", "Price", 9001]


@pytest.fixture(scope="module")
def two_logs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("threads")
    paths = [folder / "a.log", folder / "b.log"]
    for seed, path in enumerate(paths):
        path.write_bytes(timestamped_log(4000, seed=seed, damage=0.05))
    return paths


def in_threads(*runs):
    """Each callable in a thread of its own, started together; their results, in order."""
    results = [None] * len(runs)
    barrier = threading.Barrier(len(runs))

    def run(index):
        barrier.wait()
        results[index] = runs[index]()

    threads = [threading.Thread(target=run, args=(index,)) for index in range(len(runs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return results


# (the log of each of the two threads)
PAIRS = [(0, 0), (0, 1)]


# Batches of 300 rows have small buffers, copied out under the lock; those of 2500 rows have
# buffers of 16 KiB and more, copied out after it is released: the tables must be those of the
# small batches.
@pytest.mark.parametrize("batch_size", [300, 2500])
@pytest.mark.parametrize("first, second", PAIRS)
def test_two_threads_running_to_arrow_get_the_tables_of_one(two_logs, first, second, batch_size):
    expected = [logs.to_arrow(path, TAGS, batch_size=300) for path in two_logs]
    got = in_threads(*(lambda index=index: logs.to_arrow(two_logs[index], TAGS, batch_size=batch_size)
                       for index in (first, second)))
    assert got[0].equals(expected[first]) and got[1].equals(expected[second])
    assert got[0].schema.metadata == expected[first].schema.metadata


def columns_reader():
    return _columns.Reader([35, 34, 55], b"sis", 64)


# (a reader, and what a second thread does to it while the first feeds it)
SHARED = [
    (columns_reader, lambda reader, chunk: reader.feed(chunk)),
    (columns_reader, lambda reader, chunk: reader.past_end),
    (lambda: _logs.Reader(output="summary"), lambda reader, chunk: reader.feed(chunk)),
    (lambda: _logs.Reader(output="summary"), lambda reader, chunk: reader.summary()),
    (lambda: _logs.Reader(output="json"), lambda reader, chunk: reader.feed(chunk)),
    (lambda: _logs.Reader(output="json"), lambda reader, chunk: reader.position),
]


@pytest.mark.parametrize("make, other", SHARED)
def test_a_reader_fed_from_two_threads_refuses_the_second_call(make, other):
    chunk = timestamped_log(3000, seed=5)
    reader = make()
    feeding = threading.Event()
    refused = []
    unexpected = []

    def feed():
        feeding.set()
        for _ in range(40):
            try:
                reader.feed(chunk)
            except RuntimeError as error:  # the other thread's feed was running
                (refused if "already in use" in str(error) else unexpected).append(error)

    def meddle():
        feeding.wait()
        while feeder.is_alive() and len(refused) < 3:
            try:
                other(reader, chunk)
            except RuntimeError as error:
                (refused if "already in use" in str(error) else unexpected).append(error)

    feeder = threading.Thread(target=feed)
    meddler = threading.Thread(target=meddle)
    feeder.start()
    meddler.start()
    feeder.join()
    meddler.join()
    assert not unexpected
    assert refused  # the feeding thread let the lock go while the engine ran
