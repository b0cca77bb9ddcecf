"""The matrix parts on a cluster of separate hosts: a scheduler and three
workers started by the ``dask scheduler`` and ``dask worker`` commands
(``python -m dask``), each in a network namespace of its own on one bridge,
the client in another, all sharing one folder for the parts. The whole job,
a worker killed, a worker cut off the network and let back, and a client
killed and its job run again each end with the program's file byte for
byte, and no part is ever under its final name unless complete.

Needs root, iproute2 (ip) and nftables (nft); without them the tests are
skipped, unless PMEDIAN_REQUIRE_NETNS is set (CI), where they fail. Every
address lies on the namespaces made here (10.201.0.0/24, which exists only
inside them); every process started here is ended and every namespace
removed after the module, whatever happened.
"""
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import distance_matrix as dm
from conftest import point_file_text, run_program, time_limit_after

pytestmark = pytest.mark.hosts
pytest.importorskip("distributed")

REQUIRED = os.environ.get("PMEDIAN_REQUIRE_NETNS", "").lower() in ("1", "on", "true", "yes")
SECONDS_PER_TEST = 150
time_limit = time_limit_after(SECONDS_PER_TEST, "a separate-hosts test")
SUBNET = "10.201.0"
HOSTS = {"scheduler": 1, "worker1": 11, "worker2": 12, "worker3": 13, "client": 21}
WORKERS = ["worker1", "worker2", "worker3"]
SCHEDULER_PORT = 8786
# n = 6000 in 2000 parts: 234 MB of file, each part 117 KB, so that the job
# lasts a few seconds on three workers and a fault lands in its middle.
POINTS = 6000
PARTS = 2000
JOB_FILE = Path(__file__).with_name("hosts_job.py")


def address(host):
    return f"{SUBNET}.{HOSTS[host]}"


def scheduler_address():
    return f"tcp://{address('scheduler')}:{SCHEDULER_PORT}"


