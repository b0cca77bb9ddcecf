"""The library's thread budget from Python: set_thread_count, workers= as
SciPy's, the same bits at every count, DISTANCE_MATRIX_THREADS and taskset
in fresh interpreters, and the pool across exit, unload and fork."""
import multiprocessing
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import distance_matrix as dm
from distance_matrix import _library
from conftest import requires

pytestmark = requires("dm_set_thread_count", "dm_set_local_thread_count")


def bits(array):
    return np.asarray(array, dtype=np.float32).view(np.uint32)


@pytest.fixture(autouse=True)
def default_count():
    """Every test starts and ends with the library's default."""
    dm.set_thread_count(0)
    yield
    dm.set_thread_count(0)


@pytest.fixture(scope="module")
def large():
    """Enough points that every call shares its work among threads."""
    rng = np.random.default_rng(7)
    xy = rng.uniform(0, 100, (6000, 2)).astype(np.float32)
    xy[::50] = np.round(xy[::50])  # ties
    xy[4000, 0] = np.nan
    return dm.from_array(xy)


def run_python(code, env=None, prefix=(), timeout=120):
    """A fresh interpreter running code; its CompletedProcess."""
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, env=environment, timeout=timeout,
                          check=False)


def usable_cpus():
    return len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()


def test_set_thread_count_and_its_refusals():
    dm.set_thread_count(3)
    assert dm.thread_count() == 3
    dm.set_thread_count(40)  # beyond the processors, as asked
    assert dm.thread_count() == 40
    dm.set_thread_count(0)
    assert 1 <= dm.thread_count() <= usable_cpus()
    with pytest.raises(dm.Error) as refused:
        dm.set_thread_count(-1)
    assert refused.value.status == dm.Status.BAD_ARGUMENT
    with pytest.raises(TypeError):
        dm.set_thread_count(2.0)
    with pytest.raises(TypeError):
        dm.set_thread_count(True)


@pytest.mark.parametrize("workers, error", [(0, ValueError), (-2, ValueError),
                                            (1.5, TypeError), (True, TypeError)])
def test_workers_outside_scipys_values_are_refused(large, workers, error):
    with pytest.raises(error):
        dm.nearest(large, 3, workers=workers)
    with pytest.raises(error):
        dm.condensed(large, workers=workers)
    assert _library.library().dm_local_thread_count() == 0


def test_workers_hold_during_the_call_and_end_with_it(large):
    """The count the calls see while the call runs (its progress callback
    is called between its C calls), and after it."""
    def counts_seen(call, **arguments):
        seen = []
        call(**arguments, progress=lambda done, total: seen.append(dm.thread_count()))
        return set(seen)

    dm.set_thread_count(1)
    assert counts_seen(dm.nearest, points=large, k=3, workers=2) == {2}
    assert counts_seen(dm.within, points=large, radius=1.0, workers=5) == {5}
    assert counts_seen(dm.nearest, points=large, k=3) == {1}
    finite = dm.from_array(np.nan_to_num(large.to_array()))
    every = counts_seen(dm.cross, clients=finite, facilities=finite, workers=-1)
    assert len(every) == 1 and 1 <= every.pop() <= usable_cpus()
    assert dm.thread_count() == 1
    assert _library.library().dm_local_thread_count() == 0


def results_of(points, workers):
    indices, distances = dm.nearest(points, 7, workers=workers)
    pairs = dm.within(points, 2.5, workers=workers)
    cost = np.empty((points.n, points.n), np.float32)
    with pytest.raises(dm.Error):
        dm.cross(points, points, out=cost, workers=workers)
    condensed = np.empty(dm.pair_count(points.n), np.float32)
    with pytest.raises(dm.Error) as not_a_number:  # the NaN point; every entry written
        dm.condensed(points, out=condensed, workers=workers)
    assert not_a_number.value.status == dm.Status.NOT_A_NUMBER
    return (indices.tobytes(), bits(distances).tobytes(), pairs.indptr.tobytes(),
            pairs.indices.tobytes(), bits(pairs.data).tobytes(), bits(cost).tobytes(),
            bits(condensed).tobytes())


