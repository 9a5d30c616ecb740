"""The number of CPUs this process may run on: the default count of kavlo's worker processes."""

from __future__ import annotations

import os

__all__ = ["usable_cpus"]


def usable_cpus() -> int:
    """The CPUs this process may use: os.process_cpu_count() (Python 3.13, which follows the
    affinity mask and PYTHON_CPU_COUNT), else the size of the affinity mask where the platform
    has one (Linux: taskset, cgroup cpusets), else os.cpu_count(); at least 1."""
    counter = getattr(os, "process_cpu_count", None)
    if counter is not None:
        count: int | None = counter()
    elif hasattr(os, "sched_getaffinity"):
        count = len(os.sched_getaffinity(0))
    else:
        count = os.cpu_count()
    return max(count or 1, 1)
