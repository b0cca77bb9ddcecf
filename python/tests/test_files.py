"""The files users already have: verify_matrix and read_matrix on the
program's own files and on damaged copies of them, strict and TSPLIB point
reading, arrays where points go, and the verify and within commands."""
import pickle
import subprocess
import sys

import numpy as np
import pytest
from numpy.lib.format import open_memmap

import distance_matrix as dm
from conftest import POINT_SETS, point_file_text, real_point_sets, requires, run_program

pytestmark = requires("dm_verify_matrix_file", "dm_read_matrix_file", "dm_read_tsplib_file")


def bits(array):
    return np.asarray(array, dtype=np.float32).view(np.uint32)


@pytest.fixture(scope="module")
def own_file(tmp_path_factory, program):
    """The uniform set's points and the bytes of the program's file for them."""
    x, y = POINT_SETS["uniform"]
    text = point_file_text(x, y, p=3)
    return text, run_program(program, text, tmp_path_factory.mktemp("own"))


# --- verify_matrix -------------------------------------------------------------

@pytest.mark.parametrize("path", real_point_sets()[:4], ids=lambda path: path.name)
def test_program_files_of_real_sets_are_identical(path, program, tmp_path):
    matrix = tmp_path / "pmedian.dat"
    matrix.write_bytes(run_program(program, path.read_bytes(), tmp_path / "run"))
    report = dm.verify_matrix(dm.read_points(path), matrix)
    assert report.identical, str(report)
    assert (report.difference_count, report.missing_lines, report.extra_bytes,
            report.lf_line_ends, report.differences) == (0, 0, 0, 0, [])
    assert str(report).endswith("identical, the %d lines the writer writes for these points"
                                % report.expected_lines)
    # The path of the point file in place of Points.
    assert dm.verify_matrix(str(path), matrix).identical


def _lines(data):
    return data.split(b"\r\n")[:-1]


def _join(lines, end=b"\r\n"):
    return b"".join(line + end for line in lines)


def _changed_digit(data):
    lines = _lines(data)
    line = bytearray(lines[7])
    line[-1] = ord("0") if line[-1] != ord("0") else ord("1")
    lines[7] = bytes(line)
    return _join(lines)


# name: (damage, the fields the report must have)
DAMAGES = {
    "a changed digit": (_changed_digit, {"difference_count": 1, "first_line": 8}),
    "LF line ends": (lambda data: data.replace(b"\r\n", b"\n"),
                     {"lf_line_ends": "all", "first_lf_line": 1}),
    "missing lines": (lambda data: _join(_lines(data)[:-3]), {"missing_lines": 3}),
    "junk appended": (lambda data: data + b"junk\r\n", {"extra_bytes": 6}),
    "another header": (lambda data: b"201 3" + data[data.index(b"\r\n"):],
                       {"difference_count": 1, "first_line": 1}),
    "a truncated last line": (lambda data: data[:-5],
                              {"difference_count": 1, "first_line": "last",
                               "unterminated_line": "last"}),
}


@pytest.mark.parametrize("name", sorted(DAMAGES))
def test_damaged_copies_are_reported_as_what_they_are(name, own_file, tmp_path):
    text, data = own_file
    damage, expected = DAMAGES[name]
    path = tmp_path / "damaged.dat"
    path.write_bytes(damage(data))
    report = dm.verify_matrix(text, path)
    lines = data.count(b"\n")
    assert not report.identical
    assert report.expected_lines == lines
    fields = {"difference_count": 0, "missing_lines": 0, "extra_bytes": 0, "lf_line_ends": 0,
              "first_lf_line": 0, "unterminated_line": 0}
    fields.update({key: value for key, value in expected.items() if key != "first_line"})
    for key, value in fields.items():
        want = lines if value == "all" else lines if value == "last" else value
        assert getattr(report, key) == want, (key, str(report))
    assert len(report.differences) == report.difference_count
    if "first_line" in expected:
        first = report.differences[0]
        line = lines if expected["first_line"] == "last" else expected["first_line"]
        assert first.line == line
        expected_lines = data.split(b"\r\n")
        assert first.expected == expected_lines[line - 1].decode()
        if line == 1:
            assert (first.i, first.j) == (-1, -1)
        else:
            assert dm.pair_index(200, first.i, first.j) == line - 2
        assert f"line {line}" in str(first)
    assert str(report).startswith(f"{path}: differs: ")


