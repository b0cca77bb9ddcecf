#!/usr/bin/env python3
"""Candidate lists for a p-median solver, through the Python package
distance_matrix: for every point of a point file, its k nearest candidate
sites, itself among them at distance 0 (a client may be served by the
facility at its own site), ranked by the matrix file's distance and then by
number.

    python3 candidates_example.py POINT_FILE [K] [THREADS]

THREADS caps the threads the library uses in this process (by default the
CPUs the process may run on, or DISTANCE_MATRIX_THREADS); the lists are the
same at every count. Up to 3000 points, every list is also checked against
the rows of the full matrix. Prints what it found; ends with status 1 on any
mismatch.
"""
import sys

import numpy as np

import distance_matrix as dm

CHECKED_POINTS_MAX = 3000


def candidate_lists(points, k, threads):
    """indices, distances of shape (n, k): row i holds i's k nearest sites,
    i itself first unless a duplicate of a smaller number shares its site."""
    if threads is not None:
        dm.set_thread_count(threads)
    return dm.nearest(points, k, include_self=True)


def rows_of_the_matrix(points):
    """The full matrix of the file's distances, float32, zero diagonal."""
    n = points.n
    square = np.zeros((n, n), dtype=np.float32)
    square[np.triu_indices(n, k=1)] = dm.condensed(points)
    return square + square.T


def differing_rows(points, indices, distances):
    """The rows whose list is not the first k of that row of the matrix
    sorted by distance, then number (a stable sort keeps numbers in order)."""
    square = rows_of_the_matrix(points)
    k = indices.shape[1]
    wrong = []
    for i, row in enumerate(square):
        order = np.argsort(row, kind="stable")[:k]
        if not (np.array_equal(order, indices[i])
                and np.array_equal(row[order].view(np.uint32), distances[i].view(np.uint32))):
            wrong.append(i)
    return wrong


def main(argv):
    if len(argv) not in (2, 3, 4):
        print("usage: candidates_example.py POINT_FILE [K] [THREADS]")
        return 2
    points = dm.read_points(argv[1])
    k = min(int(argv[2]) if len(argv) > 2 else 16, points.n)
    threads = int(argv[3]) if len(argv) > 3 else None
    indices, distances = candidate_lists(points, k, threads)
    print(f"{points.n} points, {k} candidates each, on up to {dm.thread_count()} threads")
    if points.n:
        texts = dm.format_distances(distances[0])
        listed = ", ".join(f"{j} at {t.strip()}" for j, t in zip(indices[0].tolist(), texts))
        print(f"the candidates of point 0: {listed}")
    if points.n > CHECKED_POINTS_MAX:
        return 0
    wrong = differing_rows(points, indices, distances)
    for i in wrong[:5]:
        print(f"the list of point {i} differs from its row of the matrix")
    if wrong:
        return 1
    print("every list agrees with the rows of the matrix")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
