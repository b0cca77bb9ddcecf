"""distance_matrix on Dask: the same distances as lazy dask arrays whose
chunks are computed by the library's C calls in the workers, and the matrix
file written as ordered parts across a cluster.

Dask is imported only by this module (Debian: python3-dask and, for a
cluster, python3-distributed).

The points travel once: they become one node of the graph (a
``dask.delayed``), or, with ``client=``, one future scattered to a single
worker, of which every worker then holds a copy of its own for as long as
the Points object and the client live, so that later arrays of the same
Points on that client find them in place, with the search index each worker
built; the matrix file's parts and the stores into files always take the
node of the graph, which the scheduler can hand to another worker when
every worker that held the points is lost. They are never embedded in every
task. A worker unpickles them into its own library handle, built bit for
bit from the coordinates, so every chunk has the single-process bits.

A cluster of other machines: start a scheduler and workers that can import
this package (the same install everywhere) and share the folder the file
parts go to, each on its address in the cluster's network (without
``--host`` and ``--dashboard-address`` they listen on every interface)::

    # on one machine, and on each worker machine; every address on the
    # private network that joins them, the dashboards' too
    dask scheduler --host SCHEDULER --dashboard-address SCHEDULER:8787
    dask worker tcp://SCHEDULER:8786 --host WORKER --dashboard-address WORKER:0

    from distributed import Client
    client = Client("tcp://SCHEDULER:8786")
    d = distance_matrix.dask.condensed(points, client=client)  # a dask array
    d[:1000].compute()
    distance_matrix.dask.write_matrix_parts(points, "/shared/out", parts=64, client=client)
    distance_matrix.dask.condensed_to_npy(points, "/shared/d.npy", client=client)

On one machine, a ``distributed.LocalCluster`` in place of the scheduler and
workers, given loopback for every address, since Debian's Dask 2022.12
serves the dashboards on every interface otherwise (even with
``dashboard_address=None``); its worker processes run the script's top
level again, so a script starts it under ``if __name__ == "__main__":``::

    cluster = LocalCluster(n_workers=2, host="127.0.0.1", dashboard_address="127.0.0.1:0",
                           worker_dashboard_address="127.0.0.1:0")

Without any client the arrays compute with Dask's threads (the C calls
release the GIL).
"""
from __future__ import annotations

import hashlib
import json
import operator
import os
import shutil
import uuid
import weakref
from pathlib import Path
from typing import Any, List, Optional, Tuple, Union

import dask
import dask.array as da
import numpy as np
from dask.highlevelgraph import HighLevelGraph

from ._distances import (_check_k, _fill_pairs, _points, condensed_range, cross_rows,
                         nearest_rows, pair_count)
from ._library import Error, Status, check
from ._parts import write_part
from ._points import Points, from_xy
from ._threads import calls_with_workers

__all__ = ["condensed", "condensed_to_npy", "condensed_to_zarr", "cross", "nearest",
           "nearest_to_zarr", "write_matrix_parts"]

# A job stays far below 100,000 tasks: chunks grow once a set needs more
# than this many of their usual size.
_MOST_CHUNKS = 20_000
_PAIRS_PER_CHUNK = 1 << 24        # 64 MB of float32


