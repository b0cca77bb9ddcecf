"""distance_matrix on Dask: the same distances as lazy dask arrays whose
chunks are computed by the library's C calls in the workers, and the matrix
file written as ordered parts across a cluster.

Dask is imported only by this module (Debian: python3-dask and, for a
cluster, python3-distributed).

The points travel once: they become one node of the graph (a
``dask.delayed``), or, with ``client=``, one future scattered to a single
worker, which the other workers fetch once each; the matrix file's parts and
the stores into files always take the node of the graph, which the
scheduler can hand to another worker when every worker that held the points
is lost. They are never embedded in every task. A worker unpickles them into
its own library handle, built bit for bit from the coordinates, so every
chunk has the single-process bits.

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
import uuid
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
from ._points import Points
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
    thread's calls, however many processors the machine has."""
    return _with_threads(function, arguments, _worker_threads())


class _PointsNode:
    """The points as one input of the graph: a scattered future when a
    client is given, else one delayed node."""

    def __init__(self, points: Points, client: Any) -> None:
        self.dependencies: list = []
        if client is not None:
            client.wait_for_workers(1)
            self.reference: Any = client.scatter(points, hash=False)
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
    chunked by rows (default 65536 rows). Compute both together,
    ``dask.compute(indices, distances)``, so that each chunk is searched
    once. Each worker builds the search index once for its copy of the
    points and keeps it for every chunk it computes."""
    points = _points(points, "nearest")
    k = _check_k(k)
    n = points.n
    if n == 0:
        return (da.zeros((0, k), dtype=np.int32), da.zeros((0, k), dtype=np.float32))
    size = _chunk_size(n, 1 << 16, chunk_rows, "chunk_rows")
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


def nearest_to_zarr(points: Points, k: int, store: Any, client: Any = None,
                    chunk_rows: Optional[int] = None, **zarr_options: Any) -> Any:
    """The k nearest neighbours (as :func:`distance_matrix.nearest`) stored
    in a new zarr group at ``store`` (reached by every worker), as the
    arrays ``indices`` (int32) and ``distances`` (float32) of shape (n, k),
    in chunks of ``chunk_rows`` rows (as :func:`nearest`), each searched and
    stored by one worker. Each worker holds the points and their search
    index, about 32 n bytes, beside a chunk. Returns the group; a worker
    lost costs only the chunks it was running."""
    import zarr
    points = _points(points, "nearest_to_zarr")
    k = _check_k(k)
    n = points.n
    size = _chunk_size(n, 1 << 16, chunk_rows, "chunk_rows")
    group = zarr.open_group(store, mode="w")
    arrays = [group.create_dataset(name, shape=(n, k), chunks=(max(size, 1), k), dtype=dtype,
                                   **zarr_options)
              for name, dtype in (("indices", np.int32), ("distances", np.float32))]
    if n:
        node = _PointsNode(points, None)
        name = f"distance-matrix-nearest-zarr-{uuid.uuid4().hex}"
        tasks = {(name, c): (_on_worker_threads, _nearest_zarr_rows, node.reference, k,
                             arrays[0], arrays[1], first, count)
                 for c, (first, count) in enumerate(_ranges(n, size))}
        graph = HighLevelGraph.from_collections(name, tasks, dependencies=node.dependencies)
        _run_to_completion(graph, list(tasks), client)
    return group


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
