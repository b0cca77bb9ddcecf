"""Distances stored by a cluster where every worker writes: a .npy file
filled through memory maps and zarr arrays, each with the bits of the
single-process calls."""
import numpy as np
import pytest

import distance_matrix as dm
from conftest import point_file_text, time_limit_after

pytestmark = pytest.mark.dask
distributed = pytest.importorskip("distributed")
dask_module = pytest.importorskip("distance_matrix.dask")

SECONDS_PER_TEST = 240
time_limit = time_limit_after(SECONDS_PER_TEST, "a Dask test")


def points_of(n, seed=4):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(-1000, 1000, (n, 2)).astype(np.float32)
    return dm.read_points(point_file_text(xy[:, 0], xy[:, 1]))


def bits(array):
    return np.asarray(array, dtype=np.float32).view(np.uint32)


def test_condensed_into_an_npy_file(client, tmp_path):
    # Chunks that end inside a row and inside a page of the file; a set of
    # one point (no pair) makes an empty array.
    for n, chunk in ((700, 9_999), (64, 1), (1, None)):
        points = points_of(n)
        path = tmp_path / f"d{n}.npy"
        dask_module.condensed_to_npy(points, path, client=client, chunk_pairs=chunk)
        stored = np.load(path, mmap_mode="r")
        assert stored.dtype == np.float32 and stored.shape == (dm.pair_count(n),)
        np.testing.assert_array_equal(bits(stored), bits(dm.condensed(points)))


def test_condensed_and_nearest_into_zarr(client, tmp_path):
    zarr = pytest.importorskip("zarr")
    points = points_of(900)
    array = dask_module.condensed_to_zarr(points, str(tmp_path / "d.zarr"), client=client,
                                          chunk_pairs=50_000, compressor=None)
    assert array.chunks == (50_000,)
    reopened = zarr.open_array(str(tmp_path / "d.zarr"), mode="r")
    np.testing.assert_array_equal(bits(reopened[:]), bits(dm.condensed(points)))

    group = dask_module.nearest_to_zarr(points, 7, str(tmp_path / "k.zarr"), client=client,
                                        chunk_rows=128)
    indices, distances = dm.nearest(points, 7)
    np.testing.assert_array_equal(group["indices"][:], indices)
    np.testing.assert_array_equal(bits(group["distances"][:]), bits(distances))


def test_a_pair_without_a_number_is_stored_and_reported(client, tmp_path):
    x = np.array([0, 1, np.nan, 3, 4], dtype=np.float32)
    points = dm.from_xy(x, np.zeros(5, dtype=np.float32))
    with pytest.raises(dm.Error) as failure:
        dask_module.condensed_to_npy(points, tmp_path / "d.npy", client=client, chunk_pairs=3)
    assert failure.value.status == dm.Status.NOT_A_NUMBER
    expected = np.empty(dm.pair_count(5), dtype=np.float32)
    with pytest.raises(dm.Error):  # the single call stores every entry too
        dm.condensed(points, out=expected)
    np.testing.assert_array_equal(bits(np.load(tmp_path / "d.npy")), bits(expected))
