"""The files path of stridecipher.cluster: encipher_files, its tasks and
its command line's engine.

How encipher_files works. The client plans and directs; it deals in
names, sizes, offsets and order, never in output. It cuts each file into
blocks, each cut moved to the next newline, as Dask's read_bytes moves it.
A first task for each block reads the file into a buffer of its own, finds
the block's bounds and counts the size of its output
(stridecipher.output_size, at the speed of a memory scan). From the sizes
the client lays out each output: OUT_DIR/.stridecipher.RUN.N.tmp, of the
whole output's size. A second task for each block reads it again,
enciphers it once into a buffer used again and again, and writes the
output at the block's offset with pwrite, checking that it wrote the size
counted. Once every block of a file is written, the client syncs the file
and renames it to OUT_DIR/<its name>, and, after the last, syncs OUT_DIR
and the parent of each directory it made.

Why it is exact under retries. Every task is a function of its block: one
run again, or a half-done one whose worker died, writes the same bytes at
the same offsets, so whatever attempts ran, each range ends written whole.
The rename comes after every block's task has returned, so nothing but a
whole output ever bears a file's name. An interrupted run leaves
.stridecipher.*.tmp files, which the next run into OUT_DIR clears; a lock
(OUT_DIR/.stridecipher.lock) keeps a second run out while one runs.

Files by identity, not by name. Inputs and OUT_DIR are taken as the
kernel resolves them. The plan records each input's inode, size and
modification time, and every task checks them on its own descriptor when
it opens the input and after it has read it; temporaries are opened
without following links and checked by inode and size in each task and
before the rename, which the client makes through its one descriptor of
OUT_DIR. A difference fails the run: "FILE: changed during the run".

What the storage must offer: OUT_DIR and every file at the same paths on
the client and every worker, as the client resolves them (a local disk
for a local cluster, a shared filesystem for a cluster of machines),
writes at offsets into one file from several hosts that a close makes
visible to the others (NFS's close-to-open, a cluster filesystem), an
atomic rename within OUT_DIR, and for the lock, flock.
"""

import errno
import fcntl
import operator
import os
import re
import stat
import sys
import uuid
from collections.abc import Callable, Iterator, Sequence
from typing import Any, NamedTuple, Optional, SupportsIndex, Union

import stridecipher

# A path, as os takes one.
Path = Union[str, "os.PathLike[str]"]

__all__ = ["EncipherError", "encipher_files"]

# The temporary outputs are PREFIX + RUN.N.tmp; the lock is LOCK.
PREFIX = ".stridecipher."
LOCK = ".stridecipher.lock"
# The default size of a block, and the least: below it a block's two tasks
# cost the scheduler more than the worker's enciphering of it.
BLOCKSIZE = 64 << 20
MIN_BLOCKSIZE = 64 << 10
MAX_THREADS = 256
# What a task reads at a time, into a buffer of its own; and what its
# output buffer holds: a few writes per mebibyte of input.
PIECE = 1 << 20
ROOM = 4 << 20


class EncipherError(Exception):
    """A failure of encipher_files, said in one line: an input that cannot
    be read or cut into blocks, an output that would replace an input, a
    second run into the same directory, a worker without this package, or
    a failed read or write of a block. Nothing bears an output's name but
    whole outputs."""


def check_stride(stride: object) -> int:
    """The stride as an int, from an int or what operator.index takes
    (numpy's int64), from -2**31 to 2**31 - 1: TypeError for anything else,
    a bool too; ValueError out of that range."""
    try:
        if isinstance(stride, bool):
            raise TypeError
        value = operator.index(stride)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"stride must be an int, not "
                        f"{type(stride).__name__!r}") from None
    if not -2**31 <= value < 2**31:
        raise ValueError("stride must lie from -2147483648 to 2147483647")
    return value


