"""Checks of the arrays that calls write into (out=)."""
from __future__ import annotations

import ctypes
from typing import Optional

import numpy as np


def output_array(out: Optional[np.ndarray], shape: tuple, dtype: type, what: str) -> np.ndarray:
    """``out`` checked for shape, dtype, C order and writability, or a new
    array when it is None. Raises TypeError for a wrong dtype or a
    non-array, ValueError for a wrong shape, layout or a read-only array."""
    if out is None:
        return np.empty(shape, dtype=dtype)
    if not isinstance(out, np.ndarray):
        raise TypeError(f"{what}: out must be a numpy array (or open_memmap), "
                        f"not {type(out).__name__}")
    if out.dtype != np.dtype(dtype):
        raise TypeError(f"{what}: out must have dtype {np.dtype(dtype).name}, not {out.dtype}")
    if out.shape != tuple(shape):
        raise ValueError(f"{what}: out must have shape {tuple(shape)}, not {out.shape}")
    if not out.flags.c_contiguous:
        raise ValueError(f"{what}: out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError(f"{what}: out is read-only")
    return out


def pointer(array: np.ndarray, ctype, offset: int = 0):
    """A ctypes pointer to element ``offset`` of a C-contiguous array."""
    address = array.ctypes.data + offset * array.itemsize
    return ctypes.cast(ctypes.c_void_p(address), ctypes.POINTER(ctype))
