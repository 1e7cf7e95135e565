"""The plan of a run, on the client: small files packed, in order, into
tasks of about a block's worth (_pack), big ones cut into blocks and
followed as their tasks end (_Big); between a big file's two tasks, its
measured blocks checked to cover it once and its temporary laid out of
its whole size; after them, the temporary given its mode and synced
(_seal). It deals in names, sizes, offsets and order, never in
output."""

import os
from collections.abc import Sequence
from typing import Optional

from . import resume as _resume
from .inputs import _Input
from .opening import _Target, _changed
from .task import _open_target


# What opening, syncing and renaming a file costs beyond its bytes, counted
# as bytes, where small files are packed into tasks (Spark's
# openCostInBytes); and the tasks a thread should have at least, so that
# the last to end is a small part of the run.
OPEN_COST = 256 << 10
TASKS_PER_THREAD = 4


def _lay_out(directory: int, name: str, total: int, shown: str) -> int:
    """The temporary output name in the directory open as directory, of
    its whole size, readable and writable by its owner alone while it is
    written; returns its inode. shown is the output's name, for an
    error."""
    try:
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL |
                     os.O_NOFOLLOW | os.O_CLOEXEC, 0o600, dir_fd=directory)
        try:
            inode = os.fstat(fd).st_ino
            # Its owner's to write whatever the umask, as the workers open
            # it again by its path.
            os.fchmod(fd, 0o600)
            os.ftruncate(fd, total)
        finally:
            os.close(fd)
    except OSError as error:
        raise RuntimeError(f"{shown}: {error.strerror}") from None
    return inode


def _check_blocks(blocks: Sequence[tuple[int, int, int]], size: int,
                  shown: str) -> None:
    """The blocks, measured apart, must cover the file once, in order: a
    file rewritten while they were measured may give cuts that overlap or
    leave a gap."""
    at = 0
    for start, end, _ in blocks:
        if start != at or end < start:
            raise _changed(shown)
        at = end
    if at != size:
        raise _changed(shown)


def _seal(directory: int, name: str, target: _Target, mode: int,
          record: bytes = b"") -> None:
    """Gives the written temporary name in the directory open as directory
    its record, then its mode, and syncs it, once it is checked to be the
    file laid out, through one descriptor opened while the file is still
    its owner's to read and write: the mode may deny its owner that."""
    fd = _open_target(target, os.O_RDONLY, directory, name)
    try:
        _resume.write(fd, record)
        os.fchmod(fd, mode)
        os.fsync(fd)
    except OSError as error:
        raise RuntimeError(f"{target.shown}: {error.strerror}") from None
    finally:
        os.close(fd)


class _Big:
    """A file cut into blocks, as the client follows it: its blocks'
    bounds and counts as they come, its temporary and the writes left."""

    def __init__(self, given: _Input, count: int) -> None:
        self.given = given
        self.blocks: list[Optional[tuple[int, int, int]]] = [None] * count
        self.measured = 0
        self.target: Optional[_Target] = None
        self.writes = 0


def _pack(inputs: Sequence[_Input], blocksize: int,
          parallelism: int) -> tuple[list[int], list[list[int]]]:
    """The inputs cut into blocks, those larger than a block; and the rest
    packed, in order, into tasks of whole files. Each file costs its bytes
    and OPEN_COST, and a task holds up to a block's worth, or fewer where
    that would leave the threads fewer than TASKS_PER_THREAD tasks each,
    as Spark packs small files into a partition."""
    bigs = [index for index, one in enumerate(inputs) if one.size > blocksize]
    small = [index for index, one in enumerate(inputs)
             if one.size <= blocksize]
    total = sum(inputs[index].size + OPEN_COST for index in small)
    share = min(blocksize, max(OPEN_COST,
                               total // (TASKS_PER_THREAD * parallelism)))
    groups: list[list[int]] = []
    weight = 0
    for index in small:
        cost = inputs[index].size + OPEN_COST
        if not groups or weight + cost > share:
            groups.append([])
            weight = 0
        groups[-1].append(index)
        weight += cost
    return bigs, groups
