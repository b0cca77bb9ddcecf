"""The package against the program's matrix file, the C calls and brute
force in numpy."""
import ctypes
import importlib.metadata
import importlib.util
import os
import pickle
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from numpy.lib.format import open_memmap

import distance_matrix as dm
from distance_matrix import _library, _version
from conftest import (POINT_SETS, point_file_text, real_point_sets, requires, run_program)

scipy_distance = pytest.importorskip("scipy.spatial.distance")

# The source tree the tests stand in: its header and its CMakeLists.txt.
SOURCE_TREE = Path(__file__).resolve().parents[2]
C_HEADER = SOURCE_TREE / "include" / "distance_matrix" / "distance_matrix.h"


def bits(array):
    """The float32 array as integers, so that comparisons see NaN and -0."""
    return np.asarray(array, dtype=np.float32).view(np.uint32)


def lines_of(points):
    """The matrix file the package's pieces make: header, texts, CR LF."""
    texts = [f"{points.n} {points.p}"] + dm.format_distances(dm.condensed(points))
    return "".join(text + "\r\n" for text in texts).encode()


# --- Against the program ------------------------------------------------------

def test_condensed_and_write_matrix_give_the_programs_file(point_set, program, tmp_path):
    name, points = point_set
    x, y = POINT_SETS[name]
    expected = run_program(program, point_file_text(x, y, p=3), tmp_path / "run")
    assert lines_of(points) == expected
    dm.write_matrix(points, tmp_path / "written.dat")
    assert (tmp_path / "written.dat").read_bytes() == expected


@pytest.mark.parametrize("path", real_point_sets()[:3], ids=lambda path: path.name)
def test_real_point_sets_match_the_program(path, program, tmp_path):
    points = dm.read_points(path)
    if points.n > 3000:
        pytest.skip("large set")
    expected = run_program(program, path.read_bytes(), tmp_path)
    assert lines_of(points) == expected


# --- Against the C calls ------------------------------------------------------

