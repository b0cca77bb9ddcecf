#!/usr/bin/env python3
"""The distances of a point file as a numpy array, through the C interface of
the library distance_matrix (ctypes), checked against the matrix file that the
library writes for the same points.

    python3 distances_example.py POINT_FILE MATRIX_FILE [LIBRARY]

LIBRARY is the path of the shared library (lib/libdistance_matrix.so under
the install prefix on Linux); without it the system's search finds it
(LD_LIBRARY_PATH, the linker cache). Needs numpy (Debian: python3-numpy).

Prints what it found; ends with status 1 on any failure or mismatch.
"""
import ctypes
import ctypes.util
import os
import sys

import numpy as np

DM_OK = 0
# The longest text of dm_format_distance, DM_DISTANCE_TEXT_MAX in the header.
DM_DISTANCE_TEXT_MAX = 26


def load_library(path=None):
    """The shared library, with the C signatures of the functions used here."""
    if path is None:
        path = ctypes.util.find_library("distance_matrix") or "libdistance_matrix.so.1"
    lib = ctypes.CDLL(path)
    points = ctypes.c_void_p  # dm_points*, opaque
    signatures = {
        "dm_read_points_file": (ctypes.c_int, [ctypes.c_char_p, ctypes.POINTER(points)]),
        "dm_free_points": (None, [points]),
        "dm_point_count": (ctypes.c_int32, [points]),
        "dm_header_p": (ctypes.c_int32, [points]),
        "dm_pair_count": (ctypes.c_uint64, [ctypes.c_int32]),
        "dm_pair_distance": (ctypes.c_float, [points, ctypes.c_int32, ctypes.c_int32]),
        "dm_distances": (ctypes.c_int, [points, ctypes.c_uint64, ctypes.c_uint64,
                                        ctypes.POINTER(ctypes.c_float)]),
        "dm_format_distance": (ctypes.c_size_t, [ctypes.c_float, ctypes.POINTER(ctypes.c_char)]),
        "dm_write_matrix_file": (ctypes.c_int, [points, ctypes.c_char_p]),
        "dm_status_text": (ctypes.c_char_p, [ctypes.c_int]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


class LibraryError(Exception):
    pass


def check(lib, status, what):
    """Raises LibraryError with the library's own text for a failure."""
    if status != DM_OK:
        raise LibraryError(f"{what}: {lib.dm_status_text(status).decode()}")


def read_points(lib, path):
    """A dm_points handle for the point file; release it with dm_free_points."""
    points = ctypes.c_void_p()
    check(lib, lib.dm_read_points_file(os.fsencode(path), ctypes.byref(points)), path)
    return points


def all_distances(lib, points):
    """Every pair's distance, in row order, as a float32 array: element k is
    the distance of pair number k, (0, 1), (0, 2), ..., (n-2, n-1)."""
    pairs = lib.dm_pair_count(lib.dm_point_count(points))
    distances = np.empty(pairs, dtype=np.float32)
    out = distances.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
    check(lib, lib.dm_distances(points, 0, pairs, out), "distances")
    return distances


def pair_number(n, i, j):
    """The number of pair (i, j), 0 <= i < j < n, among the pairs in row order."""
    return i * (2 * n - i - 1) // 2 + (j - i - 1)


def square_matrix(distances, n):
    """The full symmetric n x n matrix, zeros on the diagonal: 4 n^2 bytes.
    numpy's upper triangle indices run in row order, the order of the pair
    numbers."""
    square = np.zeros((n, n), dtype=np.float32)
    square[np.triu_indices(n, k=1)] = distances
    return square + square.T


def distance_text(lib, distance):
    """The text of a distance as the matrix file holds it, without line end."""
    text = ctypes.create_string_buffer(DM_DISTANCE_TEXT_MAX)
    length = lib.dm_format_distance(distance, text)
    return text.raw[:length]


def differing_lines(lib, distances, n, p, matrix_path):
    """The lines of the matrix file, counted from 1, that do not hold the
    header n p or the text of the array's distance, CR LF included."""
    with open(matrix_path, "rb") as file:
        data = file.read()
    expected = [f"{n} {p}".encode()] + [distance_text(lib, d) for d in distances.tolist()]
    lines = data.split(b"\r\n")
    if lines[-1] != b"":  # the last line ends in CR LF as well
        return [len(lines)]
    lines.pop()
    wrong = [k + 1 for k, (line, text) in enumerate(zip(lines, expected)) if line != text]
    if len(lines) != len(expected):
        wrong.append(min(len(lines), len(expected)) + 1)
    return wrong


def differing_single_pairs(lib, points, n, distances, draws=1000):
    """Pairs drawn at random (the same ones in every run) whose single-pair
    distance differs from the array's, compared as bits."""
    if n < 2:
        return []
    generator = np.random.default_rng(2026)
    wrong = []
    for i, j in generator.integers(0, n, size=(draws, 2)).tolist():
        i, j = min(i, j), max(i, j)
        if i == j:
            continue
        single = np.float32(lib.dm_pair_distance(points, i, j))
        if single.view(np.uint32) != distances[pair_number(n, i, j)].view(np.uint32):
            wrong.append((i, j))
    return wrong


def main(argv):
    if len(argv) not in (3, 4):
        print("usage: distances_example.py POINT_FILE MATRIX_FILE [LIBRARY]")
        return 2
    point_path, matrix_path = argv[1], argv[2]
    lib = load_library(argv[3] if len(argv) == 4 else None)

    points = read_points(lib, point_path)
    try:
        n, p = lib.dm_point_count(points), lib.dm_header_p(points)
        distances = all_distances(lib, points)
        print(f"{n} points, p = {p}, {distances.size} pairs in a {distances.dtype} array")
        wrong_pairs = differing_single_pairs(lib, points, n, distances)
        check(lib, lib.dm_write_matrix_file(points, os.fsencode(matrix_path)), matrix_path)
    finally:
        lib.dm_free_points(points)

    wrong_lines = differing_lines(lib, distances, n, p, matrix_path)
    for i, j in wrong_pairs[:5]:
        print(f"pair ({i}, {j}): the single pair differs from the array")
    for line in wrong_lines[:5]:
        print(f"line {line} of {matrix_path} differs from the array")
    if wrong_pairs or wrong_lines:
        return 1
    print(f"single pairs and every line of {matrix_path} agree with the array")
    if 2 <= n <= 4000:
        square = square_matrix(distances, n)
        np.fill_diagonal(square, np.inf)
        nearest = square.argmin(axis=1)
        text = distance_text(lib, square[0, nearest[0]]).decode().strip()
        print(f"the point nearest to point 0 is point {nearest[0]}, at {text}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except LibraryError as error:
        print(error)
        sys.exit(1)
