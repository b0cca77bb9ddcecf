"""The matrix file in parts through the package: the library's SHA-256
against Python's hashlib, and parts that join to the matrix file with the
digests of the bytes they hold."""
import hashlib
import os

import numpy as np
import pytest

import distance_matrix as dm
from distance_matrix import _parts
from conftest import point_file_text, requires

pytestmark = requires("dm_write_matrix_part", "dm_sha256")


def test_digests_match_hashlib():
    rng = np.random.default_rng(7)
    # Every length around the padding's turns, then larger ones.
    lengths = list(range(0, 200)) + [1000, 4096, 65535, 65536, 1 << 20, 3_000_001]
    for length in lengths:
        data = rng.integers(0, 256, length, dtype=np.uint8).tobytes()
        assert _parts.sha256(data) == hashlib.sha256(data).hexdigest(), length
    view = memoryview(np.arange(1000, dtype=np.float32))  # any contiguous buffer
    assert _parts.sha256(view) == hashlib.sha256(view).hexdigest()


def test_parts_join_to_the_matrix_file(tmp_path):
    rng = np.random.default_rng(3)
    xy = rng.uniform(-100, 100, (300, 2)).astype(np.float32)
    points = dm.read_points(point_file_text(xy[:, 0], xy[:, 1], p=9))
    dm.write_matrix(points, tmp_path / "whole.dat")
    expected = (tmp_path / "whole.dat").read_bytes()
    pairs = dm.pair_count(points.n)
    bounds = [0, 1, 299, 300, 12345, pairs - 1, pairs]  # one pair, row ends, the last
    joined = b""
    for index, (first, last) in enumerate(zip(bounds, bounds[1:])):
        path = tmp_path / f"part{index}"
        size, digest = _parts.write_part(points, path, first, last - first, header=index == 0)
        data = path.read_bytes()
        assert (size, digest) == (len(data), hashlib.sha256(data).hexdigest())
        joined += data
    assert joined == expected


def test_part_failures(tmp_path):
    x = np.array([0, 1, np.nan, 3], dtype=np.float32)
    points = dm.from_xy(x, np.zeros(4, dtype=np.float32))
    with pytest.raises(dm.Error) as failure:
        _parts.write_part(points, tmp_path / "nan", 0, 6, header=True)
    assert failure.value.status == dm.Status.NOT_A_NUMBER
    # The header and pair (0, 1), the pair before the first without a number.
    assert (tmp_path / "nan").read_bytes() == b"4 0\r\n    1.00000\r\n"

    with pytest.raises(dm.Error) as failure:
        _parts.write_part(points, tmp_path / "past", 5, 2, header=False)
    assert failure.value.status == dm.Status.PAIR_OUT_OF_RANGE
    assert not (tmp_path / "past").exists()
    with pytest.raises(dm.Error) as failure:
        _parts.write_part(points, tmp_path, 0, 1, header=False)  # a folder
    assert failure.value.status == dm.Status.CANNOT_OPEN_MATRIX
    assert os.path.isdir(tmp_path)
