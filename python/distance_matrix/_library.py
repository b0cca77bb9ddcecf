"""The shared library and the C signatures of its calls (ctypes).

The library is looked up in this order:

1. the file named by the environment variable DISTANCE_MATRIX_LIBRARY;
2. a copy inside this package (a pip install bundles one);
3. the copy that ``cmake --install`` or the Debian package put beside this
   package, found from the relative path recorded at install time
   (_install_location.py), so that no library path needs setting;
4. the system's own search by the library's versioned name.

The first library that loads must be of this package's version (its
dm_version names it): another is refused with an ImportError naming both.

ctypes releases the GIL for the duration of every call made through CDLL,
so threads of one process can run the long calls side by side.
"""
from __future__ import annotations

import ctypes
import enum
import os
import sys
import threading
from pathlib import Path
from typing import Optional

from . import _version

__all__ = ["Error", "Status", "library", "library_path", "has_call", "check"]

_PACKAGE_DIR = Path(__file__).resolve().parent


def _library_file_names() -> list[str]:
    """The names the shared library has on this platform, soname first."""
    if sys.platform == "win32":
        # MinGW-w64 names the DLL with the lib prefix; Visual C++ without it.
        return ["libdistance_matrix.dll", "distance_matrix.dll"]
    if sys.platform == "darwin":
        return ["libdistance_matrix.1.dylib", "libdistance_matrix.dylib"]
    return ["libdistance_matrix.so.1"]


class Status(enum.IntEnum):
    """The outcome of a C call (dm_status); the values never change."""

    OK = 0
    CANNOT_OPEN_POINTS = 1
    CANNOT_READ_POINTS = 2
    BAD_HEADER = 3
    NEGATIVE_COUNT = 4
    NO_MEMORY_FOR_X = 5
    NO_MEMORY_FOR_Y = 6
    CANNOT_OPEN_MATRIX = 7
    CANNOT_WRITE_MATRIX = 8
    NOT_A_NUMBER = 9
    PAIR_OUT_OF_RANGE = 10
    NULL_ARGUMENT = 11
    NO_MEMORY = 12
    ROW_OUT_OF_RANGE = 13
    BAD_ARGUMENT = 14
    CAPACITY_TOO_SMALL = 15
    OVERLAPPING_OUTPUTS = 16
    CANNOT_READ_MATRIX = 17
    BAD_MATRIX_FILE = 18
    BAD_POINT_TEXT = 19
    BAD_TSPLIB = 20


class Error(Exception):
    """A call of the library failed.

    ``status`` is the :class:`Status` (or the plain number for a value this
    package does not know), ``text`` the library's own description of it,
    and ``what`` names the operation or file concerned.
    """

    def __init__(self, status: int, what: str = "") -> None:
        try:
            self.status: int = Status(status)
        except ValueError:
            self.status = int(status)
        self.text: str = status_text(status)
        self.what: str = what
        message = f"{what}: {self.text}" if what else self.text
        super().__init__(message)

    def __reduce__(self):  # so that the error crosses process boundaries
        return (Error, (int(self.status), self.what))


_points_p = ctypes.c_void_p  # dm_points*, opaque
_float_p = ctypes.POINTER(ctypes.c_float)
_double_p = ctypes.POINTER(ctypes.c_double)
_int32_p = ctypes.POINTER(ctypes.c_int32)
_uint64_p = ctypes.POINTER(ctypes.c_uint64)
_status = ctypes.c_int