def run(*command, check=True, namespace=None):
    if namespace is not None:
        command = ("ip", "netns", "exec", namespace) + command
    return subprocess.run(command, check=check, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


def why_no_namespaces():
    """None when this machine can make network namespaces here, else why not."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return "network namespaces need root"
    for tool, package in (("ip", "iproute2"), ("nft", "nftables")):
        if shutil.which(tool) is None:
            return f"no {tool} (Debian: {package})"
    probe = f"dmprobe{os.getpid()}"
    made = run("ip", "netns", "add", probe, check=False)
    if made.returncode != 0:
        return f"ip netns add failed: {made.stderr.strip()}"
    try:
        # Entering one takes a root that is a mount point: inside a plain
        # chroot "ip -n" cannot remount it and fails.
        entered = run("ip", "-n", probe, "link", "set", "lo", "up", check=False)
        if entered.returncode != 0:
            return f"ip -n {probe} failed: {entered.stderr.strip()}"
    finally:
        run("ip", "netns", "del", probe, check=False)
    return None


def wait_until(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not within {seconds} s")
        time.sleep(0.01)


class Network:
    """A bridge in a namespace of its own and one namespace per host, each
    with a veth link to the bridge; nothing is added to this machine's own
    namespace but the namespaces' names."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.made = []

    def namespace(self, host):
        return f"{self.prefix}-{host}"

    def build(self):
        bridge = self.namespace("bridge")
        self._add(bridge)
        run("ip", "-n", bridge, "link", "add", "br0", "type", "bridge")
        run("ip", "-n", bridge, "link", "set", "br0", "up")
        for host in HOSTS:
            namespace = self.namespace(host)
            self._add(namespace)
            port = f"to-{host}"
            run("ip", "-n", bridge, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                "netns", namespace)
            run("ip", "-n", bridge, "link", "set", port, "master", "br0", "up")
            run("ip", "-n", namespace, "addr", "add", f"{address(host)}/24", "dev", "eth0")
            run("ip", "-n", namespace, "link", "set", "eth0", "up")
            run("ip", "-n", namespace, "link", "set", "lo", "up")

    def _add(self, namespace):
        run("ip", "netns", "add", namespace)
        self.made.append(namespace)

    def cut_off(self, host):
        """Drops every packet that enters or leaves the host's link."""
        rules = ("table inet cut {\n"
                 " chain input { type filter hook input priority 0; iifname \"eth0\" drop; }\n"
                 " chain output { type filter hook output priority 0; oifname \"eth0\" drop; }\n"
                 "}\n")
        subprocess.run(("ip", "netns", "exec", self.namespace(host), "nft", "-f", "-"),
                       input=rules, text=True, check=True, timeout=60)

    def let_back(self, host):
        run("nft", "delete", "table", "inet", "cut", namespace=self.namespace(host))

    def remove(self):
        """Ends every process left in the namespaces (all started here),
        then removes them."""
        for namespace in self.made:
            listed = run("ip", "netns", "pids", namespace, check=False)
            for pid in listed.stdout.split():
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except ProcessLookupError:
                    pass
        for namespace in reversed(self.made):
            run("ip", "netns", "del", namespace, check=False)
        self.made = []


class Cluster:
    """The scheduler and the workers, started in their namespaces; each a
    process group of its own, so that a worker's nanny and worker end
    together."""

    def __init__(self, network, folder):
        self.network = network
        self.folder = folder
        self.processes = {}
        environment = dict(os.environ)
        # A worker cut off is given up after 4 s without a heartbeat, where
        # the release's default waits five minutes.
        environment["DASK_DISTRIBUTED__SCHEDULER__WORKER_TTL"] = "4s"
        environment.pop("DASK_SCHEDULER_ADDRESS", None)
        self.environment = environment

    def start(self, host, *command):
        log = open(self.folder / f"{host}.log", "ab")
        self.processes[host] = subprocess.Popen(
            ("ip", "netns", "exec", self.network.namespace(host), sys.executable) + command,
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            env=self.environment, start_new_session=True)
        log.close()

    def start_scheduler(self):
        host = address("scheduler")
        self.start("scheduler", "-m", "dask", "scheduler", "--host", host,
                   "--port", str(SCHEDULER_PORT), "--dashboard-address", f"{host}:8787")

    def start_worker(self, name):
        host = address(name)
        space = self.folder / f"{name}-space"
        self.start(name, "-m", "dask", "worker", scheduler_address(), "--name", name,
                   "--nthreads", "1", "--host", host, "--dashboard-address", f"{host}:0",
                   "--local-directory", str(space), "--death-timeout", "60")

    def workers_registered(self, count, seconds=60):
        answer = self.client_command("workers", scheduler_address(), str(count), str(seconds))
        assert answer.returncode == 0, answer.stderr[-2000:]

    def client_command(self, *arguments):
        return subprocess.run(
            ("ip", "netns", "exec", self.network.namespace("client"), sys.executable,
             str(JOB_FILE)) + arguments,
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
            env=self.environment)

    def start_job(self, point_file, folder):
        return subprocess.Popen(
            ("ip", "netns", "exec", self.network.namespace("client"), sys.executable,
             str(JOB_FILE), "parts", scheduler_address(), str(point_file), str(folder),
             str(PARTS)),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env=self.environment, start_new_session=True)

    def worker_process(self, name):
        """The pid of the worker process under the nanny of name."""
        nanny = self.processes[name].pid
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                stat = (entry / "stat").read_text()
                command = (entry / "cmdline").read_bytes()
            except OSError:
                continue
            parent = int(stat.rsplit(")", 1)[1].split()[1])
            if parent == nanny and b"resource_tracker" not in command:
                return int(entry.name)
        raise AssertionError(f"no worker process under the nanny of {name}")

    def rejoin_after_removal(self, name, seconds=60):
        """Waits until the worker of name is back: told by the scheduler
        that it was removed, either its nanny starts a new worker process,
        which registers, or the whole command ends, and is started again
        here as its service manager would."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if self.processes[name].poll() is not None:
                self.start_worker(name)
                return
            if self.client_command("workers", scheduler_address(), str(len(WORKERS)),
                                   "1").returncode == 0:
                return
        raise TimeoutError(f"{name} neither ended nor came back within {seconds} s")

    def stop(self):
        for process in self.processes.values():
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            process.wait(timeout=30)
        self.processes = {}


def listening_sockets(network, host):
    """The local addresses of the sockets listening in the host's namespace."""
    listed = run("ss", "-H", "-l", "-t", "-u", "-n", namespace=network.namespace(host))
    return [line.split()[4] for line in listed.stdout.splitlines() if line.strip()]


def remove_namespaces_of_ended_runs():
    """Removes the namespaces (and ends the processes in them) that an
    earlier run of this module left when it was killed before its clean-up:
    their names carry the pid of a process that no longer runs."""
    listed = run("ip", "netns", "list", check=False).stdout.split("\n")
    for line in listed:
        name = line.split(" ")[0]
        match = re.fullmatch(r"dmhosts(\d+)-[a-z0-9]+", name)
        if match and not Path(f"/proc/{match.group(1)}").exists():
            stale = Network(f"dmhosts{match.group(1)}")
            stale.made = [name]
            stale.remove()


@pytest.fixture(scope="module")
def hosts(tmp_path_factory):
    reason = why_no_namespaces()
    if reason is not None:
        if REQUIRED:
            pytest.fail(f"PMEDIAN_REQUIRE_NETNS is set, but {reason}")
        pytest.skip(f"no separate hosts on this machine: {reason}")
    remove_namespaces_of_ended_runs()
    shared = tmp_path_factory.mktemp("shared")
    shared.chmod(0o777)
    network = Network(f"dmhosts{os.getpid()}")
    cluster = Cluster(network, shared)
    try:
        network.build()
        cluster.start_scheduler()
        for name in WORKERS:
            cluster.start_worker(name)
        cluster.workers_registered(len(WORKERS))
        yield network, cluster, shared
    finally:
        cluster.stop()
        network.remove()


@pytest.fixture(scope="module")
def job(hosts, program_path):
    """The point file in the shared folder and the program's matrix file of
    it, with the offsets where each part's bytes begin and end."""
    _, _, shared = hosts
    rng = np.random.default_rng(31)
    xy = rng.uniform(0, 10000, (POINTS, 2)).astype(np.float32)
    text = point_file_text(xy[:, 0], xy[:, 1], p=5)
    (shared / "pmedian.txt").write_bytes(text)
    if program_path:
        expected = run_program(program_path, text, shared / "program")
        shutil.rmtree(shared / "program")
    else:
        dm.write_matrix(dm.read_points(text), shared / "library.dat")
        expected = (shared / "library.dat").read_bytes()
        (shared / "library.dat").unlink()
    line_ends = np.flatnonzero(np.frombuffer(expected, dtype=np.uint8) == ord("\n")) + 1
    pairs = dm.pair_count(POINTS)
    # Part k ends after the line of its last pair; the header is line 0.
    ends = [int(line_ends[(k + 1) * pairs // PARTS]) for k in range(PARTS)]
    return shared / "pmedian.txt", expected, [0] + ends


@pytest.fixture(scope="module")
def program_path():
    path = os.environ.get("DISTANCE_MATRIX_PROGRAM")
    return str(Path(path).resolve()) if path and Path(path).is_file() else None


def part_names():
    return [f"part-{k:05d}-of-{PARTS:05d}.dat" for k in range(PARTS)]


def check_complete_parts(folder, expected, offsets):
    """Every file under a part's name holds exactly that part's bytes."""
    for k, name in enumerate(part_names()):
        path = folder / name
        if path.exists():
            assert path.read_bytes() == expected[offsets[k]:offsets[k + 1]], name


def check_finished(folder, expected, offsets, keep=False):
    """All parts, each complete, joined the program's file; the manifest
    lists them; no temporary file is left. Then the parts are removed (234
    MB), unless kept for a later check."""
    check_complete_parts(folder, expected, offsets)
    present = sorted(path.name for path in folder.iterdir())
    assert present == sorted(part_names() + ["job.json", "manifest.json"])
    manifest = json.loads((folder / "manifest.json").read_text())
    assert [record["name"] for record in manifest["parts"]] == part_names()
    assert manifest["size"] == len(expected)
    for k, record in enumerate(manifest["parts"]):
        piece = expected[offsets[k]:offsets[k + 1]]
        assert (record["size"], record["sha256"]) == (len(piece),
                                                      hashlib.sha256(piece).hexdigest())
    if not keep:
        shutil.rmtree(folder)


def parts_present(folder):
    return sum(1 for _ in folder.glob("part-*"))


def finish(job_process, seconds=120):
    out, err = job_process.communicate(timeout=seconds)
    assert job_process.returncode == 0, err[-3000:]
    assert out.strip() == f"done {PARTS}"


def test_listening_only_on_the_hosts_addresses(hosts):
    network, _, _ = hosts
    for host in ["scheduler"] + WORKERS:
        sockets = listening_sockets(network, host)
        # The scheduler and its dashboard; each worker, its nanny and its
        # dashboard.
        assert len(sockets) == (2 if host == "scheduler" else 3), (host, sockets)
        assert all(local.rsplit(":", 1)[0] == address(host) for local in sockets), (host, sockets)
    assert listening_sockets(network, "client") == []


def test_the_whole_job(hosts, job):
    _, cluster, shared = hosts
    point_file, expected, offsets = job
    folder = shared / "whole"
    finish(cluster.start_job(point_file, folder))
    check_finished(folder, expected, offsets)


def test_a_worker_killed_mid_job(hosts, job):
    _, cluster, shared = hosts
    point_file, expected, offsets = job
    folder = shared / "killed"
    running = cluster.start_job(point_file, folder)
    wait_until(lambda: folder.exists() and parts_present(folder) >= PARTS // 10, 60,
               "a tenth of the parts")
    assert running.poll() is None, "the job ended before the fault"
    os.kill(cluster.worker_process("worker1"), signal.SIGKILL)
    check_complete_parts(folder, expected, offsets)
    finish(running)
    check_finished(folder, expected, offsets)
    cluster.workers_registered(len(WORKERS))  # the nanny started another


def test_a_worker_cut_off_then_let_back(hosts, job):
    network, cluster, shared = hosts
    point_file, expected, offsets = job
    folder = shared / "cut"
    running = cluster.start_job(point_file, folder)
    wait_until(lambda: folder.exists() and parts_present(folder) >= PARTS // 10, 60,
               "a tenth of the parts")
    assert running.poll() is None, "the job ended before the fault"
    network.cut_off("worker2")
    try:
        check_complete_parts(folder, expected, offsets)
        finish(running)
    finally:
        network.let_back("worker2")
    check_finished(folder, expected, offsets)
    # The scheduler has given up on the worker; once the worker hears so it
    # ends, and its nanny or its service manager starts it again.
    cluster.rejoin_after_removal("worker2")
    cluster.workers_registered(len(WORKERS))


def test_the_client_killed_and_the_job_run_again(hosts, job):
    _, cluster, shared = hosts
    point_file, expected, offsets = job
    folder = shared / "client"
    running = cluster.start_job(point_file, folder)
    wait_until(lambda: folder.exists() and parts_present(folder) >= PARTS // 4, 60,
               "a quarter of the parts")
    assert running.poll() is None, "the job ended before the fault"
    os.killpg(running.pid, signal.SIGKILL)
    running.wait(timeout=30)

    # The scheduler forgets the job once its client is gone; the tasks that
    # were running finish. Then nothing changes.
    def settled():
        before = sorted(path.name for path in folder.iterdir())
        time.sleep(1.0)
        return before == sorted(path.name for path in folder.iterdir())
    wait_until(settled, 60, "the parts of the killed job to settle")
    written = {path.name: (path.stat().st_ino, path.stat().st_mtime_ns)
               for path in folder.glob("part-*")}
    assert 0 < len(written) < PARTS
    assert not list(folder.glob(".part-*"))  # no task was cut short
    check_complete_parts(folder, expected, offsets)

    finish(cluster.start_job(point_file, folder))
    check_finished(folder, expected, offsets, keep=True)
    for name, (inode, modified) in written.items():
        status = (folder / name).stat()
        assert (status.st_ino, status.st_mtime_ns) == (inode, modified), name
    shutil.rmtree(folder)
