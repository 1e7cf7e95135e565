"""The files path of stridecipher.cluster: encipher_files, its tasks and
its command line's engine.

How encipher_files works. The client plans and directs; it deals in
names, sizes, offsets and order, never in output. A file no larger than
a block goes whole: such files are packed, in order, into tasks of about
a block's worth, and a task writes each into a temporary of its own
beside its output (OUT_DIR/<folder>/.stridecipher.RUN.N.ATTEMPT.tmp), a
batch of them at a time, syncs the batch's at once, and gives each its
mode and its name. A larger file is cut into blocks, each cut moved to
the next newline, as Dask's read_bytes moves it. A first task for each
block reads it, finds its bounds and counts the size of its output
(stridecipher.output_size, at the speed of a memory scan); from the
sizes the client lays out the output's temporary, of its whole size; a
second task for each block reads it again, enciphers it once into a
buffer used again and again, and writes the output at the block's offset
with pwrite, checking that it wrote the size counted, and syncs it. Once
every block of a file is written, the client syncs the file and renames
it. The tasks run on threads of this process, or on a Dask client's
workers. Once every task has ended, the client syncs each folder of an
output, and the parent of each directory it made.

Why it is exact under retries. Every task is a function of its block or
its files: one run again, or a half-done one whose worker died, writes
the same bytes at the same offsets, or the same files whole into
temporaries of its own, so whatever attempts ran, each output ends
written whole. A rename comes after every byte of its file is written
and synced, so nothing but a whole output ever bears a file's name. An
interrupted run leaves .stridecipher.*.tmp files, which the next run into
their folders clears; a lock (OUT_DIR/.stridecipher.lock) keeps a second
run out while one runs.

Files by identity, not by name. Inputs and OUT_DIR are taken as the
kernel resolves them, so the planned paths hold no link; a walk of a
tree opens each folder from the top's descriptor, and OUT_DIR's folders
are found and made within their parents' descriptors, to any depth. The
plan records each input's device, inode, size and modification time, and
every task opens it by its planned path following no link on the way
(openat2's RESOLVE_NO_SYMLINKS, or a component at a time) and checks
them on its own descriptor when it opens the input and after it has
read it, the device where the task sees the client's devices;
temporaries are opened the same way, or within their folder's
descriptor, and checked by device, inode and size in each task and
before the rename. A difference fails the run: "FILE: changed during the
run". Leftovers are removed only where no run holds a lock at or above
their folder, each within its folder's descriptor.

What the storage must offer: OUT_DIR and every file at the same paths on
the client and every worker, as the client resolves them (a local disk
for a local cluster, a shared filesystem for a cluster of machines),
writes at offsets into one file from several hosts that a close makes
visible to the others (NFS's close-to-open, a cluster filesystem), an
atomic rename within OUT_DIR, and for the lock, flock.
"""

import contextlib
import ctypes
import errno
import fcntl
import functools
import operator
import os
import re
import resource
import stat
import sys
import threading
import time
import uuid
import warnings
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent import futures
from typing import TYPE_CHECKING, Any, NamedTuple, Optional, SupportsIndex, \
    Union

import stridecipher

if TYPE_CHECKING:
    import decimal

from .phases import Phase, Run, goes_on

# A path, as os takes one.
Path = Union[str, os.PathLike[str]]

__all__ = ["EncipherError", "EncipherWarning", "encipher_files"]

# The temporary outputs are PREFIX + RUN.N.tmp; the lock is LOCK.
PREFIX = ".stridecipher."
LOCK = ".stridecipher.lock"
# The default size of a block, and the least: below it a block's two tasks
# cost the scheduler more than the worker's enciphering of it.
BLOCKSIZE = 64 << 20
MIN_BLOCKSIZE = 64 << 10
# The largest size of a file, and so of a block: an off_t's.
MAX_SIZE = 2**63 - 1
MAX_THREADS = 256
# What a task reads at a time, into a buffer of its own; and what its
# output buffer holds: a few writes per mebibyte of input.
PIECE = 1 << 20
ROOM = 4 << 20
# What opening, syncing and renaming a file costs beyond its bytes, counted
# as bytes, where small files are packed into tasks (Spark's
# openCostInBytes); and the tasks a thread should have at least, so that
# the last to end is a small part of the run.
OPEN_COST = 256 << 10
TASKS_PER_THREAD = 4
# Files written whole are synced a batch at a time, on up to SYNCERS
# threads at once, so that the filesystem commits their syncs together (a
# journal's group commit) rather than one after another, each behind the
# renames before it. A batch holds up to MAX_BATCH temporaries open, each
# with its folder's descriptor at most, and the batches of one process's
# threads half the descriptors it may open.
SYNCERS = 32
MAX_BATCH = 64


class EncipherWarning(UserWarning):
    """What a run took otherwise than it was given, and went on: an
    absolute listed path, whose output lands at its path less the leading
    "/". Python shows each once; the command, in one line of its own."""


class EncipherError(Exception):
    """A failure of encipher_files, said in one line: an input that cannot
    be read or cut into blocks, an output that would replace an input, a
    second run into the same directory, a worker without this package, or
    a failed read or write of a block. Nothing bears an output's name but
    whole outputs. A control character that a name holds is written as
    Python writes it in a string (\\n, \\r, \\x1b), so that the message
    stays one line and does not move a terminal's cursor."""

    def __init__(self, message: str) -> None:
        super().__init__(one_line(message))


_CONTROLS = re.compile(r"[\x00-\x1f\x7f]")


def one_line(text: str) -> str:
    """text with each control character written as Python writes it in a
    string (\\n, \\x1b): one line that moves no terminal's cursor."""
    return _CONTROLS.sub(lambda match: repr(match[0])[1:-1], text)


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


