"""python3 -m distance_matrix: distances of point files as .npy files.

    python3 -m distance_matrix condensed POINTS OUT.npy
    python3 -m distance_matrix cross CLIENTS FACILITIES OUT.npy
    python3 -m distance_matrix nearest POINTS K INDICES.npy DISTANCES.npy [--facilities FILE]
    python3 -m distance_matrix within POINTS RADIUS OUT.npz
    python3 -m distance_matrix verify POINTS MATRIX [--strict]

Point files are read as the program reads pmedian.txt. The condensed and
cross matrices are written through a memory map, in bounded memory, so they
may be larger than memory. ``within`` saves the pairs within the radius as
a SciPy sparse matrix (scipy.sparse.save_npz). Ends with status 0 on
success, 1 on a failure of the library or of a file (with a message on
standard error), 2 on a usage error.

``verify`` compares an existing matrix file with the one the program writes
for the point file, and prints a summary and the first differing lines with
their numbers and pairs. Its status is that of cmp and diff: 0 when the
files are identical, 1 when they differ, 2 when it could not check (a
missing or unreadable file, a bad point file; with --strict, a point file
that is not exactly n, p and n pairs of numbers).
"""
from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

import numpy as np
from numpy.lib.format import open_memmap

from ._distances import condensed, cross, nearest, pair_count, within
from ._files import verify_matrix
from ._library import Error
from ._points import read_points


def _condensed(arguments: argparse.Namespace) -> None:
    points = read_points(arguments.points)
    out = open_memmap(arguments.out, mode="w+", dtype=np.float32,
                      shape=(pair_count(points.n),))
    condensed(points, out=out, progress=arguments.progress)
    out.flush()


def _cross(arguments: argparse.Namespace) -> None:
    clients = read_points(arguments.clients)
    facilities = read_points(arguments.facilities)
    out = open_memmap(arguments.out, mode="w+", dtype=np.float32,
                      shape=(clients.n, facilities.n))
    cross(clients, facilities, out=out, progress=arguments.progress)
    out.flush()


def _nearest(arguments: argparse.Namespace) -> None:
    points = read_points(arguments.points)
    facilities = read_points(arguments.facilities) if arguments.facilities else None
    shape = (points.n, arguments.k)
    indices = open_memmap(arguments.indices, mode="w+", dtype=np.int32, shape=shape)
    distances = open_memmap(arguments.distances, mode="w+", dtype=np.float32, shape=shape)
    nearest(points, arguments.k, facilities, out=(indices, distances),
            progress=arguments.progress)
    indices.flush()
    distances.flush()


def _within(arguments: argparse.Namespace) -> None:
    try:
        from scipy.sparse import save_npz
    except ImportError as error:
        raise OSError("within needs SciPy (Debian: python3-scipy) to save the sparse matrix") \
            from error
    points = read_points(arguments.points)
    save_npz(arguments.out, within(points, arguments.radius, progress=arguments.progress))


def _verify(arguments: argparse.Namespace) -> int:
    points = read_points(arguments.points, strict=arguments.strict)
    report = verify_matrix(points, arguments.matrix)
    print(report)
    for difference in report.differences:
        print(f"  {difference}")
    unlisted = report.difference_count - len(report.differences)
    if unlisted > 0:
        print(f"  ... and {unlisted} more differing line{'s' if unlisted != 1 else ''}")
    return 0 if report.identical else 1


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python3 -m distance_matrix",
        description="The distances of point files (the program's pmedian.txt format) as "
                    ".npy files, with the bits of the program's matrix file.")
    parser.add_argument("--progress", action="store_true",
                        help="report progress on standard error")
    commands = parser.add_subparsers(dest="command", required=True)

    command = commands.add_parser(
        "condensed", help="every pair's distance, float32, in SciPy's pdist order")
    command.add_argument("points", help="point file")
    command.add_argument("out", help=".npy file to write")
    command.set_defaults(run=_condensed)

    command = commands.add_parser("cross", help="the clients x facilities matrix, float32")
    command.add_argument("clients", help="point file of the clients")
    command.add_argument("facilities", help="point file of the facilities")
    command.add_argument("out", help=".npy file to write")
    command.set_defaults(run=_cross)

    command = commands.add_parser(
        "nearest", help="each point's k nearest neighbours: indices (int32) and distances")
    command.add_argument("points", help="point file")
    command.add_argument("k", type=int, help="neighbours per point")
    command.add_argument("indices", help=".npy file for the n x k indices")
    command.add_argument("distances", help=".npy file for the n x k distances")
    command.add_argument("--facilities", help="point file of facilities: each point's k "
                                              "nearest facilities instead")
    command.set_defaults(run=_nearest)

    command = commands.add_parser(
        "within", help="every pair within a radius, as a SciPy sparse matrix (.npz)")
    command.add_argument("points", help="point file")
    command.add_argument("radius", type=float, help="largest distance taken")
    command.add_argument("out", help=".npz file to write (scipy.sparse.save_npz)")
    command.set_defaults(run=_within)

    command = commands.add_parser(
        "verify", help="compare an existing matrix file with the program's for the points; "
                       "status 0 identical, 1 different, 2 could not check")
    command.add_argument("points", help="point file")
    command.add_argument("matrix", help="matrix file to check")
    command.add_argument("--strict", action="store_true",
                         help="refuse a point file that is not exactly n, p and n pairs")
    command.set_defaults(run=_verify, failure_status=2)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = _parser().parse_args(argv)
    try:
        status = arguments.run(arguments)
    except (Error, OSError, ValueError) as error:
        print(f"distance_matrix: {error}", file=sys.stderr)
        return getattr(arguments, "failure_status", 1)
    return status or 0


if __name__ == "__main__":
    sys.exit(main())
