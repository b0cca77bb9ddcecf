"""Progress of the long calls: off by default; True prints to standard
error, a callable receives (done, total)."""
from __future__ import annotations

import sys
import time
from typing import Callable, Optional, Union

ProgressArgument = Union[bool, Callable[[int, int], None], None]


class Progress:
    """Reports done/total at most a few times a second, and once at the end."""

    def __init__(self, progress: ProgressArgument, what: str, total: int) -> None:
        self._callback: Optional[Callable[[int, int], None]] = None
        if callable(progress):
            self._callback = progress
        elif progress:
            self._callback = self._print
        self._what = what
        self._total = total
        self._done = 0
        self._last = 0.0

    @property
    def reporting(self) -> bool:
        """Whether anything is reported."""
        return self._callback is not None

    def _print(self, done: int, total: int) -> None:
        share = 100.0 * done / total if total else 100.0
        end = "\n" if done >= total else ""
        sys.stderr.write(f"\r{self._what}: {done}/{total} ({share:.1f}%){end}")
        sys.stderr.flush()

    def advance(self, count: int) -> None:
        if self._callback is None:
            return
        self._done += count
        now = time.monotonic()
        if self._done >= self._total or now - self._last >= 0.25:
            self._last = now
            self._callback(self._done, self._total)