def check_hex(hex: object) -> bool:
    """hex as a bool, from a bool, numpy's bool_ or None (False), as the
    module takes it: TypeError for anything else, before a run makes
    anything or a task is sent."""
    if hex is None or isinstance(hex, bool):
        return bool(hex)
    kind = type(hex)
    if kind.__name__ == "bool_" and kind.__module__ == "numpy":
        return bool(hex)
    raise TypeError(f"hex must be a bool, not {kind.__name__!r}")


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
    is raised to it. ValueError for none above 0, or one above MAX_SIZE
    (a file's largest size), such as "1e400"; TypeError for what is
    neither an int nor a str."""
    value: Union[int, "decimal.Decimal"] = 0
    if isinstance(blocksize, str):
        import decimal  # for a size given as text alone: it costs a start

        match = _SIZE.fullmatch(blocksize)
        if match and match[2].lower() in _UNITS:
            # As a decimal, which a float would make inf for 1e400, compared
            # before it is made an int of as many digits.
            value = decimal.Decimal(match[1]) * _UNITS[match[2].lower()]
    else:
        try:
            if isinstance(blocksize, bool):
                raise TypeError
            value = operator.index(blocksize)
        except TypeError:
            raise TypeError(f"blocksize must be an int or a str, not "
                            f"{type(blocksize).__name__!r}") from None
    if value < 1:
        raise ValueError(f"not a positive size: {blocksize!r}")
    if value > MAX_SIZE:
        raise ValueError(f"a size above {MAX_SIZE} bytes: {blocksize!r}")
    return max(int(value), MIN_BLOCKSIZE)


class _Source(NamedTuple):
    """An input as a task opens it: its path as the client's kernel
    resolved it, the name it was given, and what identifies the file that
    was planned. Its device is compared where the task sees the device of
    anchor, the output directory (its path and the device the client saw
    it on), as the client does: on threads of the client, and on a worker
    of the same host or of the same device numbers."""
    path: str
    shown: str
    inode: int
    size: int
    mtime_ns: int
    device: int = -1
    anchor: Optional[tuple[str, int]] = None


class _Target(NamedTuple):
    """A temporary output as a task opens it: its path, the output's name
    for errors, its inode and its size, laid out whole; its device as
    _Source compares it."""
    path: str
    shown: str
    inode: int
    size: int
    device: int = -1
    anchor: Optional[tuple[str, int]] = None


# Whether the devices a process sees are the client's, by anchor; the
# client's own anchors are set when it plans.
_DEVICES: dict[tuple[str, int], bool] = {}


def _same_devices(anchor: Optional[tuple[str, int]]) -> bool:
    """Whether this process sees the folder anchor (a path and the device
    the client saw it on) on the same device, so that devices compare:
    asked once a process, through no symbolic link."""
    if anchor is None:
        return False
    known = _DEVICES.get(anchor)
    if known is None:
        try:
            fd = _open_resolved(anchor[0], os.O_PATH | os.O_NOFOLLOW)
            try:
                known = os.fstat(fd).st_dev == anchor[1]
            finally:
                os.close(fd)
        except OSError:
            known = False
        _DEVICES[anchor] = known
    return known


# openat2(2), where the kernel has it: its number on every Linux, its
# RESOLVE_ flags, and whether it answered (None: not yet asked).
_SYS_OPENAT2 = 437
_RESOLVE_NO_MAGICLINKS = 0x02
_RESOLVE_NO_SYMLINKS = 0x04
_RESOLVE_BENEATH = 0x08
_OPENAT2: Optional[bool] = None if sys.platform.startswith("linux") else False
# What one openat2 call takes of a path at most, well within PATH_MAX.
_CHUNK = 3072


class _OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64),
                ("resolve", ctypes.c_uint64)]


# syscall(2), once asked for.
_LIBC: Any = None
_HOW_SIZE = ctypes.sizeof(_OpenHow)


def _openat2(at: int, path: str, flags: int, resolve: int) -> Optional[int]:
    """openat2(at, path, flags, resolve): a descriptor, or None where the
    kernel lacks it (or a filter refuses it); OSError for its failure."""
    global _OPENAT2, _LIBC
    if _OPENAT2 is False:
        return None
    if _LIBC is None:
        # Each argument its C type, the number and the folder as longs.
        call = ctypes.CDLL(None, use_errno=True).syscall
        call.restype = ctypes.c_long
        call.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_char_p,
                         ctypes.c_void_p, ctypes.c_size_t]
        _LIBC = call
    how = _OpenHow(flags, 0, resolve)
    fd = _LIBC(_SYS_OPENAT2, at, os.fsencode(path), ctypes.byref(how),
               _HOW_SIZE)
    if fd >= 0:
        _OPENAT2 = True
        return int(fd)
    number = ctypes.get_errno()
    if _OPENAT2 is None and number in (errno.ENOSYS, errno.EPERM,
                                       errno.E2BIG, errno.EINVAL):
        _OPENAT2 = False
        return None
    raise OSError(number, os.strerror(number), path)


def _open_at(at: int, path: str, flags: int) -> int:
    """Opens path with flags, from the folder open as at where path is
    relative (and beneath it), following no symbolic link on the way:
    openat2 with RESOLVE_NO_SYMLINKS where the kernel has it, else a
    component at a time with O_NOFOLLOW; a path longer than PATH_MAX a
    part at a time. ELOOP or ENOTDIR where a link lies on the way."""
    flags |= os.O_CLOEXEC
    resolve = _RESOLVE_NO_SYMLINKS | _RESOLVE_NO_MAGICLINKS
    if len(os.fsencode(path)) < _CHUNK and _OPENAT2 is not False:
        # What nearly every call is: one openat2.
        fd = _openat2(at, path or ".", flags, resolve if path.startswith(
            os.sep) else resolve | _RESOLVE_BENEATH)
        if fd is not None:
            return fd
    parts = [part for part in path.split(os.sep) if part]
    if os.path.isabs(path):
        base = os.sep
    else:
        base = ""
        resolve |= _RESOLVE_BENEATH
    # The path cut into pieces of up to _CHUNK bytes, at separators: bytes
    # as the kernel counts them, not characters, of which one may take
    # four.
    pieces: list[list[str]] = [[]]
    length = 0
    for part in parts:
        size = len(os.fsencode(part)) + 1
        if pieces[-1] and length + size > _CHUNK:
            pieces.append([])
            length = 0
        pieces[-1].append(part)
        length += size
    here = at
    try:
        for n, piece in enumerate(pieces):
            last = n == len(pieces) - 1
            how = flags if last else \
                os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC
            text = (base if n == 0 else "") + os.sep.join(piece) or "."
            below = _openat2(here, text, how, resolve)
            if below is None:
                below = _walk_open(here, base if n == 0 else "", piece, how)
            # Moved on before the close, so that an interrupt just after it
            # leaves here naming no closed descriptor for the cleanup to
            # close again (another thread's by then, maybe).
            above, here = here, below
            if above != at:
                os.close(above)
            resolve |= _RESOLVE_BENEATH
    except BaseException:
        if here != at:
            os.close(here)
        raise
    return here


def _walk_open(at: int, base: str, parts: list[str], flags: int) -> int:
    """Opens the components parts from at (from base, "/", where given) a
    component at a time, none followed where it is a link."""
    here = os.open(base, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC) \
        if base else at
    try:
        for n, part in enumerate(parts):
            if n == len(parts) - 1:
                below = os.open(part, flags | os.O_NOFOLLOW, dir_fd=here)
            else:
                below = os.open(part, os.O_PATH | os.O_DIRECTORY |
                                os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=here)
            above, here = here, below
            if above != at:
                os.close(above)
        if not parts:
            below = os.open(".", flags, dir_fd=here)
            above, here = here, below
            if above != at:
                os.close(above)
    except BaseException:
        if here != at:
            os.close(here)
        raise
    return here


def _open_resolved(path: str, flags: int) -> int:
    """Opens the absolute path, one the client's kernel resolved (so with
    no link on it), with flags, following no symbolic link."""
    return _open_at(-100, path, flags)


def _changed(shown: str) -> RuntimeError:
    return RuntimeError(f"{shown}: changed during the run")


def _open_source(source: _Source) -> int:
    """A descriptor of the input that was planned, or RuntimeError: the
    path may now name another file, or the file may have been written."""
    try:
        # Without waiting, as an open of a FIFO put in its place would; no
        # link followed on the way, so that a folder swapped for one leads
        # nowhere else.
        fd = _open_resolved(source.path, os.O_RDONLY | os.O_NOFOLLOW |
                            os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as error:
        if error.errno in (errno.ELOOP, errno.ENOTDIR, errno.EXDEV):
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
        if len(os.fsencode(source.path)) < _CHUNK:
            status = os.lstat(source.path)
        else:
            folder, name = os.path.split(source.path)
            fd = _open_resolved(folder, os.O_PATH | os.O_DIRECTORY)
            try:
                status = os.lstat(name, dir_fd=fd)
            finally:
                os.close(fd)
    except OSError as error:
        raise RuntimeError(f"{source.shown}: {error.strerror}") from None
    if not _planned(status, source):
        raise _changed(source.shown)


def _planned(status: os.stat_result, source: _Source) -> bool:
    """Whether status is that of the input that was planned: its device
    too, where this process sees the client's devices."""
    return stat.S_ISREG(status.st_mode) and \
        (status.st_ino, status.st_size, status.st_mtime_ns) == \
        (source.inode, source.size, source.mtime_ns) and \
        (status.st_dev == source.device or not _same_devices(source.anchor))


def _check_source(fd: int, source: _Source) -> None:
    """Raises RuntimeError where fd is not, or is no longer, the input that
    was planned: checked where it is opened and after it is read, so that
    a file rewritten meanwhile is caught whenever its bytes were read."""
    if not _planned(os.fstat(fd), source):
        raise _changed(source.shown)


class _Folder(NamedTuple):
    """A directory of outputs as a task opens it: its path, what an error
    calls it, and its inode as the client made or found it; its device as
    _Source compares it."""
    path: str
    shown: str
    inode: int
    device: int = -1
    anchor: Optional[tuple[str, int]] = None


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


class _Input:
    """A file to encipher: the name it was given, its output's path within
    the output directory (rel), the path to it as the kernel resolves its
    name, and what it is. real and status, where given, are those that a
    walk of a real directory found, so that they are not asked again."""

    def __init__(self, shown: str, rel: str, real: Optional[str] = None,
                 status: Optional[os.stat_result] = None) -> None:
        self.shown = shown
        self.rel = rel
        self.name = os.path.basename(rel)
        not_regular = EncipherError(
            f"{shown}: not a regular file, so it cannot be cut into blocks; "
            f"use stridecipher -as STRIDE < {shown}")
        try:
            if real is None or status is None:
                # What it is before it is opened: an open alone can act on
                # a device (a tape rewinds).
                named = os.stat(shown)
                if not stat.S_ISREG(named.st_mode):
                    raise not_regular
                # The path the workers open: symbolic links followed and
                # ".." taken after them, as the kernel does, not by string
                # rules.
                real = os.path.realpath(shown)
                status = os.lstat(real)
                if (status.st_dev, status.st_ino) != \
                        (named.st_dev, named.st_ino):
                    raise EncipherError(str(_changed(shown)))
            if status.st_size == 0:
                # Without waiting, as an open of a FIFO would, for a writer.
                fd = _open_resolved(real, os.O_RDONLY | os.O_NOFOLLOW |
                                    os.O_NONBLOCK | os.O_NOCTTY)
                try:
                    if os.read(fd, 1):
                        raise EncipherError(
                            f"{shown}: its size is not known before it is "
                            f"read (a file of /proc?); use stridecipher -as "
                            f"STRIDE < {shown}")
                finally:
                    os.close(fd)
        except OSError as error:
            raise EncipherError(f"{shown}: {error.strerror}") from None
        self.path = real
        self.size = status.st_size
        self.identity = (status.st_dev, status.st_ino)
        # Its anchor is the output directory's, once that is open.
        self.source = _Source(real, shown, status.st_ino, status.st_size,
                              status.st_mtime_ns, status.st_dev)


