"""The threads of the library's long calls: the caller's budget.

The library shares a long call's work between the calling thread and the
workers of one pool it keeps (see the threads' section of
distance_matrix.h). By default a call uses as many threads as the CPUs the
process may run on (its affinity mask, lowered to a cgroup CPU quota),
capped by the environment variable ``DISTANCE_MATRIX_THREADS``;
:func:`set_thread_count` sets the count for the process, and the
``workers=`` argument of :func:`~distance_matrix.nearest`,
:func:`~distance_matrix.within`, :func:`~distance_matrix.cross` and
:func:`~distance_matrix.condensed` for one call, as SciPy's ``workers``.
"""
from __future__ import annotations

import contextlib
from typing import Iterator, Optional

import numpy as np

from ._library import call, check

__all__ = ["set_thread_count", "thread_count"]

_INT32_MAX = 2**31 - 1
# dm_set_local_thread_count's DM_EVERY_PROCESSOR.
_EVERY_PROCESSOR = -1


def _integer(value, what: str) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}")
    return int(value)


def set_thread_count(n: int) -> None:
    """Sets the most threads the library's calls use in this process: ``n``
    (1: each call on its calling thread alone; more than the CPUs is
    allowed, above 1024 taken as 1024), or the default for 0. A negative
    ``n`` raises :class:`distance_matrix.Error` with status BAD_ARGUMENT."""
    count = _integer(n, "the thread count")
    check(call("dm_set_thread_count")(min(count, _INT32_MAX)), "set_thread_count")


def thread_count() -> int:
    """The most threads a call made now from this thread uses."""
    return int(call("dm_thread_count")())


def _local_count(workers: Optional[int]) -> int:
    """The C count for ``workers``: 0 (the process's count) for None, every
    CPU for -1, at most n for n >= 1; ValueError for the others."""
    if workers is None:
        return 0
    count = _integer(workers, "workers")
    if count == -1:
        return _EVERY_PROCESSOR
    if count < 1:
        raise ValueError(f"workers must be None, -1 or at least 1, not {workers}")
    return min(count, _INT32_MAX)


@contextlib.contextmanager
def calls_with_workers(workers: Optional[int]) -> Iterator[None]:
    """The calls made inside use ``workers`` threads as SciPy's ``workers``
    (None: the library's setting; -1: every CPU the process may use; n: at
    most n): the calling thread's own count, put back as it was on leaving.
    Checks ``workers`` before anything runs."""
    count = _local_count(workers)
    if count == 0:
        yield
        return
    previous = int(call("dm_local_thread_count")())
    check(call("dm_set_local_thread_count")(count), "workers")
    try:
        yield
    finally:
        call("dm_set_local_thread_count")(previous)