# name: (result type, argument types)
_SIGNATURES = {
    "dm_read_points_file": (_status, [ctypes.c_char_p, ctypes.POINTER(_points_p)]),
    "dm_read_points_memory": (_status, [ctypes.c_void_p, ctypes.c_size_t,
                                        ctypes.POINTER(_points_p)]),
    "dm_free_points": (None, [_points_p]),
    "dm_point_count": (ctypes.c_int32, [_points_p]),
    "dm_header_p": (ctypes.c_int32, [_points_p]),
    "dm_x_coordinates": (_float_p, [_points_p]),
    "dm_y_coordinates": (_float_p, [_points_p]),
    "dm_pair_distance": (ctypes.c_float, [_points_p, ctypes.c_int32, ctypes.c_int32]),
    "dm_pair_distance_checked": (_status, [_points_p, ctypes.c_int32, ctypes.c_int32,
                                           _float_p]),
    "dm_distances": (_status, [_points_p, ctypes.c_uint64, ctypes.c_uint64, _float_p]),
    "dm_lines_capacity": (ctypes.c_size_t, [ctypes.c_uint64]),
    "dm_matrix_lines": (_status, [_points_p, ctypes.c_uint64, ctypes.c_uint64, ctypes.c_void_p,
                                  ctypes.c_size_t, ctypes.POINTER(ctypes.c_size_t)]),
    "dm_pair_count": (ctypes.c_uint64, [ctypes.c_int32]),
    "dm_pair_index": (_status, [ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, _uint64_p]),
    "dm_pair_of_index": (_status, [ctypes.c_int32, ctypes.c_uint64, _int32_p, _int32_p]),
    "dm_pair_indices": (_status, [ctypes.c_int32, _int32_p, ctypes.c_uint64, _uint64_p]),
    "dm_pairs_of_indices": (_status, [ctypes.c_int32, _uint64_p, ctypes.c_uint64, _int32_p]),
    "dm_format_distance": (ctypes.c_size_t, [ctypes.c_float, ctypes.c_char_p]),
    "dm_format_distances": (_status, [_float_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t,
                                      ctypes.POINTER(ctypes.c_size_t)]),
    "dm_write_matrix_file": (_status, [_points_p, ctypes.c_char_p]),
    "dm_status_text": (ctypes.c_char_p, [_status]),
    "dm_simd_level_name": (ctypes.c_char_p, []),
    "dm_version": (ctypes.c_char_p, []),
    # Points from arrays, rows, two sets, neighbours and radius.
    "dm_points_from_xy": (_status, [ctypes.c_int32, ctypes.c_int32, _float_p, _float_p,
                                    ctypes.POINTER(_points_p)]),
    "dm_points_from_pairs": (_status, [ctypes.c_int32, ctypes.c_int32, _float_p,
                                       ctypes.POINTER(_points_p)]),
    "dm_points_from_pairs_double": (_status, [ctypes.c_int32, ctypes.c_int32, _double_p,
                                              ctypes.POINTER(_points_p)]),
    "dm_row_distances": (_status, [_points_p, ctypes.c_int32, ctypes.c_int32, _float_p]),
    "dm_cross_distances": (_status, [_points_p, _points_p, ctypes.c_int32, ctypes.c_int32,
                                     _float_p]),
    "dm_nearest": (_status, [_points_p, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32,
                             _int32_p, _float_p]),
    "dm_nearest_including_self": (_status, [_points_p, ctypes.c_int32, ctypes.c_int32,
                                            ctypes.c_int32, _int32_p, _float_p]),
    "dm_nearest_facilities": (_status, [_points_p, _points_p, ctypes.c_int32, ctypes.c_int32,
                                        ctypes.c_int32, _int32_p, _float_p]),
    "dm_within_count": (_status, [_points_p, ctypes.c_float, ctypes.c_int32, ctypes.c_int32,
                                  _uint64_p]),
    "dm_within": (_status, [_points_p, ctypes.c_float, ctypes.c_int32, ctypes.c_int32,
                            _uint64_p, _int32_p, _float_p, ctypes.c_uint64]),
    # The files users already have (their structures: _files.py).
    "dm_read_points_file_strict": (_status, [ctypes.c_char_p, ctypes.POINTER(_points_p),
                                             ctypes.c_void_p]),
    "dm_read_points_memory_strict": (_status, [ctypes.c_void_p, ctypes.c_size_t,
                                               ctypes.POINTER(_points_p), ctypes.c_void_p]),
    "dm_read_tsplib_file": (_status, [ctypes.c_char_p, ctypes.c_int32, ctypes.POINTER(_points_p),
                                      ctypes.c_void_p]),
    "dm_read_tsplib_memory": (_status, [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int32,
                                        ctypes.POINTER(_points_p), ctypes.c_void_p]),
    "dm_verify_matrix_file": (_status, [_points_p, ctypes.c_char_p, ctypes.c_void_p]),
    "dm_read_matrix_header": (_status, [ctypes.c_char_p, _int32_p, _int32_p, ctypes.c_void_p]),
    "dm_read_matrix_file": (_status, [ctypes.c_char_p, ctypes.c_void_p, ctypes.c_uint64,
                                      _int32_p, _int32_p, ctypes.c_void_p]),
    # The matrix file in parts, each with its SHA-256.
    "dm_write_matrix_part": (_status, [_points_p, ctypes.c_int32, ctypes.c_uint64,
                                       ctypes.c_uint64, ctypes.c_char_p, _uint64_p,
                                       ctypes.c_void_p]),
    "dm_sha256": (_status, [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]),
    # Threads: the caller's budget.
    "dm_set_thread_count": (_status, [ctypes.c_int32]),
    "dm_thread_count": (ctypes.c_int32, []),
    "dm_set_local_thread_count": (_status, [ctypes.c_int32]),
    "dm_local_thread_count": (ctypes.c_int32, []),
}

