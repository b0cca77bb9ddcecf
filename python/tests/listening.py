"""The sockets a process and its descendants listen on, for the checks that
every cluster a test or a document starts stays on loopback.

Debian's distributed 2022.12 serves the scheduler's and each worker's
dashboard on every interface unless given an address, even with
``dashboard_address=None``; ``"127.0.0.1:0"`` keeps one on loopback.
"""
import ipaddress

import psutil


def listening_sockets(process=None):
    """(pid, address, port) of every TCP socket in the listening state that
    the process (this one by default) or one of its descendants holds."""
    root = process or psutil.Process()
    found = []
    for member in [root] + root.children(recursive=True):
        try:
            connections = member.connections(kind="inet")
        except psutil.Error:  # ended meanwhile
            continue
        found += [(member.pid, connection.laddr.ip, connection.laddr.port)
                  for connection in connections if connection.status == psutil.CONN_LISTEN]
    return found


def beyond_loopback(sockets):
    """Those of the sockets listening on an address other than loopback:
    0.0.0.0 and :: (every interface) among them."""
    return [(pid, address, port) for pid, address, port in sockets
            if not ipaddress.ip_address(address.split("%")[0]).is_loopback]