def test_lf_line_ends_are_one_finding_not_a_difference_per_line(own_file, tmp_path):
    text, data = own_file
    path = tmp_path / "lf.dat"
    path.write_bytes(_changed_digit(data).replace(b"\r\n", b"\n"))
    report = dm.verify_matrix(text, path)
    assert report.difference_count == 1 and report.lf_line_ends == data.count(b"\n")
    assert "end in LF, not CR LF (first: line 1)" in str(report)


def test_a_point_file_that_does_not_match(own_file, tmp_path):
    text, data = own_file
    path = tmp_path / "pmedian.dat"
    path.write_bytes(data)
    other = dm.read_points(point_file_text(*POINT_SETS["clustered"], p=3))
    report = dm.verify_matrix(other, path)
    assert not report.identical and report.differences[0].line == 1
    moved = dm.from_array(dm.read_points(text).to_array() + np.float32(1), p=3)
    report = dm.verify_matrix(moved, path)
    assert not report.identical and report.missing_lines == report.extra_bytes == 0


def test_files_that_cannot_be_checked(tmp_path):
    points = dm.from_array(np.array([[0, 0], [3, 4]], np.float32))
    for path in (tmp_path / "absent.dat", tmp_path):
        with pytest.raises(dm.Error) as failure:
            dm.verify_matrix(points, path)
        assert failure.value.status == dm.Status.CANNOT_READ_MATRIX
    with pytest.raises(TypeError):
        dm.verify_matrix(points, 5)


# --- read_matrix ---------------------------------------------------------------

def test_read_matrix_gives_each_texts_value(own_file, tmp_path):
    text, data = own_file
    path = tmp_path / "pmedian.dat"
    path.write_bytes(data)
    n, p, distances = dm.read_matrix(path)
    assert (n, p, distances.dtype) == (200, 3, np.float64)
    texts = _lines(data)[1:]
    np.testing.assert_array_equal(distances, [float(t) for t in texts])
    # Each is the text of the float distance, so within half a unit of the
    # fifth decimal of it.
    assert np.abs(distances - dm.condensed(dm.read_points(text))).max() <= 5e-6
    out = open_memmap(tmp_path / "d.npy", mode="w+", dtype=np.float64, shape=distances.shape)
    assert dm.read_matrix(path, out=out)[2] is out
    np.testing.assert_array_equal(out, distances)
    path.write_bytes(data.replace(b"\r\n", b"\n"))
    np.testing.assert_array_equal(dm.read_matrix(path)[2], distances)


def test_read_matrix_of_infinite_and_not_a_number_lines(tmp_path):
    path = tmp_path / "m.dat"
    path.write_bytes(b"3 1\r\n    1.#INF0\r\n   -1.#IND0\r\n144115188075855870.00000\r\n")
    n, p, distances = dm.read_matrix(path)
    assert distances[0] == np.inf and np.isnan(distances[1])
    assert distances[2] == 144115188075855870.0


@pytest.mark.parametrize("data, line, kind", [
    (b"", 1, dm.ProblemKind.MATRIX_HEADER),
    (b"3 1 2\r\n", 1, dm.ProblemKind.MATRIX_HEADER),
    (b"3 1\r\n    5.00000\r\n   10.0000\r\n    5.00000\r\n", 3, dm.ProblemKind.DISTANCE_LINE),
    (b"3 1\r\n    5.00000\r\n   10.00000\r\n", 4, dm.ProblemKind.MISSING_LINES),
    (b"3 1\r\n    5.00000\r\n   10.00000\r\n    5.0", 4, dm.ProblemKind.NO_LINE_END),
    (b"3 1\r\n    5.00000\r\n   10.00000\r\n    5.00000\r\nx", 5,
     dm.ProblemKind.TEXT_AFTER_MATRIX),
], ids=["empty", "header", "line", "missing", "cut", "after"])
def test_read_matrix_names_the_line_of_a_malformed_file(data, line, kind, tmp_path):
    path = tmp_path / "m.dat"
    path.write_bytes(data)
    with pytest.raises(ValueError) as failure:
        dm.read_matrix(path)
    error = failure.value
    assert isinstance(error, dm.Error) and isinstance(error, dm.FormatError)
    assert error.status == dm.Status.BAD_MATRIX_FILE
    assert (error.kind, error.line) == (kind, line)
    assert str(error).startswith(f"{path}: line {line}: ")
    copy = pickle.loads(pickle.dumps(error))
    assert (str(copy), copy.kind, copy.line) == (str(error), error.kind, error.line)


