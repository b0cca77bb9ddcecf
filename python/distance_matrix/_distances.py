"""Distances of point sets as numpy arrays, each computed by the C calls."""
from __future__ import annotations

import ctypes
import os
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Any, Callable, Iterator, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._arrays import float32_values, output_array, pointer
from ._library import Status, call, check, library
from ._mapped_files import FileRows, open_rows
from ._points import Points, PointsLike, as_points
from ._progress import Progress, ProgressArgument
from ._threads import calls_with_workers

__all__ = ["pair_count", "condensed", "blocks", "cross", "nearest", "within", "pair_index",
           "pair_of", "format_distances", "write_matrix"]

# Pairs per C call when filling an array: 64 MB of distances, so that
# progress moves and memory-mapped output is written in pieces.
_PAIRS_PER_CALL = 1 << 24
# Rows per call of the row-wise calls.
_ROWS_PER_CALL = 1 << 14
# Bytes of output (both arrays) per call of nearest into memory-mapped
# files. One call's answers land in its rows in the order of the library's
# index, all over its range of the output; a page of the file written back
# to the disk while the call runs is written again when a later row of it
# comes. Where the range's output exceeds what the system lets stay unwritten
# (by default a fifth of the available memory), the pages are written over
# and over: 10^8 points, k = 16, in one call into two open_memmap files of
# 6.4 GB took more than five minutes at the disk's 0.6 GB/s (stopped). An
# eighth of the memory stays within that, and larger calls share more of
# the index's walks: on the 23 GB machine, calls of 1 GB took 38.5 s for the
# rows, of 2 GB 28.8 s and of 3 GB 24.9 s. Where the rows go through the
# files from buffers (_mapped_files), two calls' worth of buffers is held,
# a quarter of the memory, and the same size still pays: answered into
# memory, calls of 2.2e7 rows of the 10^8 took 12.5 s for the rows on the
# busy machine, of 8e6 rows 16.0 s. Where the memory cannot be asked, 1 GB.
_MAPPED_BYTES_LEAST = 1 << 30


