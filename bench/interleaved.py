#!/usr/bin/env python3
"""Times several commands in turn, round after round, and prints medians.

A shared machine drifts by 10-25 % within a minute, so a series of one
command followed by a series of another compares two different machines.
Here every round runs each command (some several times), so a drift touches
all of them alike and the ratios of the medians hold.

Reads a JSON list of cases on standard input, each
    {"name": ..., "argv": [...], "cwd": ..., "remove": [...], "per_round": k,
     "env": {...}, "group": ...}
(remove: files deleted before each run, outside the timed span; env: the
whole environment of the run, this process's when absent; group: see
round_order) and writes a
JSON object {name: {"wall": median s, "user": median s, "system": median s,
"runs": count}} to the file named by the first argument. The second argument
is the number of rounds; one more round first, untimed, warms the caches.
Each run starts through posix_spawn with standard input and output on
/dev/null; its exit status is not looked at (the program's is always 1).
bench/speed_table.py and bench/emulated_ratio.py call time_in_turn()
directly, inside a timing_session().
"""
import contextlib
import datetime
import json
import os
import shlex
import shutil
import statistics
import sys
import time
import types


def run_once(case):
    for path in case.get("remove", []):
        try:
            os.unlink(os.path.join(case["cwd"], path))
        except FileNotFoundError:
            pass
    os.chdir(case["cwd"])
    streams = [
        (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
        (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
    ]
    start = time.perf_counter()
    environment = case.get("env", os.environ)
    pid = os.posix_spawn(case["argv"][0], case["argv"], environment, file_actions=streams)
    _, _, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    return wall, usage.ru_utime, usage.ru_stime


def load_average():
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


@contextlib.contextmanager
def timing_session(work_dir, home):
    """What every table's header needs from the start of a run (the command
    line, the load average, the time) and an empty scratch folder, which is
    removed, and the working folder set back to home, however the run ends."""
    session = types.SimpleNamespace(
        command=shlex.join([sys.executable] + sys.argv),
        load_before=load_average(),
        started=datetime.datetime.now(datetime.timezone.utc),
        work=os.path.abspath(work_dir))
    shutil.rmtree(session.work, ignore_errors=True)
    os.makedirs(session.work)
    try:
        yield session
    finally:
        os.chdir(home)
        shutil.rmtree(session.work, ignore_errors=True)


def round_order(cases, round_index):
    """The cases of one round. Consecutive cases that share a "group" keep
    their place among the others, but within the group they start one case
    further on every round. The first case after a group that wrote large
    files meets the system writing them back to disk (a run of a 6.5 MB
    file took three times as long right after 3 GB had been written); so
    that falls on each case of the next group in turn, not always on the
    same one."""
    ordered = []
    start = 0
    while start < len(cases):
        group = cases[start].get("group")
        end = start + 1
        while group is not None and end < len(cases) and cases[end].get("group") == group:
            end += 1
        members = cases[start:end]
        shift = round_index % len(members)
        ordered.extend(members[shift:] + members[:shift])
        start = end
    return ordered


def time_in_turn(cases, rounds, warm_up=True):
    """Runs every case in turn for rounds rounds (after one untimed round
    when warm_up) and returns {name: {"wall", "user", "system": medians in
    seconds, "runs": count}}."""
    samples = {case["name"]: [] for case in cases}
    first_timed = 1 if warm_up else 0
    for round_index in range(rounds + first_timed):
        for case in round_order(cases, round_index):
            for _ in range(case.get("per_round", 1)):
                sample = run_once(case)
                if round_index >= first_timed:
                    samples[case["name"]].append(sample)
    medians = {}
    for name, runs in samples.items():
        medians[name] = {
            "wall": statistics.median(r[0] for r in runs),
            "user": statistics.median(r[1] for r in runs),
            "system": statistics.median(r[2] for r in runs),
            "runs": len(runs),
        }
    return medians


def main():
    out_path, rounds = os.path.abspath(sys.argv[1]), int(sys.argv[2])
    medians = time_in_turn(json.load(sys.stdin), rounds)
    with open(out_path, "w", encoding="utf-8") as out:
        json.dump(medians, out, indent=1)


if __name__ == "__main__":
    main()
