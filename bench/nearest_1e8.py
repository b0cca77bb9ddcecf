#!/usr/bin/python3
"""nearest of many points from Python straight into two memory-mapped .npy
files: prints one line per figure; passes or fails nothing.

    python3 bench/nearest_1e8.py [--n N] [--k K] [--folder DIR] [--workers W]
                                 [--keep]

Makes N (default 1e8) uniform float32 points in [0, 10000)^2, not timed,
then times, in this process: the points' handle (from_array), the search
index (built by a first call of one row), every row of nearest(points, K,
out=(indices, distances)) into two open_memmap files in --folder (default
/var/tmp: 6.4 GB each at 1e8 and k = 16), and the flush of both maps to the
files (msync: the bytes handed to the file system, not synced to the disk).
Then the largest resident memory of the process (VmHWM, the mapped pages
of the files included), the memory the process holds besides the maps
(the index and the points), and the load average before and after. The
files are removed at the end unless --keep.

Needs the package importable (installed, or PYTHONPATH=python with
DISTANCE_MATRIX_LIBRARY set to the shared library).
"""
import argparse
import os
import resource
import time
from pathlib import Path

import numpy as np
from numpy.lib.format import open_memmap

import distance_matrix as dm
from distance_matrix._distances import nearest_rows


def uniform_xy(n, seed=1):
    """n x 2 float32 uniform in [0, 10000), made in pieces so that no float64
    copy of the whole set exists."""
    rng = np.random.default_rng(seed)
    xy = np.empty((n, 2), dtype=np.float32)
    piece = 1 << 22
    for first in range(0, n, piece):
        part = xy[first:first + piece]
        rng.random(out=part, dtype=np.float32)
        part *= np.float32(10000.0)
    return xy


def status_figure(name):
    """A line of /proc/self/status in bytes (VmHWM, RssAnon, ...)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(name + ":"):
                return int(line.split()[1]) * 1024
    return 0


def load():
    return "load average {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=float, default=1e8)
    parser.add_argument("--k", type=int, default=16)
    parser.add_argument("--folder", default="/var/tmp")
    parser.add_argument("--workers", type=int, default=None)
    parser.add_argument("--keep", action="store_true", help="leave the two files")
    arguments = parser.parse_args()
    n, k = int(arguments.n), arguments.k
    print(f"library {dm.library_path()}, {os.cpu_count()} processors, "
          f"threads {dm.thread_count() if arguments.workers is None else arguments.workers}, "
          f"{load()}", flush=True)
    xy = uniform_xy(n)
    handle_time, points = timed(lambda: dm.from_array(xy))
    del xy
    folder = Path(arguments.folder)
    paths = [folder / f"nearest-{os.getpid()}-indices.npy",
             folder / f"nearest-{os.getpid()}-distances.npy"]
    try:
        indices = open_memmap(paths[0], mode="w+", dtype=np.int32, shape=(n, k))
        distances = open_memmap(paths[1], mode="w+", dtype=np.float32, shape=(n, k))
        before = load()
        start = time.perf_counter()
        index_time, _ = timed(lambda: nearest_rows(points, k, None, 0, min(n, 1)))
        search_time, _ = timed(lambda: dm.nearest(points, k, out=(indices, distances),
                                                  workers=arguments.workers))
        total = time.perf_counter() - start
        resident = status_figure("VmHWM")
        own = status_figure("RssAnon")
        flush_time, _ = timed(lambda: (indices.flush(), distances.flush()))
        sample = np.random.default_rng(5).integers(0, n, 4)
        padded = int(np.count_nonzero(indices[sample] < 0))
        print(f"nearest n={n:.0e} k={k} into open_memmap: index {index_time:.2f} s, rows "
              f"{search_time:.2f} s, index and rows {total:.2f} s "
              f"({total / n * 1e9:.0f} ns a point); before them the handle {handle_time:.2f} s; "
              f"flush of the maps {flush_time:.2f} s", flush=True)
        print(f"  largest resident {resident / 2**30:.2f} GB (VmHWM, the maps' pages included; "
              f"getrusage {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20:.2f} GB), "
              f"anonymous memory after the rows {own / 2**30:.2f} GB, outputs "
              f"{2 * n * k * 4 / 2**30:.2f} GB, padded entries in 4 sampled rows {padded}",
              flush=True)
        print(f"  load before {before}, after {load()}", flush=True)
        del indices, distances
    finally:
        if not arguments.keep:
            for path in paths:
                path.unlink(missing_ok=True)


if __name__ == "__main__":
    main()
