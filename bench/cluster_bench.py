#!/usr/bin/python3
"""The Dask module on a local cluster of worker processes against one
process, side by side in one run. Prints one line per figure; passes or
fails nothing.

    python3 bench/cluster_bench.py [--only NAME ...] [--program PATH]
                                   [--condensed-n N] [--knn-n N] [--folder DIR]

Needs the package importable (installed, or PYTHONPATH=python with
DISTANCE_MATRIX_LIBRARY set to the shared library), Debian's
python3-distributed, and python3-zarr for the zarr stores. Every cluster
listens on 127.0.0.1 alone. The measurements:
  parts      write_matrix_parts, n = 15000 into 16 parts (1.46 GB), four
             workers of one thread, against the program (or write_matrix)
             writing the same file followed by sync -f; five rounds in turn
  nearest    dask.nearest, n = 4e6, k = 16: eight workers of one thread
             against one process with workers=8, and one worker of one
             thread against four; each task's calls run on its worker's
             threads; the points in random order, then sorted by y
  condensed  the condensed matrix of --condensed-n points (default 1e5:
             5e9 pairs, 20 GB) by eight workers of one thread with 1 GB of
             memory each, into a .npy file and into a zarr array in
             --folder, against condensed(points, out=open_memmap) in this
             process; then the .npy store again with a worker killed in the
             middle: the tasks the scheduler sent twice. Each store ends
             with its bytes on the disk (msync of each region, sync -f after
             the zarr chunks)
  knn        nearest_to_zarr, k = 16, of --knn-n points (default 1e7) by
             eight workers of one thread with 1 GB each, against nearest in
             one process (in memory): up to 2^23 points each worker holds
             them all and their index; above, the set is cut into strips
             of about 2^19 points, each searched with the strips beside it,
             the pieces passed in --folder (at 1e8 about 15 GB beside the
             12.8 GB of the arrays); the tasks of each pass and each
             worker's largest resident memory
The largest resident memory of each worker is sampled every 0.2 s. Each
store is removed before the next one starts, so the folder needs room for
one of them.
"""
import argparse
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from contextlib import contextmanager
from pathlib import Path

import numpy as np

import distance_matrix as dm


def uniform(n, seed=1):
    rng = np.random.default_rng(seed)
    return dm.from_array(rng.uniform(0, 10000, (n, 2)).astype(np.float32), p=5)


def load():
    return "load average {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


@contextmanager
def local_cluster(workers, memory_limit="auto"):
    from distributed import Client, LocalCluster
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address="127.0.0.1:0",
                           worker_dashboard_address="127.0.0.1:0", memory_limit=memory_limit,
                           silence_logs=40)
    client = Client(cluster)
    try:
        client.wait_for_workers(workers)
        yield client
    finally:
        client.close()
        cluster.close()


def resident_memory():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


class MemoryWatch:
    """The largest resident memory of any worker, sampled while it runs."""

    def __init__(self, client):
        self.client = client
        self.peak = 0
        self.peaks = {}  # by worker address
        self.done = threading.Event()
        self.thread = threading.Thread(target=self.watch, daemon=True)

    def watch(self):
        while not self.done.wait(0.2):
            try:
                sizes = self.client.run(resident_memory, on_error="ignore")
            except Exception:  # a worker lost on purpose in the middle
                continue
            for worker, size in sizes.items():
                if isinstance(size, int):
                    self.peaks[worker] = max(self.peaks.get(worker, 0), size)
                    self.peak = max(self.peak, size)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.done.set()
        self.thread.join()


def bench_parts(program, folder):
    import distance_matrix.dask as dmd
    points = uniform(15_000)
    work = Path(tempfile.mkdtemp(dir=folder))
    (work / "pmedian.txt").write_bytes(points_text(points))
    try:
        with local_cluster(4) as client:
            def parts():
                dmd.write_matrix_parts(points, work / "parts", 16, client=client)

            def whole():
                if program:
                    subprocess.run([program], cwd=work, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, check=False)
                else:
                    dm.write_matrix(points, work / "pmedian.dat")
                subprocess.run(["sync", "-f", str(work / "pmedian.dat")], check=True)

            def clear():
                # Each run writes new files: removing the last run's is not
                # timed, for either.
                shutil.rmtree(work / "parts", ignore_errors=True)
                (work / "pmedian.dat").unlink(missing_ok=True)

            parts()  # the workers load the library and the points once: not timed
            ratios = []
            for round_number in range(5):
                clear()
                parts_time = timed(parts)
                size = sum(path.stat().st_size for path in (work / "parts").glob("part-*"))
                clear()
                whole_time = timed(whole)
                ratios.append(parts_time / whole_time)
                print(f"parts n=15000 round {round_number}: four workers {parts_time:.3f} s, "
                      f"{'program' if program else 'write_matrix'} and sync -f "
                      f"{whole_time:.3f} s, time ratio {ratios[-1]:.2f} ({load()})", flush=True)
            print(f"parts n=15000: time ratio median {np.median(ratios):.2f}, range "
                  f"{min(ratios):.2f} to {max(ratios):.2f} ({size / 1e9:.2f} GB)", flush=True)
    finally:
        shutil.rmtree(work)


