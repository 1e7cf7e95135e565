"""What runs on a worker, or on a thread of the client: the tasks of a
run, each a function of its block or its files, so that one run again,
or a half-done one whose worker died, writes the same bytes at the same
offsets, or the same files whole into temporaries of its own.

  _measure_block  a big file's first task for a block: its bounds, cut at
                  newlines, and the size of its output
  _write_block    its second: the block enciphered once and written into
                  the file's temporary at its offset, checked and synced
  _write_whole    small files, each enciphered whole into a temporary of
                  its own, a batch at a time, the batch's synced at once,
                  then each given its mode and its output's name

A task opens its input and its output by identity (.opening) and
imports nothing of the run, the output directory's checks or the
command: tests/cluster_imports.py holds it to that."""

import contextlib
import errno
import os
import stat
import threading
import uuid
from collections.abc import Iterator, Sequence
from concurrent import futures
from typing import NamedTuple, Optional

import stridecipher

from . import resume as _resume
from .opening import _Folder, _Source, _Target, _changed, _check_named, \
    _check_source, _open_limit, _open_resolved, _open_source, _same_devices


# What a task reads at a time, into a buffer of its own; and what its
# output buffer holds: a few writes per mebibyte of input.
PIECE = 1 << 20
ROOM = 4 << 20
# Files written whole are synced a batch at a time, on up to SYNCERS
# threads at once, so that the filesystem commits their syncs together (a
# journal's group commit) rather than one after another, each behind the
# renames before it. A batch holds up to MAX_BATCH temporaries open, each
# with its folder's descriptor at most, and the batches of one process's
# threads half the descriptors it may open.
SYNCERS = 32
MAX_BATCH = 64


class _Whole(NamedTuple):
    """A file that one task enciphers whole: its input, the folder of its
    output, the output's name there and the beginning of its temporaries'
    (each attempt adds its own end, so that two attempts of one task never
    share one), the mode it is to have, and what an error calls the
    output."""
    source: _Source
    folder: _Folder
    name: str
    temporary: str
    mode: int
    shown: str
    # What made it, recorded with it for a rerun with resume (resume.py).
    record: bytes = b""


class _Stopped(Exception):
    """A task of a run that has failed or was interrupted gives up."""


