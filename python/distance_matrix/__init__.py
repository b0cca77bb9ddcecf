"""distance_matrix: the pairwise distances of points in the plane, exactly as
the program distance_matrix writes them into its matrix file, as numpy arrays.

Every distance comes from the library's C calls (through ctypes; the shared
library libdistance_matrix is the only native part), so each float32 here
has the bits of the text on the matrix file's line for that pair.

Points::

    points = distance_matrix.read_points("pmedian.txt")    # a path or bytes
    points = distance_matrix.from_array(xy, p=5)           # n x 2, float32 exact
    points = distance_matrix.from_xy(x, y)                 # two 1-D arrays
    points.n, points.p, points.x, points.y                 # x, y: read-only float32

Distances::

    d = distance_matrix.condensed(points)      # SciPy's pdist order, float32
    scipy.spatial.distance.squareform(d)       # the square matrix
    distance_matrix.condensed(points, out=numpy.lib.format.open_memmap(
        "d.npy", mode="w+", dtype=numpy.float32,
        shape=(distance_matrix.pair_count(points.n),)))
    for first_pair, block in distance_matrix.blocks(points, max_bytes=1 << 26): ...
    cost = distance_matrix.cross(clients, facilities)        # n x m, float32
    indices, distances = distance_matrix.nearest(points, k)  # (n, k) each
    pairs = distance_matrix.within(points, radius)           # scipy.sparse.csr_matrix
    distance_matrix.pair_index(n, i, j), distance_matrix.pair_of(n, k)
    distance_matrix.format_distances(d[:3])    # ["    5.00000", ...]
    distance_matrix.write_matrix(points, "pmedian.dat")

Every call that takes points also takes an n x 2 array (``from_array``'s
rule): ``distance_matrix.condensed(xy)``.

The files users already have::

    report = distance_matrix.verify_matrix(points, "pmedian.dat")  # an old file
    report.identical, report.differences, str(report)
    n, p, d = distance_matrix.read_matrix("pmedian.dat")    # float64, pdist order
    points = distance_matrix.read_points("pmedian.txt", strict=True)
    points = distance_matrix.read_tsplib("usa13509.tsp", p=10)

Long calls take ``progress=True`` (a line on standard error) or a callable
receiving (done, total), and ``workers=`` as SciPy's (None: the library's
setting; -1: every CPU the process may use; n: at most n);
``distance_matrix.set_thread_count(n)`` sets the library's count for the
process (by default the CPUs the process may run on, capped by the
environment variable DISTANCE_MATRIX_THREADS). Every failure of the library raises
:class:`distance_matrix.Error`, with ``.status`` and the library's text;
arrays of the wrong type raise TypeError, of the wrong shape or layout
ValueError.

``python3 -m distance_matrix --help``: the same as .npy files from the
command line, and ``verify`` for an old matrix file. :mod:`distance_matrix.dask` computes on a Dask cluster.
"""
from ._distances import (blocks, condensed, cross, format_distances, nearest, pair_count,
                         pair_index, pair_of, within, write_matrix)
from ._files import (FormatError, LineDifference, MatrixReport, ProblemKind, read_matrix,
                     read_tsplib, verify_matrix)
from ._library import Error, Status, library_path, simd_level_name
from . import _version
from ._points import Points, from_array, from_xy, read_points
from ._threads import set_thread_count, thread_count

__version__ = _version.VERSION  # the project's, which the library's dm_version must name

__all__ = ["Error", "Points", "Status", "blocks", "condensed", "cross", "format_distances",
           "from_array", "from_xy", "library_path", "nearest", "pair_count", "pair_index",
           "pair_of", "read_points", "set_thread_count", "simd_level_name", "thread_count",
           "within", "write_matrix",
           # The files users already have.
           "FormatError", "LineDifference", "MatrixReport", "ProblemKind", "read_matrix",
           "read_tsplib", "verify_matrix"]
