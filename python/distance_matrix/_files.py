"""The files users already have: an old matrix file checked against its
points or read back, point files read strictly, TSPLIB files.

Every check and every reader is the library's (the section "The files users
already have" of distance_matrix.h); this module converts and calls.
"""
from __future__ import annotations

import ctypes
import enum
import os
from typing import List, Optional, Tuple, Union

import numpy as np

from ._arrays import output_array
from ._distances import pair_count
from ._library import Error, Status, call
from ._points import PathLike, Points, as_points, read_points

__all__ = ["FormatError", "ProblemKind", "LineDifference", "MatrixReport", "verify_matrix",
           "read_matrix", "read_tsplib", "read_points_strict"]

# DM_PROBLEM_TEXT_MAX, DM_PROBLEM_MESSAGE_MAX, DM_REPORTED_DIFFERENCES and
# DM_LINE_TEXT_KEPT of the header.
_PROBLEM_TEXT_MAX = 40
_PROBLEM_MESSAGE_MAX = 200
_REPORTED_DIFFERENCES = 10
_LINE_TEXT_KEPT = 40


class ProblemKind(enum.IntEnum):
    """What is wrong with a file a reader refuses (dm_problem_kind)."""

    NONE = 0
    MATRIX_HEADER = 1
    DISTANCE_LINE = 2
    MISSING_LINES = 3
    NO_LINE_END = 4
    TEXT_AFTER_MATRIX = 5
    NOT_AN_INTEGER = 6
    NOT_A_REAL = 7
    TOO_FEW_NUMBERS = 8
    TEXT_AFTER_POINTS = 9
    TSPLIB_KEYWORD = 10
    WEIGHT_TYPE = 11
    NO_COORDINATES = 12
    NODE_LINE = 13
    TOO_FEW_NODES = 14
    TOO_MANY_NODES = 15


class _FileProblem(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int32), ("line", ctypes.c_uint64), ("column", ctypes.c_uint64),
                ("item", ctypes.c_uint64), ("text_length", ctypes.c_uint64),
                ("text", ctypes.c_char * (_PROBLEM_TEXT_MAX + 1)),
                ("message", ctypes.c_char * (_PROBLEM_MESSAGE_MAX + 1))]


class _LineDifference(ctypes.Structure):
    _fields_ = [("line", ctypes.c_uint64), ("i", ctypes.c_int32), ("j", ctypes.c_int32),
                ("expected_length", ctypes.c_uint64), ("found_length", ctypes.c_uint64),
                ("expected", ctypes.c_char * _LINE_TEXT_KEPT),
                ("found", ctypes.c_char * _LINE_TEXT_KEPT)]


class _MatrixCheck(ctypes.Structure):
    _fields_ = [("expected_lines", ctypes.c_uint64), ("difference_count", ctypes.c_uint64),
                ("missing_lines", ctypes.c_uint64), ("extra_bytes", ctypes.c_uint64),
                ("lf_line_ends", ctypes.c_uint64), ("first_lf_line", ctypes.c_uint64),
                ("unterminated_line", ctypes.c_uint64), ("identical", ctypes.c_int32),
                ("not_a_number_i", ctypes.c_int32), ("not_a_number_j", ctypes.c_int32),
                ("reported", ctypes.c_int32),
                ("differences", _LineDifference * _REPORTED_DIFFERENCES)]


def _raw(structure: ctypes.Structure, field: str, length: int) -> bytes:
    """The first length bytes of a char array field, zeros included."""
    offset = getattr(type(structure), field).offset
    return ctypes.string_at(ctypes.addressof(structure) + offset, length)


def _text(data: bytes) -> str:
    """Bytes of a file as text: ASCII, anything else escaped."""
    return data.decode("ascii", "backslashreplace")


class FormatError(Error, ValueError):
    """A file that a reader refuses: an :class:`Error` (``.status``) and a
    ValueError, with the library's account of what and where: ``.kind`` (a
    :class:`ProblemKind`), ``.line`` and ``.column`` (from 1; 0 when the
    problem has none), ``.item`` (the number's place in point data: 1 is n,
    2 is p, 2i + 3 and 2i + 4 the x and y of point i; the node of a TSPLIB
    file) and ``.problem``, the library's sentence."""

    def __init__(self, status: int, what: str, problem: str, kind: int = 0, line: int = 0,
                 column: int = 0, item: int = 0) -> None:
        Error.__init__(self, status, what)
        try:
            self.kind: int = ProblemKind(kind)
        except ValueError:
            self.kind = int(kind)
        self.line, self.column, self.item = int(line), int(column), int(item)
        self.problem: str = problem
        self.args = (f"{what}: {problem}" if what else problem,)

    def __reduce__(self):
        return (FormatError, (int(self.status), self.what, self.problem, int(self.kind),
                              self.line, self.column, self.item))


def _raise_for(status: int, what: str, problem: _FileProblem) -> None:
    """Raises FormatError when the library described a problem, else Error
    unless status is OK."""
    if status == Status.OK:
        return
    if problem.kind != ProblemKind.NONE:
        raise FormatError(status, what, problem.message.decode("ascii", "backslashreplace"),
                          problem.kind, problem.line, problem.column, problem.item)
    raise Error(status, what)