def _mapped_bytes_per_call() -> int:
    """Bytes of output per call of nearest into memory-mapped files: an
    eighth of the machine's memory, at least 1 GB."""
    try:
        memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    except (AttributeError, ValueError, OSError):
        return _MAPPED_BYTES_LEAST
    return max(_MAPPED_BYTES_LEAST, memory // 8)


# Distances per call of format_distances: lines of 28 MB at most.
_TEXTS_PER_CALL = 1 << 20


def _points(points: PointsLike, what: str) -> Points:
    """Points, or an n x 2 array made into Points by from_array's rule."""
    return as_points(points, what)


def pair_count(n: int) -> int:
    """The number of pairs of n points, n (n - 1) / 2 (0 for n < 2), by the
    library (dm_pair_count). TypeError unless n is an integer, ValueError
    unless it is one of 32 bits, as every point count is."""
    if isinstance(n, (bool, np.bool_)) or not isinstance(n, (int, np.integer)):
        raise TypeError(f"n must be an integer, not {type(n).__name__}")
    if not -2**31 <= int(n) <= 2**31 - 1:
        raise ValueError(f"n = {n} is outside -2^31 to 2^31 - 1")
    return int(call("dm_pair_count")(int(n)))


def _fill_pairs(points: Points, first: int, out: np.ndarray) -> int:
    """out = the distances of pairs first, first + 1, ...; the status."""
    return call("dm_distances")(points.handle, first, out.size,
                                pointer(out, ctypes.c_float))


def condensed(points: PointsLike, out: Optional[np.ndarray] = None, *,
              progress: ProgressArgument = False, workers: Optional[int] = None) -> np.ndarray:
    """Every pair's distance, float32, in the order of SciPy's ``pdist``:
    entry k is the distance of pair number k, (0, 1), (0, 2), ...,
    (n - 2, n - 1), the bits of the text on line k + 2 of the matrix file,
    so ``scipy.spatial.distance.squareform(condensed(points))`` is the
    square matrix.

    ``out``: a C-contiguous writable float32 array of n (n - 1) / 2 entries
    to fill, such as ``numpy.lib.format.open_memmap(path, mode="w+",
    dtype=numpy.float32, shape=(pairs,))``: the distances then go to disk in
    pieces of 64 MB, in bounded memory. Returns the filled array.

    ``workers``: the threads the library's calls use, as SciPy's
    ``workers``: None, the library's setting (:func:`set_thread_count`,
    else the CPUs the process may run on, capped by
    ``DISTANCE_MATRIX_THREADS``); -1, every CPU the process may use; n, at
    most n. The same for :func:`cross`, :func:`nearest` and :func:`within`.

    Raises :class:`Error` with status NOT_A_NUMBER when a pair's squared
    distance is not a number: a coordinate of either point is NaN, or both
    points hold the same infinity on one axis (inf - inf); every entry has
    been written then, such pairs as NaN. Other infinities raise nothing:
    a pair with an infinite coordinate otherwise has an infinite squared
    distance, and its distance is NaN (the file's "-1.#IND0"), as for points
    more than about 1.8e19 apart.

    ``points`` may be :class:`Points` or an n x 2 array, made into Points by
    :func:`from_array`'s rule (as in every call that takes points here).
    """
    points = _points(points, "condensed")
    pairs = pair_count(points.n)
    out = output_array(out, (pairs,), np.float32, "condensed")
    report = Progress(progress, "condensed", pairs)
    failure = Status.OK
    with calls_with_workers(workers):
        for first in range(0, pairs, _PAIRS_PER_CALL):
            part = out[first:first + _PAIRS_PER_CALL]
            status = _fill_pairs(points, first, part)
            if status == Status.NOT_A_NUMBER:
                failure = Status.NOT_A_NUMBER
            else:
                check(status, "condensed")
            report.advance(part.size)
    check(failure, "condensed")
    return out


def blocks(points: PointsLike, max_bytes: int = 64 << 20, *,
           progress: ProgressArgument = False) -> Iterator[Tuple[int, np.ndarray]]:
    """The condensed distances in pieces: yields ``(first_pair, array)``,
    each a new float32 array of at most ``max_bytes`` bytes holding the
    distances of pairs first_pair, first_pair + 1, ... in order. A pair
    whose squared distance is not a number (as for :func:`condensed`)
    raises :class:`Error` (NOT_A_NUMBER) after the piece holding it."""
    points = _points(points, "blocks")
    if isinstance(max_bytes, bool) or not isinstance(max_bytes, (int, np.integer)):
        raise TypeError("max_bytes must be an integer")
    per_block = int(max_bytes) // 4
    if per_block < 1:
        raise ValueError(f"max_bytes = {max_bytes} holds no distance (4 bytes)")
    pairs = pair_count(points.n)
    report = Progress(progress, "blocks", pairs)
    for first in range(0, pairs, per_block):
        block = np.empty(min(per_block, pairs - first), dtype=np.float32)
        status = _fill_pairs(points, first, block)
        report.advance(block.size)
        yield first, block
        check(status, "blocks")


def _row_ranges(total: int, per_call: int) -> Iterator[Tuple[int, int]]:
    for first in range(0, total, per_call):
        yield first, min(per_call, total - first)


def condensed_range(points: Points, first: int, count: int) -> np.ndarray:
    """The distances of pairs first .. first + count - 1 as a new float32
    array; :class:`Error` (NOT_A_NUMBER) for a pair without a number."""
    out = np.empty(count, dtype=np.float32)
    check(_fill_pairs(points, first, out), "condensed")
    return out


def matrix_lines(points: Points, first: int, count: int) -> bytes:
    """The matrix file's lines (CR LF included) of pairs first .. first +
    count - 1, byte for byte, made by the library's writer code;
    :class:`Error` (NOT_A_NUMBER) when a pair of the run has no number."""
    # numpy's empty array: pages the call never touches are never zeroed.
    buffer = np.empty(call("dm_lines_capacity")(count), dtype=np.uint8)
    length = ctypes.c_size_t(0)
    check(call("dm_matrix_lines")(points.handle, first, count, buffer.ctypes.data, buffer.size,
                                  ctypes.byref(length)), "matrix lines")
    return buffer[:length.value].tobytes()


def _cross_into(clients: Points, facilities: Points, first: int, count: int,
                out: np.ndarray, offset: int) -> int:
    """Fills rows first ... of the cross matrix at out[offset:]; the status,
    NOT_A_NUMBER (with every entry written) or an Error for the others."""
    status = call("dm_cross_distances")(clients.handle, facilities.handle, first, count,
                                        pointer(out, ctypes.c_float, offset))
    if status != Status.NOT_A_NUMBER:
        check(status, "cross")
    return status


def cross_rows(clients: Points, facilities: Points, first: int, count: int) -> np.ndarray:
    """Rows first .. first + count - 1 of the cross matrix, a new array."""
    out = np.empty((count, facilities.n), dtype=np.float32)
    if count and facilities.n:
        check(_cross_into(clients, facilities, first, count, out, 0), "cross")
    return out


def _nearest_into(points: Points, k: int, facilities: Optional[Points], first: int,
                  count: int, indices: np.ndarray, distances: np.ndarray,
                  include_self: bool = False) -> None:
    """The answers of rows first .. first + count - 1 into indices and
    distances, from their first entries on."""
    if facilities is None:
        name = "dm_nearest_including_self" if include_self else "dm_nearest"
        function, arguments = call(name), (points.handle, k)
    else:
        function = call("dm_nearest_facilities")
        arguments = (points.handle, facilities.handle, k)
    status = function(*arguments, first, count, pointer(indices, ctypes.c_int32),
                      pointer(distances, ctypes.c_float))
    check(status, "nearest")


def nearest_rows(points: Points, k: int, facilities: Optional[Points], first: int,
                 count: int) -> Tuple[np.ndarray, np.ndarray]:
    """The neighbours of points first .. first + count - 1, new arrays."""
    indices = np.empty((count, k), dtype=np.int32)
    distances = np.empty((count, k), dtype=np.float32)
    if count:
        _nearest_into(points, k, facilities, first, count, indices, distances)
    return indices, distances


def cross(clients: PointsLike, facilities: PointsLike, out: Optional[np.ndarray] = None, *,
          progress: ProgressArgument = False, workers: Optional[int] = None) -> np.ndarray:
    """The clients x facilities cost matrix, float32 of shape (n, m): entry
    (i, j) is the distance of client i and facility j by the matrix file's
    formula (for spopt's ``PMedian.from_cost_matrix``). ``out`` and
    ``workers`` as for :func:`condensed`. A pair whose squared distance is not a number raises
    :class:`Error` (NOT_A_NUMBER) once every entry is written, such pairs
    as NaN. Either set may be an n x 2 array (:func:`from_array`'s rule)."""
    clients = _points(clients, "cross")
    facilities = _points(facilities, "cross")
    n, m = clients.n, facilities.n
    out = output_array(out, (n, m), np.float32, "cross")
    if n == 0 or m == 0:
        return out
    rows_per_call = max(1, _PAIRS_PER_CALL // m)
    report = Progress(progress, "cross", n)
    failure = Status.OK
    with calls_with_workers(workers):
        for first, count in _row_ranges(n, rows_per_call):
            if _cross_into(clients, facilities, first, count, out, first * m) != Status.OK:
                failure = Status.NOT_A_NUMBER
            report.advance(count)
    check(failure, "cross")
    return out


def _check_k(k: int) -> int:
    if isinstance(k, (bool, np.bool_)) or not isinstance(k, (int, np.integer)):
        raise TypeError(f"k must be an integer, not {type(k).__name__}")
    if int(k) < 1:
        raise ValueError(f"k must be at least 1, not {k}")
    if int(k) > 2**31 - 1:
        raise ValueError(f"k must be at most 2^31 - 1, the library's int32, not {k}")
    return int(k)


def _nearest_outputs(out: Optional[Tuple[np.ndarray, np.ndarray]], n: int,
                     k: int) -> Tuple[np.ndarray, np.ndarray]:
    """The (indices, distances) pair to fill: out's two arrays checked as
    condensed's out is (int32 and float32, shape (n, k)), and apart from
    each other, or two new arrays when out is None."""
    if out is None:
        return np.empty((n, k), dtype=np.int32), np.empty((n, k), dtype=np.float32)
    if not isinstance(out, (tuple, list)) or len(out) != 2:
        raise TypeError("nearest: out must be a pair of arrays (indices, distances), "
                        f"not {type(out).__name__}")
    indices = output_array(out[0], (n, k), np.int32, "nearest (indices)")
    distances = output_array(out[1], (n, k), np.float32, "nearest (distances)")
    if n and np.shares_memory(indices, distances):
        raise ValueError("nearest: out's indices and distances share memory")
    return indices, distances


def _nearest_rows_per_call(n: int, k: int, progress: bool, mapped: bool) -> int:
    """Rows per C call of nearest: every row in one call, whose row range
    the library shares among its threads; into memory-mapped files, an
    eighth of the memory's bytes of output a call (_mapped_bytes_per_call);
    with progress shown, about 50 calls."""
    rows = max(1, n)
    if mapped:
        rows = min(rows, max(1, _mapped_bytes_per_call() // (8 * k)))
    if progress:
        rows = min(rows, max(1 << 18, -(-n // 50)))
    return rows


def nearest(points: PointsLike, k: int, facilities: Optional[PointsLike] = None, *,
            include_self: bool = False, out: Optional[Tuple[np.ndarray, np.ndarray]] = None,
            progress: ProgressArgument = False,
            workers: Optional[int] = None) -> Tuple[np.ndarray, np.ndarray]:
    """The k nearest neighbours of every point: ``(indices, distances)``,
    int32 and float32 arrays of shape (n, k), each row ascending by the
    matrix file's distance, ties to the smaller index. A point is never its
    own neighbour (a duplicate is, at 0); a pair whose distance is not a
    number is never a neighbour; a row with fewer than k neighbours is
    padded with index -1 and distance NaN. -1 is a valid numpy index:
    ``points.x[indices]`` takes the last point for every padded entry,
    without an error, so mask the padding (``indices >= 0``) before
    indexing with it.

    With ``include_self``, each point is one of its own candidates, at 0,
    ranked by the same rule (p-median candidate lists, where a client may be
    served at its own site). With ``facilities``, each point's (client's) k
    nearest facilities by the same rules. Either set may be an n x 2 array
    (:func:`from_array`'s rule). ``workers`` as for
    :func:`condensed`.

    ``out``: the pair ``(indices, distances)`` to fill in place of new
    arrays, C-contiguous and writable, int32 and float32 of shape (n, k),
    not sharing memory, such as two
    ``numpy.lib.format.open_memmap(path, mode="w+", dtype=..., shape=(n,
    k))``: for sets whose answers exceed memory (10^8 points, k = 16: 6.4 GB
    each). Into memory-mapped files the rows are answered in calls of an
    eighth of the machine's memory in output; where a map is a shared one of
    a file that Linux names (``/proc/self/maps``), each call's rows go into
    a buffer and from there through the file while the next call runs (the
    map sees them: the file's pages are one page cache), and the pages
    written are handed to the disk and not kept; elsewhere they are stored
    into the map. Returns that pair. TypeError for a wrong dtype or a non-array,
    ValueError for a wrong shape, layout, a read-only array or two that
    overlap."""
    points = _points(points, "nearest")
    k = _check_k(k)
    if include_self and facilities is not None:
        raise ValueError("include_self is for a set's own points, not with facilities")
    n = points.n
    indices, distances = _nearest_outputs(out, n, k)
    report = Progress(progress, "nearest", n)
    mapped = isinstance(indices, np.memmap) or isinstance(distances, np.memmap)
    rows_per_call = _nearest_rows_per_call(n, k, bool(progress), mapped)
    if facilities is not None:
        facilities = _points(facilities, "nearest")

    def answer(first: int, count: int, rows_indices: np.ndarray,
               rows_distances: np.ndarray) -> None:
        _nearest_into(points, k, facilities, first, count, rows_indices, rows_distances,
                      include_self)

    outputs = (indices, distances)
    files = [open_rows(array) if mapped else None for array in outputs]
    try:
        with calls_with_workers(workers):
            _fill_rows(answer, _row_ranges(n, rows_per_call), outputs, files, report)
    finally:
        for file in files:
            if file is not None:
                file.close()
    return indices, distances


def _fill_rows(answer: Callable[..., None], ranges: Iterator[Tuple[int, int]],
               outputs: Tuple[np.ndarray, ...], files: List[Optional[FileRows]],
               report: Progress) -> None:
    """Every range of rows answered by answer(first, count, *rows): into
    the outputs themselves, except those with a file (see _mapped_files),
    whose rows go into one of two buffers in turn and from there through the
    file on a thread of their own while the next range is answered."""
    if not any(files):
        for first, count in ranges:
            answer(first, count, *(output[first:first + count] for output in outputs))
            report.advance(count)
        return
    buffers: List[List[Optional[np.ndarray]]] = [[], []]
    writes: List[Optional[Future]] = [None, None]
    with ThreadPoolExecutor(max_workers=1) as writer:
        for number, (first, count) in enumerate(ranges):
            turn = number % 2
            if writes[turn] is not None:
                writes[turn].result()
            if not buffers[turn]:
                # Only the last range is shorter than those before it.
                buffers[turn] = [np.empty((count,) + output.shape[1:], output.dtype)
                                 if file is not None else None
                                 for output, file in zip(outputs, files)]
            rows = [output[first:first + count] if buffer is None else buffer[:count]
                    for output, buffer in zip(outputs, buffers[turn])]
            answer(first, count, *rows)
            writes[turn] = writer.submit(_write_rows, files, first, rows)
            report.advance(count)
        for write in writes:
            if write is not None:
                write.result()


def _write_rows(files: List[Optional[FileRows]], first: int, rows: List[np.ndarray]) -> None:
    for file, part in zip(files, rows):
        if file is not None:
            file.write(first, part)


def _float32_radius(radius: float) -> np.float32:
    """The largest float32 not above radius: a float32 distance d satisfies
    d <= radius exactly when d <= that float, so rounding the radius down
    keeps every pair the exact comparison keeps, and no other."""
    if isinstance(radius, (bool, np.bool_)) or not isinstance(radius, (int, float, np.integer,
                                                                       np.floating)):
        raise TypeError(f"radius must be a real number, not {type(radius).__name__}")
    value = float(radius)
    if value != value or value < 0.0:
        raise ValueError(f"radius must be zero or more, not {radius}")
    with np.errstate(over="ignore"):
        single = np.float32(value)
    if float(single) > value:
        single = np.nextafter(single, np.float32(-np.inf))
    return single


def _within_rows_per_call(n: int, reporting: bool) -> int:
    """Rows per call of within: all of them in one call, which the library
    takes leaf by leaf in its index, the queries of a leaf sharing the leaves
    near it; in quarters where progress is reported. The rows of a smaller
    call share fewer of those leaves: in calls of a quarter of a set in random
    order, each leaf is gathered about four times."""
    return max(_ROWS_PER_CALL, n // 4) if reporting else max(n, 1)


def _within_probe_rows(n: int) -> int:
    """Rows whose pairs are counted first, to size the arrays: few enough to
    cost little beside the whole search, enough to tell the pairs a row
    within a few percent on points in random order."""
    return min(n, max(1024, n // 256))


def _grown(array: np.ndarray, size: int, used: int) -> np.ndarray:
    """A new array of size entries that begins with the first used of array."""
    larger = np.empty(size, dtype=array.dtype)
    larger[:used] = array[:used]
    return larger


def _trimmed(array: np.ndarray, used: int) -> np.ndarray:
    """array cut to its first used entries, in place (no other view of it
    exists: only ctypes addresses were taken)."""
    if array.size > used:
        array.resize(used, refcheck=False)
    return array


def within(points: PointsLike, radius: float, *, progress: ProgressArgument = False,
           workers: Optional[int] = None
           ) -> Union[Any, Tuple[np.ndarray, np.ndarray, np.ndarray]]:
    """Every pair of different points whose distance is at most ``radius``
    (an infinite radius is allowed), in both directions: a
    ``scipy.sparse.csr_matrix`` of shape (n, n) with the distances as its
    data (columns ascending within each row; a pair at distance 0 is stored
    as an explicit zero), or, without SciPy, the tuple ``(indptr, indices,
    data)`` of the same rows (int64, int32, float32).

    The radius is compared, exactly, with the float32 distances of the
    matrix file, not with the exact distances: a pair whose exact distance
    lies above ``radius`` while its float32 does not is kept. On a unit
    grid, ``radius=numpy.float32(numpy.sqrt(2))`` keeps the diagonal pairs
    (the float32 of sqrt 2 lies below sqrt 2), which a search on double
    distances such as SciPy's ``cKDTree.query_pairs`` leaves out.

    ``points`` may be an n x 2 array (:func:`from_array`'s rule). ``workers`` as for :func:`condensed`."""
    points = _points(points, "within")
    limit = _float32_radius(radius)
    n = points.n
    fill_call = call("dm_within")
    report = Progress(progress, "within", n)
    rows_per_call = _within_rows_per_call(n, report.reporting)
    indptr = np.zeros(n + 1, dtype=np.int64)
    indices = np.empty(0, dtype=np.int32)
    data = np.empty(0, dtype=np.float32)
    offsets = np.empty(min(rows_per_call, n) + 1, dtype=np.uint64)
    base = 0

    def fill(first: int, count: int) -> int:
        return fill_call(points.handle, limit, first, count, pointer(offsets, ctypes.c_uint64),
                         pointer(indices, ctypes.c_int32, base),
                         pointer(data, ctypes.c_float, base), indices.size - base)

    def grow(first: int, count: int) -> None:
        # To what the rows so far suggest for the whole set (the library
        # wrote the pairs of the call's rows), at least what the call needs.
        nonlocal indices, data
        needed = base + int(offsets[count])
        expected = needed * n // (first + count)
        size = max(needed, expected + expected // 16)
        indices = _grown(indices, size, base)
        data = _grown(data, size, base)

    # The pairs of a few rows first size the arrays, so that in most sets
    # each row is searched once; a call whose pairs do not fit grows them and
    # searches its rows again.
    with calls_with_workers(workers):
        probe = _within_probe_rows(n)
        if n > 0 and fill(0, probe) == Status.CAPACITY_TOO_SMALL:
            grow(0, probe)
        for first, count in _row_ranges(n, rows_per_call):
            status = fill(first, count)
            if status == Status.CAPACITY_TOO_SMALL:
                grow(first, count)
                status = fill(first, count)
            check(status, "within")
            indptr[first + 1:first + count + 1] = offsets[1:count + 1].astype(np.int64) + base
            base += int(offsets[count])
            report.advance(count)
    indices = _trimmed(indices, base)
    data = _trimmed(data, base)
    try:
        from scipy.sparse import csr_matrix
    except ImportError:
        return indptr, indices, data
    return csr_matrix((data, indices, indptr), shape=(n, n))


def _integer_array(values: npt.ArrayLike, what: str) -> np.ndarray:
    array = np.asarray(values)
    if array.dtype.kind not in "iu" or array.dtype == np.bool_:
        raise TypeError(f"{what} must be integers, not {array.dtype}")
    if array.dtype == np.uint64 and array.size and array.max() > np.iinfo(np.int64).max:
        raise ValueError(f"{what} holds a value beyond 2^63 - 1")
    return array.astype(np.int64)


def _check_n(n: int) -> int:
    if isinstance(n, (bool, np.bool_)) or not isinstance(n, (int, np.integer)):
        raise TypeError(f"n must be an integer, not {type(n).__name__}")
    if not 0 <= int(n) <= 2**31 - 1:
        raise ValueError(f"n = {n} is outside 0 to 2^31 - 1")
    return int(n)


def _scalar_or_array(array: np.ndarray, scalar: bool) -> Union[int, np.ndarray]:
    return int(array) if scalar else array


def _int32_point_numbers(values: np.ndarray) -> np.ndarray:
    """int64 point numbers that int32 holds, for the C call: each outside
    the int32 range clipped to -1 or 2^31 - 1, neither ever a point of a
    pair of n <= 2^31 - 1 points (i < j < n), so that the library refuses
    it as it would the number itself."""
    return np.clip(values, -1, 2**31 - 1)


def pair_index(n: int, i: npt.ArrayLike, j: npt.ArrayLike) -> Union[int, np.ndarray]:
    """The number of pair (i, j) among the pairs of n points in row order,
    i (2n - i - 1) / 2 + (j - i - 1): its position in :func:`condensed`.
    i and j are integers or integer arrays (broadcast together); the result
    is an int or an int64 array. ValueError unless 0 <= i < j < n."""
    n = _check_n(n)
    scalar = np.ndim(i) == 0 and np.ndim(j) == 0
    rows = _integer_array(i, "i")
    columns = _integer_array(j, "j")
    rows, columns = np.broadcast_arrays(rows, columns)
    pairs = np.empty(rows.shape + (2,), dtype=np.int32)
    pairs[..., 0] = _int32_point_numbers(rows)
    pairs[..., 1] = _int32_point_numbers(columns)
    numbers = np.empty(rows.shape, dtype=np.uint64)
    status = call("dm_pair_indices")(n, pointer(pairs, ctypes.c_int32), numbers.size,
                                     pointer(numbers, ctypes.c_uint64))
    if status == Status.PAIR_OUT_OF_RANGE:
        where = np.unravel_index(int(np.argmax(numbers == np.iinfo(np.uint64).max)), rows.shape)
        raise ValueError(f"no pair ({rows[where]}, {columns[where]}) among "
                         f"{n} points: 0 <= i < j < n")
    check(status, "pair_index")
    return _scalar_or_array(numbers.astype(np.int64), scalar)


def pair_of(n: int, index: npt.ArrayLike
            ) -> Union[Tuple[int, int], Tuple[np.ndarray, np.ndarray]]:
    """The pair (i, j) with the given number among the pairs of n points,
    the inverse of :func:`pair_index`; vectorised like it. ValueError unless
    0 <= index < n (n - 1) / 2."""
    n = _check_n(n)
    scalar = np.ndim(index) == 0
    numbers = np.ascontiguousarray(_integer_array(index, "index"))
    pairs = np.empty(numbers.shape + (2,), dtype=np.int32)
    # A negative number becomes one from 2^63 on, which no pair has either.
    status = call("dm_pairs_of_indices")(n, pointer(numbers.view(np.uint64), ctypes.c_uint64),
                                         numbers.size, pointer(pairs, ctypes.c_int32))
    if status == Status.PAIR_OUT_OF_RANGE:
        first = numbers.flat[int(np.argmax(pairs[..., 0].ravel() < 0))]
        raise ValueError(f"no pair number {first} among the "
                         f"{pair_count(n)} pairs of {n} points")
    check(status, "pair_of")
    rows = pairs[..., 0].astype(np.int64)
    columns = pairs[..., 1].astype(np.int64)
    if scalar:
        return int(rows), int(columns)
    return rows, columns


def format_distances(distances: npt.ArrayLike) -> List[str]:
    """The texts of the distances as the matrix file holds them, a list of
    str without line ends: ``"    5.00000"``, ``"    1.#INF0"`` for an
    infinite one, ``"   -1.#IND0"`` for a NaN. The values must be float32
    (or others that float32 holds exactly); TypeError otherwise."""
    values = np.ascontiguousarray(float32_values(distances)).ravel()
    texts: List[str] = []
    for first in range(0, values.size, _TEXTS_PER_CALL):
        texts += _lines_of(values[first:first + _TEXTS_PER_CALL]).split("\r\n")[:-1]
    return texts


def _lines_of(values: np.ndarray) -> str:
    """The matrix file's lines of the float32 values (each text, CR LF),
    made by the library's text code."""
    buffer = np.empty(call("dm_lines_capacity")(values.size), dtype=np.uint8)
    length = ctypes.c_size_t(0)
    check(call("dm_format_distances")(pointer(values, ctypes.c_float), values.size,
                                      buffer.ctypes.data, buffer.size, ctypes.byref(length)),
          "format_distances")
    return buffer[:length.value].tobytes().decode("ascii")


def write_matrix(points: PointsLike, path: Union[str, "os.PathLike[str]"]) -> None:
    """Creates or replaces the file at path and writes the matrix file as
    the program does (header "n p", every pair's line, CR LF line ends).
    Raises :class:`Error` when it cannot be created or written, or when a
    pair's distance is not a number (the file then ends before that pair's
    line, as the program leaves it). ``points`` may be an n x 2 array
    (:func:`from_array`'s rule, p = 0)."""
    points = _points(points, "write_matrix")
    encoded = os.fsencode(os.fspath(path))
    if b"\0" in encoded:
        raise ValueError("a path cannot hold a zero byte")
    check(library().dm_write_matrix_file(points.handle, encoded), os.fsdecode(encoded))
