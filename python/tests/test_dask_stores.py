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


def region_cases():
    """Sets for the search by strips: name, x, y, strips, k."""
    rng = np.random.default_rng(21)
    centres = rng.uniform(-500, 500, (6, 2))
    clustered = np.concatenate([centre + rng.normal(0, 3, (150, 2)) for centre in centres])
    # A few points far out: their rings must widen, round after round.
    outliers = rng.uniform(-1e5, 1e5, (5, 2))
    mixture = np.concatenate([clustered, outliers])
    # A small grid: every x an edge of a strip or on one, equal distances
    # everywhere, and copies at distance 0 beside their originals.
    grid = np.array([(i, j) for i in range(12) for j in range(12)], dtype=np.float64)
    # and more copies of one point than k + 1, so that the last copies'
    # rows do not hold the query itself.
    grid = np.concatenate([grid, grid[::7], grid[::7], grid[::11],
                           np.repeat([[5.0, 5.0]], 14, axis=0)])
    grid = grid[rng.permutation(len(grid))]  # strips then hold rows in no order
    few = rng.uniform(0, 10, (40, 2))
    odd = rng.uniform(0, 100, (200, 2))
    odd[[3, 50, 120]] = [[np.nan, 1.0], [np.inf, 5.0], [7.0, -np.inf]]
    odd[[10, 11]] = [[1e30, 1e30], [-1e30, -1e30]]  # sums +inf: no neighbour
    return [("clustered and outliers", mixture, 40, 16),
            ("grid with copies", grid, 9, 10),
            ("strips of fewer than k", few, 30, 12),
            ("k beyond the set", few, 4, 60),
            ("infinite and far points", odd, 12, 8)]


@pytest.mark.parametrize("name, xy, strips, k", region_cases(),
                         ids=[case[0] for case in region_cases()])
def test_nearest_to_zarr_by_regions_equals_one_process(client, tmp_path, name, xy, strips, k):
    pytest.importorskip("zarr")
    points = dm.from_array(xy.astype(np.float32))
    group = dask_module.nearest_to_zarr(points, k, str(tmp_path / "k.zarr"), client=client,
                                        regions=strips, chunk_rows=64, compressor=None)
    indices, distances = dm.nearest(points, k)
    np.testing.assert_array_equal(group["indices"][:], indices)
    np.testing.assert_array_equal(bits(group["distances"][:]), bits(distances))
    assert not list(tmp_path.glob(".nearest-regions-*"))  # the pieces are removed


@pytest.mark.parametrize("case", [0, 1], ids=["clustered and outliers", "grid with copies"])
def test_nearest_by_regions_widens_rings_and_parts(tmp_path, monkeypatch, case):
    """Without a cluster (Dask's threads): facilities searched in parts of a
    few points and merged, ties among the parts by number, and outliers that
    need every strip; the answers still the single call's."""
    zarr = pytest.importorskip("zarr")
    monkeypatch.setattr(dask_module, "_MOST_FACILITIES", 50)
    name, xy, strips, k = region_cases()[case]
    points = dm.from_array(xy.astype(np.float32))
    group = zarr.open_group(str(tmp_path / "k.zarr"), mode="w")
    arrays = [group.create_dataset(part, shape=(points.n, k), chunks=(100, k), dtype=dtype)
              for part, dtype in (("indices", np.int32), ("distances", np.float32))]
    work = tmp_path / "work"
    work.mkdir()
    tally = dask_module._nearest_by_regions(points, k, arrays, strips, 100, work, None)
    if name == "clustered and outliers":
        assert tally["rounds"] >= 3 and tally["regions"] > tally["strips"]
    indices, distances = dm.nearest(points, k)
    np.testing.assert_array_equal(arrays[0][:], indices)
    np.testing.assert_array_equal(bits(arrays[1][:]), bits(distances))


def test_proven_needs_the_margin_and_takes_infinite_bounds():
    distances = np.array([[1.0, 2.0], [1.0, 2.0], [1.0, np.nan], [1.0, np.nan]], np.float32)
    exact = np.float32(4.0)
    bound = np.array([np.nextafter(exact, np.float32(9)) * np.float32(1 + 2**-17), exact,
                      np.float32(1e38), np.inf], np.float32)
    assert dask_module._proven(distances, bound).tolist() == [True, False, False, True]


def test_merged_parts_rank_ties_by_number_and_padding_last():
    first = (np.array([[7, 9, -1]], np.int32), np.array([[1.0, 2.0, np.nan]], np.float32))
    second = (np.array([[3, 8, 2]], np.int32), np.array([[1.0, 1.0, 2.0]], np.float32))
    rows, distances = dask_module._merged([first, second], 5)
    assert rows.tolist() == [[3, 7, 8, 2, 9]]
    assert distances.tolist() == [[1.0, 1.0, 1.0, 2.0, 2.0]]
    rows, _ = dask_module._without_query(rows, distances, np.array([8]), 4)
    assert rows.tolist() == [[3, 7, 2, 9]]
    rows, _ = dask_module._without_query(rows, distances[:, :4], np.array([5]), 3)
    assert rows.tolist() == [[3, 7, 2]]