def _chunk_size(total: int, usual: int, requested: Optional[int], what: str) -> int:
    if requested is not None:
        if isinstance(requested, bool) or not isinstance(requested, (int, np.integer)):
            raise TypeError(f"{what} must be an integer")
        if requested < 1:
            raise ValueError(f"{what} must be at least 1, not {requested}")
        if -(-total // int(requested)) > 5 * _MOST_CHUNKS:
            raise ValueError(f"{what} = {requested} makes more than {5 * _MOST_CHUNKS} chunks")
        return int(requested)
    return max(usual, -(-total // _MOST_CHUNKS))


# The rows of a chunk of nearest by default: a sixteenth of the set, at
# least 65536 and at most 64 MB of answers. A chunk's rows in random order
# lie spread over the set, and the library's search costs a row less the
# more of the set's rows one call holds (4e6 points, one thread: 728 ns a
# row in calls of 65536 rows, 553 in calls of 262144, 364 in one call).
_NEAREST_ROWS_LEAST = 1 << 16
_NEAREST_BYTES_PER_CHUNK = 64 << 20


def _usual_nearest_rows(n: int, k: int) -> int:
    most = max(1, _NEAREST_BYTES_PER_CHUNK // (8 * k))
    return min(most, max(_NEAREST_ROWS_LEAST, -(-n // 16)))


def _ranges(total: int, size: int) -> List[Tuple[int, int]]:
    return [(first, min(size, total - first)) for first in range(0, total, size)]


def _worker_threads() -> Optional[int]:
    """The threads of the Dask worker running the current task (its
    ``--nthreads``, or the ``threads_per_worker`` of a LocalCluster); None
    outside a distributed worker."""
    try:
        from distributed import get_worker
    except ImportError:
        return None
    try:
        worker = get_worker()
    except ValueError:
        return None
    state = getattr(worker, "state", worker)  # 2022.12 keeps it in the worker's state
    threads = getattr(state, "nthreads", None)
    return int(threads) if isinstance(threads, int) and threads > 0 else None


def _with_threads(function, arguments: tuple, workers: Optional[int]):
    """function(*arguments), every library call it makes on this thread held
    to workers threads when a budget is given (the calling thread's own
    count, put back afterwards: each task of a worker runs on a thread of
    its own)."""
    if workers is None:
        return function(*arguments)
    with calls_with_workers(workers):
        return function(*arguments)


def _on_worker_threads(function, *arguments):
    """function(*arguments) with as many library threads as the worker
    running the task has, and never more: a worker of one thread makes one
    thread's calls, however many processors the machine has. Points held
    by the workers (a _HeldPoints) are looked up first."""
    arguments = tuple(_points_on_this_worker(argument) if isinstance(argument, _HeldPoints)
                      else argument for argument in arguments)
    return _with_threads(function, arguments, _worker_threads())


# --- Points held by the workers of a client ----------------------------------
#
# With a client, one Points object is scattered once, and each worker then
# holds it under a key of its own, as long as the Points object and the
# client live: every later array made of it on that client finds the points
# in place, and with them the search index each worker built on its first
# search, where a scatter for each call sent them again and had every worker
# build its index again. A key of each worker, not replicas of the scattered
# one: the active memory manager drops a replica as soon as no task waits for
# it. The tasks carry only the small _HeldPoints. The first task of a worker
# that needs the points, its copy's task or a search, fetches them from the
# worker that holds the scattered ones, once: the others find them in place
# (where the copy's task took them as its input, a search that ran before it
# fetched them too, and the first call sent them twice).

# This worker's copies by token: alive while the client holds their keys.
_HELD_HERE: "weakref.WeakValueDictionary[str, Points]" = weakref.WeakValueDictionary()
# The points a task of this worker fetched for want of its own copy, kept
# for the worker's next tasks until a copy of the same points replaces them.
_FETCHED_HERE: dict = {}


class _HeldPoints:
    """What a task carries in place of points held by the workers: their
    token, and the keys of the scattered points and of the workers' copies
    for a worker that holds none. On the client it also keeps the futures
    of the points, so that they stay on the cluster as long as an array
    made of them; they do not travel with it."""

    def __init__(self, token: str, keys: List[str], owner: Any = None) -> None:
        self.token = token
        self.keys = keys
        self.owner = owner

    def __getstate__(self) -> dict:
        return {"token": self.token, "keys": self.keys}

    def __setstate__(self, state: dict) -> None:
        self.__init__(state["token"], state["keys"])


def _hold_here(held: "_HeldPoints") -> Points:
    """The task whose result is this worker's copy of the points: those a
    task here fetched already, if one did (its index may be built), else
    fetched now."""
    points = _points_on_this_worker(held)
    _FETCHED_HERE.pop(held.token, None)
    _HELD_HERE[held.token] = points
    return points


def _points_on_this_worker(held: _HeldPoints) -> Points:
    points = _HELD_HERE.get(held.token)
    if points is None:
        points = _FETCHED_HERE.get(held.token)
    if points is None:
        points = _fetched(held)
        _FETCHED_HERE.clear()
        _FETCHED_HERE[held.token] = points
    return points


def _fetched(held: _HeldPoints) -> Points:
    """The points from this worker's store, when it holds the scattered
    ones, else from a worker that holds them or a copy (the scattered points
    live on one worker); an error where none does, as a future of a key the
    cluster lost would never end."""
    from distributed import Future, get_client, get_worker
    data = get_worker().data
    for key in held.keys:
        if key in data:
            return data[key]
    client = get_client()
    futures = [Future(key, client) for key in held.keys]
    holders = client.who_has(futures)
    for future in futures:
        if holders.get(future.key):
            return future.result()
    raise RuntimeError("the points of this array were lost with the workers that held "
                       "them; make the array again")


class _PointsOnCluster:
    """One Points object on one client's workers: scattered once, then a
    copy held by each worker."""

    def __init__(self, points: Points, client: Any) -> None:
        self.token = uuid.uuid4().hex
        self.copies: dict = {}  # worker address -> future of its copy
        self.scatter(points, client)

    def scatter(self, points: Points, client: Any) -> None:
        client.wait_for_workers(1)
        self.scattered = client.scatter(points, hash=False)

    def reference(self) -> _HeldPoints:
        keys = [self.scattered.key] + [copy.key for copy in self.copies.values()]
        return _HeldPoints(self.token, keys, self)

    def hold_on_every_worker(self, client: Any) -> None:
        """Gives each worker of the cluster without a copy of its own one,
        without waiting (a worker busy with other work takes it when it is
        free); forgets the copies of workers gone."""
        workers = set(client.nthreads())
        for address in set(self.copies) - workers:
            del self.copies[address]
        for address in workers:
            copy = self.copies.get(address)
            if copy is None or copy.status in ("error", "lost", "cancelled"):
                self.copies[address] = client.submit(_hold_here, self.reference(),
                                                     workers=[address],
                                                     allow_other_workers=True, pure=False)


# Points object -> {client id: _PointsOnCluster}; an entry goes with its
# Points object, and with it the workers' copies.
_ON_CLUSTERS: "weakref.WeakKeyDictionary[Points, dict]" = weakref.WeakKeyDictionary()


def _held_by_workers(points: Points, client: Any) -> _HeldPoints:
    points.handle  # closed points fail here, as they would when scattered
    by_client = _ON_CLUSTERS.setdefault(points, {})
    for identity in [identity for identity, held in by_client.items()
                     if held.scattered.client.status != "running"]:
        del by_client[identity]
    held = by_client.get(client.id)
    if held is None:
        held = by_client[client.id] = _PointsOnCluster(points, client)
    elif held.scattered.status != "finished":  # lost with its worker: the copies may live
        held.scatter(points, client)
    held.hold_on_every_worker(client)
    return held.reference()


class _PointsNode:
    """The points as one input of the graph: held by the workers of the
    client when one is given, else one delayed node."""

    def __init__(self, points: Points, client: Any) -> None:
        self.dependencies: list = []
        if client is not None:
            self.reference: Any = _held_by_workers(points, client)
        else:
            node = dask.delayed(points, name=f"distance-matrix-points-{uuid.uuid4().hex}")
            self.dependencies = [node]
            self.reference = node.key


def _array(name: str, tasks: dict, chunks: tuple, dtype, dependencies: list) -> da.Array:
    graph = HighLevelGraph.from_collections(name, tasks, dependencies=dependencies)
    return da.Array(graph, name, chunks, dtype=dtype)


def condensed(points: Points, client: Any = None, chunk_pairs: Optional[int] = None) -> da.Array:
    """The condensed distances (as :func:`distance_matrix.condensed`) as a
    1-D float32 dask array, chunked by pair ranges of ``chunk_pairs`` pairs
    (default 2^24, 64 MB, larger when the job would need more than 20,000
    chunks). Store it with ``dask.array.to_zarr``, reduce it, or compute
    slices of it; each chunk is one dm_distances call in a worker. A chunk
    with a pair whose squared distance is not a number fails with
    :class:`distance_matrix.Error`."""
    points = _points(points, "condensed")
    pairs = pair_count(points.n)
    size = _chunk_size(pairs, _PAIRS_PER_CHUNK, chunk_pairs, "chunk_pairs")
    if pairs == 0:
        return da.zeros(0, dtype=np.float32)
    node = _PointsNode(points, client)
    name = f"distance-matrix-condensed-{uuid.uuid4().hex}"
    ranges = _ranges(pairs, size)
    tasks = {(name, c): (_on_worker_threads, condensed_range, node.reference, first, count)
             for c, (first, count) in enumerate(ranges)}
    chunks = (tuple(count for _, count in ranges),)
    return _array(name, tasks, chunks, np.float32, node.dependencies)


def cross(clients: Points, facilities: Points, client: Any = None,
          chunk_rows: Optional[int] = None) -> da.Array:
    """The clients x facilities matrix (as :func:`distance_matrix.cross`) as
    a 2-D float32 dask array chunked by rows of clients (default: 64 MB per
    chunk); the two point sets travel once each."""
    clients = _points(clients, "cross")
    facilities = _points(facilities, "cross")
    n, m = clients.n, facilities.n
    if n == 0 or m == 0:
        return da.zeros((n, m), dtype=np.float32)
    size = _chunk_size(n, max(1, _PAIRS_PER_CHUNK // m), chunk_rows, "chunk_rows")
    client_node = _PointsNode(clients, client)
    facility_node = _PointsNode(facilities, client)
    name = f"distance-matrix-cross-{uuid.uuid4().hex}"
    ranges = _ranges(n, size)
    tasks = {(name, c, 0): (_on_worker_threads, cross_rows, client_node.reference,
                            facility_node.reference, first, count)
             for c, (first, count) in enumerate(ranges)}
    chunks = (tuple(count for _, count in ranges), (m,))
    return _array(name, tasks, chunks, np.float32,
                  client_node.dependencies + facility_node.dependencies)


def nearest(points: Points, k: int, client: Any = None, facilities: Optional[Points] = None,
            chunk_rows: Optional[int] = None) -> Tuple[da.Array, da.Array]:
    """The k nearest neighbours (as :func:`distance_matrix.nearest`) as two
    dask arrays, indices (int32) and distances (float32), shape (n, k),
    chunked by rows (default a sixteenth of the rows, at least 65536 and
    at most 64 MB of answers a chunk). Compute both together,
    ``dask.compute(indices, distances)``, so that each chunk is searched
    once. Each worker builds the search index once for its copy of the
    points and keeps it for every chunk it computes, and with ``client=``
    for later arrays of the same Points on that client."""
    points = _points(points, "nearest")
    k = _check_k(k)
    n = points.n
    if n == 0:
        return (da.zeros((0, k), dtype=np.int32), da.zeros((0, k), dtype=np.float32))
    size = _chunk_size(n, _usual_nearest_rows(n, k), chunk_rows, "chunk_rows")
    node = _PointsNode(points, client)
    dependencies = list(node.dependencies)
    facility_reference = None
    if facilities is not None:
        facility_node = _PointsNode(_points(facilities, "nearest"), client)
        facility_reference = facility_node.reference
        dependencies += facility_node.dependencies
    token = uuid.uuid4().hex
    both = f"distance-matrix-nearest-{token}"
    ranges = _ranges(n, size)
    searches = {(both, c): (_on_worker_threads, nearest_rows, node.reference, k,
                            facility_reference, first, count)
                for c, (first, count) in enumerate(ranges)}
    chunks = (tuple(count for _, count in ranges), (k,))
    arrays = []
    for position, (part, dtype) in enumerate((("indices", np.int32),
                                              ("distances", np.float32))):
        name = f"distance-matrix-nearest-{part}-{token}"
        tasks = dict(searches)
        tasks.update({(name, c, 0): (operator.getitem, (both, c), position)
                      for c in range(len(ranges))})
        arrays.append(_array(name, tasks, chunks, dtype, dependencies))
    return arrays[0], arrays[1]


# --- Arrays stored where every worker writes ---------------------------------

def _fill_npy_range(points: Points, path: str, data_offset: int, first: int, count: int,
                    workers: Optional[int] = None) -> bool:
    """Computes pairs first .. first + count - 1 straight into their place in
    the .npy file through a memory map of that region alone, and writes them
    back; True when a pair of the range has no number (NaN stored)."""
    region = np.memmap(path, dtype=np.float32, mode="r+", offset=data_offset + 4 * first,
                       shape=(count,))
    status = _with_threads(_fill_pairs, (points, first, region), workers)
    region.flush()
    del region
    if status != Status.NOT_A_NUMBER:
        check(status, "condensed_to_npy")
    return status == Status.NOT_A_NUMBER


def _fill_zarr_range(points: Points, array: Any, first: int, count: int,
                     workers: Optional[int] = None) -> bool:
    """Computes pairs first .. first + count - 1 (one chunk of the zarr
    array) and stores them; True when a pair of the range has no number."""
    values = np.empty(count, dtype=np.float32)
    status = _with_threads(_fill_pairs, (points, first, values), workers)
    if status != Status.NOT_A_NUMBER:
        check(status, "condensed_to_zarr")
    array[first:first + count] = values
    return status == Status.NOT_A_NUMBER


def _store_ranges(points: Points, fill, target: Any, ranges: List[Tuple[int, int]],
                  client: Any, what: str) -> None:
    node = _PointsNode(points, None)
    name = f"distance-matrix-{what}-{uuid.uuid4().hex}"
    tasks = {(name, c): (_on_worker_threads, fill, node.reference) + target + (first, count)
             for c, (first, count) in enumerate(ranges)}
    graph = HighLevelGraph.from_collections(name, tasks, dependencies=node.dependencies)
    without_number = _run_to_completion(graph, [(name, c) for c in range(len(ranges))], client)
    if any(without_number):
        raise Error(Status.NOT_A_NUMBER, what)


def condensed_to_npy(points: Points, path: Union[str, "os.PathLike[str]"],
                     client: Any = None, chunk_pairs: Optional[int] = None) -> None:
    """Stores the condensed distances (as :func:`distance_matrix.condensed`)
    in a new ``.npy`` file of n (n - 1) / 2 float32 at ``path``, which
    ``numpy.load(path, mmap_mode="r")`` maps: the file is made here, then
    each chunk of ``chunk_pairs`` pairs (as :func:`condensed`) is computed
    by a worker straight into its region of the file through a memory map
    of that region alone, so a worker holds about one chunk. The file's
    folder must be shared by the client and every worker. A chunk lost with
    its worker is computed again by another; a worker lost costs only the
    chunks it was running. A pair whose squared distance is not a number
    raises :class:`distance_matrix.Error` (NOT_A_NUMBER) once every entry is
    stored, such pairs as NaN."""
    from numpy.lib.format import open_memmap
    points = _points(points, "condensed_to_npy")
    pairs = pair_count(points.n)
    size = _chunk_size(pairs, _PAIRS_PER_CHUNK, chunk_pairs, "chunk_pairs")
    created = open_memmap(os.fspath(path), mode="w+", dtype=np.float32, shape=(pairs,))
    data_offset = created.offset
    del created  # the header is written; the entries stay holes until filled
    if pairs:
        _store_ranges(points, _fill_npy_range, (os.fspath(path), data_offset),
                      _ranges(pairs, size), client, "condensed_to_npy")


def condensed_to_zarr(points: Points, store: Any, client: Any = None,
                      chunk_pairs: Optional[int] = None, **zarr_options: Any) -> Any:
    """Stores the condensed distances in a new 1-D float32 zarr array at
    ``store`` (a path or a zarr store that every worker reaches, such as a
    folder shared by all), in chunks of ``chunk_pairs`` pairs (as
    :func:`condensed`), each computed and stored by one worker;
    ``zarr_options`` go to ``zarr.open_array`` (``compressor=None`` stores
    the floats as they are). Returns the array. A worker lost costs only
    the chunks it was running. Not-a-number pairs as for
    :func:`condensed_to_npy`. Needs zarr (Debian: python3-zarr)."""
    import zarr
    points = _points(points, "condensed_to_zarr")
    pairs = pair_count(points.n)
    size = _chunk_size(pairs, _PAIRS_PER_CHUNK, chunk_pairs, "chunk_pairs")
    array = zarr.open_array(store, mode="w", shape=(pairs,), chunks=(max(size, 1),),
                            dtype=np.float32, **zarr_options)
    if pairs:
        _store_ranges(points, _fill_zarr_range, (array,), _ranges(pairs, size), client,
                      "condensed_to_zarr")
    return array


def _nearest_zarr_rows(points: Points, k: int, indices: Any, distances: Any, first: int,
                       count: int, workers: Optional[int] = None) -> None:
    found_indices, found_distances = _with_threads(nearest_rows,
                                                   (points, k, None, first, count), workers)
    indices[first:first + count] = found_indices
    distances[first:first + count] = found_distances


# The points a region holds, about, when nearest_to_zarr splits the set by
# itself, and the sets it splits: above 2^23 points a worker holding them
# all with their index would need more than about 300 MB.
_POINTS_PER_REGION = 1 << 19
_WHOLE_SET_MOST = 1 << 23
# Rows per zarr chunk, and per task of the last pass, of a split run.
_REGION_CHUNK_ROWS = 1 << 20
# Points per task of the first pass, and the most facilities of one search
# (a region's task takes larger rings in parts of at most this many).
_BUCKET_ROWS = 1 << 20
_MOST_FACILITIES = 1 << 21
_QUERIES_PER_CALL = 1 << 19
# Points sampled for the regions' borders.
_BORDER_SAMPLE = 1 << 18


def nearest_to_zarr(points: Points, k: int, store: Any, client: Any = None,
                    chunk_rows: Optional[int] = None, regions: Optional[int] = None,
                    folder: Optional[Union[str, "os.PathLike[str]"]] = None,
                    **zarr_options: Any) -> Any:
    """The k nearest neighbours (as :func:`distance_matrix.nearest`) stored
    in a new zarr group at ``store`` (reached by every worker), as the
    arrays ``indices`` (int32) and ``distances`` (float32) of shape (n, k),
    in chunks of ``chunk_rows`` rows. Returns the group; a worker lost costs
    only the tasks it was running.

    ``regions``: 0, each worker holds the whole set and its search index,
    about 32 n bytes, and searches chunks of rows (by default as
    :func:`nearest`); r >= 1, the set is cut into r strips across x, of
    about equal counts, and each worker holds a strip and the strips beside
    it (about 120 bytes a point of the strip beside its answers), so that
    its memory does not grow with n. None: 0 up to 2^23 points, else strips
    of about 2^19 points. With strips the chunks default to 2^20 rows, and
    ``folder`` is a folder every worker reaches, for the pieces passed
    between the tasks (default: beside ``store``, when it is a path),
    removed at the end. The answers are the same in either way."""
    import zarr
    points = _points(points, "nearest_to_zarr")
    k = _check_k(k)
    n = points.n
    strips = _strip_count(regions, n)
    usual = _REGION_CHUNK_ROWS if strips else _usual_nearest_rows(n, k)
    size = _chunk_size(n, usual, chunk_rows, "chunk_rows")
    group = zarr.open_group(store, mode="w")
    arrays = [group.create_dataset(name, shape=(n, k), chunks=(max(size, 1), k), dtype=dtype,
                                   **zarr_options)
              for name, dtype in (("indices", np.int32), ("distances", np.float32))]
    if n and strips:
        work = _work_folder(folder, store)
        try:
            _nearest_by_regions(points, k, arrays, strips, size, work, client)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    elif n:
        node = _PointsNode(points, None)
        name = f"distance-matrix-nearest-zarr-{uuid.uuid4().hex}"
        tasks = {(name, c): (_on_worker_threads, _nearest_zarr_rows, node.reference, k,
                             arrays[0], arrays[1], first, count)
                 for c, (first, count) in enumerate(_ranges(n, size))}
        graph = HighLevelGraph.from_collections(name, tasks, dependencies=node.dependencies)
        _run_to_completion(graph, list(tasks), client)
    return group


def _strip_count(regions: Optional[int], n: int) -> int:
    """The strips of a split run, or 0 for the whole set on every worker."""
    if regions is None:
        return 0 if n <= _WHOLE_SET_MOST else -(-n // _POINTS_PER_REGION)
    if isinstance(regions, bool) or not isinstance(regions, (int, np.integer)):
        raise TypeError("regions must be an integer")
    if not 0 <= regions <= _MOST_CHUNKS:
        raise ValueError(f"regions must be 0 to {_MOST_CHUNKS}, not {regions}")
    return int(regions)


def _work_folder(folder: Optional[Union[str, "os.PathLike[str]"]], store: Any) -> Path:
    """A new folder for the pieces of a split run: in folder, or beside the
    store when it is a path."""
    if folder is None:
        if not isinstance(store, (str, os.PathLike)):
            raise ValueError("nearest_to_zarr with regions needs folder= (shared by every "
                             "worker) when the store is not a path")
        folder = Path(os.fspath(store)).resolve().parent
    work = Path(folder) / f".nearest-regions-{uuid.uuid4().hex}"
    work.mkdir(parents=True)
    return work


# --- The k nearest by regions --------------------------------------------------
#
# Three passes of tasks, each writing its pieces to the shared folder under a
# temporary name renamed when complete, so that a task run again (its worker
# lost) writes the same files, and the client gets only counts back:
#  1. buckets: each task reads a range of rows of the points file and writes
#     its finite points (row, x, y) sorted by strip, then row, with where each
#     strip begins. Points with an infinite or NaN coordinate are in no strip:
#     such a point is nobody's neighbour and has none (its row stays padded).
#  2. regions, in rounds: a task takes the queries of one strip (in the first
#     round every point of it, later those left over) and the facilities of
#     the strips within w of it (w = 1, then 4, 16, ...), and answers each
#     query whose answer they prove (_proven below); it writes those answers
#     and the other queries, for the next round with a wider ring. A ring of
#     every strip proves every answer, so the rounds end.
#  3. chunks: each task gathers the answers of its rows of the zarr arrays
#     from every answer file and stores the chunk.
#
# The search of a query among facilities F (a part of the set, sorted by
# point number, each with its number in the set): nearest(query, k + 1,
# facilities=F) ranks F by (distance, number in F), which is the order by
# (distance, number in the set) since F keeps the set's order. The query is
# one of F, at distance 0: it is dropped from its row when it is there, else
# the row's last entry, so that the row is the first k of F less the query
# by the same order, whatever duplicates lie at 0 before or after it. Where
# F is larger than _MOST_FACILITIES it is searched in parts and the rows of
# the parts merged by (distance, number): the first k + 1 of a union are
# among the first k + 1 of its parts. Distances are those of the pairs
# alone, whichever set they are computed in.


def _save(path: Path, array: np.ndarray) -> None:
    """np.save under a temporary name, then renamed into place."""
    temporary = _temporary_beside(path)
    with open(temporary, "wb") as file:
        np.save(file, array)
    os.replace(temporary, path)


def _strip_edges(points: Points, strips: int) -> np.ndarray:
    """strips + 1 ascending float32 edges: strip j holds the points with
    edges[j] <= x < edges[j + 1]; -inf and +inf at the ends. Inner edges are
    x values of a sample at equal ranks, repeats merged (so there may be
    fewer strips)."""
    x = points.x
    rng = np.random.default_rng(0x5EED)
    sample = x[rng.integers(0, points.n, min(points.n, _BORDER_SAMPLE))]
    sample = np.sort(sample[np.isfinite(sample)])
    inner = np.empty(0, dtype=np.float32)
    if sample.size and strips > 1:
        ranks = (np.arange(1, strips) * sample.size) // strips
        inner = np.unique(sample[ranks])
    infinity = np.array([np.inf], dtype=np.float32)
    return np.concatenate([-infinity, inner.astype(np.float32), infinity])


def _bucket_path(work: str, bucket: int) -> Path:
    return Path(work) / f"bucket-{bucket:05d}.npy"


def _bucket_points(work: str, edges: np.ndarray, bucket: int, first: int, count: int) -> int:
    """Pass 1: rows first .. first + count - 1 of the points file, their
    finite points as int32 (row, x bits, y bits) sorted by strip then row,
    and where each strip begins; the number of finite points."""
    xy = np.load(Path(work) / "points.npy", mmap_mode="r")
    x = np.array(xy[0, first:first + count])
    y = np.array(xy[1, first:first + count])
    finite = np.flatnonzero(np.isfinite(x) & np.isfinite(y))
    strip = np.searchsorted(edges, x[finite], side="right") - 1
    order = np.argsort(strip, kind="stable")
    kept = finite[order]
    table = np.empty((3, kept.size), dtype=np.int32)
    table[0] = kept + first
    table[1] = x[kept].view(np.int32)
    table[2] = y[kept].view(np.int32)
    starts = np.searchsorted(strip[order], np.arange(edges.size))
    _save(_bucket_path(work, bucket), table)
    _save(Path(work) / f"bucket-{bucket:05d}-starts.npy", starts.astype(np.int64))
    return int(kept.size)


def _strip_pieces(work: str, buckets: int, strip: int) -> List[np.ndarray]:
    """The points of one strip, (3, m) int32 pieces, one per bucket, each
    sorted by row (the buckets follow each other by rows)."""
    pieces = []
    for bucket in range(buckets):
        starts = np.load(Path(work) / f"bucket-{bucket:05d}-starts.npy")
        begin, end = int(starts[strip]), int(starts[strip + 1])
        if end > begin:
            table = np.load(_bucket_path(work, bucket), mmap_mode="r")
            pieces.append(np.array(table[:, begin:end]))
    return pieces


def _as_points(table: np.ndarray) -> Points:
    """The points of an int32 table (row, x bits, y bits)."""
    return from_xy(table[1].view(np.float32), table[2].view(np.float32))


def _search_part(queries: Points, facilities: np.ndarray, k: int
                 ) -> Tuple[np.ndarray, np.ndarray]:
    """The k nearest of facilities (int32 table sorted by row) to every
    query, their numbers in the set (-1 for padding)."""
    found, distances = nearest_rows(queries, k, _as_points(facilities), 0, queries.n)
    rows = np.where(found >= 0, facilities[0][np.maximum(found, 0)], -1).astype(np.int32)
    return rows, distances


def _merged(parts: List[Tuple[np.ndarray, np.ndarray]], k: int) -> Tuple[np.ndarray, np.ndarray]:
    """The first k of each row of the parts' rows together, by (distance,
    number); padding (NaN) last."""
    if len(parts) == 1:
        return parts[0]
    rows = np.concatenate([part[0] for part in parts], axis=1)
    distances = np.concatenate([part[1] for part in parts], axis=1)
    order = np.lexsort((rows, distances), axis=-1)[:, :k]
    return (np.take_along_axis(rows, order, axis=1),
            np.take_along_axis(distances, order, axis=1))


def _without_query(rows: np.ndarray, distances: np.ndarray, own: np.ndarray, k: int
                   ) -> Tuple[np.ndarray, np.ndarray]:
    """Rows of k + 1 made rows of k: the query's own entry dropped where it
    is there, else the last."""
    keep = rows != own[:, None]
    keep[keep.all(axis=1), -1] = False
    return rows[keep].reshape(-1, k), distances[keep].reshape(-1, k)


def _facility_parts(work: str, buckets: int, low: int, high: int):
    """The facilities of strips low .. high, in parts of at most
    _MOST_FACILITIES points (more where one bucket's share of a strip is
    larger), each sorted by row."""
    part: List[np.ndarray] = []
    held = 0
    for strip in range(low, high + 1):
        for piece in _strip_pieces(work, buckets, strip):
            if held and held + piece.shape[1] > _MOST_FACILITIES:
                yield _sorted_by_row(part)
                part, held = [], 0
            part.append(piece)
            held += piece.shape[1]
    if part:
        yield _sorted_by_row(part)


def _sorted_by_row(pieces: List[np.ndarray]) -> np.ndarray:
    table = np.concatenate(pieces, axis=1)
    return table[:, np.argsort(table[0], kind="stable")]


def _lower_bound_outside(x: np.ndarray, edges: np.ndarray, low: int, high: int) -> np.ndarray:
    """For each query x inside strips low .. high, a float32 that is at most
    the squared distance (the library's sum) from it to any point outside
    them: the gap to the nearer outer edge squared, by the library's
    operations (see _proven); +inf where no point lies outside."""
    bound = np.full(x.size, np.inf, dtype=np.float32)
    with np.errstate(over="ignore"):
        if low > 0:
            gap = x.astype(np.float64) - np.float64(edges[low])
            bound = np.minimum(bound, (gap * gap).astype(np.float32))
        if high < edges.size - 2:
            gap = np.float64(edges[high + 1]) - x.astype(np.float64)
            bound = np.minimum(bound, (gap * gap).astype(np.float32))
    return bound


def _proven(distances: np.ndarray, bound: np.ndarray) -> np.ndarray:
    """Whether each answer found among the points of a ring of strips is the
    answer among all points, given bound, the lower bound of every outside
    point's squared distance.

    Let D be the k-th distance of the row found (float32; +inf for a row
    not full, whose last entry is padding). Every point outside has, with
    q its query, p.x >= e > q.x for the edge e to its right (or <= the left
    edge): the library's difference fl(p.x - q.x) in double is at least
    fl(e - q.x) >= 0, as rounding is monotonic; squaring, adding the other
    axis's square (>= 0) and rounding the sum to single are monotonic too,
    so its sum s is at least bound = single(fl(gap)^2) for the nearer edge
    (the library's step 1 of its proof, in library/neighbours/morton_tree.cpp).
    Its distance d has d^2 >= s (1 - 2^-20) by the root's bound (R) (step
    2 there; d(2^-149) = +inf and d(+inf) = d(NaN) = NaN are larger or no
    neighbour). The answer among all points has a k-th distance of at most
    D, so an outside point could enter it only with d <= D, that is s <= D^2
    / (1 - 2^-20) < D^2 (1 + 2^-19), below T = fl(D^2 (1 + 2^-18)) even after
    its rounding (D^2 is exact in double). So where bound > T no outside
    point enters, the ring's answer holds, and ties among equal distances
    fall as among all points (by number). Where bound is +inf every outside
    sum is +inf or NaN: no outside point is anyone's neighbour, and even a
    row not full holds."""
    last = distances[:, -1].astype(np.float64)
    threshold = np.where(np.isnan(last), np.inf, last * last * (1.0 + 2.0**-18))
    return (bound.astype(np.float64) > threshold) | (bound == np.inf)


def _answer_region(work: str, edges: np.ndarray, buckets: int, k: int, round_number: int,
                   strip: int, width: int) -> Tuple[int, int]:
    """Pass 2: the queries of one strip in a round, answered from the strips
    within width of it; writes the answers proven (rows, indices,
    distances, sorted by row) and the others; (answered, left over)."""
    folder = Path(work)
    if round_number == 0:
        pieces = _strip_pieces(work, buckets, strip)
        queries = np.concatenate(pieces, axis=1) if pieces else np.empty((3, 0), np.int32)
    else:
        queries = np.load(folder / f"pending-{round_number - 1}-{strip:05d}.npy")
    strips = edges.size - 1
    low, high = max(0, strip - width), min(strips - 1, strip + width)
    found_rows, found_distances, proven = [], [], []
    for first in range(0, queries.shape[1], _QUERIES_PER_CALL):
        batch = queries[:, first:first + _QUERIES_PER_CALL]
        query_points = _as_points(batch)
        parts = [_search_part(query_points, facilities, k + 1)
                 for facilities in _facility_parts(work, buckets, low, high)]
        rows, distances = _without_query(*_merged(parts, k + 1), batch[0], k)
        x = batch[1].view(np.float32)
        proven.append(_proven(distances, _lower_bound_outside(x, edges, low, high)))
        found_rows.append(rows)
        found_distances.append(distances)
    held = np.concatenate(proven) if proven else np.zeros(0, dtype=bool)
    rows = np.concatenate(found_rows) if found_rows else np.empty((0, k), np.int32)
    distances = np.concatenate(found_distances) if found_distances else np.empty((0, k),
                                                                                np.float32)
    order = np.argsort(queries[0][held], kind="stable")
    name = f"answers-{round_number}-{strip:05d}"
    _save(folder / f"{name}-indices.npy", rows[held][order])
    _save(folder / f"{name}-distances.npy", distances[held][order])
    _save(folder / f"{name}-rows.npy", queries[0][held][order])
    left = queries[:, ~held]
    if left.shape[1]:
        _save(folder / f"pending-{round_number}-{strip:05d}.npy", left)
    return int(held.sum()), int(left.shape[1])


def _store_chunk(work: str, answers: List[str], arrays: Tuple[Any, Any], k: int, first: int,
                 count: int) -> int:
    """Pass 3: rows first .. first + count - 1 from every answer file into
    the zarr arrays, the rows of points outside every strip padded; checks
    that every other row was answered once. The rows stored."""
    folder = Path(work)
    indices = np.full((count, k), -1, dtype=np.int32)
    distances = np.full((count, k), np.nan, dtype=np.float32)
    answered = np.zeros(count, dtype=np.int64)
    for name in answers:
        rows = np.load(folder / f"{name}-rows.npy", mmap_mode="r")
        begin, end = np.searchsorted(rows, [first, first + count])
        if end > begin:
            at = np.array(rows[begin:end]) - first
            indices[at] = np.load(folder / f"{name}-indices.npy", mmap_mode="r")[begin:end]
            distances[at] = np.load(folder / f"{name}-distances.npy", mmap_mode="r")[begin:end]
            np.add.at(answered, at, 1)
    xy = np.load(folder / "points.npy", mmap_mode="r")
    finite = np.isfinite(xy[0, first:first + count]) & np.isfinite(xy[1, first:first + count])
    if not np.array_equal(answered, finite.astype(np.int64)):
        raise RuntimeError(f"nearest_to_zarr: rows from {first} answered "
                           f"{int(answered.sum())} times for {int(finite.sum())} points")
    arrays[0][first:first + count] = indices
    arrays[1][first:first + count] = distances
    return count


def _run_tasks(name: str, calls: List[tuple], client: Any) -> list:
    """The results of calls (function, arguments...), each a task on its
    worker's threads, in order."""
    key = f"distance-matrix-{name}-{uuid.uuid4().hex}"
    tasks = {(key, c): (_on_worker_threads,) + call for c, call in enumerate(calls)}
    graph = HighLevelGraph.from_collections(key, tasks, dependencies=[])
    return _run_to_completion(graph, list(tasks), client)


def _nearest_by_regions(points: Points, k: int, arrays: List[Any], strips: int,
                        chunk_rows: int, work: Path, client: Any) -> dict:
    """The three passes; returns the tasks of each and the rounds."""
    n = points.n
    if k + 1 > 2**31 - 1:
        raise ValueError("k must be below 2^31 - 1 for a search by regions")
    xy = np.lib.format.open_memmap(work / "points.npy", mode="w+", dtype=np.float32,
                                   shape=(2, n))
    xy[0] = points.x
    xy[1] = points.y
    xy.flush()
    del xy
    edges = _strip_edges(points, strips)
    strips = edges.size - 1
    folder = str(work)
    bucket_ranges = _ranges(n, _BUCKET_ROWS)
    buckets = len(bucket_ranges)
    _run_tasks("nearest-buckets", [(_bucket_points, folder, edges, b, first, count)
                                   for b, (first, count) in enumerate(bucket_ranges)], client)
    answers: List[str] = []
    waiting = list(range(strips))
    width, round_number, region_tasks = 1, 0, 0
    while waiting:
        results = _run_tasks("nearest-regions",
                             [(_answer_region, folder, edges, buckets, k, round_number, strip,
                               width) for strip in waiting], client)
        region_tasks += len(waiting)
        answers += [f"answers-{round_number}-{strip:05d}" for strip in waiting]
        waiting = [strip for strip, (_, left) in zip(waiting, results) if left]
        if waiting and width >= strips:
            raise RuntimeError("nearest_to_zarr: answers left over with every strip searched")
        width, round_number = width * 4, round_number + 1
    chunk_ranges = _ranges(n, chunk_rows)
    _run_tasks("nearest-chunks", [(_store_chunk, folder, answers, tuple(arrays), k, first, count)
                                  for first, count in chunk_ranges], client)
    return {"buckets": buckets, "regions": region_tasks, "chunks": len(chunk_ranges),
            "rounds": round_number, "strips": strips}


# --- The matrix file in parts -------------------------------------------------

_JOB_FILE = "job.json"
MANIFEST = "manifest.json"


def _part_name(index: int, parts: int) -> str:
    return f"part-{index:05d}-of-{parts:05d}.dat"


def _points_digest(points: Points) -> str:
    digest = hashlib.sha256()
    digest.update(f"{points.n} {points.p}\n".encode())
    digest.update(np.ascontiguousarray(points.x).tobytes())
    digest.update(np.ascontiguousarray(points.y).tobytes())
    return digest.hexdigest()


def _file_digest(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for piece in iter(lambda: file.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


def _sync_file(path: Path) -> None:
    """Has the system write the file's bytes to the disk before returning:
    a part renamed into place after this survives a crash of the machine."""
    # Opened for writing: Windows commits only handles that may write.
    descriptor = os.open(path, os.O_RDWR | getattr(os, "O_BINARY", 0))
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _temporary_beside(path: Path) -> Path:
    """A name in the same folder that no other writer uses and that no part
    listing matches, so that a rename to path never crosses file systems."""
    return path.with_name(f".{path.name}.tmp-{uuid.uuid4().hex}")


def _write_atomically(path: Path, data: bytes) -> None:
    temporary = _temporary_beside(path)
    with open(temporary, "wb") as file:
        file.write(data)
        file.flush()
        os.fsync(file.fileno())
    os.replace(temporary, path)


def _write_part(points: Points, folder: str, index: int, parts: int, first: int,
                count: int) -> dict:
    """Writes one part, unless it is already there: its lines (part 0 begins
    with the header) into a temporary file by one library call, which also
    returns the SHA-256 of the bytes as it makes them; then synced, then
    renamed, so that a part under its own name is always complete. Returns
    its name, size and SHA-256."""
    path = Path(folder) / _part_name(index, parts)
    if path.exists():  # a complete part from an earlier run
        return {"name": path.name, "size": path.stat().st_size, "sha256": _file_digest(path)}
    temporary = _temporary_beside(path)
    try:
        size, digest = write_part(points, temporary, first, count, header=index == 0)
        _sync_file(temporary)
        os.replace(temporary, path)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise
    return {"name": path.name, "size": size, "sha256": digest}


def _claim_folder(folder: Path, points: Points, parts: int) -> None:
    """Records the job in the folder, or checks that an earlier run there
    was the same job, so that parts of another job are never reused."""
    job = {"n": points.n, "p": points.p, "parts": parts, "points_sha256": _points_digest(points)}
    path = folder / _JOB_FILE
    if path.exists():
        earlier = json.loads(path.read_text())
        if earlier != job:
            raise ValueError(f"{folder} holds parts of another job ({earlier}); "
                             "use an empty folder")
        return
    _write_atomically(path, json.dumps(job, indent=1).encode())


def write_matrix_parts(points: Points, folder: Union[str, "os.PathLike[str]"], parts: int,
                       client: Any = None) -> List[str]:
    """Writes the program's matrix file as ``parts`` ordered files in
    ``folder`` and returns their paths in order: their concatenation is
    byte for byte the file the program writes (``cat part-* > pmedian.dat``).

    Part 0 holds the header line and every part an equal share of the pair
    lines. Each part is written under a temporary name and renamed when
    complete, so a file under a part's name is always whole; last,
    ``manifest.json`` lists every part with its size and SHA-256. The folder
    (shared by all workers on a cluster) also gets ``job.json``, which names
    the job: a rerun in the same folder after a failure (a lost worker, an
    interrupted client) writes only the parts that are missing, and a
    different job there is refused with ValueError. A pair whose squared
    distance is not a number fails its part with
    :class:`distance_matrix.Error`: the program's file ends before such a
    pair, so no complete set of parts exists.

    With ``client`` the parts are computed on that cluster; without, on the
    default Dask scheduler (a Client made earlier in this process, or
    threads)."""
    points = _points(points, "write_matrix_parts")
    if isinstance(parts, bool) or not isinstance(parts, (int, np.integer)):
        raise TypeError("parts must be an integer")
    if not 1 <= parts <= _MOST_CHUNKS:
        raise ValueError(f"parts must be 1 to {_MOST_CHUNKS}, not {parts}")
    parts = int(parts)
    folder_path = Path(folder)
    folder_path.mkdir(parents=True, exist_ok=True)
    _claim_folder(folder_path, points, parts)

    total = pair_count(points.n)
    bounds = [index * total // parts for index in range(parts + 1)]
    # The points as a node of the graph even with a client: the scheduler
    # can then give them to another worker when every worker that held them
    # is lost, where a scattered future would be gone with them. They are
    # small beside the file (8 n bytes against 13 n^2 / 2).
    node = _PointsNode(points, None)
    name = f"distance-matrix-parts-{uuid.uuid4().hex}"
    tasks = {(name, index): (_write_part, node.reference, str(folder_path), index, parts,
                             bounds[index], bounds[index + 1] - bounds[index])
             for index in range(parts)}
    graph = HighLevelGraph.from_collections(name, tasks, dependencies=node.dependencies)
    records = _run_to_completion(graph, [(name, index) for index in range(parts)], client)

    manifest = {"n": points.n, "p": points.p, "parts": records,
                "size": sum(record["size"] for record in records)}
    _write_atomically(folder_path / MANIFEST, json.dumps(manifest, indent=1).encode())
    for leftover in folder_path.glob(".part-*.tmp-*"):  # from workers that were lost
        leftover.unlink(missing_ok=True)
    return [str(folder_path / record["name"]) for record in records]


def _run_to_completion(graph: HighLevelGraph, keys: list, client: Any) -> list:
    """The results of the tasks keys of graph, in order. On a distributed
    client each result comes back as soon as its task ends, and the
    scheduler then forgets the task: a worker lost later costs only the
    tasks it was running, where results kept in the workers until the last
    task ended would have to be computed again. Without a client, on the
    default scheduler (a Client of this process, or threads)."""
    executor = client if client is not None else _default_client()
    if executor is None:
        import dask.threaded
        return dask.threaded.get(graph, keys)
    from distributed import as_completed
    futures = executor.get(graph, keys, sync=False)
    place = {future.key: index for index, future in enumerate(futures)}
    results: list = [None] * len(keys)
    for future in as_completed(futures):
        results[place[future.key]] = future.result()
        future.release()
    return results


def _default_client() -> Any:
    """The distributed Client of this process, if there is one."""
    try:
        from distributed import default_client
    except ImportError:
        return None
    try:
        return default_client()
    except ValueError:
        return None
