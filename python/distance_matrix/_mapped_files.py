"""Rows of output written through the file behind a shared memory map.

Where an output array is a shared, writable map of a file, and this process
can tell which file and where in it (Linux: /proc/self/maps, the file opened
by the map's name and checked to be the same device and inode), the rows
may be written with pwrite in place of stores into the map: Linux keeps one
page cache for a file, shared by its maps and by its reads and writes, so
the map then holds the rows written. Each piece written is handed to the
disk at once and its pages let go (POSIX_FADV_DONTNEED), so that few dirty
pages build up. Wherever any of this is not available, :func:`open_rows`
says None and the caller stores into the map as before.

Why: nearest's answers to a range of rows land all over the range, in the
order of the library's index. Stored straight into the maps, every page of
the range is first touched at random by the library's threads, and once the
dirty pages pass the system's limit each thread that touches a new page is
made to wait while one flusher writes pages back (about 0.45 GB/s here).
Written through the file from a buffer, in pieces of 64 MB each followed by
its hand-over, the same machine wrote two files of 6.4 GB at once in 3.3 s,
and one alone in 2.6 s, where plain writes of 12.8 GB took 18 s.
"""
from __future__ import annotations

import errno
import os
from typing import List, NamedTuple, Optional

import numpy as np

# Where Linux lists the process's maps: one line a map, "start-end perms
# offset major:minor inode path", addresses and offset in hex.
_MAPS = "/proc/self/maps"
# Bytes a write call, each followed by the hand-over of its pages.
_PIECE_BYTES = 64 << 20


class _Map(NamedTuple):
    start: int
    end: int
    shared_writable: bool
    offset: int
    file: tuple  # (device major, device minor, inode)


def _parsed_map(line: bytes) -> Optional[_Map]:
    fields = line.split(None, 5)
    try:
        start, end = (int(address, 16) for address in fields[0].split(b"-"))
        major, minor = (int(number, 16) for number in fields[3].split(b":"))
        permissions = fields[1]
        return _Map(start, end, permissions[1:2] == b"w" and permissions[3:4] == b"s",
                    int(fields[2], 16), (major, minor, int(fields[4])))
    except (IndexError, ValueError):
        return None


def _maps() -> List[_Map]:
    """The process's maps, or none where they cannot be read."""
    try:
        with open(_MAPS, "rb") as listing:
            lines = listing.read().splitlines()
    except OSError:
        return []
    return [entry for entry in map(_parsed_map, lines) if entry is not None]


class _Place(NamedTuple):
    file: tuple  # (device major, device minor, inode)
    position: int  # of the array's first byte in the file


def _place_in_file(array: np.ndarray) -> Optional[_Place]:
    """Where the array's bytes lie in a file of which they are a shared,
    writable map: every byte in such maps of one file, each map at the
    file position that continues the one before; None otherwise."""
    first = array.ctypes.data
    end = first + array.nbytes
    covering = sorted((entry for entry in _maps() if entry.start < end and entry.end > first),
                      key=lambda entry: entry.start)
    if not covering or covering[0].start > first or not covering[0].shared_writable:
        return None
    head = covering[0]
    reached = head.end
    for entry in covering[1:]:
        if (entry.start != reached or not entry.shared_writable or entry.file != head.file
                or entry.offset - entry.start != head.offset - head.start):
            return None
        reached = entry.end
    if reached < end:
        return None
    return _Place(head.file, head.offset + (first - head.start))


class FileRows:
    """The file behind an output array, open for writing its rows."""

    def __init__(self, descriptor: int, position: int, row_bytes: int) -> None:
        self._descriptor = descriptor
        self._position = position
        self._row_bytes = row_bytes

    def write(self, first_row: int, rows: np.ndarray) -> None:
        """Writes the C-contiguous rows over rows first_row ... of the
        array, each piece handed to the disk and let go once written."""
        data = memoryview(rows).cast("B")
        start = self._position + first_row * self._row_bytes
        done = 0
        previous = 0
        while done < len(data):
            written = os.pwrite(self._descriptor, data[done:done + _PIECE_BYTES], start + done)
            if written <= 0:  # a regular file writes something or fails
                raise OSError(errno.EIO, "a write of the output file wrote nothing")
            # The piece before too: pages still on their way to the disk
            # at its own hand-over are let go now.
            self._let_go(start + done - previous, previous + written)
            previous = written
            done += written

    def _let_go(self, position: int, length: int) -> None:
        # Advice only: the rows are written whether or not it is taken.
        advise = getattr(os, "posix_fadvise", None)
        if advise is not None:
            try:
                advise(self._descriptor, position, length, os.POSIX_FADV_DONTNEED)
            except OSError:
                pass

    def close(self) -> None:
        os.close(self._descriptor)


def open_rows(array: np.ndarray) -> Optional[FileRows]:
    """The file behind a numpy.memmap output of rows, open for writing,
    where it is a shared writable map of the file its name names (same
    device and inode, long enough); None otherwise: another kind of array,
    a copy-on-write map, a file renamed or replaced since, no way to tell."""
    name = getattr(array, "filename", None)
    if not isinstance(array, np.memmap) or name is None or array.size == 0:
        return None
    place = _place_in_file(array)
    if place is None:
        return None
    try:
        descriptor = os.open(name, os.O_WRONLY | getattr(os, "O_CLOEXEC", 0))
    except OSError:
        return None
    status = os.fstat(descriptor)
    same_file = (os.major(status.st_dev), os.minor(status.st_dev), status.st_ino) == place.file
    if not same_file or status.st_size < place.position + array.nbytes:
        os.close(descriptor)
        return None
    return FileRows(descriptor, place.position, array.nbytes // array.shape[0])
