#!/usr/bin/python3
"""Speed of the Python package against the same C calls, side by side in one
run, and of its Dask module on a local cluster. Prints one line per figure.

    python3 bench/python_bench.py [--only NAME ...] [--program PATH]

Needs the package importable (installed, or PYTHONPATH=python with
DISTANCE_MATRIX_LIBRARY set to the shared library). The measurements:
  condensed   condensed() at n = 10000 against one dm_distances call
  nearest     nearest(k=16) at n = 1e6 against one dm_nearest call
  memmap      condensed(out=open_memmap) at n = 50000 (a 5 GB file in the
              current folder, removed afterwards): the most anonymous memory
              (RssAnon) seen while it runs
  dask        dask.nearest at n = 4e6, two workers against one, the results
              kept in the workers
  parts       write_matrix_parts on two workers against the program (or
              write_matrix) writing the same file, n = 10000
Each timed pair runs in turn, three rounds, and the best of each is shown.
"""
import argparse
import ctypes
import os
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import distance_matrix as dm
from distance_matrix import _library

ROUNDS = 3


def uniform(n, seed=1):
    rng = np.random.default_rng(seed)
    return dm.from_array(rng.uniform(0, 10000, (n, 2)).astype(np.float32), p=5)


def best_of(functions):
    """The best time of each function, running them in turn, round after
    round, so that drift of a shared machine touches each alike."""
    best = [float("inf")] * len(functions)
    for _ in range(ROUNDS):
        for index, function in enumerate(functions):
            start = time.perf_counter()
            function()
            best[index] = min(best[index], time.perf_counter() - start)
    return best


def report(name, python_time, c_time, what):
    print(f"{name}: python {python_time:.3f} s, C {c_time:.3f} s, ratio "
          f"{python_time / c_time:.3f} ({what})", flush=True)


def bench_condensed():
    points = uniform(10_000)
    pairs = dm.pair_count(points.n)
    lib = _library.library()

    def direct():
        out = np.empty(pairs, np.float32)
        lib.dm_distances(points.handle, 0, pairs, out.ctypes.data_as(ctypes.POINTER(ctypes.c_float)))

    python_time, c_time = best_of([lambda: dm.condensed(points), direct])
    report("condensed n=10000", python_time, c_time, f"{pairs} pairs")


def bench_nearest():
    points = uniform(1_000_000)
    k = 16
    lib = _library.library()
    dm.nearest(points, k)  # the index is built on first use: not timed

    def direct():
        indices = np.empty((points.n, k), np.int32)
        distances = np.empty((points.n, k), np.float32)
        lib.dm_nearest(points.handle, k, 0, points.n,
                       indices.ctypes.data_as(ctypes.POINTER(ctypes.c_int32)),
                       distances.ctypes.data_as(ctypes.POINTER(ctypes.c_float)))

    python_time, c_time = best_of([lambda: dm.nearest(points, k), direct])
    report("nearest n=1e6 k=16", python_time, c_time, "index built before")


def anonymous_memory():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) * 1024
    return 0


def bench_memmap():
    from numpy.lib.format import open_memmap
    points = uniform(50_000)
    pairs = dm.pair_count(points.n)
    folder = Path(tempfile.mkdtemp(dir="."))
    try:
        before = anonymous_memory()
        peak = [before]
        done = threading.Event()

        def watch():
            while not done.wait(0.05):
                peak[0] = max(peak[0], anonymous_memory())

        watcher = threading.Thread(target=watch)
        watcher.start()
        start = time.perf_counter()
        out = open_memmap(folder / "d.npy", mode="w+", dtype=np.float32, shape=(pairs,))
        dm.condensed(points, out=out)
        out.flush()
        del out
        elapsed = time.perf_counter() - start
        done.set()
        watcher.join()
        print(f"memmap n=50000: {pairs * 4 / 1e9:.1f} GB in {elapsed:.1f} s, anonymous memory "
              f"{before / 2**20:.0f} MB before, at most {peak[0] / 2**20:.0f} MB during "
              f"(+{(peak[0] - before) / 2**20:.0f} MB)", flush=True)
    finally:
        shutil.rmtree(folder)


def cluster(workers):
    from distributed import Client, LocalCluster
    local = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                         host="127.0.0.1", dashboard_address="127.0.0.1:0",
                         worker_dashboard_address="127.0.0.1:0", silence_logs=40)
    return local, Client(local)


def bench_dask():
    from distributed import wait
    import distance_matrix.dask as dmd
    points = uniform(4_000_000)
    times = {}
    for workers in (1, 2):
        local, client = cluster(workers)
        try:
            client.wait_for_workers(workers)
            def run():
                # Computed and kept in the workers: gathering 512 MB of
                # results into this process would time the transfer.
                indices, distances = dmd.nearest(points, 16, client=client)
                wait(client.persist([indices, distances]))
            run()  # each worker builds its index once: not timed
            times[workers] = best_of([run])[0]
        finally:
            client.close()
            local.close()
    print(f"dask nearest n=4e6 k=16: one worker {times[1]:.2f} s, two {times[2]:.2f} s, "
          f"speed-up {times[1] / times[2]:.2f}", flush=True)


def bench_parts(program):
    import distance_matrix.dask as dmd
    points = uniform(10_000)
    local, client = cluster(2)
    folder = Path(tempfile.mkdtemp(dir="."))
    try:
        client.wait_for_workers(2)
        counter = iter(range(1_000_000))

        def parts():
            dmd.write_matrix_parts(points, folder / f"parts{next(counter)}", 16, client=client)

        def whole():
            if program:
                (folder / "pmedian.txt").write_bytes(points_text(points))
                subprocess.run([program], cwd=folder, stdout=subprocess.DEVNULL, check=False)
            else:
                dm.write_matrix(points, folder / "pmedian.dat")

        python_time, c_time = best_of([parts, whole])
        size = (folder / "pmedian.dat").stat().st_size
        print(f"parts n=10000: two workers {python_time:.2f} s, "
              f"{'program' if program else 'write_matrix'} {c_time:.2f} s, rate ratio "
              f"{c_time / python_time:.2f} ({size / 1e6:.0f} MB)", flush=True)
    finally:
        client.close()
        local.close()
        shutil.rmtree(folder)


def points_text(points):
    lines = [f"{points.n} {points.p}"]
    lines += [f"{x:.9g} {y:.9g}" for x, y in zip(points.x.tolist(), points.y.tolist())]
    return ("\n".join(lines) + "\n").encode()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", default=None,
                        choices=["condensed", "nearest", "memmap", "dask", "parts"])
    parser.add_argument("--program", help="the program distance_matrix, for parts")
    arguments = parser.parse_args()
    chosen = arguments.only or ["condensed", "nearest", "memmap", "dask", "parts"]
    print(f"library {dm.library_path()}, {os.cpu_count()} processors", flush=True)
    for name in chosen:
        if name == "parts":
            bench_parts(arguments.program)
        else:
            globals()[f"bench_{name}"]()


if __name__ == "__main__":
    main()