def test_read_matrix_out_of_the_wrong_shape(own_file, tmp_path):
    path = tmp_path / "pmedian.dat"
    path.write_bytes(own_file[1])
    with pytest.raises(ValueError):
        dm.read_matrix(path, out=np.empty(5, np.float64))
    with pytest.raises(TypeError):
        dm.read_matrix(path, out=np.empty(dm.pair_count(200), np.float32))
    with pytest.raises(dm.Error):
        dm.read_matrix(tmp_path / "absent.dat")


# --- read_points(strict=True) ---------------------------------------------------

def test_strict_reading_refuses_what_the_program_reads_as_zeros():
    data = b"3 1\n1,2\n3,4\n5,6\n"
    loose = dm.read_points(data)
    np.testing.assert_array_equal(loose.to_array(), [[1, 0], [0, 0], [0, 0]])
    with pytest.raises(dm.FormatError) as failure:
        dm.read_points(data, strict=True)
    error = failure.value
    assert (error.kind, error.line, error.column, error.item) == (dm.ProblemKind.NOT_A_REAL,
                                                                  2, 1, 3)
    assert "'1,2' is not a real number (the x of point 0" in str(error)


@pytest.mark.parametrize("data, kind, item", [
    (b"3 1\n1 2\n3 4\n", dm.ProblemKind.TOO_FEW_NUMBERS, 7),
    (b"2 1\n1 2\n3 4\n5 6\n", dm.ProblemKind.TEXT_AFTER_POINTS, 7),
    (b"2 1.5\n1 2\n3 4\n", dm.ProblemKind.NOT_AN_INTEGER, 2),
    (b"2 1\n1 2\n3 four\n", dm.ProblemKind.NOT_A_REAL, 6),
], ids=["short", "after", "header", "word"])
def test_strict_reading_says_which(data, kind, item, tmp_path):
    path = tmp_path / "pmedian.txt"
    path.write_bytes(data)
    for source in (data, path):
        with pytest.raises(ValueError) as failure:
            dm.read_points(source, strict=True)
        assert (failure.value.kind, failure.value.item) == (kind, item)


@pytest.mark.parametrize("path", real_point_sets(), ids=lambda path: path.name)
def test_strict_reading_gives_the_readers_bits(path):
    strict = dm.read_points(path, strict=True)
    loose = dm.read_points(path)
    np.testing.assert_array_equal(bits(strict.x), bits(loose.x))
    np.testing.assert_array_equal(bits(strict.y), bits(loose.y))


# --- read_tsplib ---------------------------------------------------------------

def _tsplib_of(point_file, weight_type="EUC_2D"):
    tokens = point_file.split()
    header = (b"NAME : test\nTYPE : TSP\nDIMENSION : " + tokens[0] +
              b"\nEDGE_WEIGHT_TYPE : " + weight_type.encode() + b"\nNODE_COORD_SECTION\n")
    nodes = b"".join(b"%d %s %s\n" % (k + 1, tokens[2 + 2 * k], tokens[3 + 2 * k])
                     for k in range(int(tokens[0])))
    return header + nodes + b"EOF\n"


@pytest.mark.parametrize("path", real_point_sets(), ids=lambda path: path.name)
def test_tsplib_gives_the_point_files_bits(path, tmp_path):
    tsp = tmp_path / (path.stem + ".tsp")
    tsp.write_bytes(_tsplib_of(path.read_bytes()))
    points = dm.read_tsplib(tsp, p=10)
    expected = dm.read_points(path)
    assert (points.n, points.p) == (expected.n, 10)
    np.testing.assert_array_equal(bits(points.x), bits(expected.x))
    np.testing.assert_array_equal(bits(points.y), bits(expected.y))


