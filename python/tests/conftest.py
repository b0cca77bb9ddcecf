"""Shared fixtures: point sets, the program, a local Dask cluster, the time
limit of the cluster tests, and marks for calls the library may lack."""
import os
import signal
import subprocess
from pathlib import Path

import numpy as np
import pytest

import distance_matrix as dm
from distance_matrix import _library


def pytest_configure(config):
    config.addinivalue_line("markers", "dask: tests that start a local Dask cluster")
    config.addinivalue_line("markers", "docs: the code blocks of the README and doc/python.md")
    config.addinivalue_line("markers", "hosts: tests that start a cluster of separate hosts "
                            "in network namespaces (root)")


def time_limit_after(seconds, what):
    """An autouse fixture for a module that assigns it (``time_limit =
    time_limit_after(240, "a Dask test")``): each of its tests is cut off
    after seconds by SIGALRM, so that none can hang the suite."""
    @pytest.fixture(autouse=True)
    def time_limit():
        def expire(signum, frame):
            raise TimeoutError(f"{what} took more than {seconds} s")
        previous = signal.signal(signal.SIGALRM, expire)
        signal.alarm(seconds)
        yield
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
    return time_limit


@pytest.fixture(scope="module")
def client():
    """A local Dask cluster of two worker processes of one thread each, on
    127.0.0.1, no dashboards, and a client of it; shut down after the module,
    whatever happened."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
        dashboard_address="127.0.0.1:0", worker_dashboard_address="127.0.0.1:0",
        silence_logs=40)
    try:
        with distributed.Client(cluster, timeout=60) as connected:
            connected.wait_for_workers(2, timeout=60)
            yield connected
    finally:
        cluster.close(timeout=30)


def requires(*names):
    """Skips a test when the shared library lacks one of the C calls."""
    missing = [name for name in names if not _library.has_call(name)]
    return pytest.mark.skipif(bool(missing), reason=f"the library lacks {', '.join(missing)}")


def point_file_text(x, y, p=0):
    """A point file whose reals read back as the given float32 values: nine
    significant digits tell every float32 apart, and their rounding error is
    far below half a float32 step, so no text lands on a tie."""
    lines = [f"{len(x)} {p}"]
    for a, b in zip(np.asarray(x, np.float32).tolist(), np.asarray(y, np.float32).tolist()):
        lines.append(f"{_real_text(a)} {_real_text(b)}")
    return ("\n".join(lines) + "\n").encode()


def _real_text(value):
    if value == float("inf"):
        return "1e39"
    if value == float("-inf"):
        return "-1e39"
    return f"{value:.9g}"


def _point_sets():
    """name: (x, y) float32 arrays, the cases the brute-force checks run on."""
    rng = np.random.default_rng(2026)
    grid = np.array([(i, j) for i in range(6) for j in range(6)], dtype=np.float32)
    centres = rng.uniform(0, 1000, size=(4, 2))
    clustered = (centres[rng.integers(0, 4, 120)] + rng.normal(0, 2, (120, 2))).astype(np.float32)
    duplicates = np.repeat(rng.uniform(0, 10, (15, 2)).astype(np.float32), 3, axis=0)
    sets = {
        "example": (np.array([0, 3, 6], np.float32), np.array([0, 4, 8], np.float32)),
        "uniform": tuple(rng.uniform(-500, 500, (2, 200)).astype(np.float32)),
        "grid": (grid[:, 0], grid[:, 1]),
        "clustered": (clustered[:, 0], clustered[:, 1]),
        "duplicates": (duplicates[:, 0], duplicates[:, 1]),
        "far_apart": (np.array([0, 1e30, -1e30, 3e38, 1], np.float32),
                      np.array([0, 1e30, 5, -3e38, 1], np.float32)),
        "tiny": (np.array([0, 1e-45, 3e-45, 1e-40, 2e-38], np.float32),
                 np.array([0, 0, 1e-45, 1e-41, 1e-38], np.float32)),
        "one_point": (np.array([1], np.float32), np.array([2], np.float32)),
        "empty": (np.zeros(0, np.float32), np.zeros(0, np.float32)),
    }
    return sets


POINT_SETS = _point_sets()


@pytest.fixture(params=sorted(POINT_SETS))
def point_set(request):
    """(name, Points) read from the text of each point set."""
    x, y = POINT_SETS[request.param]
    return request.param, dm.read_points(point_file_text(x, y, p=3))


@pytest.fixture(scope="session")
def program():
    """The program distance_matrix (DISTANCE_MATRIX_PROGRAM), or a skip."""
    path = os.environ.get("DISTANCE_MATRIX_PROGRAM")
    if not path or not Path(path).is_file():
        pytest.skip("DISTANCE_MATRIX_PROGRAM names no program")
    return str(Path(path).resolve())


def run_program(program, point_text, folder):
    """The bytes of the matrix file the program writes for the point text."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "pmedian.txt").write_bytes(point_text)
    subprocess.run([program], cwd=folder, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   timeout=300, check=False)  # its exit status is always 1
    return (folder / "pmedian.dat").read_bytes()


def real_point_sets():
    """The real point sets of PMEDIAN_DATA_DIR, when it holds any."""
    folder = os.environ.get("PMEDIAN_DATA_DIR")
    if not folder or not Path(folder).is_dir():
        return []
    return sorted(Path(folder).glob("*.txt"))