def test_same_bits_at_every_count(large):
    expected = results_of(large, 1)
    for workers in (None, 2, 3, 16, -1):
        assert results_of(large, workers) == expected, workers
    dm.set_thread_count(5)
    assert results_of(large, None) == expected


def test_the_variable_caps_and_a_bad_value_is_reported_once():
    code = """
        import distance_matrix as dm
        print(dm.thread_count(), dm.thread_count())
    """
    capped = run_python(code, {"DISTANCE_MATRIX_THREADS": "2"})
    assert capped.returncode == 0, capped.stderr
    expected = min(2, usable_cpus())
    assert capped.stdout.split() == [str(expected)] * 2 and capped.stderr == ""
    ignored = run_python(code, {"DISTANCE_MATRIX_THREADS": "lots"})
    assert ignored.returncode == 0
    assert ignored.stderr == ("distance_matrix: DISTANCE_MATRIX_THREADS=lots is not a positive "
                              "integer and is ignored\n")
    every = run_python("""
        import distance_matrix as dm
        points = dm.from_array([[0, 0], [1, 1]])
        seen = []
        dm.nearest(points, 1, workers=-1, progress=lambda d, t: seen.append(dm.thread_count()))
        print(dm.thread_count(), seen[-1])
    """, {"DISTANCE_MATRIX_THREADS": "1"})
    assert every.returncode == 0, every.stderr
    outside, inside = every.stdout.split()
    assert outside == "1" and 1 <= int(inside) <= usable_cpus()


@pytest.mark.skipif(shutil.which("taskset") is None or not hasattr(os, "sched_getaffinity"),
                    reason="no taskset")
def test_taskset_sets_the_default():
    first = min(os.sched_getaffinity(0))
    result = run_python("import distance_matrix as dm; print(dm.thread_count())",
                        prefix=("taskset", "-c", str(first)))
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["1"]


SEARCH = """
    import numpy as np
    import distance_matrix as dm
    rng = np.random.default_rng(3)
    points = dm.from_array(rng.uniform(0, 100, (30000, 2)).astype(np.float32))
    indices, _ = dm.nearest(points, 4, workers=4)
    assert indices.shape == (30000, 4) and (indices >= 0).all()
"""


def test_exit_with_the_pool_running():
    result = run_python(textwrap.dedent(SEARCH) + "print('done')\n", timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="dlclose and /proc/self/maps")
def test_ctypes_unload_ends_the_pool_and_a_new_load_starts_one():
    result = run_python("""
        import _ctypes, ctypes, os
        path = os.path.realpath(os.environ["LIBRARY"])
        def search():
            lib = ctypes.CDLL(path)
            n = 20000
            x = (ctypes.c_float * n)(*[float(i % 200) for i in range(n)])
            y = (ctypes.c_float * n)(*[float(i // 200) for i in range(n)])
            points = ctypes.c_void_p()
            assert lib.dm_points_from_xy(n, 0, x, y, ctypes.byref(points)) == 0
            assert lib.dm_set_local_thread_count(4) == 0
            indices = (ctypes.c_int32 * (2 * n))()
            assert lib.dm_nearest(points, 2, 0, n, indices, None) == 0
            assert list(indices[:2]) == [1, 200]
            lib.dm_free_points(points)
            return lib
        for round in range(2):
            _ctypes.dlclose(search()._handle)
            with open("/proc/self/maps") as maps:
                assert path not in maps.read(), "still mapped"
        search()
        print("done")
    """, {"LIBRARY": dm.library_path()}, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "done\n"


_FORKED = {}


def _nearest_in_child(k):
    indices, _ = dm.nearest(_FORKED["points"], k, workers=4)
    return indices.tobytes()


@pytest.mark.skipif("fork" not in multiprocessing.get_all_start_methods(), reason="no fork")
def test_forked_workers_search_after_the_pool_started():
    rng = np.random.default_rng(5)
    _FORKED["points"] = dm.from_array(rng.uniform(0, 100, (20000, 2)).astype(np.float32))
    expected = [dm.nearest(_FORKED["points"], k, workers=4)[0].tobytes() for k in (2, 5)]
    with multiprocessing.get_context("fork").Pool(2) as pool:
        found = pool.map_async(_nearest_in_child, [2, 5]).get(timeout=120)
    assert found == expected