def _walk(top: str, rel: str,
          skip: Optional[tuple[int, int]] = None) -> list[_Input]:
    """The regular files below the directory top, in the order of their
    names, each with its output at rel joined to its path within top.
    Symbolic links and special files are passed over, as are the run's own
    files (PREFIX*) that an earlier run into top left, and the directory
    whose device and inode are skip: the outputs', where it lies within.
    Each folder below top is opened from top's descriptor, following no
    symbolic link, to any depth, and must be the one that was listed: one
    swapped for a link meanwhile is a change."""
    found: list[_Input] = []
    real_top = os.path.realpath(top)
    try:
        top_fd = os.open(real_top, os.O_RDONLY | os.O_DIRECTORY |
                         os.O_CLOEXEC)
    except OSError as error:
        raise EncipherError(f"{top}: {error.strerror}") from None
    try:
        # Each directory as given, within top, its output's folder, and
        # its device and inode as listed (None for top).
        stack: list[tuple[str, str, str, Optional[tuple[int, int]]]] = [
            (top, "", rel, None)]
        while stack:
            shown, inner, within, listed = stack.pop()
            folders = _list_folder(top_fd, shown, inner, within, listed, skip,
                                   real_top, found)
            stack.extend(reversed(folders))
    finally:
        os.close(top_fd)
    return found


def _list_folder(top_fd: int, shown: str, inner: str, within: str,
                 listed: Optional[tuple[int, int]],
                 skip: Optional[tuple[int, int]], real_top: str,
                 found: list[_Input]
                 ) -> list[tuple[str, str, str, tuple[int, int]]]:
    """Lists the folder inner of the walk's top, open as top_fd: adds its
    regular files to found, and returns its folders, as _walk's stack
    holds them."""
    try:
        fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC,
                     dir_fd=top_fd) if not inner else \
            _open_at(top_fd, inner, os.O_RDONLY | os.O_DIRECTORY |
                     os.O_NOFOLLOW)
    except OSError as error:
        if listed is not None and error.errno in (
                errno.ELOOP, errno.ENOTDIR, errno.ENOENT, errno.EXDEV):
            raise EncipherError(str(_changed(shown))) from None
        raise EncipherError(f"{shown}: {error.strerror}") from None
    folders = []
    try:
        status = os.fstat(fd)
        if listed is not None and (status.st_dev, status.st_ino) != listed:
            raise EncipherError(str(_changed(shown)))
        # What each entry is, as it is listed.
        listing = []
        with os.scandir(fd) as scan:
            for entry in scan:
                if entry.name.startswith(PREFIX):
                    continue
                path = os.path.join(shown, entry.name)
                try:
                    if entry.is_dir(follow_symlinks=False) or \
                            entry.is_file(follow_symlinks=False):
                        listing.append((entry.name, path, entry.stat(
                            follow_symlinks=False)))
                except OSError as error:
                    raise EncipherError(
                        f"{path}: {error.strerror}") from None
        for name, path, child in sorted(listing):
            inside = os.path.join(within, name) if within else name
            below = os.path.join(inner, name) if inner else name
            if stat.S_ISDIR(child.st_mode):
                identity = (child.st_dev, child.st_ino)
                if identity != skip:
                    folders.append((path, below, inside, identity))
            elif stat.S_ISREG(child.st_mode):
                found.append(_Input(path, inside,
                                    os.path.join(real_top, below), child))
    except OSError as error:
        raise EncipherError(f"{shown}: {error.strerror}") from None
    finally:
        os.close(fd)
    return folders


def _path_text(path: Path) -> str:
    """A path given as a str, bytes or a path object, as a str (bytes as
    os.fsdecode takes them); TypeError for anything else."""
    try:
        return os.fsdecode(os.fspath(path))
    except TypeError:
        raise TypeError(f"a path must be a str, bytes or os.PathLike, not "
                        f"{type(path).__name__!r}") from None


def _relative(listed: str) -> str:
    """A listed path as the path of its output within the output
    directory, an absolute one less its leading "/" as tar takes it, said
    once (an EncipherWarning); EncipherError where it would leave it."""
    if os.path.isabs(listed):
        warnings.warn("removing the leading '/' from listed paths",
                      EncipherWarning, stacklevel=3)
    rel = os.path.normpath(listed.lstrip(os.sep) or os.curdir)
    if rel == os.pardir or rel.startswith(os.pardir + os.sep):
        raise EncipherError(f"{listed}: climbs out with '..', so its output "
                            f"would leave the output directory")
    return "" if rel == os.curdir else rel


# A name of one of this process's own descriptors.
_OWN_DESCRIPTOR = re.compile(r"/(?:dev|proc/self)/fd/\d+")


def _listed(files_from: Union[Path, Iterable[Path]], null: bool) -> list[str]:
    """The paths that files_from lists: a list's file ("-": standard
    input, which may be a pipe), a path a line or, with null,
    NUL-separated; or the paths themselves. Empty names are passed over. A
    list's file that is not a regular file (a FIFO, a device) is refused,
    never waited on, but for a pipe of this process's own, named as one
    of its descriptors (/dev/fd/N, as a shell's <(...) names it)."""
    if not isinstance(files_from, (str, bytes, os.PathLike)):
        return [_path_text(path) for path in files_from]
    name = os.fsdecode(os.fspath(files_from))
    try:
        if name == "-":
            data = sys.stdin.buffer.read()
        else:
            # Without waiting, as an open of a FIFO would, for a writer.
            fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY |
                         os.O_CLOEXEC)
            with open(fd, "rb") as f:
                mode = os.fstat(fd).st_mode
                if stat.S_ISFIFO(mode) and _OWN_DESCRIPTOR.fullmatch(name):
                    os.set_blocking(fd, True)
                elif not stat.S_ISREG(mode):
                    raise EncipherError(
                        f"the list of files {name}: not a regular file (a "
                        f"pipe is read as '-', or as /dev/fd/N)")
                data = f.read()
    except OSError as error:
        raise EncipherError(
            f"the list of files {name}: {error.strerror}") from None
    return [os.fsdecode(entry)
            for entry in data.split(b"\0" if null else b"\n") if entry]


def _check_inputs(paths: Sequence[Path],
                  files_from: Union[Path, Iterable[Path], None] = None,
                  null: bool = False,
                  out_dir: Optional[Path] = None) -> list[_Input]:
    """The inputs: each FILE with its output at its name; each directory's
    regular files with theirs at their paths within it; each listed path
    with its output at that path. Each readable, cut into blocks, and of
    an output of its own that bears no name of the run's own files and is
    not the folder of another output. A walk passes over out_dir, where it
    lies within a directory given: an earlier run's outputs are not
    inputs."""
    skip = None
    if out_dir is not None:
        try:
            status = os.stat(out_dir)
            skip = (status.st_dev, status.st_ino)
        except OSError:
            pass
    inputs = []
    given: list[tuple[str, Optional[str]]] = [(_path_text(path), None)
                                              for path in paths]
    if files_from is not None:
        given += [(path, _relative(path)) for path in
                  _listed(files_from, null)]
    for shown, rel in given:
        if "\0" in shown:
            raise EncipherError(f"{shown}: a name cannot hold a NUL byte")
        try:
            is_dir = stat.S_ISDIR(os.stat(shown).st_mode)
        except OSError as error:
            raise EncipherError(f"{shown}: {error.strerror}") from None
        if is_dir:
            inputs += _walk(shown, rel or "", skip)
        else:
            if rel is None:
                rel = os.path.basename(shown)
            if os.path.basename(rel).startswith(PREFIX):
                raise EncipherError(
                    f"{shown}: its output would bear a name of the run's "
                    f"own ({PREFIX}*); rename it")
            inputs.append(_Input(shown, rel))
    owners: dict[str, _Input] = {}
    for one in inputs:
        other = owners.setdefault(one.rel, one)
        if other is not one and other.path != one.path:
            raise EncipherError(
                f"{one.shown}: its output would be that of another input, "
                f"{other.shown}: both at {one.rel} in the output directory")
    # The same file given twice is taken once.
    inputs = list(owners.values())
    for one in inputs:
        folder = os.path.dirname(one.rel)
        while folder:
            if folder in owners:
                raise EncipherError(
                    f"{owners[folder].shown}: its output {folder} would be "
                    f"the folder of the output of {one.shown}")
            folder = os.path.dirname(folder)
    return inputs


