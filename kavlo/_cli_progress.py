"""A one-line progress bar on stderr for the command line, redrawn at most a few times a second."""

from __future__ import annotations

from time import perf_counter
from typing import TextIO

# Inputs smaller than this finish too quickly for a bar to help.
PROGRESS_THRESHOLD = 64 * 1024 * 1024
_INTERVAL = 0.25
_WIDTH = 30


class Progress:
    """Draws the bytes read so far of one input, and a bar when its size is known."""

    def __init__(self, out: TextIO, name: str, total: int | None) -> None:
        self._out = out
        self._name = name
        self._total = total
        self._start = perf_counter()
        self._next_draw = self._start + _INTERVAL
        self._drawn = False

    def update(self, done: int) -> None:
        now = perf_counter()
        if now < self._next_draw or done < PROGRESS_THRESHOLD:
            return
        self._next_draw = now + _INTERVAL
        rate = done / max(now - self._start, 1e-9) / 1e6
        if self._total:
            share = min(done / self._total, 1.0)
            filled = int(share * _WIDTH)
            bar = "#" * filled + "-" * (_WIDTH - filled)
            text = f"{self._name} [{bar}] {share * 100:5.1f}% {done / 1e6:,.0f} MB {rate:,.0f} MB/s"
        else:
            text = f"{self._name} {done / 1e6:,.0f} MB {rate:,.0f} MB/s"
        self._out.write("\r" + text + "\x1b[K")
        self._out.flush()
        self._drawn = True

    def close(self) -> None:
        if self._drawn:
            self._out.write("\r\x1b[K")
            self._out.flush()
            self._drawn = False