def sorted_by_y(points):
    """The same points in the order of their y: the rows of a chunk then lie
    side by side in the plane, where in random order they are spread over
    the whole set."""
    order = np.argsort(points.y, kind="stable")
    return dm.from_xy(points.x[order], points.y[order], points.p)


def bench_nearest():
    random_order = uniform(4_000_000)
    nearest_figures(random_order, "in random order")
    nearest_figures(sorted_by_y(random_order), "sorted by y")


def nearest_figures(points, order):
    import distance_matrix.dask as dmd
    from distributed import wait
    k = 16
    dm.nearest(points, k)  # the index, built once: not timed
    single = min(timed(lambda: dm.nearest(points, k, workers=8)) for _ in range(3))
    times = {}
    for workers in (1, 4, 8):
        with local_cluster(workers) as client:
            def run():
                indices, distances = dmd.nearest(points, k, client=client)
                futures = client.persist([indices, distances])
                wait(futures)
                del futures
            run()  # each worker builds its index once: not timed
            times[workers] = min(timed(run) for _ in range(2))
    print(f"nearest n=4e6 k=16, {order}: one process workers=8 "
          f"{single:.2f} s; workers of one thread: one {times[1]:.2f} s, four {times[4]:.2f} s, "
          f"eight {times[8]:.2f} s; eight over the process {times[8] / single:.2f}, one over "
          f"four {times[1] / times[4]:.2f} ({load()})", flush=True)


def tasks_run_twice(client):
    """Keys the scheduler sent to a worker more than once."""
    def count(dask_scheduler):
        runs = {}
        for entry in dask_scheduler.transition_log:
            key, finish = entry[0], entry[2]
            if finish == "processing":
                runs[key] = runs.get(key, 0) + 1
        return sum(1 for times in runs.values() if times > 1)
    return client.run_on_scheduler(count)


def kill_a_worker_after(client, seconds):
    pids = client.run(os.getpid)
    victim = sorted(pids.values())[0]

    def kill():
        time.sleep(seconds)
        os.kill(victim, signal.SIGKILL)
    thread = threading.Thread(target=kill, daemon=True)
    thread.start()
    return thread


def same_as_single(points, path):
    """Whether the .npy file holds the bits of the library's condensed
    distances, compared 64 MB at a time."""
    from distance_matrix._distances import condensed_range
    stored = np.load(path, mmap_mode="r")
    step = 1 << 24
    for first in range(0, stored.size, step):
        expected = condensed_range(points, first, min(step, stored.size - first))
        if not np.array_equal(stored[first:first + expected.size].view(np.uint32),
                              expected.view(np.uint32)):
            return False
    return True