class _Guard:
    """What keeps the tasks of a run on threads of this process from
    making a temporary or giving an output its name once the run has
    stopped: each does either holding lock, the stop not set."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.stop = threading.Event()


# The guards of the runs on threads of this process, by run; tasks on a
# Dask worker's process find none.
_GUARDS: dict[str, _Guard] = {}


@contextlib.contextmanager
def _unless_stopped(run: str) -> Iterator[None]:
    guard = _GUARDS.get(run)
    if guard is None:
        yield
        return
    with guard.lock:
        if guard.stop.is_set():
            raise _Stopped
        yield


def _read_piece(fd: int, buffer: bytearray, at: int, end: int,
                source: _Source) -> memoryview:
    """Reads the input [at, end), as much as buffer holds, into buffer, a
    short read taken as a part; returns a view of what it read. A file that
    ends sooner has changed under the run."""
    view = memoryview(buffer)[:min(len(buffer), end - at)]
    count = 0
    while count < len(view):
        try:
            got = os.preadv(fd, [view[count:]], at + count)
        except OSError as error:
            view.release()
            raise RuntimeError(f"{source.shown}: {error.strerror}") from None
        if got == 0:
            view.release()
            raise _changed(source.shown)
        count += got
    return view


def _cut(fd: int, buffer: bytearray, offset: int, source: _Source) -> int:
    """Where a block that starts or ends at offset really does: offset 0,
    the end, or just after the first newline at or after offset."""
    if offset <= 0:
        return 0
    while offset < source.size:
        with _read_piece(fd, buffer, offset, source.size, source) as piece:
            newline = buffer.find(b"\n", 0, len(piece))
            if newline >= 0:
                return offset + newline + 1
            offset += len(piece)
    return source.size


def _pieces(fd: int, buffer: bytearray, start: int, end: int,
            source: _Source) -> Iterator[memoryview]:
    """Reads the input [start, end), which begins a record, a piece at a
    time, each piece ending where a record does: after its last newline,
    or, within a line longer than the buffer, after a whole number of
    records of the line, before the buffer's last byte (which may be a
    record's last, and the newline after it part of that record). The last
    piece is the rest."""
    at = start
    while at < end:
        with _read_piece(fd, buffer, at, end, source) as piece:
            size = len(piece)
            if at + size < end:
                newline = buffer.rfind(b"\n", 0, size)
                size = newline + 1 if newline >= 0 else \
                    (size - 1) // stridecipher.LINE_MAX * stridecipher.LINE_MAX
            with piece[:size] as whole:
                yield whole
        at += size


def _measure_block(source: _Source, offset: int, blocksize: int, stride: int,
                   hex: bool) -> tuple[int, int, int]:
    """Runs on a worker: the bounds of the block of the input at offset,
    and the size of its output, counted as the file is read into a
    buffer."""
    buffer = bytearray(PIECE)
    fd = _open_source(source)
    try:
        start = _cut(fd, buffer, offset, source)
        end = _cut(fd, buffer, offset + blocksize, source)
        length = sum(stridecipher.output_size(piece, stride, hex=hex)
                     for piece in _pieces(fd, buffer, start, end, source))
        _check_source(fd, source)
    except OSError as error:
        raise RuntimeError(f"{source.shown}: {error.strerror}") from None
    finally:
        os.close(fd)
    return start, end, length


def _open_target(target: _Target, flags: int, directory: Optional[int] = None,
                 name: Optional[str] = None) -> int:
    """A descriptor of the temporary output that was laid out, opened with
    flags by its path, through no symbolic link, or by name in the
    directory open as directory; never of what a link put in its place or
    in a folder's leads to."""
    try:
        if name is None:
            fd = _open_resolved(target.path, flags | os.O_NOFOLLOW)
        else:
            fd = os.open(name, flags | os.O_NOFOLLOW | os.O_CLOEXEC,
                         dir_fd=directory)
    except OSError as error:
        # Made by the run, it can only have been moved or replaced.
        if error.errno in (errno.ELOOP, errno.ENOENT, errno.ENOTDIR,
                           errno.EXDEV):
            raise _changed(target.shown) from None
        raise RuntimeError(f"{target.shown}: {error.strerror}") from None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode) or \
                (status.st_ino, status.st_size) != (target.inode,
                                                    target.size) or \
                (status.st_dev != target.device and
                 _same_devices(target.anchor)):
            raise _changed(target.shown)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _write_all(fd: int, data: memoryview, at: int) -> None:
    while data:
        count = os.pwrite(fd, data, at)
        data = data[count:]
        at += count


def _encipher_range(fd: int, buffer: bytearray, room: bytearray,
                    start: int, end: int, source: _Source, out: int, at: int,
                    stride: int, hex: bool) -> int:
    """Enciphers the input [start, end), which begins a record, read a
    piece at a time into buffer, through room into out at offset at;
    returns the bytes it wrote. OSError is the output's: the input's
    errors are RuntimeError already."""
    encipherer = stridecipher.Encipherer(stride, hex=hex)
    written = 0
    with memoryview(room) as view:
        for piece in _pieces(fd, buffer, start, end, source):
            taken = 0
            while taken < len(piece):
                with piece[taken:] as rest:
                    count, given = encipherer.feed_into(rest, room)
                _write_all(out, view[:given], at + written)
                written += given
                taken += count
        while given := encipherer.finish_into(room):
            _write_all(out, view[:given], at + written)
            written += given
    return written


