"""Checks of the arrays that calls write into (out=) or take in."""
from __future__ import annotations

import ctypes
from typing import Optional

import numpy as np
import numpy.typing as npt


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


def float32_values(values: npt.ArrayLike) -> np.ndarray:
    """values as float32; TypeError unless float32 holds each one exactly."""
    array = np.asarray(values)
    if array.dtype == np.float32:
        return array
    if array.dtype.kind not in "fiu" or array.dtype == np.bool_:
        raise TypeError(f"distances must be float32 values, not {array.dtype}")
    with np.errstate(over="ignore", invalid="ignore"):
        single = array.astype(np.float32)
        exact = (single.astype(array.dtype) == array) | (np.isnan(single) & np.isnan(array)
                                                           if array.dtype.kind == "f" else False)
    if not np.all(exact):
        raise TypeError("distances must be float32 values: some are not exactly a float32")
    return single
