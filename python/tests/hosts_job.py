"""The client side of the separate-hosts test, run inside the client's
network namespace:

    hosts_job.py parts SCHEDULER POINT_FILE FOLDER PARTS
        writes the matrix parts through the cluster; prints "done N"
    hosts_job.py workers SCHEDULER COUNT SECONDS
        waits until the scheduler has COUNT workers; prints "workers N"
"""
import sys

from distributed import Client

import distance_matrix as dm
import distance_matrix.dask as dm_dask


def write_parts(address, point_file, folder, parts):
    points = dm.read_points(point_file)
    with Client(address, timeout=60) as client:
        paths = dm_dask.write_matrix_parts(points, folder, int(parts), client=client)
    print(f"done {len(paths)}", flush=True)


def wait_for_workers(address, count, seconds):
    with Client(address, timeout=60) as client:
        client.wait_for_workers(int(count), timeout=float(seconds))
        print(f"workers {len(client.scheduler_info()['workers'])}", flush=True)


if __name__ == "__main__":
    if sys.argv[1] == "parts":
        write_parts(*sys.argv[2:6])
    elif sys.argv[1] == "workers":
        wait_for_workers(*sys.argv[2:5])
    else:
        sys.exit(f"unknown command {sys.argv[1]}")
