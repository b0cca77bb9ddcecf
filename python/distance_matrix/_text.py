"""The texts of distances as the matrix file holds them, many at a time.

The library's dm_format_distance gives the text of one float: the value
rounded half up to 17 significant digits, then half up to five decimals,
right-aligned in 11 columns. Calling it once per distance through ctypes
costs about a microsecond each, so the common case is done here with numpy
and only the rest goes to the C call.

The common case, and why numpy gets it right: a float32 d with 0 <= d < 1e9.
Let ip = floor(d) and fp = d - ip, both exact in double (fp keeps a subset of
d's 24 significand bits). q = fp * 1e5 is rounded once, so it is within
2^-53 * 1e5 < 1.2e-11 of the exact fp * 1e5; r = q - floor(q) is exact.
- Rounding to five decimals, half up, picks floor(q) or floor(q) + 1 by
  whether the exact fraction is below 0.5. An error of 1.2e-11 can move q
  across an integer, but then both sides round to the same integer; it can
  change the choice only within 1.2e-11 of 0.5.
- The first rounding, to 17 significant digits, works on a grid of
  10^(E - 16) with E = floor(log10 d) <= 8, so a grid of at most 1e-8. Every
  half-way point of the five-decimal grid, (2k + 1) * 5e-6, lies on that
  grid, and rounding to a grid keeps such a point, so the two roundings
  differ from one rounding to five decimals only for d within half a grid
  step (5e-9, that is 5e-4 in units of q) of a half-way point.
A value whose r is within 1e-3 of 0.5 therefore goes to the C call, as do
values of 1e9 and more, infinities, NaN and negative values (sign bit set).
The tests hold this against dm_format_distance on millions of floats.
"""
from __future__ import annotations

import ctypes

import numpy as np
import numpy.typing as npt

from ._library import DISTANCE_TEXT_MAX, library

_LINE = DISTANCE_TEXT_MAX + 2  # text, CR and LF
_FAST_LIMIT = 1e9
_MARGIN = 1e-3
_INTEGER_DIGITS = 10  # floor(d) < 1e9, and a carry can make it 1e9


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


def _c_text(value: float, buffer) -> bytes:
    length = library().dm_format_distance(value, buffer)
    return buffer.raw[:length]