def bench_condensed(n, folder):
    import distance_matrix.dask as dmd
    from numpy.lib.format import open_memmap
    points = uniform(n)
    pairs = dm.pair_count(n)
    gigabytes = pairs * 4 / 1e9
    work = Path(tempfile.mkdtemp(dir=folder))
    try:
        def single():
            out = open_memmap(work / "single.npy", mode="w+", dtype=np.float32, shape=(pairs,))
            dm.condensed(points, out=out)
            out.flush()
            del out
        single_time = timed(single)
        os.unlink(work / "single.npy")
        print(f"condensed n={n:.0e}: one process into open_memmap {single_time:.1f} s "
              f"({gigabytes / single_time:.2f} GB/s, {gigabytes:.1f} GB; {load()})", flush=True)

        chunks = -(-pairs // max(1 << 24, -(-pairs // 20_000)))
        with local_cluster(8, memory_limit="1GB") as client:
            def zarr_store():
                dmd.condensed_to_zarr(points, str(work / "d.zarr"), client=client,
                                      compressor=None)
                # The chunk files are written, not synced: the .npy file's
                # regions and the single process's map are synced each.
                subprocess.run(["sync", "-f", str(work)], check=True)

            stores = {
                "npy": lambda: dmd.condensed_to_npy(points, work / "d.npy", client=client),
                "zarr": zarr_store,
            }
            for name, store in stores.items():
                with MemoryWatch(client) as memory:
                    elapsed = timed(store)
                print(f"condensed n={n:.0e}: eight workers into {name} {elapsed:.1f} s "
                      f"({gigabytes / elapsed:.2f} GB/s, {chunks} tasks), rate over one "
                      f"process {single_time / elapsed:.2f}, largest worker "
                      f"{memory.peak / 2**20:.0f} MB ({load()})", flush=True)
                shutil.rmtree(work / "d.zarr", ignore_errors=True)
                (work / "d.npy").unlink(missing_ok=True)
            before = tasks_run_twice(client)
            killer = kill_a_worker_after(client, single_time / 8)
            with MemoryWatch(client) as memory:
                elapsed = timed(stores["npy"])
            killer.join()
            again = tasks_run_twice(client) - before
            print(f"condensed n={n:.0e}: into npy with a worker killed after "
                  f"{single_time / 8:.1f} s: {elapsed:.1f} s, tasks run twice {again} of "
                  f"{chunks}, largest worker {memory.peak / 2**20:.0f} MB, every entry the "
                  f"single call's: {same_as_single(points, work / 'd.npy')} ({load()})",
                  flush=True)
    finally:
        shutil.rmtree(work)


def bench_knn(n, folder):
    import distance_matrix.dask as dmd
    points = uniform(n)
    # One process: the index and every row, as a fresh process does it.
    single = timed(lambda: dm.nearest(uniform(n, seed=2), 16))
    work = Path(tempfile.mkdtemp(dir=folder))
    tasks = []
    run_tasks = dmd._run_tasks

    def counted(name, calls, client):
        tasks.append(len(calls))
        return run_tasks(name, calls, client)

    dmd._run_tasks = counted
    try:
        with local_cluster(8, memory_limit="1GB") as client:
            with MemoryWatch(client) as memory:
                elapsed = timed(lambda: dmd.nearest_to_zarr(points, 16, str(work / "k.zarr"),
                                                            client=client, compressor=None))
            strips = dmd._strip_count(None, n)
            way = f"{strips} strips" if strips else "the whole set on each worker"
            count = sum(tasks) if tasks else -(-n // max(1 << 16, -(-n // 20_000)))
            peaks = " ".join(f"{size / 2**20:.0f}" for size in sorted(memory.peaks.values()))
            print(f"knn n={n:.0e} k=16: eight workers into zarr ({way}) {elapsed:.1f} s "
                  f"({n / elapsed / 1e6:.2f} M points/s, {count} tasks: "
                  f"{' + '.join(map(str, tasks)) or 'chunks'}), one process in memory "
                  f"{single:.1f} s, time ratio {elapsed / single:.2f}; each worker's largest "
                  f"resident memory {peaks} MB ({load()})", flush=True)
    finally:
        dmd._run_tasks = run_tasks
        shutil.rmtree(work)


def points_text(points):
    lines = [f"{points.n} {points.p}"]
    lines += [f"{x:.9g} {y:.9g}" for x, y in zip(points.x.tolist(), points.y.tolist())]
    return ("\n".join(lines) + "\n").encode()


def main():
    names = ["parts", "nearest", "condensed", "knn"]
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", nargs="*", default=None, choices=names)
    parser.add_argument("--program", help="the program distance_matrix, for parts")
    parser.add_argument("--condensed-n", type=float, default=1e5)
    parser.add_argument("--knn-n", type=float, default=1e7)
    parser.add_argument("--folder", default=".", help="where the files go (default: here)")
    arguments = parser.parse_args()
    print(f"library {dm.library_path()}, {os.cpu_count()} processors, {load()}", flush=True)
    for name in arguments.only or names:
        if name == "parts":
            program = os.path.abspath(arguments.program) if arguments.program else None
            bench_parts(program, arguments.folder)
        elif name == "nearest":
            bench_nearest()
        elif name == "condensed":
            bench_condensed(int(arguments.condensed_n), arguments.folder)
        else:
            bench_knn(int(arguments.knn_n), arguments.folder)


if __name__ == "__main__":
    main()
