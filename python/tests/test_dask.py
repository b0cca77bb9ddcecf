"""distance_matrix.dask on a local cluster of worker processes (loopback
only): the same bits as the single-process calls and the program's file,
also when a worker dies in the middle of a job."""
import json
import os
import signal
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import distance_matrix as dm
from conftest import point_file_text, run_program, time_limit_after

pytestmark = pytest.mark.dask
distributed = pytest.importorskip("distributed")
dask_module = pytest.importorskip("distance_matrix.dask")
from listening import beyond_loopback, listening_sockets  # psutil comes with distributed

# No test of this file may hang the suite: each is cut off after this long.
SECONDS_PER_TEST = 240
time_limit = time_limit_after(SECONDS_PER_TEST, "a Dask test")


def uniform_points(n, seed=1):
    rng = np.random.default_rng(seed)
    xy = rng.uniform(0, 10000, (n, 2)).astype(np.float32)
    return dm.read_points(point_file_text(xy[:, 0], xy[:, 1], p=4)), xy


def bits(array):
    return np.asarray(array, dtype=np.float32).view(np.uint32)


# The tests without a cluster come first: the cluster, once started, is the
# default of every later call.
def test_arrays_without_a_cluster_use_threads():
    assert dask_module._default_client() is None
    points, _ = uniform_points(300)
    condensed = dask_module.condensed(points, chunk_pairs=7_000)
    np.testing.assert_array_equal(bits(condensed.compute(scheduler="threads")),
                                  bits(dm.condensed(points)))