# Units of a size, as Dask's parse_bytes reads them, in lower case.
_UNITS = {"": 1, "b": 1, "k": 10**3, "kb": 10**3, "m": 10**6, "mb": 10**6,
          "g": 10**9, "gb": 10**9, "t": 10**12, "tb": 10**12, "p": 10**15,
          "pb": 10**15, "ki": 2**10, "kib": 2**10, "mi": 2**20, "mib": 2**20,
          "gi": 2**30, "gib": 2**30, "ti": 2**40, "tib": 2**40, "pi": 2**50,
          "pib": 2**50}
_SIZE = re.compile(r"\s*(\d+(?:\.\d*)?(?:[eE][+-]?\d+)?)\s*([A-Za-z]*)\s*")


def check_blocksize(blocksize: Union[int, str]) -> int:
    """A block's size in bytes from an int or a size such as "64MiB" or
    "1M" (units as Dask writes them, in any case); one below MIN_BLOCKSIZE
    is raised to it. ValueError for none above 0."""
    value = 0
    if isinstance(blocksize, str):
        match = _SIZE.fullmatch(blocksize)
        if match and match[2].lower() in _UNITS:
            value = int(float(match[1]) * _UNITS[match[2].lower()])
    elif isinstance(blocksize, int) and not isinstance(blocksize, bool):
        value = blocksize
    if value < 1:
        raise ValueError(f"not a positive size: {blocksize!r}")
    return max(value, MIN_BLOCKSIZE)


class _Source(NamedTuple):
    """An input as a task opens it: its path as the client's kernel
    resolved it, the name it was given, and what identifies the file that
    was planned. The device is left out: it differs between the hosts of
    one shared filesystem."""
    path: str
    shown: str
    inode: int
    size: int
    mtime_ns: int


class _Target(NamedTuple):
    """A temporary output as a task opens it: its path, the output's name
    for errors, its inode and its size, laid out whole."""
    path: str
    shown: str
    inode: int
    size: int


def _changed(shown: str) -> RuntimeError:
    return RuntimeError(f"{shown}: changed during the run")