def _write_block(source: _Source, start: int, end: int, target: _Target,
                 at: int, length: int, stride: int, hex: bool) -> int:
    """Runs on a worker: enciphers the input [start, end) once, read a
    piece at a time, and writes its output into the temporary at offset
    at, where it must take length bytes. Its two buffers serve the whole
    block. An error names the input where reading failed, the output where
    writing did. Returns the bytes it read."""
    buffer = bytearray(PIECE)
    room = bytearray(ROOM)
    fd = _open_source(source)
    try:
        out = _open_target(target, os.O_WRONLY)
        try:
            written = _encipher_range(fd, buffer, room, start, end, source,
                                      out, at, stride, hex)
            # Synced where it was written: on shared storage the client's
            # sync need not reach another host's writes.
            os.fsync(out)
        except OSError as error:
            os.close(out)
            raise RuntimeError(f"{target.shown}: {error.strerror}") from None
        try:
            os.close(out)
        except OSError as error:  # a write that NFS reports at the close
            raise RuntimeError(f"{target.shown}: {error.strerror}") from None
        try:
            _check_source(fd, source)
        except OSError as error:
            raise RuntimeError(f"{source.shown}: {error.strerror}") from None
    finally:
        os.close(fd)
    if written != length:
        raise RuntimeError(f"{source.shown}: a block's output is {written} "
                           f"bytes, not the {length} counted")
    return end - start


def _open_folder(folder: _Folder) -> int:
    """A descriptor of the folder that was planned, to act within it: one
    that a symbolic link or another directory took the place of is a
    change."""
    try:
        fd = _open_resolved(folder.path, os.O_PATH | os.O_DIRECTORY |
                            os.O_NOFOLLOW)
    except OSError as error:
        if error.errno in (errno.ELOOP, errno.ENOTDIR, errno.ENOENT,
                           errno.EXDEV):
            raise _changed(folder.shown) from None
        raise RuntimeError(f"{folder.shown}: {error.strerror}") from None
    status = os.fstat(fd)
    if status.st_ino != folder.inode or \
            (status.st_dev != folder.device and _same_devices(folder.anchor)):
        os.close(fd)
        raise _changed(folder.shown)
    return fd


class _Temporary(NamedTuple):
    """A file written whole into a temporary of its own, open, not yet
    synced, its owner's alone: what its task must sync, check, give its
    mode and rename."""
    whole: _Whole
    folder: int
    name: str
    fd: int
    inode: int
    size: int


def _write_temporary(whole: _Whole, folder: int, name: str,
                     buffer: bytearray, room: bytearray, stride: int,
                     hex: bool, run: str) -> _Temporary:
    """Enciphers one file whole into the temporary name, made in the folder
    open as folder; returns it open, unsynced, its input seen unchanged by
    its descriptor. A failure removes it."""
    source = whole.source
    fd = _open_source(source)
    try:
        try:
            with _unless_stopped(run):
                out = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL |
                              os.O_NOFOLLOW | os.O_CLOEXEC, 0o600,
                              dir_fd=folder)
        except OSError as error:
            raise RuntimeError(f"{whole.shown}: {error.strerror}") from None
        try:
            size = _encipher_range(fd, buffer, room, 0, source.size, source,
                                   out, 0, stride, hex)
            _check_source(fd, source)
            written = os.fstat(out)
            inode = written.st_ino
            # What made it, before the sync that makes it durable.
            _resume.write(out, whole.record, written)
        except BaseException as error:
            os.close(out)
            _unlink_quietly(name, folder)
            if isinstance(error, OSError):
                raise RuntimeError(
                    f"{whole.shown}: {error.strerror}") from None
            raise
    finally:
        os.close(fd)
    return _Temporary(whole, folder, name, out, inode, size)


def _unlink_quietly(name: str, folder: int) -> None:
    try:
        os.unlink(name, dir_fd=folder)
    except OSError:
        pass


# The threads of this process that sync the temporaries of a batch at once,
# made when first needed, and the process that made them: a pool does not
# survive a fork.
_SYNCERS: Optional[futures.ThreadPoolExecutor] = None
_SYNCERS_PID = 0
_SYNCERS_LOCK = threading.Lock()


