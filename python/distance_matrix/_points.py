"""Point sets: read from a point file, or taken from numpy arrays."""
from __future__ import annotations

import ctypes
import os
import weakref
from typing import Union

import numpy as np
import numpy.typing as npt

from ._library import call, check, library

__all__ = ["Points", "read_points", "from_array", "from_xy", "as_points"]

INT32_MAX = 2**31 - 1

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
# What the calls take where they take points: Points, or an n x 2 array.
PointsLike = Union["Points", npt.ArrayLike]


class _Coordinates:
    """Exposes one axis of a handle to numpy without a copy; the array made
    from it keeps the Points (and so the handle) alive."""

    def __init__(self, owner: "Points", address: int, count: int) -> None:
        self.owner = owner
        self.__array_interface__ = {
            "shape": (count,),
            "typestr": "<f4",
            "data": (address, True),  # read-only
            "version": 3,
        }


class Points:
    """n points in the plane and the header integer p, held by the library.

    Made by :func:`read_points`, :func:`from_array` or :func:`from_xy`.
    ``x`` and ``y`` are read-only float32 views of the coordinates. The
    handle is released when the object is garbage collected, or at once by
    :meth:`close` (the object is then unusable). Points pickle as their
    coordinates, bit for bit, so they can travel to other processes.
    """

    def __init__(self, handle: ctypes.c_void_p) -> None:
        if not handle:
            raise ValueError("a Points needs a handle from the library")
        self._handle = handle
        lib = library()
        self._finalizer = weakref.finalize(self, lib.dm_free_points, handle)
        self.n: int = int(lib.dm_point_count(handle))
        self.p: int = int(lib.dm_header_p(handle))

    @property
    def handle(self) -> ctypes.c_void_p:
        """The dm_points handle, for calls of the C interface."""
        if not self._finalizer.alive:
            raise ValueError("the points have been closed")
        return self._handle

    def _axis(self, getter: str) -> np.ndarray:
        address = getattr(library(), getter)(self.handle)
        if self.n == 0 or not address:
            empty = np.empty(0, dtype=np.float32)
            empty.flags.writeable = False
            return empty
        address = ctypes.cast(address, ctypes.c_void_p).value
        return np.asarray(_Coordinates(self, address, self.n))

    @property
    def x(self) -> np.ndarray:
        """The n x coordinates, float32, read-only."""
        return self._axis("dm_x_coordinates")

    @property
    def y(self) -> np.ndarray:
        """The n y coordinates, float32, read-only."""
        return self._axis("dm_y_coordinates")

    def to_array(self) -> np.ndarray:
        """A new n x 2 float32 array of the coordinates."""
        return np.column_stack([self.x, self.y])

    def close(self) -> None:
        """Releases the handle now; views of x and y keep it until they go."""
        self._finalizer()

    def __len__(self) -> int:
        return self.n

    def __repr__(self) -> str:
        return f"<distance_matrix.Points n={self.n} p={self.p}>"

    def __reduce__(self):
        return (_rebuild, (np.array(self.x), np.array(self.y), self.p))

    def __enter__(self) -> "Points":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()


def _rebuild(x: np.ndarray, y: np.ndarray, p: int) -> Points:
    return from_xy(x, y, p)


def _new_handle() -> ctypes.c_void_p:
    return ctypes.c_void_p()


def read_points(source: Union[PathLike, bytes, bytearray, memoryview],
                strict: bool = False) -> Points:
    """Reads a point file, exactly as the program does.

    ``source`` is a path (str or os.PathLike), or the bytes of a point file
    (bytes, bytearray, memoryview). Raises :class:`Error` for a file that
    cannot be opened or read, a missing header or a negative count.

    The program's rule, kept without ``strict``: reading stops at the end of
    the data or at the first text that is no number, and every coordinate
    not read is 0, so a short or malformed file (a decimal comma, a CSV
    file) silently gives points at (0, 0). With ``strict=True`` the same
    numbers are read by the same rules (the same bits where both succeed),
    but the file is refused unless it holds exactly n, p and n pairs, each a
    whole number text: fewer than n pairs, a text that is not a number, or
    text after the last pair raise :class:`FormatError` (an :class:`Error`
    and a ValueError) saying which, with its line, column and place
    (``.item``: 1 is n, 2 is p, 2i + 3 and 2i + 4 the x and y of point i).
    """
    if strict:
        from ._files import read_points_strict
        return read_points_strict(source)
    handle = _new_handle()
    if isinstance(source, (bytes, bytearray, memoryview)):
        data = bytes(source)
        status = library().dm_read_points_memory(data, len(data), ctypes.byref(handle))
        check(status, "point data in memory")
    elif isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        encoded = os.fsencode(path)
        if b"\0" in encoded:
            raise ValueError("a path cannot hold a zero byte")
        status = library().dm_read_points_file(encoded, ctypes.byref(handle))
        check(status, os.fsdecode(path))
    else:
        raise TypeError(f"read_points takes a path or bytes, not {type(source).__name__}")
    return Points(handle)