def test_condensed_matches_single_pairs_and_blocks(point_set):
    _, points = point_set
    distances = dm.condensed(points)
    assert distances.dtype == np.float32 and distances.shape == (dm.pair_count(points.n),)
    lib = _library.library()
    for k in range(0, distances.size, max(1, distances.size // 97)):
        i, j = dm.pair_of(points.n, k)
        assert bits(lib.dm_pair_distance(points.handle, i, j)) == bits(distances[k])
    pieces = list(dm.blocks(points, max_bytes=4 * 37))
    assert [first for first, _ in pieces] == list(range(0, distances.size, 37))
    joined = np.concatenate([block for _, block in pieces]) if pieces else distances[:0]
    np.testing.assert_array_equal(bits(joined), bits(distances))


def test_condensed_into_open_memmap(tmp_path):
    x, y = POINT_SETS["uniform"]
    points = dm.read_points(point_file_text(x, y))
    path = tmp_path / "d.npy"
    out = open_memmap(path, mode="w+", dtype=np.float32, shape=(dm.pair_count(points.n),))
    assert dm.condensed(points, out=out) is out
    out.flush()
    del out
    np.testing.assert_array_equal(bits(np.load(path)), bits(dm.condensed(points)))


@pytest.mark.parametrize("out, error", [
    (np.zeros(3, np.float64), TypeError),
    ([0.0, 0.0, 0.0], TypeError),
    (np.zeros(4, np.float32), ValueError),
    (np.zeros((3, 1), np.float32), ValueError),
    (np.zeros(6, np.float32)[::2], ValueError),
    (np.lib.stride_tricks.as_strided(np.zeros(3, np.float32), writeable=False), ValueError),
])
def test_condensed_refuses_bad_out(out, error):
    points = dm.read_points(b"3 0 0 0 3 4 6 8")
    with pytest.raises(error):
        dm.condensed(points, out=out)


def test_not_a_number_raises_after_filling_every_entry(program, tmp_path):
    text = b"4 1\n0 0\n1e39 0\n1e39 5\n3 4\n"  # the same infinity twice on x
    points = dm.read_points(text)
    out = np.full(6, 7.0, np.float32)
    with pytest.raises(dm.Error) as caught:
        dm.condensed(points, out=out)
    assert caught.value.status == dm.Status.NOT_A_NUMBER
    assert np.isnan(out[3]) and out[2] == 5.0
    lib = _library.library()
    singles = [lib.dm_pair_distance(points.handle, *dm.pair_of(4, k)) for k in range(6)]
    np.testing.assert_array_equal(bits(out), bits(singles))
    with pytest.raises(dm.Error):
        dm.write_matrix(points, tmp_path / "m.dat")
    # The file ends where the program's does: before the first such pair.
    assert (tmp_path / "m.dat").read_bytes() == run_program(program, text, tmp_path / "p")


def test_squareform_round_trip(point_set):
    _, points = point_set
    distances = dm.condensed(points)
    if points.n < 2:
        return
    square = scipy_distance.squareform(distances, checks=False)
    assert square.dtype == np.float32 and square.shape == (points.n, points.n)
    np.testing.assert_array_equal(
        bits(scipy_distance.squareform(square, checks=False)), bits(distances))
    i, j = np.triu_indices(points.n, k=1)
    np.testing.assert_array_equal(bits(square[i, j]), bits(distances[dm.pair_index(points.n, i, j)]))


# The count is the library's, at the ends of the 32-bit range and where there
# are no pairs; n beyond 32 bits (2^32 + 2 would reach the C call as 2) or no
# integer is refused.
@pytest.mark.parametrize("n, expected", [
    (-2**31, 0), (-1, 0), (0, 0), (1, 0), (2, 1), (3, 3), (np.int64(1000), 499500),
    (2**31 - 1, 2305843005992468481),
    (2**31, ValueError), (-2**31 - 1, ValueError), (2**32 + 2, ValueError),
    (3.0, TypeError), (True, TypeError), ("4", TypeError),
])
def test_pair_count(n, expected):
    if isinstance(expected, type):
        with pytest.raises(expected):
            dm.pair_count(n)
    else:
        assert dm.pair_count(n) == expected and type(dm.pair_count(n)) is int


@pytest.mark.parametrize("n", [2, 3, 17, 1000, 2**31 - 1])
def test_pair_index_and_pair_of_match_the_c_calls(n):
    lib = _library.library()
    pairs = dm.pair_count(n)
    rng = np.random.default_rng(n)
    numbers = np.unique(np.concatenate([
        [0, pairs - 1, pairs // 2, max(pairs - n + 1, 0)],
        rng.integers(0, pairs, 500, dtype=np.int64)]))
    rows, columns = dm.pair_of(n, numbers)
    assert rows.dtype == np.int64
    for k, i, j in zip(numbers.tolist(), rows.tolist(), columns.tolist()):
        ci, cj = ctypes.c_int32(), ctypes.c_int32()
        assert lib.dm_pair_of_index(n, k, ctypes.byref(ci), ctypes.byref(cj)) == 0
        assert (i, j) == (ci.value, cj.value)
    np.testing.assert_array_equal(dm.pair_index(n, rows, columns), numbers)
    index = ctypes.c_uint64()
    assert lib.dm_pair_index(n, 0, n - 1, ctypes.byref(index)) == 0
    assert dm.pair_index(n, 0, n - 1) == index.value
    assert isinstance(dm.pair_of(n, 0), tuple) and dm.pair_of(n, 0) == (0, 1)


def test_pair_numbers_at_the_corners_of_the_largest_n():
    """n = 2^31 - 1: the ends of row 0, the start of row 1 and the last pair,
    whose number is near 2^61; one past each refused."""
    n = 2**31 - 1
    last = dm.pair_count(n) - 1
    assert last == 2305843005992468480
    numbers = np.array([0, n - 2, n - 1, last - 1, last])
    rows = np.array([0, 0, 1, n - 3, n - 2])
    columns = np.array([1, n - 1, 2, n - 1, n - 1])
    found_rows, found_columns = dm.pair_of(n, numbers)
    np.testing.assert_array_equal(found_rows, rows)
    np.testing.assert_array_equal(found_columns, columns)
    np.testing.assert_array_equal(dm.pair_index(n, rows, columns), numbers)
    assert dm.pair_of(n, last) == (n - 2, n - 1)
    with pytest.raises(ValueError, match=f"no pair number {last + 1} among"):
        dm.pair_of(n, [0, last + 1])
    with pytest.raises(ValueError, match=f"no pair \\({n - 1}, {n}\\) among"):
        dm.pair_index(n, [0, n - 1], [1, n])


def test_pair_numbers_keep_the_shape_and_name_the_first_bad_entry():
    numbers = np.asfortranarray(np.arange(12).reshape(3, 4))
    rows, columns = dm.pair_of(6, numbers)
    assert rows.shape == columns.shape == (3, 4)
    np.testing.assert_array_equal(dm.pair_index(6, rows, columns), numbers)
    np.testing.assert_array_equal(dm.pair_index(6, rows[::2, ::-1], columns[::2, ::-1]),
                                  numbers[::2, ::-1])
    with pytest.raises(ValueError, match=r"no pair \(5, 5\) among 6 points"):
        dm.pair_index(6, [[0, 5], [2**40, 1]], [[1, 5], [3, 1]])
    with pytest.raises(ValueError, match=r"no pair \(1099511627776, 3\)"):
        dm.pair_index(6, [0, 2**40], 3)
    with pytest.raises(ValueError, match="no pair number -1 among the 15 pairs of 6 points"):
        dm.pair_of(6, [[3, -1], [20, 0]])


@pytest.mark.parametrize("call, arguments, error", [
    (dm.pair_index, (5, 2, 2), ValueError),
    (dm.pair_index, (5, 3, 1), ValueError),
    (dm.pair_index, (5, [0, 1], [4, 5]), ValueError),
    (dm.pair_index, (5, -1, 2), ValueError),
    (dm.pair_index, (5, 0.0, 1), TypeError),
    (dm.pair_of, (5, 10), ValueError),
    (dm.pair_of, (5, -1), ValueError),
    (dm.pair_of, (1, 0), ValueError),
    (dm.pair_of, (2**31, 0), ValueError),
    (dm.pair_of, (5, [1.5]), TypeError),
])
def test_pair_numbers_refuse_what_is_no_pair(call, arguments, error):
    with pytest.raises(error):
        call(*arguments)


@pytest.mark.parametrize("value, text", [
    (0.0, "    0.00000"),
    (5.0, "    5.00000"),
    (1e-45, "    0.00000"),  # the smallest subnormal
    (5e-6, "    0.00000"),  # float32 4.99999987e-06, below the half-way point
    (0.015625, "    0.01563"),  # exactly half-way: up
    (9.999995, "   10.00000"),  # a carry into a new digit
    (27365 ** 0.5, "  165.42369"),
    (99999.99, "99999.99219"),
    (1e5, "100000.00000"),  # from here on wider than 11 columns
    (123456.789, "123456.78906"),
    (2.0**64, "18446744073709552000.00000"),  # 17 significant digits
    (np.inf, "    1.#INF0"),
    (np.nan, "   -1.#IND0"),
])
def test_format_distances_known_texts(value, text):
    assert dm.format_distances(np.float32([value])) == [text]


def test_format_distances_matches_the_single_c_call(monkeypatch):
    """Any float32 (negative ones, NaN payloads, every exponent, values a
    hair either side of the five-decimal half-way points), in calls of a
    few values and of all at once."""
    rng = np.random.default_rng(7)
    halves = (np.arange(1, 4000, dtype=np.float64) + 0.5) * 1e-5 + np.float64(rng.integers(0, 1000))
    halves32 = halves.astype(np.float32)
    values = np.concatenate([
        rng.integers(0, 2**32, 200_000, dtype=np.int64).astype(np.uint32).view(np.float32),
        (rng.random(100_000) * 99999.5).astype(np.float32),
        halves32, np.nextafter(halves32, np.float32(0)),
        np.nextafter(halves32, np.float32(np.inf))])
    lib = _library.library()
    text = ctypes.create_string_buffer(_library.DISTANCE_TEXT_MAX)
    expected = []
    for value in values.tolist():
        length = lib.dm_format_distance(value, text)
        expected.append(text.raw[:length].decode())
    assert dm.format_distances(values) == expected
    monkeypatch.setattr(dm._distances, "_TEXTS_PER_CALL", 7)
    assert dm.format_distances(values[:1000].reshape(10, 100)) == expected[:1000]


def test_format_distances_takes_float32_values_only():
    assert dm.format_distances([5.0, 10.0]) == ["    5.00000", "   10.00000"]
    assert dm.format_distances(np.zeros(0, np.float32)) == []
    with pytest.raises(TypeError):
        dm.format_distances([0.1])  # no float32 is 0.1
    with pytest.raises(TypeError):
        dm.format_distances(["5"])


def test_format_distances_c_call_refuses_a_small_buffer():
    lib = _library.library()
    values = np.float32([5.0, 10.0])
    capacity = lib.dm_lines_capacity(2)
    out = ctypes.create_string_buffer(capacity)
    length = ctypes.c_size_t(99)
    pointer = values.ctypes.data_as(ctypes.POINTER(ctypes.c_float))
    assert lib.dm_format_distances(pointer, 2, out, capacity - 1,
                                   ctypes.byref(length)) == dm.Status.CAPACITY_TOO_SMALL
    assert length.value == 0
    assert lib.dm_format_distances(pointer, 2, out, capacity, ctypes.byref(length)) == 0
    assert out.raw[:length.value] == b"    5.00000\r\n   10.00000\r\n"


# --- Points -------------------------------------------------------------------

def test_read_points_from_path_and_bytes(tmp_path):
    text = b"3 7\r\n1.5 2\r\n-3 4e2\n5\n"
    (tmp_path / "p.txt").write_bytes(text)
    for source in (tmp_path / "p.txt", str(tmp_path / "p.txt"), text, bytearray(text),
                   memoryview(text)):
        points = dm.read_points(source)
        assert (points.n, points.p) == (3, 7)
        np.testing.assert_array_equal(points.x, np.float32([1.5, -3, 5]))
        np.testing.assert_array_equal(points.y, np.float32([2, 400, 0]))
        assert points.x.dtype == np.float32 and not points.x.flags.writeable


@pytest.mark.parametrize("source, status", [
    (b"", dm.Status.BAD_HEADER),
    (b"x 1", dm.Status.BAD_HEADER),
    (b"-2 1", dm.Status.NEGATIVE_COUNT),
    ("/nonexistent/pmedian.txt", dm.Status.CANNOT_OPEN_POINTS),
])
def test_read_points_failures_are_errors_with_a_status(source, status):
    with pytest.raises(dm.Error) as caught:
        dm.read_points(source)
    assert caught.value.status == status
    assert caught.value.text and caught.value.text in str(caught.value)
    again = pickle.loads(pickle.dumps(caught.value))
    assert (again.status, str(again)) == (caught.value.status, str(caught.value))


def test_read_points_refuses_other_sources():
    with pytest.raises(TypeError):
        dm.read_points(42)


def test_views_keep_the_points_alive_and_are_read_only():
    points = dm.read_points(b"2 0 1 2 3 4")
    x = points.x
    del points
    assert x.tolist() == [1.0, 3.0]
    with pytest.raises(ValueError):
        x[0] = 5.0


@requires("dm_points_from_xy", "dm_points_from_pairs", "dm_points_from_pairs_double")
class TestPointsFromArrays:
    def test_float32_is_taken_exactly(self, point_set):
        name, from_text = point_set
        x, y = POINT_SETS[name]
        for points in (dm.from_xy(x, y, p=3), dm.from_array(np.column_stack([x, y]), p=3)):
            assert (points.n, points.p) == (from_text.n, 3)
            np.testing.assert_array_equal(bits(points.x), bits(x))
            np.testing.assert_array_equal(bits(points.y), bits(y))
            np.testing.assert_array_equal(bits(dm.condensed(points)), bits(dm.condensed(from_text)))

    def test_any_layout_is_taken(self):
        xy = np.arange(40, dtype=np.float32).reshape(10, 4)
        strided = xy[::2, 1:3]
        reference = dm.from_array(np.ascontiguousarray(strided))
        readonly = np.array(strided)
        readonly.flags.writeable = False
        for array in (strided, np.asfortranarray(strided), readonly, strided.tolist()):
            points = dm.from_array(array)
            np.testing.assert_array_equal(points.x, reference.x)
            np.testing.assert_array_equal(points.y, reference.y)

    def test_doubles_and_integers(self):
        # Doubles that float32 holds are taken exactly, whatever the rule.
        exact = np.array([[0.5, -2.0], [3.0, 1e30], [2.0**-140, 7.0]])
        points = dm.from_array(exact)
        np.testing.assert_array_equal(points.to_array(), exact.astype(np.float32))
        integers = dm.from_xy(np.arange(5), np.arange(5, 10, dtype=np.uint16))
        np.testing.assert_array_equal(integers.x, np.arange(5, dtype=np.float32))
        assert integers.y.tolist() == [5, 6, 7, 8, 9]
        mixed = dm.from_xy(np.float32([1.5, 2.5]), np.array([0.25, 4.0]))
        assert mixed.x.tolist() == [1.5, 2.5] and mixed.y.tolist() == [0.25, 4.0]

    @pytest.mark.parametrize("xy, error", [
        (np.zeros((4, 3)), ValueError),
        (np.zeros(4), ValueError),
        (np.zeros((2, 2, 2)), ValueError),
        (np.zeros((3, 2), np.complex64), TypeError),
        (np.array([["a", "b"]]), TypeError),
        (np.array([[None, 1]], dtype=object), TypeError),
        (np.zeros((2, 2), np.longdouble), TypeError),
        (np.array([[2**60, 0]]), ValueError),
    ])
    def test_from_array_refuses(self, xy, error):
        if xy.dtype == np.longdouble and np.finfo(np.longdouble).nmant <= 52:
            pytest.skip("long double is double here")
        with pytest.raises(error):
            dm.from_array(xy)

    @pytest.mark.parametrize("arguments, error", [
        ((np.zeros(3), np.zeros(4)), ValueError),
        ((np.zeros((3, 1)), np.zeros((3, 1))), ValueError),
        ((np.zeros(3), np.zeros(3), 2**31), ValueError),
        ((np.zeros(3), np.zeros(3), 1.0), TypeError),
        ((np.zeros(3, bool), np.zeros(3)), TypeError),
    ])
    def test_from_xy_refuses(self, arguments, error):
        with pytest.raises(error):
            dm.from_xy(*arguments)

    def test_points_pickle_bit_for_bit(self, point_set):
        _, points = point_set
        again = pickle.loads(pickle.dumps(points))
        assert (again.n, again.p) == (points.n, points.p)
        np.testing.assert_array_equal(bits(again.x), bits(points.x))
        np.testing.assert_array_equal(bits(again.y), bits(points.y))


# --- Brute force from the condensed distances --------------------------------

def all_distances(points):
    """The condensed distances with NaN for pairs that have no number."""
    out = np.empty(dm.pair_count(points.n), np.float32)
    try:
        dm.condensed(points, out=out)
    except dm.Error as error:
        assert error.status == dm.Status.NOT_A_NUMBER
    return out


def row_distances(points, distances, i):
    """Distances from point i to every point, from the condensed array."""
    n = points.n
    row = np.zeros(n, np.float32)
    others = np.delete(np.arange(n), i)
    row[others] = distances[dm.pair_index(n, np.minimum(i, others), np.maximum(i, others))]
    return row


def brute_nearest(row, k, exclude=None):
    """k nearest by (distance, index), NaN never, padded with -1 / NaN."""
    candidates = [j for j in range(row.size) if j != exclude and not np.isnan(row[j])]
    candidates.sort(key=lambda j: (row[j], j))
    chosen = candidates[:k]
    indices = np.full(k, -1, np.int32)
    distances = np.full(k, np.nan, np.float32)
    indices[:len(chosen)] = chosen
    distances[:len(chosen)] = row[chosen]
    return indices, distances


def split_sets():
    """(clients, facilities) pairs: the first points and the rest of a set."""
    for name in ("uniform", "clustered", "duplicates", "far_apart", "grid"):
        x, y = POINT_SETS[name]
        cut = len(x) // 3
        yield name, (x[:cut], y[:cut]), (x[cut:], y[cut:])


@requires("dm_points_from_xy", "dm_cross_distances")
@pytest.mark.parametrize("name, clients, facilities", list(split_sets()),
                         ids=[name for name, _, _ in split_sets()])
def test_cross_is_the_pairs_of_the_joined_set(name, clients, facilities):
    joined = dm.from_xy(np.concatenate([clients[0], facilities[0]]),
                        np.concatenate([clients[1], facilities[1]]))
    n, m = len(clients[0]), len(facilities[0])
    matrix = dm.cross(dm.from_xy(*clients), dm.from_xy(*facilities))
    assert matrix.dtype == np.float32 and matrix.shape == (n, m)
    i, j = np.meshgrid(np.arange(n), np.arange(m), indexing="ij")
    expected = all_distances(joined)[dm.pair_index(n + m, i, n + j)]
    np.testing.assert_array_equal(bits(matrix), bits(expected))


@requires("dm_nearest")
@pytest.mark.parametrize("k", [1, 4, 50])
def test_nearest_is_brute_force(point_set, k):
    _, points = point_set
    indices, distances = dm.nearest(points, k)
    assert indices.dtype == np.int32 and distances.dtype == np.float32
    assert indices.shape == distances.shape == (points.n, k)
    condensed_distances = all_distances(points)
    for i in range(points.n):
        expected_indices, expected_distances = brute_nearest(
            row_distances(points, condensed_distances, i), k, exclude=i)
        np.testing.assert_array_equal(indices[i], expected_indices, err_msg=f"row {i}")
        np.testing.assert_array_equal(bits(distances[i]), bits(expected_distances))


# Whether this system lets the package write a mapped output's rows through
# its file (see distance_matrix/_mapped_files.py).
WRITES_THROUGH_FILES = os.path.exists("/proc/self/maps") and hasattr(os, "pwrite")


def raw_bytes(array):
    return np.ascontiguousarray(array).view(np.uint8)


def shared_map(path, dtype, rows=600):
    return open_memmap(path, mode="w+", dtype=dtype, shape=(rows, 5))


def copy_on_write_map(path, dtype):
    shared_map(path, dtype).flush()
    return np.load(path, mmap_mode="c")


def map_of_a_replaced_file(path, dtype):
    mapped = shared_map(path, dtype)
    np.save(path.with_suffix(".new.npy"), np.zeros((600, 5), dtype))
    os.replace(path.with_suffix(".new.npy"), path)
    return mapped


def rows_inside_a_larger_map(path, dtype):
    """Rows 1003 to 1602 of a file of 1606: a map from the file's row 1000
    on (the system's map from the page holding it), and a view of its rows
    from 3 on."""
    shared_map(path, dtype, rows=1606).flush()
    first = 1000 * 5 * np.dtype(dtype).itemsize
    return np.memmap(path, dtype, mode="r+", offset=np.load(path, mmap_mode="r").offset + first,
                     shape=(606, 5))[3:603]


# (case, the maker of each output, whether its rows go through its file)
MAPPED_OUTPUTS = [
    ("two shared maps", (shared_map, shared_map), (True, True)),
    ("rows inside larger maps", (rows_inside_a_larger_map,) * 2, (True, True)),
    ("a map and an array in memory", (shared_map, None), (True, False)),
    ("copy-on-write maps", (copy_on_write_map,) * 2, (False, False)),
    ("a file replaced after its map", (map_of_a_replaced_file, shared_map), (False, True)),
]
# The system's help taken away: the maps' listing, the hand-over of pages.
WITHOUT = {
    "nothing": lambda monkeypatch, folder: None,
    "the maps' listing": lambda monkeypatch, folder: monkeypatch.setattr(
        dm._mapped_files, "_MAPS", str(folder / "no maps")),
    "posix_fadvise": lambda monkeypatch, folder: monkeypatch.delattr(os, "posix_fadvise",
                                                                      raising=False),
}


@requires("dm_nearest", "dm_nearest_facilities")
@pytest.mark.parametrize("without", sorted(WITHOUT))
@pytest.mark.parametrize("case, makers, through_files", MAPPED_OUTPUTS,
                         ids=[case for case, _, _ in MAPPED_OUTPUTS])
def test_nearest_into_maps_in_pieces(tmp_path, monkeypatch, case, makers, through_files,
                                     without):
    """Into memory-mapped outputs in calls of 7 rows (the pieces of a mapped
    output, made small; the last call shorter), each output's rows written
    through its file from buffers taken in turn where the map is a shared
    one of the file its name names, stored into the map otherwise: every
    array and every file equal to the answer of one call in memory, the
    rows around a range inside a larger map untouched; the facilities the
    same."""
    monkeypatch.setattr(dm._distances, "_mapped_bytes_per_call", lambda: 7 * 8 * 5)
    WITHOUT[without](monkeypatch, tmp_path)
    chosen = []

    def recorded_open_rows(array):
        chosen.append(dm._mapped_files.open_rows(array))
        return chosen[-1]

    monkeypatch.setattr(dm._distances, "open_rows", recorded_open_rows)
    if not WRITES_THROUGH_FILES or without == "the maps' listing":
        through_files = (False, False)
    rng = np.random.default_rng(8)
    points = dm.from_array(rng.uniform(0, 100, (600, 2)).astype(np.float32))
    facilities = dm.from_array(rng.uniform(0, 100, (90, 2)).astype(np.float32))
    for others in (None, facilities):
        paths = tmp_path / "i.npy", tmp_path / "d.npy"
        out = tuple(np.zeros((600, 5), dtype) if make is None else make(path, dtype)
                    for make, path, dtype in zip(makers, paths, (np.int32, np.float32)))
        chosen.clear()
        filled = dm.nearest(points, 5, others, out=out)
        assert filled[0] is out[0] and filled[1] is out[1]
        assert tuple(file is not None for file in chosen) == through_files
        for array in out:
            if isinstance(array, np.memmap):
                array.flush()
        expected = dm.nearest(points, 5, others)
        for array, answer in zip(out, expected):
            np.testing.assert_array_equal(raw_bytes(array), raw_bytes(answer))
        for make, path, answer in zip(makers, paths, expected):
            if make in (shared_map, rows_inside_a_larger_map):
                in_file = np.load(path)
                if make is rows_inside_a_larger_map:
                    assert not np.any(in_file[:1003]) and not np.any(in_file[1603:])
                    in_file = in_file[1003:1603]
                np.testing.assert_array_equal(raw_bytes(in_file), raw_bytes(answer))
            elif make is not None:
                assert not np.any(np.load(path)), "a copy-on-write or replaced file was written"
        del out, filled


@requires("dm_nearest")
@pytest.mark.skipif(not WRITES_THROUGH_FILES, reason="rows are stored into the maps here")
def test_nearest_into_maps_raises_a_failed_write(tmp_path, monkeypatch):
    """A write of the rows through the file that fails (here beyond the
    largest file size the process may write) raises OSError from nearest."""
    resource = pytest.importorskip("resource")
    monkeypatch.setattr(dm._distances, "_mapped_bytes_per_call", lambda: 7 * 8 * 5)
    points = dm.from_array(np.random.default_rng(8).uniform(0, 100, (600, 2)).astype(np.float32))
    out = (shared_map(tmp_path / "i.npy", np.int32), shared_map(tmp_path / "d.npy", np.float32))
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (4096, limits[1]))
    try:
        with pytest.raises(OSError):
            dm.nearest(points, 5, out=out)
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)


@pytest.mark.parametrize("out, error", [
    (np.zeros((3, 2), np.int32), TypeError),
    ((np.zeros((3, 2), np.int32),), TypeError),
    ((np.zeros((3, 2), np.int64), np.zeros((3, 2), np.float32)), TypeError),
    ((np.zeros((3, 2), np.int32), np.zeros((3, 2), np.float64)), TypeError),
    ((np.zeros((3, 2), np.int32), [[0.0] * 2] * 3), TypeError),
    ((np.zeros((2, 3), np.int32), np.zeros((3, 2), np.float32)), ValueError),
    ((np.zeros((3, 4), np.int32)[:, ::2], np.zeros((3, 2), np.float32)), ValueError),
    ((np.zeros((3, 2), np.int32), np.zeros((3, 2), np.float32)[::-1]), ValueError),
    ((np.lib.stride_tricks.as_strided(np.zeros((3, 2), np.int32), writeable=False),
      np.zeros((3, 2), np.float32)), ValueError),
    ("same memory", ValueError),
])
def test_nearest_refuses_bad_out(out, error):
    points = dm.read_points(b"3 0 0 0 3 4 6 8")
    if isinstance(out, str):
        shared = np.zeros((3, 2), np.int32)
        out = (shared, shared.view(np.float32))
    with pytest.raises(error):
        dm.nearest(points, 2, out=out)


@requires("dm_nearest_including_self")
@pytest.mark.parametrize("k", [1, 4, 50])
def test_nearest_including_self_ranks_the_point_among_the_others(point_set, k):
    _, points = point_set
    indices, distances = dm.nearest(points, k, include_self=True)
    assert indices.shape == distances.shape == (points.n, k)
    condensed_distances = all_distances(points)
    x, y = points.x, points.y
    for i in range(points.n):
        row = row_distances(points, condensed_distances, i)
        # A point's distance from itself: 0, or NaN with an infinite or NaN
        # coordinate (inf - inf).
        row[i] = 0.0 if np.isfinite(x[i]) and np.isfinite(y[i]) else np.nan
        expected_indices, expected_distances = brute_nearest(row, k)
        np.testing.assert_array_equal(indices[i], expected_indices, err_msg=f"row {i}")
        np.testing.assert_array_equal(bits(distances[i]), bits(expected_distances))


def test_nearest_including_self_refuses_facilities():
    points = dm.from_xy(np.array([0.0, 1.0], np.float32), np.array([0.0, 1.0], np.float32))
    with pytest.raises(ValueError):
        dm.nearest(points, 1, facilities=points, include_self=True)


@requires("dm_points_from_xy", "dm_nearest_facilities", "dm_cross_distances")
@pytest.mark.parametrize("name, clients, facilities", list(split_sets()),
                         ids=[name for name, _, _ in split_sets()])
def test_nearest_facilities_is_brute_force(name, clients, facilities):
    client_points, facility_points = dm.from_xy(*clients), dm.from_xy(*facilities)
    k = 5
    indices, distances = dm.nearest(client_points, k, facilities=facility_points)
    matrix = dm.cross(client_points, facility_points)
    for i in range(client_points.n):
        expected_indices, expected_distances = brute_nearest(matrix[i], k)
        np.testing.assert_array_equal(indices[i], expected_indices)
        np.testing.assert_array_equal(bits(distances[i]), bits(expected_distances))


@requires("dm_within", "dm_within_count")
@pytest.mark.parametrize("radius", [0.0, 1.0, 2.5, 150.0, np.inf])
def test_within_is_brute_force(point_set, radius):
    _, points = point_set
    assert_within_is_brute_force(points, radius, dm.within(points, radius))


def assert_within_is_brute_force(points, radius, found):
    n = points.n
    assert found.shape == (n, n)
    condensed_distances = all_distances(points)
    for i in range(n):
        row = row_distances(points, condensed_distances, i)
        expected = [j for j in range(n) if j != i and row[j] <= radius]
        start, end = found.indptr[i], found.indptr[i + 1]
        assert found.indices[start:end].tolist() == expected, f"row {i}"
        np.testing.assert_array_equal(bits(found.data[start:end]), bits(row[expected]))


@requires("dm_within")
@pytest.mark.parametrize("progress", [False, lambda done, total: None], ids=["one call", "parts"])
def test_within_over_several_calls_grows_its_arrays(monkeypatch, progress):
    """A probe of the first rows sizes the arrays, and those rows lie apart,
    the last in one cluster: the one call of every row, or the later parts
    (reported as they end), outgrow what the probe suggested."""
    monkeypatch.setattr(dm._distances, "_ROWS_PER_CALL", 3)
    monkeypatch.setattr(dm._distances, "_within_probe_rows", lambda n: min(n, 3))
    rng = np.random.default_rng(3)
    apart = np.arange(12, dtype=np.float32) * 100.0
    cluster = rng.uniform(5000.0, 5010.0, size=28).astype(np.float32)
    x = np.concatenate([apart, cluster])
    y = np.concatenate([apart, cluster[::-1]])
    points = dm.from_xy(x, y)
    for radius in (0.0, 5.0, 20.0):
        assert_within_is_brute_force(points, radius,
                                     dm.within(points, radius, progress=progress))


@requires("dm_within", "dm_within_count")
def test_within_radius_between_two_floats():
    points = dm.read_points(b"2 0 0 0 0.1 0")
    distance = float(dm.condensed(points)[0])
    below = np.nextafter(distance, 0.0)  # a double between two float32 values
    assert dm.within(points, distance).nnz == 2
    assert dm.within(points, below).nnz == 0
    assert dm.within(points, distance + 1e-12).nnz == 2


@requires("dm_within")
def test_within_compares_the_radius_with_float32_distances():
    """The diagonal of a unit grid is the float32 of sqrt 2, which lies below
    sqrt 2: at that radius the diagonal pairs are in, and a search on double
    distances leaves them out."""
    cKDTree = pytest.importorskip("scipy.spatial").cKDTree
    grid = np.array([(i, j) for i in range(4) for j in range(4)], dtype=np.float32)
    radius = np.float32(np.sqrt(2))
    assert float(radius) < np.sqrt(2)
    found = dm.within(dm.from_array(grid), radius)
    assert found.nnz == 2 * (24 + 18)  # both directions: 24 sides, 18 diagonals
    assert found[0, 5] == radius
    assert len(cKDTree(grid.astype(np.float64)).query_pairs(float(radius))) == 24


@pytest.mark.parametrize("k, message", [
    (0, "k must be at least 1, not 0"),
    (2**31, "k must be at most 2^31 - 1, the library's int32, not 2147483648"),
])
def test_nearest_names_the_bound_k_breaks(k, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        dm.nearest(dm.read_points(b"3 0 0 0 3 4 6 8"), k)


@pytest.mark.parametrize("call, arguments, error", [
    ("nearest", (0,), ValueError),
    ("nearest", (-3,), ValueError),
    ("nearest", (2.0,), TypeError),
    ("within", (-1.0,), ValueError),
    ("within", (float("nan"),), ValueError),
    ("within", ("1",), TypeError),
    ("condensed", (), None),
])
def test_bad_arguments(call, arguments, error):
    points = dm.read_points(b"3 0 0 0 3 4 6 8")
    if error is None:
        with pytest.raises(TypeError):
            getattr(dm, call)("pmedian.txt")  # a path is no Points (an n x 2 array is)
        return
    with pytest.raises(error):
        getattr(dm, call)(points, *arguments)


def test_progress_reaches_the_total():
    x, y = POINT_SETS["uniform"]
    points = dm.read_points(point_file_text(x, y))
    reports = []
    dm.condensed(points, progress=lambda done, total: reports.append((done, total)))
    assert reports[-1] == (dm.pair_count(points.n),) * 2


# --- The library and the package of one version ------------------------------

def source_tree_version():
    """The version as the source tree's _version.py reads it from the
    project (an installed package holds the version written out instead);
    a skip when the tests stand in no source tree (copied out of it)."""
    path = SOURCE_TREE / "python" / "distance_matrix" / "_version.py"
    for needed in (path, SOURCE_TREE / "CMakeLists.txt"):
        if not needed.is_file():
            pytest.skip(f"no source tree beside the tests: {needed} is missing, so the "
                        f"project's version cannot be read")
    spec = importlib.util.spec_from_file_location("source_tree_version", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.VERSION


def test_one_version_in_the_project_the_library_and_the_package():
    project = source_tree_version()
    assert re.fullmatch(r"[0-9]+(\.[0-9]+)*", project)
    assert dm.__version__ == project
    assert _library.library().dm_version().decode() == project
    try:
        installed = importlib.metadata.version("distance-matrix")
    except importlib.metadata.PackageNotFoundError:
        return  # run from the source tree, not installed by pip
    if Path(dm.__file__).is_relative_to(Path(sys.prefix)):
        assert installed == project


@pytest.mark.parametrize("library, package, expected", [
    (None, "0.9.9", "is version {found}, the Python package distance_matrix version 0.9.9"),
    ("libm.so.6", None, "libm.so.6 has no dm_version, so its version cannot be checked "
                        "against {wanted}, the Python package distance_matrix's"),
])
def test_loader_refuses_a_library_of_another_version(monkeypatch, library, package, expected):
    found = _library.library().dm_version().decode()
    monkeypatch.setattr(_library, "_loaded", None)
    if library is not None:
        monkeypatch.setenv("DISTANCE_MATRIX_LIBRARY", library)
    if package is not None:
        monkeypatch.setattr(_version, "VERSION", package)
    with pytest.raises(ImportError) as caught:
        dm.read_points(b"1 0 0 0")
    message = str(caught.value)
    assert expected.format(found=found, wanted=_version.VERSION) in message
    assert "DISTANCE_MATRIX_LIBRARY to the library of version" in message


def test_status_values_and_the_text_size_are_the_headers():
    """Status and DISTANCE_TEXT_MAX are written out in the package: they
    must name what the C header declares."""
    if not C_HEADER.is_file():
        pytest.skip(f"no C header at {C_HEADER}")
    header = C_HEADER.read_text()
    enumeration = re.search(r"typedef enum dm_status \{(.*?)\} dm_status;", header, re.S)
    declared = dict(re.findall(r"\bDM_([A-Z_0-9]+) = (\d+)", enumeration.group(1)))
    assert {name: int(value) for name, value in declared.items()} == {
        status.name: status.value for status in dm.Status}
    text_max = re.search(r"^#define DM_DISTANCE_TEXT_MAX (\d+)$", header, re.M)
    assert int(text_max.group(1)) == _library.DISTANCE_TEXT_MAX


# --- The command line ---------------------------------------------------------

def run_importing_the_copy_under_test(arguments, cwd):
    """python3 with arguments, the package under test first on its path."""
    environment = dict(os.environ)
    package_parent = str(Path(dm.__file__).resolve().parent.parent)
    environment["PYTHONPATH"] = os.pathsep.join(
        filter(None, [package_parent, environment.get("PYTHONPATH")]))
    return subprocess.run([sys.executable, *map(str, arguments)], cwd=cwd, capture_output=True,
                          text=True, timeout=300, env=environment)


def run_module(*arguments, cwd):
    """python3 -m distance_matrix, importing the copy under test."""
    return run_importing_the_copy_under_test(["-m", "distance_matrix", *arguments], cwd)


@requires("dm_nearest", "dm_cross_distances")
def test_command_line_writes_npy_files(tmp_path):
    x, y = POINT_SETS["clustered"]
    (tmp_path / "p.txt").write_bytes(point_file_text(x, y))
    (tmp_path / "f.txt").write_bytes(point_file_text(x[:7], y[:7]))
    points, facilities = dm.read_points(tmp_path / "p.txt"), dm.read_points(tmp_path / "f.txt")
    for arguments in (["condensed", "p.txt", "d.npy"], ["cross", "p.txt", "f.txt", "c.npy"],
                      ["nearest", "p.txt", "3", "i.npy", "n.npy"]):
        result = run_module(*arguments, cwd=tmp_path)
        assert result.returncode == 0, result.stderr
    np.testing.assert_array_equal(bits(np.load(tmp_path / "d.npy")), bits(dm.condensed(points)))
    np.testing.assert_array_equal(bits(np.load(tmp_path / "c.npy")),
                                  bits(dm.cross(points, facilities)))
    indices, distances = dm.nearest(points, 3)
    np.testing.assert_array_equal(np.load(tmp_path / "i.npy"), indices)
    np.testing.assert_array_equal(bits(np.load(tmp_path / "n.npy")), bits(distances))


def test_command_line_failures(tmp_path):
    result = run_module("condensed", "absent.txt", "d.npy", cwd=tmp_path)
    assert result.returncode == 1 and "absent.txt" in result.stderr
    assert run_module("condensed", cwd=tmp_path).returncode == 2


@requires("dm_nearest_including_self")
@pytest.mark.parametrize("name, k, threads", [("duplicates", 5, "1"), ("grid", 9, "3"),
                                              ("clustered", 16, "")])
def test_candidates_example_agrees_with_the_matrix(tmp_path, name, k, threads):
    """The example of p-median candidate lists checks every list against the
    rows of the full matrix: ties at 0 (duplicates), many equal distances
    (the grid), and a thread count given or left to the library."""
    x, y = POINT_SETS[name]
    (tmp_path / "p.txt").write_bytes(point_file_text(x, y))
    example = SOURCE_TREE / "examples" / "python" / "candidates_example.py"
    result = run_importing_the_copy_under_test(
        [example, "p.txt", k, *filter(None, [threads])], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "every list agrees with the rows of the matrix" in result.stdout
    if threads:
        assert f"on up to {threads} threads" in result.stdout


def test_installed_copy_uses_its_own_library():
    if not os.environ.get("DISTANCE_MATRIX_EXPECT_BUNDLED"):
        pytest.skip("run from the source tree")
    assert Path(dm.library_path()).parent == Path(dm.__file__).parent


@pytest.mark.parametrize("cap", ["baseline", "avx2", "sse9"])
def test_level_cap_is_named_and_keeps_the_bits(cap):
    """A process started with DISTANCE_MATRIX_SIMD computes at that level (or
    below, on a narrower processor) and gives the same distances; an unknown
    value is named on standard error and ignored."""
    script = ("import sys, numpy as np, distance_matrix as dm\n"
              "from conftest import POINT_SETS\n"
              "x, y = POINT_SETS['uniform']\n"
              "sys.stdout.write(dm.simd_level_name() + ' ' + "
              "dm.condensed(dm.from_xy(x, y)).view(np.uint32).tobytes().hex())\n")
    environment = dict(os.environ, DISTANCE_MATRIX_SIMD=cap)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(Path(__file__).parent)] + [p for p in [environment.get("PYTHONPATH")] if p])
    result = subprocess.run([sys.executable, "-c", script], env=environment,
                            capture_output=True, text=True, check=True, timeout=120)
    level, distances = result.stdout.split(" ")
    x, y = POINT_SETS["uniform"]
    assert distances == dm.condensed(dm.from_xy(x, y)).view(np.uint32).tobytes().hex()
    if cap == "sse9":
        assert level == dm.simd_level_name()
        assert "DISTANCE_MATRIX_SIMD=sse9 is not a level" in result.stderr
    else:
        assert level in ("baseline", cap)
        assert result.stderr == ""
