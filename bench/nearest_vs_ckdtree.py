#!/usr/bin/python3
"""Nearest neighbours: the library's dm_nearest against SciPy's cKDTree.

Both get the same float32 points in one run: the library builds its index and
finds the k nearest other points of every point (its first call on a handle
includes the build); cKDTree is built on the same coordinates and queried for
k + 1 neighbours (the point itself comes first) on every core. Times are the
best of a few rounds of each, taken in turn. Figures only.

    /usr/bin/python3 bench/nearest_vs_ckdtree.py [path/to/libdistance_matrix.so] [n] [rounds]
"""
import ctypes
import sys
import time

import numpy as np
from scipy.spatial import cKDTree

K = 16


def load(path):
    lib = ctypes.CDLL(path)
    lib.dm_points_from_pairs.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p,
                                         ctypes.POINTER(ctypes.c_void_p)]
    lib.dm_nearest.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                               ctypes.c_void_p, ctypes.c_void_p]
    lib.dm_free_points.argtypes = [ctypes.c_void_p]
    return lib


def uniform(n, rng):
    return rng.uniform(0.0, 10000.0, size=(n, 2)).astype(np.float32)


def gaussian_mixture(n, rng):
    centres = rng.uniform(0.0, 10000.0, size=(50, 2))
    widths = rng.uniform(5.0, 300.0, size=50)
    which = rng.integers(0, 50, size=n)
    points = centres[which] + rng.normal(size=(n, 2)) * widths[which, None]
    return points.astype(np.float32)


def time_library(lib, xy):
    n = xy.shape[0]
    handle = ctypes.c_void_p()
    indices = np.empty((n, K), dtype=np.int32)
    distances = np.empty((n, K), dtype=np.float32)
    start = time.perf_counter()
    status = lib.dm_points_from_pairs(n, 0, xy.ctypes.data, ctypes.byref(handle))
    assert status == 0, status
    status = lib.dm_nearest(handle, K, 0, n, indices.ctypes.data, distances.ctypes.data)
    elapsed = time.perf_counter() - start
    assert status == 0, status
    lib.dm_free_points(handle)
    return elapsed, indices, distances


def time_ckdtree(xy):
    start = time.perf_counter()
    tree = cKDTree(xy)
    built = time.perf_counter()
    distances, indices = tree.query(xy, k=K + 1, workers=-1)
    done = time.perf_counter()
    return built - start, done - built, indices


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "build/bench/libdistance_matrix.so"
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    lib = load(path)
    rng = np.random.default_rng(2026)
    for name, make in (("uniform", uniform), ("gaussian mixture", gaussian_mixture)):
        xy = np.ascontiguousarray(make(n, rng))
        ours = []
        theirs = []
        for _ in range(rounds):
            elapsed, indices, _ = time_library(lib, xy)
            ours.append(elapsed)
            build, query, their_indices = time_ckdtree(xy)
            theirs.append((build + query, build, query))
        best = min(ours)
        total, build, query = min(theirs)
        # Where no ties decide, the neighbour sets agree (a sanity check only:
        # the float64 distances of cKDTree rank near-ties differently).
        same = np.mean(np.sort(indices, axis=1)[:, :K - 1] ==
                       np.sort(their_indices[:, 1:], axis=1)[:, :K - 1])
        print(f"{name}, n = {n}, k = {K}: library build + query {best:.3f} s; "
              f"cKDTree build {build:.3f} s + query(k={K + 1}, workers=-1) {query:.3f} s "
              f"= {total:.3f} s; ratio {total / best:.1f}x; agreement {same:.4f}")


if __name__ == "__main__":
    main()