@pytest.mark.parametrize("data, kind", [
    (b"DIMENSION : 3\nEDGE_WEIGHT_TYPE : EXPLICIT\nEDGE_WEIGHT_SECTION\n1 2 3\n",
     dm.ProblemKind.WEIGHT_TYPE),
    (b"DIMENSION : 1\nEDGE_WEIGHT_TYPE : EUC_3D\nNODE_COORD_SECTION\n1 0 0 0\n",
     dm.ProblemKind.WEIGHT_TYPE),
    (b"DIMENSION : 2\nEDGE_WEIGHT_TYPE : EUC_2D\nEOF\n", dm.ProblemKind.NO_COORDINATES),
    (b"DIMENSION : 2\nNODE_COORD_SECTION\n1 0 0\nEOF\n", dm.ProblemKind.TOO_FEW_NODES),
], ids=["explicit", "3-d", "no-coordinates", "few-nodes"])
def test_tsplib_refuses_files_without_planar_coordinates(data, kind):
    with pytest.raises(dm.FormatError) as failure:
        dm.read_tsplib(data)
    assert failure.value.kind == kind and failure.value.status == dm.Status.BAD_TSPLIB
    assert failure.value.line >= 1


def test_tsplib_docstring_says_whose_distances():
    assert "The distances stay this library's rule" in dm.read_tsplib.__doc__


# --- Arrays where points go ----------------------------------------------------

def test_arrays_where_points_go(tmp_path):
    x, y = POINT_SETS["clustered"]
    xy = np.column_stack([x, y])
    points = dm.from_array(xy)
    np.testing.assert_array_equal(bits(dm.condensed(xy)), bits(dm.condensed(points)))
    np.testing.assert_array_equal(bits(dm.cross(xy[:7], xy)), bits(dm.cross(points, points)[:7]))
    np.testing.assert_array_equal(bits(dm.cross(points, xy[3:9])), bits(dm.cross(points,
                                                                              points)[:, 3:9]))
    for got, want in zip(dm.nearest(xy, 4), dm.nearest(points, 4)):
        np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(dm.nearest(xy, 2, facilities=xy[:5])[0],
                                  dm.nearest(points, 2, facilities=dm.from_array(xy[:5]))[0])
    assert (dm.within(xy.tolist(), 3.0) != dm.within(points, 3.0)).nnz == 0
    dm.write_matrix(xy.astype(np.float64), tmp_path / "a.dat")
    dm.write_matrix(points, tmp_path / "b.dat")
    assert (tmp_path / "a.dat").read_bytes() == (tmp_path / "b.dat").read_bytes()
    with pytest.raises(ValueError, match="condensed"):
        dm.condensed(np.zeros((4, 3)))
    with pytest.raises(TypeError, match="nearest"):
        dm.nearest("pmedian.txt", 3)


# --- The command line ---------------------------------------------------------

def _command(*arguments):
    return subprocess.run([sys.executable, "-m", "distance_matrix", *map(str, arguments)],
                          capture_output=True, text=True, timeout=300, check=False)


def test_verify_command_statuses_and_lines(own_file, tmp_path):
    text, data = own_file
    points = tmp_path / "pmedian.txt"
    points.write_bytes(text)
    good = tmp_path / "good.dat"
    good.write_bytes(data)
    result = _command("verify", points, good)
    assert result.returncode == 0 and "identical" in result.stdout
    bad = tmp_path / "bad.dat"
    bad.write_bytes(_changed_digit(data))
    result = _command("verify", points, bad)
    assert result.returncode == 1
    assert "1 line differs" in result.stdout
    assert "line 8 (pair (0, 7)): expected" in result.stdout
    assert _command("verify", points, tmp_path / "absent.dat").returncode == 2
    assert _command("verify", tmp_path / "absent.txt", good).returncode == 2
    comma = tmp_path / "comma.txt"
    comma.write_bytes(b"200 3\n1,2\n")
    result = _command("verify", "--strict", comma, good)
    assert result.returncode == 2 and "'1,2' is not a real number" in result.stderr


def test_within_command_saves_the_sparse_matrix(tmp_path):
    sparse = pytest.importorskip("scipy.sparse")
    x, y = POINT_SETS["clustered"]
    points = tmp_path / "pmedian.txt"
    points.write_bytes(point_file_text(x, y))
    out = tmp_path / "pairs.npz"
    result = _command("within", points, 2.5, out)
    assert result.returncode == 0, result.stderr
    saved = sparse.load_npz(out)
    expected = dm.within(dm.read_points(points), 2.5)
    assert (saved != expected).nnz == 0
    np.testing.assert_array_equal(bits(saved.data), bits(expected.data))