def _open_out(shown: str) -> tuple[int, str, list[tuple[int, str]]]:
    """Opens the output directory shown, making what is missing of it as
    mkdir -p does, from the folder above by descriptor, a component at a
    time and to any depth. A symbolic link on the way is followed, as the
    kernel would, but one in a folder that others may write (writable by
    its group or by all) whose owner is neither this user nor the folder's
    is refused, whatever fs.protected_symlinks says; and nothing is made
    where a link leads, as mkdir -p makes nothing through one. Returns the
    directory's descriptor, its path with no link in it, and descriptors
    (O_PATH) of the folders above it that gained a directory, to sync,
    with their paths; those past SYNC_LATER (or a LATER_PART of the
    descriptors it may open) are synced at once."""
    if not shown:
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT))
    user = os.geteuid()
    later = min(SYNC_LATER, _open_limit() // LATER_PART)
    path_flags = os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC
    if os.path.isabs(shown):
        at, real = os.open(os.sep, path_flags), os.sep
    else:
        at, real = os.open(os.curdir, path_flags), os.getcwd()
    # The components to go through, last first, each with whether it was
    # given (else it comes from a link).
    parts = [(part, True) for part in reversed(shown.split(os.sep)) if part]
    # What an error calls the component, as given; links followed so far.
    given = os.sep if os.path.isabs(shown) else ""
    links = 0
    parents: list[tuple[int, str]] = []
    try:
        while parts:
            name, mine = parts.pop()
            if mine:
                given = os.path.join(given, name)
            if name == os.curdir:
                continue
            if name == os.pardir:
                below = os.open(os.pardir, path_flags, dir_fd=at)
                above, at, real = at, below, os.path.dirname(real)
                os.close(above)
                continue
            try:
                below = os.open(name, path_flags | os.O_NOFOLLOW, dir_fd=at)
            except FileNotFoundError:
                if not mine:
                    raise
                try:
                    os.mkdir(name, dir_fd=at)
                except FileExistsError:
                    pass  # made meanwhile: opened as found
                else:
                    parents.append((os.dup(at), real))
                    if len(parents) > later:
                        _sync_folder(*parents.pop(0))
                parts.append((name, False))
                continue
            except (NotADirectoryError, OSError) as error:
                if error.errno not in (errno.ENOTDIR, errno.ELOOP):
                    raise
                # The link's owner and its target read from one descriptor
                # of it, so that another's put in its place meanwhile is
                # not followed as the one whose owner was asked.
                link = os.open(name, os.O_PATH | os.O_NOFOLLOW |
                               os.O_CLOEXEC, dir_fd=at)
                try:
                    entry = os.fstat(link)
                    if not stat.S_ISLNK(entry.st_mode):
                        raise NotADirectoryError(
                            errno.ENOTDIR,
                            os.strerror(errno.ENOTDIR)) from None
                    holder = os.fstat(at)
                    if holder.st_mode & (stat.S_IWGRP | stat.S_IWOTH) and \
                            entry.st_uid not in (user, holder.st_uid):
                        raise EncipherError(
                            f"{given}: a symbolic link of another user in a "
                            f"folder that others may write, which the run "
                            f"does not follow") from None
                    target = os.readlink("", dir_fd=link)
                finally:
                    os.close(link)
                links += 1
                if links > 40:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP))
                parts.extend((part, False) for part in
                             reversed(target.split(os.sep)) if part)
                if os.path.isabs(target):
                    below = os.open(os.sep, path_flags)
                    above, at, real = at, below, os.sep
                    os.close(above)
                continue
            # Moved on before the close, as _open_at does.
            above, at, real = at, below, os.path.join(real, name)
            os.close(above)
        fd = os.open(os.curdir, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC,
                     dir_fd=at)
    except BaseException:
        for parent, _ in parents:
            os.close(parent)
        raise
    finally:
        os.close(at)
    return fd, real, parents


def _sync_folder(fd: int, path: str) -> None:
    """Syncs the folder open (O_PATH) as fd, and closes fd; RuntimeError
    names path where it fails."""
    try:
        synced = os.open(os.curdir, os.O_RDONLY | os.O_DIRECTORY |
                         os.O_CLOEXEC, dir_fd=fd)
    except PermissionError:
        # A directory we may write but not read (mode 0733) cannot be opened
        # to sync it: the whole system's sync covers it.
        os.sync()
        return
    except OSError as error:
        raise RuntimeError(f"{path}: {error.strerror}") from None
    finally:
        os.close(fd)
    try:
        os.fsync(synced)
    except OSError as error:
        raise RuntimeError(f"{path}: {error.strerror}") from None
    finally:
        os.close(synced)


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


