#!/usr/bin/python3
"""Pairs within a radius: the package's within against SciPy's cKDTree.

Both get the same float32 points (uniform in a square, a radius that holds
about 10 other points a point) in one run: the package builds its index and
returns the pairs as a CSR matrix with sorted columns; cKDTree is built on the
same coordinates and its sparse_distance_matrix turned into a CSR matrix with
sorted indices. Rounds are taken in turn; medians. Figures only. For one
core, run it under taskset -c.

    /usr/bin/python3 bench/within_vs_ckdtree.py [path/to/libdistance_matrix.so] [n] [rounds]
"""
import math
import os
import statistics
import sys
import time

import numpy as np
from scipy.spatial import cKDTree


def main():
    if len(sys.argv) > 1:
        os.environ["DISTANCE_MATRIX_LIBRARY"] = sys.argv[1]
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python"))
    import distance_matrix as dm

    n = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    rng = np.random.default_rng(2026)
    xy = rng.uniform(0.0, 10000.0, size=(n, 2)).astype(np.float32)
    radius = float(10000.0 * math.sqrt(10.0 / (math.pi * n)))
    ours, theirs = [], []
    for _ in range(rounds):
        start = time.perf_counter()
        found = dm.within(dm.from_array(xy), radius)
        ours.append(time.perf_counter() - start)
        start = time.perf_counter()
        tree = cKDTree(xy)
        matrix = tree.sparse_distance_matrix(tree, radius, output_type="coo_matrix").tocsr()
        matrix.sort_indices()
        theirs.append(time.perf_counter() - start)
    print(f"within, n = {n}, radius {radius:.2f}, {found.nnz / n:.1f} pairs a point: "
          f"package {statistics.median(ours):.3f} s, cKDTree sparse_distance_matrix to sorted "
          f"CSR {statistics.median(theirs):.3f} s; ratio {statistics.median(theirs) / statistics.median(ours):.2f}x "
          f"(cKDTree's pairs {matrix.nnz / n:.1f} a point, with the points themselves)")


if __name__ == "__main__":
    main()
