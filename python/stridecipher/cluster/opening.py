"""Files by identity: what the plan records of an input (_Source), a
temporary output laid out whole (_Target) and a folder of outputs
(_Folder), and how a task or the client opens each again by its planned
path, following no symbolic link on the way (openat2's
RESOLVE_NO_SYMLINKS, or a component at a time), and checks it by device,
inode, size and modification time on its own descriptor: a difference
is "FILE: changed during the run". Runs on the client and on every
worker; imports nothing of the package but the standard library."""

import ctypes
import errno
import os
import resource
import stat
import sys
from typing import Any, NamedTuple, Optional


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


def _open_limit() -> int:
    """The descriptors this process may open, 2**20 at most."""
    try:
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    except (OSError, ValueError):
        limit = 1024
    if limit == resource.RLIM_INFINITY or limit > 1 << 20:
        limit = 1 << 20
    return limit
