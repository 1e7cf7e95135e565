"""The records of what made each output, which --resume reads: how one is
made, written and matched. It imports nothing of the run, so that a Dask
worker, which writes them, needs the package's module alone.

What a record holds. A digest of what the run planned for the output: the
record's version, the package's, the stride, hex or not, the input's
identity as planned (inode, size, modification and change times in
nanoseconds) and the output's path within the output directory, which is
the input's path within its operand (or as listed); and, digested with
it, what the output itself was once its bytes were written: its size and
modification time in nanoseconds, which a copy that keeps them (cp -a,
rsync -aX, a move to another filesystem) keeps too, as it keeps the
bytes. 34 bytes in all, which fit within an ext4 inode that holds no
other attribute.

Where it is kept, and what it promises. An extended attribute (ATTRIBUTE)
of the output's own inode, set on its temporary once every byte is
written and before the sync and the rename: the sync makes it durable
with the bytes, the rename carries it, so a record is never newer than
its output, nor lost where the output survives. Where the filesystem
has no user attributes, there is no record, and a rerun makes the output
again. An output is kept only where its record is exactly the one this
run would write for it now: a record missing, unreadable, of another
version, or of another input, setting or output, means make it again.
"""

import errno
import hashlib
import os
import stat
from typing import Optional

import stridecipher

# The attribute that holds an output's record, and the record's version.
ATTRIBUTE = "user.stridecipher.made"
VERSION = 1

# The errors of a filesystem that keeps no such record for this file: the
# output then has none, and is made again by a rerun.
_NO_RECORD = (errno.ENOTSUP, errno.EOPNOTSUPP, errno.E2BIG, errno.ERANGE,
              errno.EPERM, errno.EACCES)

# How long ago, by the clock of the plan, an input must have last changed
# for its output to bear a record. A filesystem keeps times in ticks (a
# second or two on some; a kernel tick on most before Linux 6.13), and
# an input rewritten within the tick of its last change, after the run
# took its times, shows the same times: its output, made of the bytes
# before, would be kept by every rerun. An input changed more lately has
# no record, and a rerun makes its output again.
SETTLED_NS = 2_000_000_000

# The devices seen to keep no record, so that each output is not asked.
_WITHOUT: set[int] = set()


def planned(inode: int, size: int, mtime_ns: int, ctime_ns: int, rel: str,
            stride: int, hex: bool) -> bytes:
    """What a run plans for the output rel of an input of that identity,
    at that stride and hex: the first part of its record."""
    text = (f"{VERSION}\0{stridecipher.__version__}\0{stride}\0{int(hex)}\0"
            f"{inode}\0{size}\0{mtime_ns}\0{ctime_ns}\0")
    digest = hashlib.blake2b(text.encode() + os.fsencode(rel),
                             digest_size=16).hexdigest()
    return f"{VERSION} {digest}".encode()


def _record(plan: bytes, status: os.stat_result) -> bytes:
    """plan and what the output is (its size and modification time, not
    its inode, which a copy of the output changes), in one digest of the
    same length whatever the numbers: 34 bytes, so that beside its name it
    fits in the room an ext4 inode of 256 bytes keeps for attributes (52
    bytes of value), and an output costs no block of its own, which a
    longer record would."""
    output = f"\0{status.st_size}\0{status.st_mtime_ns}"
    digest = hashlib.blake2b(plan + output.encode(),
                             digest_size=16).hexdigest()
    return f"{VERSION} {digest}".encode()


def write(fd: int, plan: bytes, status: Optional[os.stat_result] = None
          ) -> None:
    """Records plan on the output open as fd, every byte of it written, with
    what it is now (status, where the caller has it fresh): before the
    sync that makes both durable. A filesystem without user attributes
    takes none, and the output simply has no record; OSError for a
    failure of another kind (a full disk)."""
    if not plan:
        return
    if status is None:
        status = os.fstat(fd)
    if status.st_dev in _WITHOUT:
        return
    try:
        os.setxattr(fd, ATTRIBUTE, _record(plan, status))
    except OSError as error:
        if error.errno not in _NO_RECORD:
            raise
        if error.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            _WITHOUT.add(status.st_dev)


def made(folder: int, name: str, plan: bytes) -> bool:
    """Whether the output name in the folder open as folder is the one
    that plan made and is as it was when it was named: a regular file of
    this user's whose record is the one a run of plan would write for it
    now. Every failure to tell says no; a filesystem that keeps no
    record for it is then among those seen to keep none (keeps_none)."""
    if not plan:
        return False
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK |
                     os.O_NOCTTY | os.O_CLOEXEC, dir_fd=folder)
    except OSError:
        return False
    status = None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode) or \
                status.st_uid != os.geteuid():
            return False
        return os.getxattr(fd, ATTRIBUTE) == _record(plan, status)
    except OSError as error:
        if status is not None and \
                error.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
            _WITHOUT.add(status.st_dev)
        return False
    finally:
        os.close(fd)


def keeps_none(fd: int) -> bool:
    """Whether the filesystem of the file open as fd was seen to keep no
    records."""
    return os.fstat(fd).st_dev in _WITHOUT


class Outputs(list[str]):
    """The outputs' paths of a run, as encipher_files returns them; kept,
    how many of them a run with resume kept, as made before."""

    def __init__(self, paths: list[str], kept: int = 0) -> None:
        super().__init__(paths)
        self.kept = kept
