"""One part of the matrix file in a file of its own, written and hashed by
the library (dm_write_matrix_part), and the library's SHA-256."""
from __future__ import annotations

import ctypes
import os
from typing import Tuple, Union

import numpy as np

from ._library import call, check
from ._points import Points

__all__ = ["write_part", "sha256"]

_DIGEST_SIZE = 32  # DM_SHA256_SIZE


def write_part(points: Points, path: Union[str, "os.PathLike[str]"], first_pair: int,
               count: int, header: bool) -> Tuple[int, str]:
    """Creates or replaces the file at ``path`` with one part of the matrix
    file: the header line when ``header``, then the lines of pairs
    ``first_pair`` .. ``first_pair + count - 1``. Returns its size and the
    SHA-256 of its bytes (hexadecimal), computed as they were made. The file
    is not synced. :class:`Error` on failure (NOT_A_NUMBER: the file holds
    the lines before such a pair)."""
    size = ctypes.c_uint64(0)
    digest = (ctypes.c_ubyte * _DIGEST_SIZE)()
    check(call("dm_write_matrix_part")(points.handle, 1 if header else 0, first_pair, count,
                                       os.fsencode(path), ctypes.byref(size), digest),
          os.fspath(path))
    return size.value, bytes(digest).hex()


def sha256(data: bytes) -> str:
    """The SHA-256 of ``data`` (bytes or another contiguous buffer) by the
    library, hexadecimal."""
    array = np.frombuffer(data, dtype=np.uint8)  # no copy, read-only is fine
    digest = (ctypes.c_ubyte * _DIGEST_SIZE)()
    check(call("dm_sha256")(array.ctypes.data if array.size else None, array.size, digest),
          "sha256")
    return bytes(digest).hex()
