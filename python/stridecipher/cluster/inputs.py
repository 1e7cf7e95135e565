"""The inputs of a run, found and checked on the client before anything
is made: each FILE taken as the kernel resolves it, by identity; each
directory walked by descriptor from its top, to any depth, through no
symbolic link; each path of a list (--files-from, a line or, with -0,
NUL-separated) with its output at that path. An input that cannot be
read, cut into blocks or given an output of its own is an
EncipherError."""

import errno
import os
import re
import stat
import sys
import warnings
from collections.abc import Iterable, Sequence
from typing import Optional, Union

from .arguments import Path
from .errors import EncipherError, EncipherWarning
from .folders import PREFIX
from .opening import _Source, _changed, _open_at, _open_resolved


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
        # Its change time, and the record its output is to bear, once the
        # run's settings are known (_plan_records).
        self.changed_ns = status.st_ctime_ns
        self.record = b""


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


def _check_list(files_from: Union[Path, Iterable[Path], None]) -> None:
    """Refuses a list read from standard input where there is none: closed
    when the process started, which Python gives as None."""
    if isinstance(files_from, (str, bytes, os.PathLike)) and \
            os.fsdecode(os.fspath(files_from)) == "-" and sys.stdin is None:
        raise EncipherError("the list of files -: standard input is closed")
