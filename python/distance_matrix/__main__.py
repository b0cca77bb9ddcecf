"""python3 -m distance_matrix: distances of point files as .npy files.

    python3 -m distance_matrix condensed POINTS OUT.npy
    python3 -m distance_matrix cross CLIENTS FACILITIES OUT.npy
    python3 -m distance_matrix nearest POINTS K INDICES.npy DISTANCES.npy [--facilities FILE]

Point files are read as the program reads pmedian.txt. The condensed and
cross matrices are written through a memory map, in bounded memory, so they
may be larger than memory. Ends with status 0 on success, 1 on a failure of
the library or of a file (with a message on standard error), 2 on a usage
error.
"""
from __future__ import annotations

import argparse
import sys
from typing import Optional, Sequence

import numpy as np
from numpy.lib.format import open_memmap

from ._distances import condensed, cross, nearest, pair_count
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
    indices, distances = nearest(points, arguments.k, facilities, progress=arguments.progress)
    np.save(arguments.indices, indices)
    np.save(arguments.distances, distances)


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
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    arguments = _parser().parse_args(argv)
    try:
        arguments.run(arguments)
    except (Error, OSError, ValueError) as error:
        print(f"distance_matrix: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