def _line_buffer(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(buffer, widths): row i of the count x (DISTANCE_TEXT_MAX + 2) byte
    buffer holds the text of values[i] right-aligned to column
    DISTANCE_TEXT_MAX, then CR LF; widths[i] is the text's length."""
    count = values.size
    buffer = np.empty((count, _LINE), dtype=np.uint8)
    buffer[:, :DISTANCE_TEXT_MAX - 16] = ord(" ")
    buffer[:, DISTANCE_TEXT_MAX] = ord("\r")
    buffer[:, DISTANCE_TEXT_MAX + 1] = ord("\n")
    widths = np.empty(count, dtype=np.int64)

    with np.errstate(invalid="ignore"):
        wide = values.astype(np.float64)
        fast = (~np.signbit(values)) & (wide < _FAST_LIMIT)  # NaN compares false
    integer_part = np.floor(np.where(fast, wide, 0.0))
    scaled = (np.where(fast, wide, 0.0) - integer_part) * 1e5
    decimals = np.floor(scaled)
    remainder = scaled - decimals
    fast &= np.abs(remainder - 0.5) >= _MARGIN
    decimals = decimals.astype(np.int64) + (remainder > 0.5)
    integers = integer_part.astype(np.int64) + (decimals == 100000)
    decimals[decimals == 100000] = 0

    # Every row is written as if it were the common case (the others get
    # zeros) and the rest overwritten below: cheaper than picking rows.
    point = DISTANCE_TEXT_MAX - 6
    text = buffer[:, point - _INTEGER_DIGITS:DISTANCE_TEXT_MAX]
    text[:, _INTEGER_DIGITS] = ord(".")
    for column in range(_INTEGER_DIGITS + 5, _INTEGER_DIGITS, -1):  # decimals, last first
        tens = decimals // 10  # a scalar divisor: numpy divides by multiplying
        text[:, column] = decimals - tens * 10 + ord("0")
        decimals = tens
    digit_count = np.ones(integers.size, dtype=np.int64)
    for column in range(_INTEGER_DIGITS - 1, -1, -1):  # integer part, units first
        tens = integers // 10
        digit = integers - tens * 10 + ord("0")
        if column == _INTEGER_DIGITS - 1:  # the units digit always shows
            text[:, column] = digit
        else:  # leading zeros are blanks
            shown = integers > 0
            text[:, column] = np.where(shown, digit, ord(" "))
            digit_count += shown
        integers = tens
    np.maximum(11, digit_count + 6, out=widths)

    text = ctypes.create_string_buffer(DISTANCE_TEXT_MAX)
    for row in np.flatnonzero(~fast).tolist():
        line = _c_text(float(values[row]), text)
        buffer[row, :DISTANCE_TEXT_MAX] = ord(" ")
        buffer[row, DISTANCE_TEXT_MAX - len(line):DISTANCE_TEXT_MAX] = np.frombuffer(
            line, dtype=np.uint8)
        widths[row] = len(line)
    return buffer, widths


def _digit_table(width: int, blank_leading_zeros: bool) -> np.ndarray:
    """Row v: the width digits of v as bytes, leading zeros as blanks (all
    but the last) when asked; viewed as one opaque item per row."""
    numbers = np.arange(10**width, dtype=np.int64)
    table = np.empty((numbers.size, width), dtype=np.uint8)
    for column in range(width - 1, -1, -1):
        digit = numbers % 10 + ord("0")
        if blank_leading_zeros and column < width - 1:
            digit = np.where(numbers == 0, ord(" "), digit)
        table[:, column] = digit
        numbers = numbers // 10
    return table.view(f"V{width}").ravel()


_tables: dict = {}


def _short_lines(values: np.ndarray) -> "bytes | None":
    """The lines when every value is a number from 0 to below 99999.5, each
    11 characters and CR LF: built from two tables of five-character groups
    (the integer part right-aligned, the decimals), with the values near a
    half-way point from the C call as above; None for other values."""
    with np.errstate(invalid="ignore"):
        wide = values.astype(np.float64)
        if not bool(np.all(wide < 99999.5)) or bool(np.any(np.signbit(values))):
            return None
    integer_part = np.floor(wide)
    scaled = (wide - integer_part) * 1e5
    decimals = np.floor(scaled)
    remainder = scaled - decimals
    near_half = np.flatnonzero(np.abs(remainder - 0.5) < _MARGIN)
    decimals = decimals.astype(np.int64) + (remainder > 0.5)
    integers = integer_part.astype(np.int64) + (decimals == 100000)
    decimals[decimals == 100000] = 0  # below 99999.5, no carry reaches 100000
    if not _tables:
        _tables["integers"] = _digit_table(5, True)
        _tables["decimals"] = _digit_table(5, False)
    line = np.empty((values.size, 13), dtype=np.uint8)
    line[:, 0:5] = _tables["integers"][integers].view(np.uint8).reshape(-1, 5)
    line[:, 5] = ord(".")
    line[:, 6:11] = _tables["decimals"][decimals].view(np.uint8).reshape(-1, 5)
    line[:, 11] = ord("\r")
    line[:, 12] = ord("\n")
    text = ctypes.create_string_buffer(DISTANCE_TEXT_MAX)
    for row in near_half.tolist():  # the C call for values near a half-way point
        exact = _c_text(float(values[row]), text)
        line[row, 0:11] = np.frombuffer(exact, dtype=np.uint8)  # 11 characters below 1e5
    return line.tobytes()


def lines(values: np.ndarray) -> bytes:
    """The matrix file's lines for the float32 values: each text, then CR LF."""
    values = np.ascontiguousarray(values, dtype=np.float32).ravel()
    if values.size == 0:
        return b""
    short = _short_lines(values)
    if short is not None:
        return short
    buffer, widths = _line_buffer(values)
    shortest = int(widths.min())
    if shortest == int(widths.max()):  # one width, as for every distance below 100000
        return buffer[:, DISTANCE_TEXT_MAX - shortest:].tobytes()
    keep = np.arange(_LINE)[np.newaxis, :] >= (DISTANCE_TEXT_MAX - widths)[:, np.newaxis]
    return buffer[keep].tobytes()


def texts(values: np.ndarray) -> list:
    """The texts of the float32 values, as bytes without line ends."""
    values = np.ascontiguousarray(values, dtype=np.float32).ravel()
    if values.size == 0:
        return []
    buffer, widths = _line_buffer(values)
    return [buffer[row, DISTANCE_TEXT_MAX - width:DISTANCE_TEXT_MAX].tobytes()
            for row, width in enumerate(widths.tolist())]