def _open_source(source: _Source) -> int:
    """A descriptor of the input that was planned, or RuntimeError: the
    path may now name another file, or the file may have been written."""
    try:
        # Without waiting, as an open of a FIFO put in its place would.
        fd = os.open(source.path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK
                     | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise _changed(source.shown) from None
        raise RuntimeError(f"{source.shown}: {error.strerror}") from None
    try:
        _check_source(fd, source)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _check_named(source: _Source) -> None:
    """Raises RuntimeError where the input's path no longer names the file
    that was planned, as it stands: a file renamed over it once every task
    had opened the old one is seen here."""
    try:
        status = os.lstat(source.path)
    except OSError as error:
        raise RuntimeError(f"{source.shown}: {error.strerror}") from None
    if not _planned(status, source):
        raise _changed(source.shown)


def _planned(status: os.stat_result, source: _Source) -> bool:
    """Whether status is that of the input that was planned."""
    return stat.S_ISREG(status.st_mode) and \
        (status.st_ino, status.st_size, status.st_mtime_ns) == \
        (source.inode, source.size, source.mtime_ns)


def _check_source(fd: int, source: _Source) -> None:
    """Raises RuntimeError where fd is not, or is no longer, the input that
    was planned: checked where it is opened and after it is read, so that
    a file rewritten meanwhile is caught whenever its bytes were read."""
    if not _planned(os.fstat(fd), source):
        raise _changed(source.shown)


class _Input:
    """A file to encipher: the name it was given and its output's, the path
    to it as the kernel resolves that name, and what it is."""

    def __init__(self, path: Path) -> None:
        self.shown = os.fspath(path)
        self.name = os.path.basename(self.shown)
        not_regular = EncipherError(
            f"{self.shown}: not a regular file, so it cannot be cut into "
            f"blocks; use stridecipher -as STRIDE < {self.shown}")
        try:
            # What it is before it is opened: an open alone can act on a
            # device (a tape rewinds).
            named = os.stat(self.shown)
            if not stat.S_ISREG(named.st_mode):
                raise not_regular
            # The path the workers open: symbolic links followed and ".."
            # taken after them, as the kernel does, not by string rules.
            self.path = os.path.realpath(self.shown)
            fd = os.open(self.path, os.O_RDONLY | os.O_NOFOLLOW |
                         os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
            try:
                status = os.fstat(fd)
                if not stat.S_ISREG(status.st_mode):
                    raise not_regular
                if (status.st_dev, status.st_ino) != \
                        (named.st_dev, named.st_ino):
                    raise EncipherError(str(_changed(self.shown)))
                if status.st_size == 0 and os.read(fd, 1):
                    raise EncipherError(
                        f"{self.shown}: its size is not known before it is "
                        f"read (a file of /proc?); use stridecipher -as "
                        f"STRIDE < {self.shown}")
            finally:
                os.close(fd)
        except OSError as error:
            raise EncipherError(f"{self.shown}: {error.strerror}") from None
        self.size = status.st_size
        self.identity = (status.st_dev, status.st_ino)
        self.source = _Source(self.path, self.shown, status.st_ino,
                              status.st_size, status.st_mtime_ns)


def _check_inputs(paths: Sequence[Path]) -> list[_Input]:
    """The inputs, each readable, cut into blocks and of a name of its
    own in the output directory."""
    inputs = []
    names: dict[str, str] = {}
    for path in paths:
        given = _Input(path)
        if given.name.startswith(PREFIX):
            raise EncipherError(
                f"{given.shown}: its output would bear a name of the run's "
                f"own ({PREFIX}*); rename it")
        if given.name in names:
            raise EncipherError(
                f"{given.shown}: same name as {names[given.name]} in the "
                f"output")
        names[given.name] = given.shown
        inputs.append(given)
    return inputs


def _input_at(path: str, inputs: Sequence[_Input]) -> Optional[_Input]:
    """The input that path is, or leads to, by device and inode or by
    resolved path, or None; nothing there is no input."""
    try:
        entry = os.lstat(path)
    except FileNotFoundError:
        return None
    identities = {(entry.st_dev, entry.st_ino)}
    try:
        target = os.stat(path)
        identities.add((target.st_dev, target.st_ino))
    except OSError:
        pass
    real = os.path.realpath(path)
    for given in inputs:
        if given.identity in identities or given.path == real:
            return given
    return None


def _make_dirs(path: str) -> list[str]:
    """Makes path as mkdir -p does, each component as the kernel resolves
    it; returns the real paths of the directories it made, outermost
    first."""
    head, tail = os.path.split(path)
    if not tail:
        head, tail = os.path.split(head)
    made = []
    if head and tail and not os.path.exists(head):
        made = _make_dirs(head)
    try:
        os.mkdir(path)
    except FileExistsError:
        if not os.path.isdir(path):
            raise NotADirectoryError(errno.ENOTDIR,
                                     os.strerror(errno.ENOTDIR)) from None
        return made
    return made + [os.path.realpath(path)]


def _check_out_dir(path: Path) -> None:
    """Refuses, before a cluster is asked, an output directory that names
    what is not one."""
    try:
        if stat.S_ISDIR(os.stat(path).st_mode):
            return
    except FileNotFoundError:
        return
    except NotADirectoryError:
        pass
    except OSError:
        return  # said when the run makes it
    raise EncipherError(f"{os.fspath(path)}: {os.strerror(errno.ENOTDIR)}")


class _OutDir:
    """The output directory of a run, made as mkdir -p makes it, opened
    once and acted on through that descriptor, and held for the run by
    its lock. Before anything is written or removed in it, every output,
    every leftover of an earlier run and the lock are checked: none may
    be, or lead to, an input, and each must be what the run can replace."""

    def __init__(self, path: Path, inputs: Sequence[_Input]) -> None:
        self.shown = os.fspath(path)
        self.inputs = inputs
        self.path = ""
        self.fd: Optional[int] = None
        self.lock: Optional[int] = None
        self.made: list[str] = []

    def __enter__(self) -> "_OutDir":
        try:
            self.made = _make_dirs(self.shown)
            self.path = os.path.realpath(self.shown)
            self.fd = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY |
                              os.O_NOFOLLOW | os.O_CLOEXEC)
            named, held = os.stat(self.shown), os.fstat(self.fd)
            if (named.st_dev, named.st_ino) != (held.st_dev, held.st_ino):
                raise EncipherError(str(_changed(self.shown)))
            self._refuse_inputs()
            self._check_entries()
            self.lock = self._take_lock()
            for entry in self._leftovers():
                os.unlink(entry, dir_fd=self.fd)
        except OSError as error:
            self.__exit__(None, None, None)
            raise EncipherError(f"{self.shown}: {error.strerror}") from None
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        for fd in (self.lock, self.fd):
            if fd is not None:
                os.close(fd)
        self.lock = self.fd = None

    def shown_of(self, name: str) -> str:
        """What an error calls the entry name of the directory."""
        return os.path.join(self.shown, name)

    def _kind(self, name: str) -> Optional[int]:
        """The file type of the entry name, or None where there is none."""
        try:
            return stat.S_IFMT(os.lstat(name, dir_fd=self.fd).st_mode)
        except FileNotFoundError:
            return None

    def _leftovers(self) -> list[str]:
        return [entry for entry in os.listdir(self.fd)
                if entry.startswith(PREFIX) and entry.endswith(".tmp") and
                self._kind(entry) != stat.S_IFDIR]

    def _refuse_inputs(self) -> None:
        for entry in [LOCK] + self._leftovers():
            given = _input_at(os.path.join(self.path, entry), self.inputs)
            if given is not None:
                raise EncipherError(
                    f"{given.shown}: an input, would be removed or locked as "
                    f"{self.shown_of(entry)}")
        for output in self.inputs:
            target = os.path.join(self.path, output.name)
            given = _input_at(target, self.inputs)
            if given is not None:
                whose = "it" if given is output else \
                    f"the input {given.shown}"
                raise EncipherError(
                    f"{output.shown}: its output {self.shown_of(output.name)} "
                    f"would replace {whose}")

    def _check_entries(self) -> None:
        """Refuses a lock that is not a regular file, and an output's name
        that the rename cannot take or should not: a directory, a FIFO, a
        socket or a device, or another's file in a sticky directory. A
        symbolic link is replaced, never followed."""
        kind = self._kind(LOCK)
        if kind not in (None, stat.S_IFREG):
            raise EncipherError(f"{self.shown_of(LOCK)}: not a regular file")
        assert self.fd is not None
        directory = os.fstat(self.fd)
        sticky = directory.st_mode & stat.S_ISVTX and \
            os.geteuid() not in (0, directory.st_uid)
        for output in self.inputs:
            kind = self._kind(output.name)
            if sticky and kind is not None and os.lstat(
                    output.name, dir_fd=self.fd).st_uid != os.geteuid():
                # A sticky directory lets only a file's owner replace it.
                raise EncipherError(f"{self.shown_of(output.name)}: "
                                    f"{os.strerror(errno.EPERM)}")
            if kind == stat.S_IFDIR:
                raise EncipherError(f"{self.shown_of(output.name)}: "
                                    f"{os.strerror(errno.EISDIR)}")
            if kind not in (None, stat.S_IFREG, stat.S_IFLNK):
                raise EncipherError(
                    f"{self.shown_of(output.name)}: not a regular file")

    def _take_lock(self) -> int:
        """The lock, taken: open for writing, as flock over NFS needs, and
        of mode 0666 where this run makes it, so that whoever may write the
        directory may take it after us, whatever our umask."""
        flags = os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
        try:
            # A lock removed between the two opens is made again, a few
            # times at most.
            for tries in range(3, 0, -1):
                try:
                    fd = os.open(LOCK, flags | os.O_CREAT | os.O_EXCL, 0o666,
                                 dir_fd=self.fd)
                    made = True
                    break
                except FileExistsError:
                    pass
                try:
                    fd = os.open(LOCK, flags, dir_fd=self.fd)
                except FileNotFoundError:
                    if tries == 1:
                        raise
                    continue
                except PermissionError:
                    # Made by an earlier version, as its maker's umask let
                    # it: read-only still locks on a local disk.
                    fd = os.open(LOCK, flags & ~os.O_RDWR | os.O_RDONLY,
                                 dir_fd=self.fd)
                made = False
                break
        except OSError as error:
            raise EncipherError(
                f"{self.shown_of(LOCK)}: {error.strerror}") from None
        try:
            if made:
                os.fchmod(fd, 0o666)
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                raise EncipherError(
                    f"{self.shown_of(LOCK)}: not a regular file")
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise EncipherError(
                    f"{self.shown}: another run is writing into it") from None
        except BaseException:
            os.close(fd)
            raise
        return fd

    def mode_of(self, name: str) -> Optional[int]:
        """The permission bits an output is to have: those of the file it
        replaces, as a shell's > keeps them, but set-user-ID and
        set-group-ID, which a write clears; else 0666 less the umask."""
        try:
            status = os.stat(name, dir_fd=self.fd)
        except OSError:
            return None
        if not stat.S_ISREG(status.st_mode):
            return None
        return stat.S_IMODE(status.st_mode) & ~(stat.S_ISUID | stat.S_ISGID)

    def sync(self) -> None:
        """Syncs the directory, and the parent of each directory the run
        made, so that after a power loss every name the run gave is
        there. RuntimeError names the directory that failed."""
        assert self.fd is not None
        try:
            os.fsync(self.fd)
        except OSError as error:
            raise RuntimeError(f"{self.shown}: {error.strerror}") from None
        for made in self.made:
            parent = os.path.dirname(made)
            try:
                _sync(parent, os.O_RDONLY | os.O_DIRECTORY)
            except PermissionError:
                # A parent we may write but not read (mode 0733) cannot be
                # opened to sync it: the whole system's sync covers it.
                os.sync()
            except OSError as error:
                raise RuntimeError(f"{parent}: {error.strerror}") from None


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
        length = sum(stridecipher.output_size(piece, stride, hex)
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
    flags by its path, or by name in the directory open as directory;
    never of what a symbolic link put in its place leads to."""
    try:
        fd = os.open(target.path if name is None else name,
                     flags | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
    except OSError as error:
        if error.errno == errno.ELOOP:
            raise _changed(target.shown) from None
        raise RuntimeError(f"{target.path}: {error.strerror}") from None
    try:
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode) or \
                (status.st_ino, status.st_size) != (target.inode, target.size):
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


def _write_block(source: _Source, start: int, end: int, target: _Target,
                 at: int, length: int, stride: int, hex: bool) -> int:
    """Runs on a worker: enciphers the input [start, end) once, read a
    piece at a time, and writes its output into the temporary at offset
    at, where it must take length bytes. Its two buffers serve the whole
    block. An error names the input where reading failed, the output where
    writing did."""
    encipherer = stridecipher.Encipherer(stride, hex)
    buffer = bytearray(PIECE)
    room = bytearray(ROOM)
    written = 0
    fd = _open_source(source)
    try:
        out = _open_target(target, os.O_WRONLY)
        try:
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
    return length


def _lay_out(directory: int, name: str, total: int, mode: Optional[int],
             shown: str) -> tuple[int, int]:
    """The temporary output name in the directory open as directory, of
    its whole size, readable and writable by its owner alone while it is
    written. Returns its inode, and the mode it is to have, as a shell's
    redirection makes a file: that of the file it replaces, else 0666 less
    the umask. shown is the output's name, for an error."""
    try:
        fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_EXCL |
                     os.O_NOFOLLOW | os.O_CLOEXEC, 0o666, dir_fd=directory)
        try:
            status = os.fstat(fd)
            os.fchmod(fd, 0o600)
            os.ftruncate(fd, total)
        finally:
            os.close(fd)
    except OSError as error:
        raise RuntimeError(f"{shown}: {error.strerror}") from None
    made = stat.S_IMODE(status.st_mode)
    return status.st_ino, made if mode is None else mode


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


def _seal(directory: int, name: str, target: _Target, mode: int) -> None:
    """Gives the written temporary name in the directory open as directory
    its mode and syncs it, once it is checked to be the file laid out,
    through one descriptor opened while the file is still its owner's to
    read: the mode may deny its owner that."""
    fd = _open_target(target, os.O_RDONLY, directory, name)
    try:
        os.fchmod(fd, mode)
        os.fsync(fd)
    except OSError as error:
        raise RuntimeError(f"{target.shown}: {error.strerror}") from None
    finally:
        os.close(fd)


def _sync(path: str, flags: int) -> None:
    fd = os.open(path, flags | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _run(client: Any, inputs: Sequence[_Input], out: _OutDir, blocksize: int,
         stride: int, hex: bool, progress: bool,
         last: Optional[Callable[[], None]] = None) -> list[str]:
    """Enciphers the inputs into out on the client's cluster; calls last,
    where given, just before the last output is given its name."""
    assert out.fd is not None
    run = uuid.uuid4().hex[:12]
    measures = []
    for index, given in enumerate(inputs):
        measures.append([
            client.submit(_measure_block, given.source, offset, blocksize,
                          stride, hex, key=f"measure-{run}-{index}-{n}",
                          pure=False, retries=2)
            for n, offset in enumerate(range(0, given.size, blocksize))])
    temporaries: list[str] = []
    targets: list[_Target] = []
    modes: list[int] = []
    writes: list[list[Any]] = []
    written: list[str] = []
    try:
        for index, given in enumerate(inputs):
            blocks = client.gather(measures[index])
            _check_blocks(blocks, given.size, given.shown)
            name = f"{PREFIX}{run}.{index}.tmp"
            total = sum(length for _, _, length in blocks)
            shown = out.shown_of(given.name)
            temporaries.append(name)
            inode, mode = _lay_out(out.fd, name, total,
                                   out.mode_of(given.name), shown)
            target = _Target(os.path.join(out.path, name), shown, inode,
                             total)
            targets.append(target)
            modes.append(mode)
            at = 0
            file_writes = []
            for n, (start, end, length) in enumerate(blocks):
                file_writes.append(client.submit(
                    _write_block, given.source, start, end, target, at, length,
                    stride, hex, key=f"write-{run}-{index}-{n}", pure=False,
                    retries=2))
                at += length
            writes.append(file_writes)
        if progress:
            from contextlib import redirect_stdout

            from distributed import progress as progress_bar

            # Blocks written: 100% is every output whole.
            with redirect_stdout(sys.stderr):
                progress_bar([w for ws in writes for w in ws])
        for index, (given, target) in enumerate(zip(inputs, targets)):
            client.gather(writes[index])
            _check_named(given.source)
            _seal(out.fd, temporaries[index], target, modes[index])
            if last is not None and index == len(inputs) - 1:
                last()
            try:
                os.replace(temporaries[index], given.name,
                           src_dir_fd=out.fd, dst_dir_fd=out.fd)
            except OSError as error:
                raise RuntimeError(
                    f"{target.shown}: {error.strerror}") from None
            written.append(os.path.join(out.path, given.name))
        temporaries.clear()
        out.sync()
    except (OSError, RuntimeError) as error:
        raise EncipherError(str(error)) from None
    except ImportError as error:
        raise EncipherError(f"a worker lacks the stridecipher Python "
                            f"package: {error}") from None
    except EncipherError:
        raise
    except Exception as error:  # what the engine raised: a killed worker
        raise EncipherError(f"{type(error).__name__}: {error}") from None
    finally:
        for name in temporaries:
            try:
                os.unlink(name, dir_fd=out.fd)
            except OSError:
                pass
        client.cancel([m for ms in measures for m in ms] +
                      [w for ws in writes for w in ws])
    return written


def _encipher(client: Any, inputs: Sequence[_Input], out_dir: Path,
              stride: int, hex: bool, blocksize: int, progress: bool,
              last: Optional[Callable[[], None]] = None) -> list[str]:
    """encipher_files on checked arguments, its client given; last as
    _run calls it."""
    with _OutDir(out_dir, inputs) as out:
        return _run(client, inputs, out, blocksize, stride, hex, progress,
                    last)


def local_client(threads: Optional[int] = None) -> Any:
    """A client of a cluster of one worker in this process with threads
    threads (default: one per processor this process may run on): the
    tasks release the GIL while they work, so its threads do what worker
    processes would, and it starts in a fraction of the time. Its logs
    would repeat each failure on standard error, and the engine warns when
    its HTTP port is taken: both are silenced. It runs no statistical
    profiler, which could hang it for good (below)."""
    import logging
    import warnings

    import dask
    from distributed import Client, LocalCluster

    warnings.filterwarnings("ignore", message="Port .* is already in use")
    # Dask's profiler calls sys._current_frames() every 10 ms. In Python
    # 3.11 that call can collect garbage while it holds the interpreter's
    # lock of threads; a finalizer that lets the GIL go then deadlocks it
    # with the next such call (CPython issue 106883), as many task threads
    # in one process make likely. Read as the cluster and client start.
    with dask.config.set({"distributed.worker.profile.enabled": False}):
        cluster = LocalCluster(
            n_workers=1,
            threads_per_worker=threads or len(os.sched_getaffinity(0)),
            processes=False, dashboard_address=None,
            silence_logs=logging.CRITICAL)
        try:
            return Client(cluster)
        except BaseException:
            cluster.close()
            raise


def encipher_files(paths: Sequence[Path], out_dir: Path,
                   stride: SupportsIndex, *,
                   hex: bool = False, client: Any = None,
                   blocksize: Union[int, str] = BLOCKSIZE,
                   threads: Optional[int] = None,
                   progress: bool = False) -> list[str]:
    """Enciphers files of lines on a Dask cluster: writes OUT_DIR/<each
    file's name>, byte for byte what `stridecipher -a -s STRIDE [-x] <
    FILE` writes, and returns their paths, in order, under out_dir as the
    kernel resolves it (its symbolic links followed).

      paths      the files: regular files, no two of one name
      out_dir    the directory of the outputs, made if missing
      stride     an int from -2**31 to 2**31 - 1
      hex        the 100 bytes of each record as hex digits and a newline
      client     a distributed.Client; None: a cluster of threads in this
                 process (threads of them, default one per processor),
                 closed again at the end
      blocksize  the bytes of a block, an int or a size such as "1GiB";
                 one below 64KiB is raised to it
      progress   a progress bar of the blocks written, on standard error

    Raises TypeError or ValueError for a wrong argument, and EncipherError
    for a failure, its message one line; what bears an output's name then
    is an earlier file or a whole output. Nothing that is, or leads to, an
    input is ever written, truncated or removed. An interruption
    (KeyboardInterrupt) removes this run's temporary files first."""
    stride = check_stride(stride)
    blocksize = check_blocksize(blocksize)
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a sequence of paths, not one path")
    inputs = _check_inputs(paths)
    own = client is None
    if own:
        if threads is not None and not 1 <= threads <= MAX_THREADS:
            raise ValueError(f"threads must be 1 to {MAX_THREADS}")
        client = local_client(threads)
    try:
        return _encipher(client, inputs, out_dir, stride, hex, blocksize,
                         progress)
    finally:
        if own:
            cluster = client.cluster
            client.close()
            cluster.close()