def as_points(value, what: str) -> "Points":
    """Points as given, or made from an n x 2 array of coordinates by
    :func:`from_array`'s rule (p = 0); TypeError or ValueError, naming
    what, for anything else."""
    if isinstance(value, Points):
        return value
    if isinstance(value, (np.ndarray, list, tuple)):
        try:
            return from_array(value)
        except (TypeError, ValueError) as error:
            raise type(error)(f"{what}: {error}") from None
    raise TypeError(f"{what} takes Points (from read_points, from_array or from_xy) or an "
                    f"n x 2 array, not {type(value).__name__}")


def _check_p(p: int) -> int:
    if isinstance(p, (bool, np.bool_)) or not isinstance(p, (int, np.integer)):
        raise TypeError(f"p must be an integer, not {type(p).__name__}")
    if not -(2**31) <= int(p) <= INT32_MAX:
        raise ValueError(f"p = {p} is outside the 32-bit range of the file's header")
    return int(p)


def _real_array(values: npt.ArrayLike, what: str) -> np.ndarray:
    """values as a float32 or float64 array: float32 and float16 as float32
    (exact), float64 as is, integers as float64 (exact up to 2^53); every
    other kind is refused."""
    array = np.asarray(values)
    kind = array.dtype.kind
    if kind == "f":
        if array.dtype == np.float64:
            return array
        if array.dtype.itemsize <= 4:
            return array.astype(np.float32, copy=False)
        raise TypeError(f"{what}: {array.dtype} coordinates would be rounded twice; "
                        "convert them to float64 or float32 first")
    if kind in "iu":
        if array.dtype.itemsize == 8 and array.size and \
                np.abs(array.astype(np.float64)).max() >= 2.0**53:
            raise ValueError(f"{what}: integers of 2^53 or more are not exact as float64")
        return array.astype(np.float64)
    raise TypeError(f"{what}: coordinates must be real numbers, not {array.dtype}")


def _check_count(n: int) -> int:
    if n > INT32_MAX:
        raise ValueError(f"{n} points are more than the 2^31 - 1 the library takes")
    return n


def _from_pairs(xy: np.ndarray, p: int) -> Points:
    n = _check_count(xy.shape[0])
    handle = _new_handle()
    if xy.dtype == np.float32:
        xy = np.ascontiguousarray(xy)
        status = call("dm_points_from_pairs")(
            n, p, xy.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), ctypes.byref(handle))
    else:
        xy = np.ascontiguousarray(xy, dtype=np.float64)
        status = call("dm_points_from_pairs_double")(
            n, p, xy.ctypes.data_as(ctypes.POINTER(ctypes.c_double)), ctypes.byref(handle))
    check(status, "points from an array")
    return Points(handle)


def from_array(xy: npt.ArrayLike, p: int = 0) -> Points:
    """Points from an n x 2 array of coordinates (row i: x and y of point i).

    float32 coordinates are taken exactly; float64 ones (and integers) are
    rounded to float32 by the library's documented rule for doubles (see
    dm_points_from_pairs_double). Note that a double rounded to float32 can
    differ in rare ties from the float the point file's text gives: to get
    the file's bits, read the text with :func:`read_points`. Any layout is
    taken (a strided or read-only array is copied). ``p`` is the header
    integer the matrix file repeats.
    """
    p = _check_p(p)
    array = _real_array(xy, "from_array")
    if array.ndim != 2 or array.shape[1] != 2:
        raise ValueError(f"from_array takes an n x 2 array, not one of shape {array.shape}")
    return _from_pairs(array, p)


def from_xy(x: npt.ArrayLike, y: npt.ArrayLike, p: int = 0) -> Points:
    """Points from two 1-D arrays of equal length, the x and the y
    coordinates; the dtype rules of :func:`from_array` apply (float32 exact,
    float64 by the library's rule for doubles)."""
    p = _check_p(p)
    x_array = _real_array(x, "from_xy x")
    y_array = _real_array(y, "from_xy y")
    if x_array.ndim != 1 or y_array.ndim != 1:
        raise ValueError(f"from_xy takes 1-D arrays, not shapes {x_array.shape} "
                         f"and {y_array.shape}")
    if x_array.shape != y_array.shape:
        raise ValueError(f"x has {x_array.size} values but y has {y_array.size}")
    n = _check_count(x_array.size)
    if x_array.dtype == np.float32 and y_array.dtype == np.float32:
        x_array = np.ascontiguousarray(x_array)
        y_array = np.ascontiguousarray(y_array)
        handle = _new_handle()
        pointer = ctypes.POINTER(ctypes.c_float)
        status = call("dm_points_from_xy")(n, p, x_array.ctypes.data_as(pointer),
                                           y_array.ctypes.data_as(pointer),
                                           ctypes.byref(handle))
        check(status, "points from arrays")
        return Points(handle)
    # A float64 axis: both go through the rule for doubles, which takes a
    # float32 one exactly (a float32 widens to float64 without rounding).
    return _from_pairs(np.column_stack([x_array.astype(np.float64),
                                        y_array.astype(np.float64)]), p)
