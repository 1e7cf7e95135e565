"""The folders of the output, what the output directory (.out_dir) is
built on: the run's own names in a folder (PREFIX, LOCK); --out opened
and made as mkdir -p makes it, by descriptor, through no link that
another user could have put there; a folder synced by its descriptor;
whether a run holds a folder's lock, asked without waiting; and what
--out must be before a cluster is asked. Runs on the client alone."""

import errno
import fcntl
import os
import stat

from .arguments import Path
from .errors import EncipherError
from .opening import _open_limit


# The temporary outputs are PREFIX + RUN.N.tmp; the lock is LOCK.
PREFIX = ".stridecipher."
LOCK = ".stridecipher.lock"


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