def _fsync_all(fds: Sequence[int]) -> list[Optional[OSError]]:
    """Syncs each of fds, all at once, so that the filesystem can commit
    them together; returns each one's error, or None. Where no thread can
    be started for it, one after another."""

    def one(fd: int) -> Optional[OSError]:
        try:
            os.fsync(fd)
        except OSError as error:
            return error
        return None

    if len(fds) > 1:
        global _SYNCERS, _SYNCERS_PID
        try:
            with _SYNCERS_LOCK:
                if _SYNCERS is None or _SYNCERS_PID != os.getpid():
                    _SYNCERS = futures.ThreadPoolExecutor(
                        SYNCERS, thread_name_prefix="stridecipher-sync")
                    _SYNCERS_PID = os.getpid()
                pool = _SYNCERS
            return list(pool.map(one, fds))
        except RuntimeError:  # can't start new thread
            pass
    return [one(fd) for fd in fds]


def _commit(batch: list[_Temporary], run: str) -> None:
    """Syncs the temporaries of batch at once; then gives each its mode and
    closes it, and, its input seen unchanged by its name and the temporary
    by its inode and size, gives it its output's name. Each is taken off
    batch once closed and renamed, so that what a failure leaves there is
    what to close or remove. The mode comes after the sync, just before the
    rename, so that no other user may write a temporary meanwhile; a
    journal keeps it with the rename."""
    errors = _fsync_all([temporary.fd for temporary in batch])
    for temporary, error in zip(batch, errors):
        if error is not None:
            raise RuntimeError(f"{temporary.whole.shown}: {error.strerror}")
    while batch:
        temporary = batch[0]
        whole = temporary.whole
        try:
            os.fchmod(temporary.fd, whole.mode)
            batch[0] = temporary._replace(fd=-1)
            os.close(temporary.fd)
            _check_named(whole.source)
            with _unless_stopped(run):
                status = os.lstat(temporary.name, dir_fd=temporary.folder)
                if (status.st_ino, status.st_size) != \
                        (temporary.inode, temporary.size):
                    raise _changed(whole.shown)
                os.replace(temporary.name, whole.name,
                           src_dir_fd=temporary.folder,
                           dst_dir_fd=temporary.folder)
        except OSError as error:
            raise RuntimeError(f"{whole.shown}: {error.strerror}") from None
        batch.pop(0)


def _batch_size(threads: int) -> int:
    """How many files a task writes whole before it syncs them, where
    threads of its process run tasks: as many as keep their batches, a
    temporary and a folder's descriptor each, within half the descriptors
    the process may open."""
    return max(1, min(MAX_BATCH,
                      _open_limit() // 2 // (2 * max(threads, 1))))


def _write_whole(files: Sequence[_Whole], stride: int, hex: bool, run: str,
                 threads: int = 1) -> int:
    """Runs on a worker, one of threads of its process that run tasks:
    enciphers each file whole, in order, each into a temporary of its own
    beside its output, a batch of them at a time (_batch_size), then syncs
    the batch's at once and renames each to its output's name; one run
    again writes the same. Returns the bytes it read; gives up, returning
    0, where the run has stopped."""
    size = _batch_size(threads)
    buffer = bytearray(min(PIECE, max(whole.source.size for whole in files)
                           + 1))
    room = bytearray(ROOM)
    # Each attempt's temporaries bear a name of its own, so that two
    # attempts of one task never share one.
    attempt = uuid.uuid4().hex[:8]
    folders: dict[_Folder, int] = {}
    batch: list[_Temporary] = []
    try:
        for at, whole in enumerate(files):
            folder = folders.get(whole.folder)
            if folder is None:
                folder = folders[whole.folder] = _open_folder(whole.folder)
            batch.append(_write_temporary(
                whole, folder, f"{whole.temporary}{attempt}.tmp", buffer,
                room, stride, hex, run))
            if len(batch) == size or at == len(files) - 1:
                _commit(batch, run)
                for fd in folders.values():
                    os.close(fd)
                folders.clear()
    except _Stopped:
        return 0
    finally:
        for temporary in batch:
            if temporary.fd >= 0:
                with contextlib.suppress(OSError):
                    os.close(temporary.fd)
            _unlink_quietly(temporary.name, temporary.folder)
        for fd in folders.values():
            os.close(fd)
    return sum(whole.source.size for whole in files)