def _umask() -> int:
    """This process's umask, read without changing it where Linux says it."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


# Where a folder is in the output directory: there, a directory; missing,
# to be made; or neither, refused.
_THERE, _MISSING = "there", "missing"
# The folders above --out that gained a directory whose syncs wait for the
# run's end, at most, and at most this part of the descriptors this
# process may open; and the part that a run holds open for the folders of
# its outputs. With the batches' half, and each thread's input, the rest
# is left to Python and the run's own few.
SYNC_LATER = 64
LATER_PART = 16
HELD_PART = 8


def _open_limit() -> int:
    """The descriptors this process may open, 2**20 at most."""
    try:
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (OSError, ValueError):
        limit = 1024
    if limit == resource.RLIM_INFINITY or limit > 1 << 20:
        limit = 1 << 20
    return limit


def _locked(at: int) -> bool:
    """Whether a run holds the lock in the folder open as at (its
    LOCK_EX), asked without waiting; a lock that is not a regular file is
    none."""
    try:
        fd = os.open(LOCK, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK |
                     os.O_NOCTTY | os.O_CLOEXEC, dir_fd=at)
    except OSError:
        return False
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return False
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    except BlockingIOError:
        return True
    except OSError:
        return False
    finally:
        os.close(fd)
    return False


class _OutDir:
    """The output directory of a run, made as mkdir -p makes it but by
    descriptor (see _open_out), opened once and acted on through that
    descriptor, and held for the run by its lock; and the folders in it
    that the outputs need, found and made each within its parent's
    descriptor without following a symbolic link, and held open (up to a
    part of the descriptors the process may open; the rest opened again
    from the directory's and checked by device and inode). Before anything
    is written or removed in it, every output, every leftover of an
    earlier run and the lock are checked: none may be, or lead to, an
    input, and each must be what the run can replace."""

    def __init__(self, path: Path, inputs: Sequence[_Input],
                 phases: Optional[Run] = None) -> None:
        self.shown = os.fspath(path)
        self.inputs = inputs
        self.phases = phases or Run()
        self.path = ""
        self.fd: Optional[int] = None
        self.lock: Optional[int] = None
        # The folders above the directory that gained one of the run's,
        # open, to sync, and their paths.
        self.parents: list[tuple[int, str]] = []
        # The folders in the directory that the run made, outermost first.
        self.folders_made: list[str] = []
        # Each folder's device and inode, as found or made; those held open
        # (O_PATH), and how many may be.
        self.ids: dict[str, tuple[int, int]] = {}
        self.held: dict[str, int] = {}
        self.room = 0
        # Each output's folder, as a task opens it; each output's mode.
        self.folders: dict[str, _Folder] = {}
        self.modes: dict[str, int] = {}
        self.anchor: Optional[tuple[str, int]] = None

    def __enter__(self) -> "_OutDir":
        try:
            self.fd, self.path, self.parents = _open_out(self.shown)
            status = os.fstat(self.fd)
            self.ids[""] = (status.st_dev, status.st_ino)
            self.anchor = (self.path, status.st_dev)
            _DEVICES[self.anchor] = True
            self.room = _open_limit() // HELD_PART
            where = self._find_folders()
            there = [rel for rel, state in where.items() if state == _THERE]
            leftovers = {rel: self._leftovers(rel) for rel in there}
            self._refuse_inputs(leftovers)
            self._check_entries(where)
            self.phases.enter(Phase.CHECKED)
            self.lock = self._take_lock()
            self.phases.enter(Phase.LOCKED)
            for rel in sorted(rel for rel in where if where[rel] == _MISSING):
                self._make_folder(rel)
            self.phases.enter(Phase.FOLDERS_MADE)
            self._remove_leftovers(leftovers)
            self._plan_outputs()
        except OSError as error:
            self._abandon()
            raise EncipherError(f"{self.shown}: {error.strerror}") from None
        except BaseException:
            self._abandon()
            raise
        return self

    def _abandon(self) -> None:
        """Undoes what a run that failed or was interrupted before its
        tasks made: the folders it made that hold nothing; and closes the
        directory and the lock. A signal from now on cannot cut it short."""
        self.phases.fail()
        if self.fd is not None:
            self.remove_made_folders()
        self.__exit__(None, None, None)

    def __exit__(self, kind: object = None, *exc: object) -> None:
        if kind is not None and self.fd is not None and \
                not goes_on(self.phases.phase):
            # The run ends before every output has its name: at any step
            # from the folders made on, the first task's hand-out among
            # them, and after _run has removed its temporaries.
            self.phases.fail()
            self.remove_made_folders()
        for fd in [self.lock, self.fd, *(fd for fd, _ in self.parents),
                   *self.held.values()]:
            if fd is not None:
                os.close(fd)
        self.lock = self.fd = None
        self.parents = []
        self.held = {}

    def shown_of(self, rel: str) -> str:
        """What an error calls the entry rel of the directory."""
        return os.path.join(self.shown, rel)

    @contextlib.contextmanager
    def _within(self, rel: str) -> Iterator[int]:
        """A descriptor of the folder rel of the directory (the directory's
        own where rel is empty), as found or made: the one held, or one
        opened again from the directory's, following no link, and checked
        by device and inode."""
        assert self.fd is not None
        if not rel:
            yield self.fd
            return
        fd = self.held.get(rel)
        if fd is not None:
            yield fd
            return
        fd = _open_at(self.fd, rel, os.O_PATH | os.O_DIRECTORY |
                      os.O_NOFOLLOW)
        try:
            status = os.fstat(fd)
            if (status.st_dev, status.st_ino) != self.ids.get(rel):
                raise EncipherError(str(_changed(self.shown_of(rel))))
            yield fd
        finally:
            os.close(fd)

    def _hold(self, rel: str, at: int) -> None:
        """Opens the folder rel, whose parent is open as at, without
        following a link, keeps its device and inode, and holds it open
        where there is room."""
        fd = os.open(os.path.basename(rel), os.O_PATH | os.O_DIRECTORY |
                     os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=at)
        status = os.fstat(fd)
        self.ids[rel] = (status.st_dev, status.st_ino)
        if len(self.held) < self.room:
            self.held[rel] = fd
        else:
            os.close(fd)

    def _stat(self, rel: str) -> Optional[os.stat_result]:
        """The entry rel, not followed, or None where there is none."""
        assert self.fd is not None
        if not rel:
            return os.fstat(self.fd)
        with self._within(os.path.dirname(rel)) as at:
            try:
                return os.lstat(os.path.basename(rel), dir_fd=at)
            except FileNotFoundError:
                return None

    def _find_folders(self) -> dict[str, str]:
        """Each folder that an output needs, and its own folders, with
        where it is; a folder that is not a directory is refused, a
        symbolic link too: outputs stay within the directory. Each folder
        there is held as _within finds it."""
        where = {"": _THERE}
        for one in self.inputs:
            folder = os.path.dirname(one.rel)
            chain = []
            while folder not in where:
                chain.append(folder)
                folder = os.path.dirname(folder)
            for rel in reversed(chain):
                parent = os.path.dirname(rel)
                if where[parent] == _MISSING:
                    where[rel] = _MISSING
                    continue
                with self._within(parent) as at:
                    try:
                        status: Optional[os.stat_result] = os.lstat(
                            os.path.basename(rel), dir_fd=at)
                    except FileNotFoundError:
                        status = None
                    if status is None:
                        where[rel] = _MISSING
                    elif stat.S_ISDIR(status.st_mode):
                        where[rel] = _THERE
                        self._hold(rel, at)
                        if self.ids[rel] != (status.st_dev, status.st_ino):
                            raise EncipherError(
                                str(_changed(self.shown_of(rel))))
                    elif stat.S_ISLNK(status.st_mode):
                        raise EncipherError(
                            f"{self.shown_of(rel)}: a symbolic link, which "
                            f"the run does not follow")
                    else:
                        raise EncipherError(f"{self.shown_of(rel)}: "
                                            f"{os.strerror(errno.ENOTDIR)}")
        return where

    def _make_folder(self, rel: str) -> None:
        """Makes the folder rel within its parent's descriptor, and holds
        it."""
        with self._within(os.path.dirname(rel)) as at:
            # Counted as made before it is, so that an interrupt just after
            # the mkdir cannot leave it uncounted.
            self.folders_made.append(rel)
            try:
                os.mkdir(os.path.basename(rel), dir_fd=at)
            except OSError as error:
                self.folders_made.pop()
                raise EncipherError(
                    f"{self.shown_of(rel)}: {error.strerror}") from None
            self._hold(rel, at)

    def _leftovers(self, rel: str) -> list[tuple[str, os.stat_result]]:
        """The temporaries an earlier run left in the folder rel, each with
        what it is, not followed. One gone once listed, before it is asked
        what it is, is none: a run into a folder below, ending, renamed or
        removed it."""
        found = []
        with self._within(rel) as at:
            fd = os.open(os.curdir, os.O_RDONLY | os.O_DIRECTORY |
                         os.O_CLOEXEC, dir_fd=at)
            try:
                with os.scandir(fd) as scan:
                    for entry in scan:
                        if not entry.name.startswith(PREFIX) or \
                                not entry.name.endswith(".tmp"):
                            continue
                        try:
                            if not entry.is_dir(follow_symlinks=False):
                                found.append((entry.name, entry.stat(
                                    follow_symlinks=False)))
                        except FileNotFoundError:
                            pass
            finally:
                os.close(fd)
        return found

    def _running_above(self) -> bool:
        """Whether another run holds a lock in a folder above the
        directory: its temporaries may be anywhere below it."""
        assert self.fd is not None
        at = os.open(os.curdir, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC,
                     dir_fd=self.fd)
        try:
            here = os.fstat(at)
            while True:
                up = os.open(os.pardir, os.O_PATH | os.O_DIRECTORY |
                             os.O_CLOEXEC, dir_fd=at)
                below, at = at, up
                os.close(below)
                status = os.fstat(at)
                if (status.st_dev, status.st_ino) == \
                        (here.st_dev, here.st_ino):
                    return False  # the root
                if _locked(at):
                    return True
                here = status
        finally:
            os.close(at)

    def _remove_leftovers(
            self, leftovers: dict[str, list[tuple[str, os.stat_result]]]
    ) -> None:
        """Removes the leftovers of finished runs: a leftover is left where
        a run still going may own it, one holding the lock of its folder or
        of one above (below this directory or above it), and where this
        user may not remove it (another's, in a sticky folder): it bears a
        name no run gives again, so it harms no output. Each is removed
        within its folder's descriptor, if still the file that was
        listed."""
        if not any(leftovers.values()):
            return
        if self._running_above():
            return
        live: dict[str, bool] = {"": False}

        def running(rel: str) -> bool:
            # The folders from rel up to the first one asked before, then
            # each asked from the top down.
            chain = []
            while rel not in live:
                chain.append(rel)
                rel = os.path.dirname(rel)
            for below in reversed(chain):
                if live[rel]:
                    live[below] = True
                else:
                    with self._within(below) as at:
                        live[below] = _locked(at)
                rel = below
            return live[rel]

        for rel, found in leftovers.items():
            if not found or running(rel):
                continue
            with self._within(rel) as at:
                for name, listed in found:
                    # Another's, in a sticky folder, is left (EPERM).
                    try:
                        status = os.lstat(name, dir_fd=at)
                        if (status.st_dev, status.st_ino) == \
                                (listed.st_dev, listed.st_ino):
                            os.unlink(name, dir_fd=at)
                    except (FileNotFoundError, PermissionError):
                        pass

    def _refuse_inputs(
            self, leftovers: dict[str, list[tuple[str, os.stat_result]]]
    ) -> None:
        """Refuses where the lock, a leftover or an output is, or leads to,
        an input, by device and inode."""
        inputs = {one.identity: one for one in self.inputs}

        def input_at(rel: str) -> Optional[_Input]:
            with self._within(os.path.dirname(rel)) as at:
                name = os.path.basename(rel)
                try:
                    entry = os.lstat(name, dir_fd=at)
                except FileNotFoundError:
                    return None
                found = inputs.get((entry.st_dev, entry.st_ino))
                if found is None and stat.S_ISLNK(entry.st_mode):
                    try:
                        target = os.stat(name, dir_fd=at)
                        found = inputs.get((target.st_dev, target.st_ino))
                    except OSError:
                        pass
            return found

        entries = [LOCK] + [os.path.join(rel, name)
                            for rel, names in leftovers.items()
                            for name, _ in names]
        for rel in entries:
            given = input_at(rel)
            if given is not None:
                raise EncipherError(
                    f"{given.shown}: an input, would be removed or locked as "
                    f"{self.shown_of(rel)}")
        for output in self.inputs:
            if self.ids.get(os.path.dirname(output.rel)) is None:
                continue  # a folder to make
            given = input_at(output.rel)
            if given is not None:
                whose = "it" if given is output else \
                    f"the input {given.shown}"
                raise EncipherError(
                    f"{output.shown}: its output "
                    f"{self.shown_of(output.rel)} would replace {whose}")

    def _check_entries(self, where: dict[str, str]) -> None:
        """Refuses a lock that is not a regular file, and an output's name
        that the rename cannot take or should not: a directory, a FIFO, a
        socket or a device, or another's file in a sticky directory. A
        symbolic link is replaced, never followed. Keeps the mode each
        output is to have: that of the file it replaces where that is a
        regular file of this user's, as a shell's > keeps it, but
        set-user-ID and set-group-ID, which a write clears; else 0666 less
        the umask, so that no other user's file (nor a link) lends its
        mode."""
        lock = self._stat(LOCK)
        if lock is not None and not stat.S_ISREG(lock.st_mode):
            raise EncipherError(f"{self.shown_of(LOCK)}: not a regular file")
        new = 0o666 & ~_umask()
        user = os.geteuid()
        sticky: dict[str, bool] = {}
        for output in self.inputs:
            folder = os.path.dirname(output.rel)
            status = self._stat(output.rel) \
                if where[folder] == _THERE else None
            self.modes[output.rel] = new
            if status is None:
                continue
            if folder not in sticky:
                holder = self._stat(folder)
                assert holder is not None
                sticky[folder] = bool(holder.st_mode & stat.S_ISVTX) and \
                    user not in (0, holder.st_uid)
            if sticky[folder] and status.st_uid != user:
                # A sticky directory lets only a file's owner replace it.
                raise EncipherError(f"{self.shown_of(output.rel)}: "
                                    f"{os.strerror(errno.EPERM)}")
            if stat.S_ISDIR(status.st_mode):
                raise EncipherError(f"{self.shown_of(output.rel)}: "
                                    f"{os.strerror(errno.EISDIR)}")
            if not stat.S_ISREG(status.st_mode) and \
                    not stat.S_ISLNK(status.st_mode):
                raise EncipherError(
                    f"{self.shown_of(output.rel)}: not a regular file")
            if stat.S_ISREG(status.st_mode) and status.st_uid == user:
                self.modes[output.rel] = stat.S_IMODE(status.st_mode) & \
                    ~(stat.S_ISUID | stat.S_ISGID)

    def _plan_outputs(self) -> None:
        """Each folder that holds an output, as a task opens it; and each
        input's anchor the directory, so that a worker compares devices
        where it sees the directory's as the client does."""
        for one in self.inputs:
            one.source = one.source._replace(anchor=self.anchor)
        for rel in {os.path.dirname(one.rel) for one in self.inputs}:
            device, inode = self.ids[rel]
            self.folders[rel] = _Folder(
                os.path.join(self.path, rel) if rel else self.path,
                self.shown_of(rel) if rel else self.shown, inode, device,
                self.anchor)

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

    def remove_made_folders(self) -> None:
        """Removes the folders in the directory that the run made and that
        hold nothing, innermost first, as after a failed run: each within
        its parent's descriptor, and only while it is the one made (or, cut
        short between its mkdir and the note of what it is, whatever empty
        folder bears its name)."""
        for rel in reversed(self.folders_made):
            with contextlib.suppress(OSError, EncipherError), \
                    self._within(os.path.dirname(rel)) as at:
                name = os.path.basename(rel)
                status = os.lstat(name, dir_fd=at)
                made = self.ids.get(rel)
                if made is None or (status.st_dev, status.st_ino) == made:
                    os.rmdir(name, dir_fd=at)

    def remove_temporaries(self, mark: str) -> None:
        """Removes the temporaries whose names begin with mark from every
        folder of an output, each within its folder's descriptor: where a
        folder was moved away, from the folder where it now is."""
        for rel in self.folders:
            try:
                with self._within(rel) as at:
                    fd = os.open(os.curdir, os.O_RDONLY | os.O_DIRECTORY |
                                 os.O_CLOEXEC, dir_fd=at)
                    try:
                        with os.scandir(fd) as scan:
                            names = [entry.name for entry in scan
                                     if entry.name.startswith(mark) and
                                     entry.name.endswith(".tmp")]
                    finally:
                        os.close(fd)
                    for name in names:
                        _unlink_quietly(name, at)
            except (OSError, EncipherError):
                continue

    def sync(self) -> None:
        """Syncs each folder that holds an output, the directory itself and
        the parent of each directory the run made, several at once, so that
        after a power loss every name the run gave is there: each by its
        descriptor. RuntimeError names a directory that failed."""
        assert self.fd is not None
        rels = set(self.folders) | {""}
        rels.update(os.path.dirname(rel) for rel in self.folders_made)
        parents, self.parents = self.parents, []

        def sync_one(rel: str) -> None:
            path = os.path.join(self.path, rel) if rel else self.path
            try:
                with self._within(rel) as at:
                    fd = os.open(os.curdir, os.O_PATH | os.O_DIRECTORY |
                                 os.O_CLOEXEC, dir_fd=at)
            except OSError as error:
                raise RuntimeError(f"{path}: {error.strerror}") from None
            except EncipherError as error:
                raise RuntimeError(str(error)) from None
            _sync_folder(fd, path)

        jobs: list[Callable[[], None]] = [
            functools.partial(sync_one, rel) for rel in rels]
        jobs += [functools.partial(_sync_folder, fd, path)
                 for fd, path in parents]
        if len(jobs) == 1:
            jobs[0]()
            return

        def run(job: Callable[[], None]) -> None:
            job()

        # Each job holds two descriptors at most: the syncs at once, as
        # many as the folders held may take.
        at_once = max(1, min(16, len(jobs), _open_limit() // HELD_PART // 2))
        with futures.ThreadPoolExecutor(at_once) as pool:
            for _ in pool.map(run, jobs):
                pass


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
            inode = os.fstat(out).st_ino
            size = _encipher_range(fd, buffer, room, 0, source.size, source,
                                   out, 0, stride, hex)
            _check_source(fd, source)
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


class _Progress:
    """A bar on standard error of the bytes read, by both passes: a file
    cut into blocks is read twice, one enciphered whole once; beside it,
    its time and how many of the files have their outputs. Drawn at most
    ten times a second, and left, at 100% once every byte is read, with
    its time."""

    def __init__(self, total: int, shown: bool, note: str = "",
                 files: int = 0) -> None:
        self.total = max(total, 1)
        self.done = 0
        self.files = files
        self.files_done = 0
        self.shown = shown
        # Said after the bar until the first task ends: why none has.
        self.note = note
        self.start = self.drawn = time.monotonic()
        if shown:
            self._draw()

    def add(self, count: int, files: int = 0) -> None:
        """Counts count bytes read, and files outputs made."""
        self.done += count
        self.files_done += files
        self.note = ""
        self.tick()

    def say(self, text: str) -> None:
        """text on a line of its own above the bar, which is drawn again
        below it."""
        if self.shown:
            self._write(f"\r{text}\x1b[K\n")
            self._draw()

    def tick(self) -> None:
        """Draws the bar again, its clock on, at most ten times a second."""
        if self.shown and time.monotonic() - self.drawn >= 0.1:
            self._draw()

    def close(self) -> None:
        if self.shown:
            self._draw()
            self.break_line()

    def break_line(self) -> None:
        """Ends the bar's line, so that what follows has a line of its
        own."""
        if self.shown:
            self.shown = False
            self._write("\n")

    def _draw(self) -> None:
        """Draws the line in the terminal's width as it is now (80 columns
        where standard error is no terminal), short of its last column, so
        that it never wraps: the bar narrows to ten columns, and what is
        still too wide is cut, the note first."""
        self.drawn = time.monotonic()
        part = min(self.done / self.total, 1.0)
        try:
            columns = os.get_terminal_size(sys.stderr.fileno()).columns
        except (OSError, ValueError, AttributeError):
            columns = 0
        room = (columns or 80) - 1
        status = (f"] | {100 * part:3.0f}% Completed | "
                  f"{self.drawn - self.start:5.1f}s | "
                  f"{self.files_done:,} of {self.files:,} files")
        if self.note:
            status += f" | {self.note}"
        width = max(10, min(40, room - 1 - len(status)))
        line = f"[{'#' * int(width * part):<{width}}{status}"
        self._write(f"\r{line[:room]}\x1b[K")

    def _write(self, text: str) -> None:
        """text on standard error; where it fails, as on a terminal that
        has hung up, the bar is no longer shown, and the run goes on."""
        try:
            sys.stderr.write(text)
            sys.stderr.flush()
        except OSError:
            self.shown = False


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


def _run(executor: "_Executor", parallelism: int, inputs: Sequence[_Input],
         out: _OutDir, blocksize: int, stride: int, hex: bool,
         progress: bool, phases: Run) -> list[str]:
    """Enciphers the inputs into out with the executor's tasks, a
    pool of this process or a Dask client, that runs parallelism of them
    at once, moving phases on as it goes: every task handed out, every
    task ended, every output named, the folders synced. Before every
    output is named, a failure or a ^C stops the executor, and on threads
    of this process keeps the tasks begun from making a temporary or
    naming an output, before the run's temporaries are removed (and then,
    as out is left, the folders it made that hold nothing); a ^C while it
    stops does not cut that short. Once every output is named, a ^C is
    taken as coming after the run, and a failure removes nothing."""
    assert out.fd is not None
    run = uuid.uuid4().hex[:12]
    bigs, groups = _pack(inputs, blocksize, parallelism)
    wholes = {index: _Whole(
        inputs[index].source, out.folders[os.path.dirname(inputs[index].rel)],
        inputs[index].name, f"{PREFIX}{run}.{index}.",
        out.modes[inputs[index].rel], out.shown_of(inputs[index].rel))
        for group in groups for index in group}
    bar = _Progress(sum(one.size for one in inputs) +
                    sum(inputs[index].size for index in bigs), progress,
                    executor.waiting_note(), len(inputs))
    pending: dict[Any, tuple[str, int, int]] = {}
    followed = {index: _Big(inputs[index],
                            -(-inputs[index].size // blocksize))
                for index in bigs}
    guard = _GUARDS[run] = _Guard()
    try:
        try:
            for index in bigs:
                for n, offset in enumerate(range(0, inputs[index].size,
                                                 blocksize)):
                    pending[executor.submit(
                        _measure_block, inputs[index].source, offset,
                        blocksize, stride, hex)] = ("measure", index, n)
            for number, group in enumerate(groups):
                pending[executor.submit(
                    _write_whole, [wholes[index] for index in group], stride,
                    hex, run, executor.per_process)] = ("whole", number, 0)
            phases.enter(Phase.HANDED_OUT)
            while pending:
                # Now and then without an end, so that the bar's clock runs.
                done = executor.wait(pending, 0.5 if bar.shown else None)
                if bar.shown and executor.lost_a_worker():
                    bar.say("a worker left the cluster; its tasks run "
                            "again on the others")
                if not done:
                    bar.tick()
                    continue
                ready = []
                for future in done:
                    kind, index, n = pending.pop(future)
                    result = future.result()
                    if kind == "whole":
                        bar.add(result, len(groups[index]))
                        continue
                    big = followed[index]
                    if kind == "measure":
                        big.blocks[n] = result
                        big.measured += 1
                        bar.add(result[1] - result[0])
                        if big.measured == len(big.blocks):
                            _write_big(executor, big, out, run, index,
                                       stride, hex, pending)
                            if big.writes == 0:
                                ready.append(index)
                    else:
                        bar.add(result)
                        big.writes -= 1
                        if big.writes == 0:
                            ready.append(index)
                if not pending:
                    phases.enter(Phase.WRITTEN)
                for index in ready:
                    _name_big(followed[index], out)
                    bar.add(0, 1)
            phases.enter(Phase.NAMED)
        except KeyboardInterrupt:
            if not goes_on(phases.phase):
                raise
        if executor.client is not None:
            # What attempts of a worker that died left.
            _remove_temporaries(out, run)
        bar.close()
        out.sync()
        phases.enter(Phase.SYNCED)
    except BaseException as error:
        if goes_on(phases.phase):
            # Every output is whole and named: nothing to remove.
            phases.fail()
            bar.break_line()
            if isinstance(error, Exception):
                raise _as_failure(error) from None
            raise
        failure: BaseException = error
        if not isinstance(error, KeyboardInterrupt):
            phases.fail()
        try:
            with guard.lock:
                guard.stop.set()
            executor.stop(pending, isinstance(error, KeyboardInterrupt))
        except KeyboardInterrupt as interrupt:
            failure = interrupt
        finally:
            # The client's and the workers' alike bear the run's name.
            _remove_temporaries(out, run)
            bar.break_line()
        if isinstance(failure, Exception):
            raise _as_failure(failure) from None
        if failure is error:
            raise
        raise failure from None
    finally:
        # A stopped run's guard stays: its tasks on threads, which a ^C
        # leaves running, must still find it stopped, or they would make
        # temporaries and name outputs after the run has ended.
        if not guard.stop.is_set():
            del _GUARDS[run]
    return [os.path.join(out.path, one.rel) for one in inputs]


def _as_failure(failure: Exception) -> EncipherError:
    """What a run says of the failure that ended it, in one line."""
    if isinstance(failure, EncipherError):
        return failure
    if isinstance(failure, (OSError, RuntimeError)):
        return EncipherError(str(failure))
    if isinstance(failure, ImportError):
        return EncipherError(f"a worker lacks the stridecipher Python "
                             f"package: {failure}")
    # What the engine raised: a killed worker.
    return EncipherError(f"{type(failure).__name__}: {failure}")


def _remove_temporaries(out: _OutDir, run: str) -> None:
    """Removes the temporaries of the run, which this process or the
    workers made, in every folder of an output."""
    out.remove_temporaries(f"{PREFIX}{run}.")


def _write_big(executor: Any, big: _Big, out: _OutDir, run: str, index: int,
               stride: int, hex: bool,
               pending: dict[Any, tuple[str, int, int]]) -> None:
    """Once every block of a big file is measured: checks that they cover
    it, lays out its temporary and submits a write per block."""
    blocks = [block for block in big.blocks if block is not None]
    given = big.given
    _check_blocks(blocks, given.size, given.shown)
    folder = out.folders[os.path.dirname(given.rel)]
    name = f"{PREFIX}{run}.{index}.tmp"
    total = sum(length for _, _, length in blocks)
    shown = out.shown_of(given.rel)
    directory = _open_folder(folder)
    try:
        inode = _lay_out(directory, name, total, shown)
    finally:
        os.close(directory)
    big.target = _Target(os.path.join(folder.path, name), shown, inode, total,
                         folder.device, folder.anchor)
    at = 0
    for n, (start, end, length) in enumerate(blocks):
        pending[executor.submit(_write_block, given.source, start, end,
                                big.target, at, length, stride,
                                hex)] = ("write", index, n)
        big.writes += 1
        at += length


def _name_big(big: _Big, out: _OutDir) -> None:
    """Once every block of a big file is written: checks its input by name,
    seals its temporary and gives it the output's name."""
    assert big.target is not None
    given = big.given
    folder = out.folders[os.path.dirname(given.rel)]
    _check_named(given.source)
    directory = _open_folder(folder)
    try:
        name = os.path.basename(big.target.path)
        _seal(directory, name, big.target, out.modes[given.rel])
        try:
            os.replace(name, given.name, src_dir_fd=directory,
                       dst_dir_fd=directory)
        except OSError as error:
            raise RuntimeError(
                f"{big.target.shown}: {error.strerror}") from None
    finally:
        os.close(directory)


class _Executor:
    """Runs a run's tasks on a pool of threads of this process, or, with a
    client, on its Dask cluster, where each task is tried up to three
    times (a worker may die). A plan drives either the same way: submit a
    task, wait until some have ended, stop."""

    def __init__(self, threads: int, client: Any = None) -> None:
        self.client = client
        self.pool = None if client is not None else \
            futures.ThreadPoolExecutor(threads,
                                       thread_name_prefix="stridecipher")
        # The threads of the busiest process, whose batches of files
        # written whole must share its descriptors.
        self.per_process = threads if client is None else \
            max(client.nthreads().values(), default=1)
        # The workers seen, when they were last asked for, and whether one
        # was said to have left.
        self.seen: set[str] = set()
        self.asked = 0.0
        self.told = False

    def submit(self, task: Callable[..., Any], *args: Any) -> Any:
        if self.pool is not None:
            return self.pool.submit(task, *args)
        return self.client.submit(task, *args, pure=False, retries=2)

    def wait(self, pending: Iterable[Any],
             timeout: Optional[float] = None) -> set[Any]:
        """Those of the pending tasks that have ended, once one has, or
        none once timeout seconds have passed."""
        if self.pool is not None:
            return futures.wait(pending, timeout,
                                return_when=futures.FIRST_COMPLETED).done
        import asyncio

        from distributed import wait

        try:
            return set(wait(list(pending), timeout,
                            return_when="FIRST_COMPLETED").done)
        except (TimeoutError, asyncio.TimeoutError):
            return set()

    def lost_a_worker(self) -> bool:
        """Whether, once, a worker that the client saw has since left its
        Dask cluster (its tasks then run again on the others), asked of
        the scheduler at most every half second; on threads, never."""
        now = time.monotonic()
        if self.client is None or self.told or now < self.asked + 0.5:
            return False
        self.asked = now
        try:
            workers = set(self.client.scheduler_info()["workers"])
        except Exception:  # a scheduler gone is the run's to find
            return False
        self.told = bool(self.seen - workers)
        self.seen |= workers
        return self.told

    def waiting_note(self) -> str:
        """What the progress bar says while no task has ended: that the
        cluster has no worker yet, where it has none."""
        if self.client is not None and not self.client.nthreads():
            return "waiting for a worker to join the cluster"
        return ""

    def stop(self, pending: Iterable[Any], interrupted: bool) -> None:
        """Cancels the pending tasks not begun, in one call. On threads,
        after a failure, waits for those begun, which the run's guard stops
        at their next file; after a ^C, leaves them to the process's end,
        as one may be held. A Dask worker's tasks already begun run to
        their end."""
        if self.pool is not None:
            self.pool.shutdown(wait=not interrupted, cancel_futures=True)
        else:
            self.client.cancel(list(pending))

    def close(self) -> None:
        if self.pool is not None:
            self.pool.shutdown()


def _encipher(inputs: Sequence[_Input], out_dir: Path, stride: int,
              hex: bool, blocksize: int, progress: bool, client: Any = None,
              threads: Optional[int] = None,
              phases: Optional[Run] = None) -> list[str]:
    """encipher_files on checked arguments: with the client's cluster, or
    without one, on a pool of threads of this process (threads of them,
    default one per processor it may run on); phases, where given, the
    run's phases as it reaches them, from planned on."""
    phases = phases or Run()
    phases.enter(Phase.PLANNED)
    if client is not None:
        parallelism = sum(client.nthreads().values()) or 1
    else:
        parallelism = threads or len(os.sched_getaffinity(0))
    executor = _Executor(parallelism, client)
    with _OutDir(out_dir, inputs, phases) as out:
        written = _run(executor, parallelism, inputs, out, blocksize, stride,
                       hex, progress, phases)
    executor.close()
    return written


def encipher_files(paths: Sequence[Path], out_dir: Path,
                   stride: SupportsIndex, *,
                   hex: bool = False, client: Any = None,
                   blocksize: Union[int, str] = BLOCKSIZE,
                   workers: Optional[int] = None,
                   progress: bool = False,
                   files_from: Union[Path, Iterable[Path], None] = None,
                   null: bool = False,
                   threads: Optional[int] = None) -> list[str]:
    """Enciphers files of lines, on a Dask cluster or on threads of this
    process: writes an output for each, byte for byte what `stridecipher
    -a -s STRIDE [-x] < FILE` writes, and returns their paths, in order,
    under out_dir as the kernel resolves it (its symbolic links followed).

      paths       files, each written to OUT_DIR/<its name>, and
                  directories, each of whose regular files is written to
                  OUT_DIR/<its path within the directory>
      out_dir     the directory of the outputs, made if missing
      stride      an int from -2**31 to 2**31 - 1
      hex         the 100 bytes of each record as hex digits and a newline
      client      a distributed.Client; None: threads of this process
                  (workers of them, default one per processor), and no
                  Dask at all
      blocksize   the bytes of a block, an int or a size such as "1GiB";
                  one below 64KiB is raised to it. A file larger than a
                  block is cut into blocks; smaller ones go whole, as many
                  to a task as fill a block
      workers     without a client, how many threads run the tasks, 1 to
                  256, as the command's --workers (default one per
                  processor)
      progress    a progress bar of the bytes read, on standard error
      files_from  more paths, each written to OUT_DIR/<the path as given>,
                  which must not climb out with ".." (an absolute one is
                  taken less its leading "/", as tar takes it): the
                  paths themselves, or a list's file (a str or a path; "-"
                  for standard input), a path a line
      null        a list's file's paths are separated by NUL bytes
      threads     workers' old name, taken with a DeprecationWarning

    Paths and out_dir may be str, bytes or path objects, mixed; the paths
    returned are str, as os.fsdecode gives them. Raises TypeError or
    ValueError for a wrong argument, before anything is made, and
    EncipherError for a failure, its message one line; what bears an
    output's name then is an earlier file or a whole output. Nothing that
    is, or leads to, an input is ever written, truncated or removed. An
    interruption (KeyboardInterrupt) before every output has its name
    removes this run's temporary files, and the folders it made that hold
    nothing, and is raised; the table of doc/cluster.md says what each
    step leaves."""
    stride = check_stride(stride)
    hex = check_hex(hex)
    blocksize = check_blocksize(blocksize)
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError("paths must be a sequence of paths, not one path")
    # bytes and str alike, as os takes them: os.fsdecode gives back the
    # bytes of any name, so the outputs' paths are str, and join.
    out_dir = _path_text(out_dir)
    if threads is not None:
        warnings.warn("encipher_files: threads= is workers= now, as the "
                      "command's --workers", DeprecationWarning, stacklevel=2)
        if workers is not None:
            raise TypeError("encipher_files: workers and threads are one "
                            "argument; give workers alone")
        workers = threads
    if workers is not None and (isinstance(workers, bool) or
                                not isinstance(workers, int)):
        raise TypeError(f"workers must be an int or None, not "
                        f"{type(workers).__name__!r}")
    if client is None and workers is not None and \
            not 1 <= workers <= MAX_THREADS:
        raise ValueError(f"workers must be 1 to {MAX_THREADS}")
    if client is not None and workers is not None:
        raise ValueError("workers is for a run on threads of this process: "
                         "a client's cluster has workers of its own")
    if client is not None and not (hasattr(client, "submit") and
                                   hasattr(client, "nthreads")):
        raise TypeError(f"client must be a distributed.Client or None, not "
                        f"{type(client).__name__!r}")
    _check_list(files_from)
    inputs = _check_inputs(paths, files_from, null, out_dir)
    return _encipher(inputs, out_dir, stride, hex, blocksize, progress,
                     client, workers)


def _check_list(files_from: Union[Path, Iterable[Path], None]) -> None:
    """Refuses a list read from standard input where there is none: closed
    when the process started, which Python gives as None."""
    if isinstance(files_from, (str, bytes, os.PathLike)) and \
            os.fsdecode(os.fspath(files_from)) == "-" and sys.stdin is None:
        raise EncipherError("the list of files -: standard input is closed")