# The DM_DISTANCE_TEXT_MAX of the header: the longest distance text.
DISTANCE_TEXT_MAX = 26

_lock = threading.Lock()
_loaded: Optional[ctypes.CDLL] = None
_loaded_path: Optional[str] = None


def _candidates() -> list[str]:
    """Places to try, in order (see the module's description)."""
    found = []
    override = os.environ.get("DISTANCE_MATRIX_LIBRARY")
    if override:
        return [override]
    for name in _library_file_names():
        bundled = _PACKAGE_DIR / name
        if bundled.is_file():
            found.append(str(bundled))
    try:
        from . import _install_location  # written by cmake --install
    except ImportError:
        pass
    else:
        installed = Path(os.path.normpath(_PACKAGE_DIR / _install_location.LIBRARY))
        if installed.is_file():
            found.append(str(installed))
    found.extend(_library_file_names())  # the system's search
    return found


def _open() -> tuple[ctypes.CDLL, str]:
    failures = []
    for candidate in _candidates():
        try:
            return ctypes.CDLL(candidate), candidate
        except OSError as error:
            failures.append(f"  {candidate}: {error}")
    raise ImportError("the shared library distance_matrix was not found; tried:\n"
                      + "\n".join(failures)
                      + "\nset DISTANCE_MATRIX_LIBRARY to its path, or install it")


def _check_version(lib: ctypes.CDLL, path: str) -> None:
    """ImportError unless the library is of this package's version."""
    wanted = _version.VERSION
    advice = (f"install the library and the package of one version, or set "
              f"DISTANCE_MATRIX_LIBRARY to the library of version {wanted}")
    function = getattr(lib, "dm_version", None)
    if function is None:
        raise ImportError(f"the shared library {path} has no dm_version, so its version "
                          f"cannot be checked against {wanted}, the Python package "
                          f"distance_matrix's: it is older than the package; {advice}")
    found = function().decode("ascii", "replace")
    if found != wanted:
        raise ImportError(f"the shared library {path} is version {found}, the Python package "
                          f"distance_matrix version {wanted}; {advice}")


def library() -> ctypes.CDLL:
    """The loaded shared library, with the argument and result types of
    every call it has; loaded on first use, and refused (ImportError) when
    it is of another version than this package."""
    global _loaded, _loaded_path
    with _lock:
        if _loaded is None:
            lib, path = _open()
            for name, (result, arguments) in _SIGNATURES.items():
                function = getattr(lib, name, None)
                if function is not None:
                    function.restype = result
                    function.argtypes = arguments
            _check_version(lib, path)
            _loaded, _loaded_path = lib, path
        return _loaded


def library_path() -> str:
    """The file (or, when the system's search found it, the name) of the
    shared library in use."""
    library()
    assert _loaded_path is not None
    return _loaded_path


def has_call(name: str) -> bool:
    """Whether the loaded library has the C function ``name``."""
    return hasattr(library(), name)


def call(name: str):
    """The C function ``name``; NotImplementedError with a clear text when the library
    in use is older than this package and lacks it."""
    function = getattr(library(), name, None)
    if function is None:
        raise NotImplementedError(
            f"the shared library {library_path()} has no {name}: it is older than this package")
    return function


def status_text(status: int) -> str:
    """The library's text for a status value."""
    try:
        return library().dm_status_text(int(status)).decode("ascii", "replace")
    except (ImportError, OSError):
        return f"status {int(status)}"


def simd_level_name() -> str:
    """The vector level the library computes with, spelled as the values of
    the environment variable ``DISTANCE_MATRIX_SIMD``: ``"baseline"``,
    ``"avx2"``, ``"avx512"`` or ``"avx512_vbmi"``. Set that variable before
    the first call to cap the level (to reproduce another machine's run step
    by step); every level gives the same bits."""
    return call("dm_simd_level_name")().decode("ascii")


def check(status: int, what: str = "") -> None:
    """Raises :class:`Error` unless ``status`` is OK."""
    if status != Status.OK:
        raise Error(status, what)