def _encoded_path(path: PathLike) -> bytes:
    if not isinstance(path, (str, bytes, os.PathLike)):
        raise TypeError(f"a path is a str or os.PathLike, not {type(path).__name__}")
    encoded = os.fsencode(os.fspath(path))
    if b"\0" in encoded:
        raise ValueError("a path cannot hold a zero byte")
    return encoded


def _new_points(reader_file: str, reader_memory: str, source, extra: tuple, what: str
                ) -> Points:
    handle = ctypes.c_void_p()
    problem = _FileProblem()
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
        status = call(reader_memory)(data, len(data), *extra, ctypes.byref(handle),
                                     ctypes.byref(problem))
        _raise_for(status, what or "point data in memory", problem)
    else:
        encoded = _encoded_path(source)
        status = call(reader_file)(encoded, *extra, ctypes.byref(handle), ctypes.byref(problem))
        _raise_for(status, os.fsdecode(encoded), problem)
    return Points(handle)


def read_points_strict(source: Union[PathLike, bytes, bytearray, memoryview]) -> Points:
    """read_points(source, strict=True): see :func:`read_points`."""
    return _new_points("dm_read_points_file_strict", "dm_read_points_memory_strict", source,
                       (), "")


def read_tsplib(path: Union[PathLike, bytes, bytearray, memoryview], p: int = 0) -> Points:
    """The points of a TSPLIB file (.tsp): the nodes of its
    NODE_COORD_SECTION in file order, with header value ``p``.

    Each coordinate is read by the point file's number rule, so the same
    texts give the same bits as in a point file (the real sets of this
    project's data folder are such files). The keyword lines must give
    DIMENSION before the section; an EDGE_WEIGHT_TYPE must be a planar one:
    EUC_2D, CEIL_2D, ATT, GEO, MAN_2D or MAX_2D. Explicit matrices
    (EDGE_WEIGHT_TYPE EXPLICIT), 3-D types, a missing NODE_COORD_SECTION and
    malformed node lines raise :class:`FormatError` naming the line.

    The distances stay this library's rule, whatever the file's
    EDGE_WEIGHT_TYPE says: the Euclidean distance through the program's
    square root, not TSPLIB's rounded (EUC_2D, CEIL_2D), pseudo-Euclidean
    (ATT), great-circle (GEO; its DDD.MM coordinates are taken as plane
    coordinates) or Manhattan and maximum (MAN_2D, MAX_2D) distances.

    ``path`` may also be the bytes of such a file.
    """
    from ._points import _check_p
    return _new_points("dm_read_tsplib_file", "dm_read_tsplib_memory", path, (_check_p(p),),
                       "TSPLIB data in memory")


class LineDifference:
    """A line of the matrix file whose text differs from the writer's:
    ``line`` (1 is the header line), ``i`` and ``j`` (the pair of that
    distance line; -1 and -1 for the header), ``expected`` and ``found``
    (the texts without line ends; a found text longer than 40 characters is
    shown by its first 40 and "...")."""

    __slots__ = ("line", "i", "j", "expected", "found")

    def __init__(self, line: int, i: int, j: int, expected: str, found: str) -> None:
        self.line, self.i, self.j = line, i, j
        self.expected, self.found = expected, found

    def __repr__(self) -> str:
        return (f"LineDifference(line={self.line}, i={self.i}, j={self.j}, "
                f"expected={self.expected!r}, found={self.found!r})")

    def __str__(self) -> str:
        where = "header" if self.line == 1 else f"pair ({self.i}, {self.j})"
        return f"line {self.line} ({where}): expected {self.expected!r}, found {self.found!r}"


def _difference(entry: _LineDifference) -> LineDifference:
    expected = _text(_raw(entry, "expected", int(entry.expected_length)))
    kept = min(int(entry.found_length), _LINE_TEXT_KEPT)
    found = _text(_raw(entry, "found", kept))
    if entry.found_length > _LINE_TEXT_KEPT:
        found += "..."
    return LineDifference(int(entry.line), int(entry.i), int(entry.j), expected, found)


