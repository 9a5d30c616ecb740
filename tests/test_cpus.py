"""The default count of worker processes follows the CPUs this process may run on (its affinity mask)."""

import os

import pytest

from kavlo import _cpus, _parquet, logs
from log_corpus import timestamped_log

MISSING = object()

# (os.process_cpu_count, os.sched_getaffinity, os.cpu_count, usable_cpus())
CASES = [
    (lambda: 3, lambda pid: {0, 1, 2, 3, 4}, lambda: 64, 3),  # Python 3.13 and later
    (MISSING, lambda pid: {4, 5}, lambda: 64, 2),  # an affinity mask (taskset, a cgroup cpuset)
    (MISSING, MISSING, lambda: 8, 8),  # no mask on this platform
    (MISSING, MISSING, lambda: None, 1),  # nothing known
    (lambda: None, MISSING, lambda: 8, 1),
]


def patch(monkeypatch, name, value):
    if value is MISSING:
        monkeypatch.delattr(os, name, raising=False)
    else:
        monkeypatch.setattr(os, name, value, raising=False)


@pytest.mark.parametrize("process_cpu_count, sched_getaffinity, cpu_count, expected", CASES)
def test_usable_cpus(monkeypatch, process_cpu_count, sched_getaffinity, cpu_count, expected):
    patch(monkeypatch, "process_cpu_count", process_cpu_count)
    patch(monkeypatch, "sched_getaffinity", sched_getaffinity)
    patch(monkeypatch, "cpu_count", cpu_count)
    assert _cpus.usable_cpus() == expected


def test_to_parquet_starts_one_worker_per_usable_cpu(monkeypatch, tmp_path):
    monkeypatch.delattr(os, "process_cpu_count", raising=False)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {7, 9}, raising=False)
    monkeypatch.setattr(os, "cpu_count", lambda: 64)
    counts = []

    def run(jobs, count, executor, progress):  # the jobs run here: only the count of workers is looked at
        counts.append(count)
        return [_parquet._write_part(job) for job in jobs]

    monkeypatch.setattr(_parquet, "_run", run)
    paths = []
    for index in range(4):
        paths.append(tmp_path / f"{index}.log")
        paths[-1].write_bytes(timestamped_log(20, seed=index))
    assert logs.to_parquet(paths, tmp_path / "out", ["MsgType"]).rows == 80
    assert counts == [2]