def test_points_travel_once():
    points, _ = uniform_points(400)
    graph = dict(dask_module.condensed(points, chunk_pairs=1000).__dask_graph__())
    holding = [key for key, task in graph.items() if isinstance(task, dm.Points)]
    assert len(holding) == 1 and len(graph) == 1 + -(-dm.pair_count(400) // 1000)


def test_nearest_chunks_by_default_hold_a_sixteenth_and_at_most_64_mb():
    points = dm.from_xy(np.arange(2_000_000, dtype=np.float32),
                        np.zeros(2_000_000, dtype=np.float32))
    for k, rows in ((16, 125_000), (1000, (64 << 20) // (8 * 1000))):
        indices, distances = dask_module.nearest(points, k)
        assert indices.chunks == distances.chunks
        assert max(indices.chunks[0]) == rows and sum(indices.chunks[0]) == points.n
    small, _ = uniform_points(1000)
    assert dask_module.nearest(small, 4)[0].chunks[0] == (1000,)


def test_parts_on_threads_and_small_sets(tmp_path):
    assert dask_module._default_client() is None
    for n, parts in ((0, 3), (1, 1), (2, 4), (40, 5)):
        points, _ = uniform_points(n)
        folder = tmp_path / f"n{n}"
        paths = dask_module.write_matrix_parts(points, folder, parts)
        dm.write_matrix(points, tmp_path / f"n{n}.dat")
        check_parts(paths, folder, (tmp_path / f"n{n}.dat").read_bytes())


def test_the_cluster_listens_on_loopback_alone(client):
    """The scheduler, the nannies, the workers and every dashboard of the
    cluster of the fixture: not one socket on 0.0.0.0, :: or another
    interface."""
    sockets = listening_sockets()
    assert len({pid for pid, _, _ in sockets}) >= 3  # the scheduler's process and two workers
    assert beyond_loopback(sockets) == []


def test_arrays_match_the_single_process_calls(client):
    points, xy = uniform_points(1500)
    facilities = dm.read_points(point_file_text(xy[:40, 1], xy[:40, 0]))
    condensed = dask_module.condensed(points, client=client, chunk_pairs=100_000)
    assert condensed.numblocks[0] == -(-condensed.shape[0] // 100_000)
    np.testing.assert_array_equal(bits(client.compute(condensed).result(timeout=120)),
                                  bits(dm.condensed(points)))
    cross = dask_module.cross(points, facilities, client=client, chunk_rows=333)
    np.testing.assert_array_equal(bits(client.compute(cross).result(timeout=120)),
                                  bits(dm.cross(points, facilities)))
    for others in (None, facilities):
        indices, distances = dask_module.nearest(points, 6, client=client, facilities=others,
                                                 chunk_rows=200)
        got = client.compute([indices, distances])
        expected = dm.nearest(points, 6, facilities=others)
        np.testing.assert_array_equal(got[0].result(timeout=120), expected[0])
        np.testing.assert_array_equal(bits(got[1].result(timeout=120)), bits(expected[1]))


def held_copies(client):
    """Each worker's copies of points, by token: the id of the object, which
    owns the search index the worker built."""
    return client.run(lambda: {token: id(points)
                               for token, points in dask_module._HELD_HERE.items()})


def held_copies_once(client, done):
    """held_copies once done(copies) holds (the workers take their copies
    in the background and free them when they are released), or after a
    minute."""
    deadline = time.monotonic() + 60
    copies = held_copies(client)
    while not done(copies) and time.monotonic() < deadline:
        time.sleep(0.05)
        copies = held_copies(client)
    return copies


def test_points_stay_on_the_workers(client):
    """One Points object goes to a client's workers once and each keeps its
    copy, and so its search index, for every later array made of it; a
    worker without a copy fetches the points; the copies go with the Points
    object."""
    points, _ = uniform_points(3000)
    expected = dm.nearest(points, 5)

    def same_as_one_call():
        indices, distances = dask_module.nearest(points, 5, client=client, chunk_rows=400)
        got = client.compute([indices, distances])
        np.testing.assert_array_equal(got[0].result(timeout=120), expected[0])
        np.testing.assert_array_equal(bits(got[1].result(timeout=120)), bits(expected[1]))

    same_as_one_call()
    first = held_copies_once(client, lambda copies: all(copies.values()))
    assert all(len(copies) == 1 for copies in first.values()) and len(first) == 2
    same_as_one_call()
    assert held_copies(client) == first

    without_copy = sorted(first)[0]
    client.run(lambda: dask_module._HELD_HERE.clear(), workers=[without_copy])
    same_as_one_call()
    fetched = client.run(lambda: list(dask_module._FETCHED_HERE), workers=[without_copy])
    assert fetched[without_copy] == list(first[without_copy])

    del points, same_as_one_call
    assert not any(held_copies_once(client, lambda copies: not any(copies.values())).values())


def test_the_worker_holding_the_points_killed_in_the_middle(client):
    """The scattered points live on one worker, beside every worker's copy:
    with that worker killed while the chunks are searched, the worker that
    replaces it takes a copy from another, and the next array scatters them
    again."""
    rng = np.random.default_rng(5)
    points = dm.from_array(rng.uniform(0, 10000, (200_000, 2)).astype(np.float32))
    expected = dm.nearest(points, 8)

    def computed():
        indices, distances = dask_module.nearest(points, 8, client=client, chunk_rows=2000)
        return client.compute([indices, distances])

    for future in computed():
        future.result(timeout=120)
    holder = dask_module._ON_CLUSTERS[points][client.id].scattered
    address = client.who_has([holder])[holder.key][0]
    pid = client.run(os.getpid, workers=[address])[address]
    futures = computed()
    os.kill(pid, signal.SIGKILL)
    got = [future.result(timeout=120) for future in futures]
    np.testing.assert_array_equal(got[0], expected[0])
    np.testing.assert_array_equal(bits(got[1]), bits(expected[1]))
    client.wait_for_workers(2, timeout=60)
    got = [future.result(timeout=120) for future in computed()]
    np.testing.assert_array_equal(got[0], expected[0])


def expected_file(points, folder, program):
    folder.mkdir(exist_ok=True)
    if program:
        return run_program(program, point_file_text(points.x, points.y, points.p), folder)
    dm.write_matrix(points, folder / "pmedian.dat")
    return (folder / "pmedian.dat").read_bytes()


@pytest.fixture
def program_or_none():
    path = os.environ.get("DISTANCE_MATRIX_PROGRAM")
    return str(Path(path).resolve()) if path and Path(path).is_file() else None


def check_parts(paths, folder, expected):
    """The parts join to the expected file; the manifest describes them;
    nothing else is left behind but job.json."""
    joined = b"".join(Path(path).read_bytes() for path in paths)
    assert joined == expected
    manifest = json.loads((folder / "manifest.json").read_text())
    assert [record["name"] for record in manifest["parts"]] == [Path(p).name for p in paths]
    assert manifest["size"] == len(expected)
    for record, path in zip(manifest["parts"], paths):
        assert record["size"] == Path(path).stat().st_size
    assert sorted(path.name for path in folder.iterdir()) == sorted(
        [Path(p).name for p in paths] + ["job.json", "manifest.json"])


def test_parts_join_to_the_programs_file(client, tmp_path, program_or_none):
    points, _ = uniform_points(700)
    expected = expected_file(points, tmp_path / "program", program_or_none)
    folder = tmp_path / "parts"
    paths = dask_module.write_matrix_parts(points, folder, 7, client=client)
    assert len(paths) == 7 and paths == sorted(paths)
    check_parts(paths, folder, expected)

    # A rerun writes only what is missing.
    stamps = {path: os.stat(path).st_mtime_ns for path in paths}
    os.unlink(paths[3])
    again = dask_module.write_matrix_parts(points, folder, 7, client=client)
    assert again == paths
    assert all(os.stat(path).st_mtime_ns == stamps[path] for path in paths if path != paths[3])
    check_parts(again, folder, expected)

    other, _ = uniform_points(700, seed=2)
    with pytest.raises(ValueError):
        dask_module.write_matrix_parts(other, folder, 7, client=client)


def test_a_worker_killed_in_the_middle(client, tmp_path):
    points, _ = uniform_points(4000)
    dm.write_matrix(points, tmp_path / "expected.dat")
    expected = (tmp_path / "expected.dat").read_bytes()
    folder = tmp_path / "parts"
    outcome = {}

    def job():
        try:
            outcome["paths"] = dask_module.write_matrix_parts(points, folder, 24, client=client)
        except BaseException as error:  # reported below
            outcome["error"] = error

    worker = threading.Thread(target=job)
    worker.start()
    deadline = time.monotonic() + 120
    while not list(folder.glob("part-*")) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert list(folder.glob("part-*")), "no part was written in time"
    pids = client.run(os.getpid)
    victim = sorted(pids.values())[0]
    os.kill(victim, signal.SIGKILL)
    worker.join(timeout=200)
    assert not worker.is_alive()
    assert "error" not in outcome, outcome.get("error")
    check_parts(outcome["paths"], folder, expected)
    client.wait_for_workers(2, timeout=60)  # the nanny started a new one


def test_tasks_call_with_their_workers_threads(client):
    """A task's library calls are held to its worker's threads (one here)
    on the task's own thread, and the count is put back after it; outside
    a worker nothing is set."""
    def local_count():
        from distance_matrix._library import call
        return int(call("dm_local_thread_count")())

    assert client.submit(dask_module._on_worker_threads, local_count, pure=False).result(60) == 1
    assert client.submit(local_count, pure=False).result(60) == 0
    assert dask_module._on_worker_threads(local_count) == 0  # outside a worker