class MatrixReport:
    """The outcome of :func:`verify_matrix`.

    ``identical``: the file holds exactly the bytes the writer writes for the
    points. ``difference_count``: lines present whose text differs;
    ``differences``: the first ten of them (:class:`LineDifference`);
    ``missing_lines``: expected lines absent at the end; ``extra_bytes``:
    bytes after the expected end; ``lf_line_ends``: lines ending in LF alone
    instead of CR LF (a text-mode copy to Unix does that: the texts are still
    compared), the first of them ``first_lf_line``; ``unterminated_line``:
    a last line without line end (0 when none); ``expected_lines``: the
    lines the writer writes, header included; ``not_a_number_pair``: the
    pair whose squared distance is not a number, before which the writer
    stops (None when there is none). ``str(report)`` is a short summary.
    """

    def __init__(self, check: _MatrixCheck, path: str) -> None:
        self.path = path
        self.identical: bool = bool(check.identical)
        self.expected_lines: int = int(check.expected_lines)
        self.difference_count: int = int(check.difference_count)
        self.differences: List[LineDifference] = [
            _difference(check.differences[k]) for k in range(check.reported)]
        self.missing_lines: int = int(check.missing_lines)
        self.extra_bytes: int = int(check.extra_bytes)
        self.lf_line_ends: int = int(check.lf_line_ends)
        self.first_lf_line: int = int(check.first_lf_line)
        self.unterminated_line: int = int(check.unterminated_line)
        self.not_a_number_pair: Optional[Tuple[int, int]] = (
            None if check.not_a_number_i < 0
            else (int(check.not_a_number_i), int(check.not_a_number_j)))

    def _findings(self) -> List[str]:
        findings = []
        if self.difference_count:
            lines = "line differs" if self.difference_count == 1 else "lines differ"
            findings.append(f"{self.difference_count} {lines} in its text")
        if self.missing_lines:
            findings.append(f"{self.missing_lines} expected line"
                            f"{'s' if self.missing_lines != 1 else ''} missing at the end")
        if self.extra_bytes:
            findings.append(f"{self.extra_bytes} byte{'s' if self.extra_bytes != 1 else ''} "
                            "after the expected end")
        if self.lf_line_ends:
            findings.append(f"line ends: {self.lf_line_ends} line"
                            f"{'s end' if self.lf_line_ends != 1 else ' ends'} in LF, "
                            f"not CR LF (first: line {self.first_lf_line})")
        if self.unterminated_line:
            findings.append(f"line {self.unterminated_line} has no line end")
        return findings

    def __str__(self) -> str:
        if self.identical:
            return (f"{self.path}: identical, the {self.expected_lines} lines the writer "
                    "writes for these points")
        return f"{self.path}: differs: " + "; ".join(self._findings())

    def __repr__(self) -> str:
        return (f"<MatrixReport identical={self.identical} "
                f"difference_count={self.difference_count} "
                f"missing_lines={self.missing_lines} extra_bytes={self.extra_bytes} "
                f"lf_line_ends={self.lf_line_ends}>")


def _points_for_check(points) -> Points:
    """Points as given, read from a point file's path or bytes, or taken from
    an n x 2 array."""
    if isinstance(points, (str, os.PathLike, bytes, bytearray, memoryview)):
        return read_points(points)
    return as_points(points, "verify_matrix")


def verify_matrix(points, path: PathLike) -> MatrixReport:
    """Compares the matrix file at ``path`` with the file the writer writes
    for ``points``, line by line: a :class:`MatrixReport`.

    ``points``: :class:`Points`, the path or bytes of a point file (read as
    the program reads it), or an n x 2 array (by :func:`from_array`'s rule,
    with p = 0, which the header line then holds). The expected lines are
    the writer's own, made block by block while the file is read in pieces,
    so memory stays bounded (about 8 MB) whatever the file's size, and the
    time is about that of writing the file. Raises :class:`Error`
    (CANNOT_READ_MATRIX) for a file that cannot be opened or read (absent,
    a directory).
    """
    points = _points_for_check(points)
    encoded = _encoded_path(path)
    check = _MatrixCheck()
    status = call("dm_verify_matrix_file")(points.handle, encoded, ctypes.byref(check))
    if status != Status.OK:
        raise Error(status, os.fsdecode(encoded))
    return MatrixReport(check, os.fsdecode(encoded))


def read_matrix(path: PathLike, out: Optional[np.ndarray] = None
                ) -> Tuple[int, int, np.ndarray]:
    """Reads a matrix file back: ``(n, p, distances)``, the distances
    float64 in SciPy's condensed order (entry k is the line of pair number
    k, on line k + 2), each the value of its text: the double nearest the
    decimal, inf for ``1.#INF0``, NaN for ``-1.#IND0``. Lines may end in
    CR LF or LF.

    ``out``: a C-contiguous writable float64 array of n (n - 1) / 2 entries,
    such as ``numpy.lib.format.open_memmap(path, mode="w+",
    dtype=numpy.float64, shape=(pairs,))``. One pass on one core, 1 MB of
    buffer.

    A file that is not as the writer writes it (a malformed header or
    line, missing lines, a line cut short, bytes after the last line) raises
    :class:`FormatError` naming the line; one that cannot be read raises
    :class:`Error`.
    """
    encoded = _encoded_path(path)
    name = os.fsdecode(encoded)
    n = ctypes.c_int32(0)
    p = ctypes.c_int32(0)
    problem = _FileProblem()
    _raise_for(call("dm_read_matrix_header")(encoded, ctypes.byref(n), ctypes.byref(p),
                                             ctypes.byref(problem)), name, problem)
    pairs = pair_count(n.value)
    out = output_array(out, (pairs,), np.float64, "read_matrix")
    status = call("dm_read_matrix_file")(encoded, out.ctypes.data if pairs else None, pairs,
                                         ctypes.byref(n), ctypes.byref(p),
                                         ctypes.byref(problem))
    _raise_for(status, name, problem)
    if pair_count(n.value) != pairs:
        raise Error(Status.CAPACITY_TOO_SMALL, f"{name} changed while it was read")
    return n.value, p.value, out
