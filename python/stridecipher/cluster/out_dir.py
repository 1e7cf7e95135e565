"""The output directory of a run, on the client: _OutDir opens it once
and acts through that descriptor; checks, before anything is written or
removed in it, every output, every leftover of an earlier run and the
lock; takes the lock; makes the folders the outputs need, each within
its parent's descriptor; clears earlier runs' leftovers where no run
holds a lock at or above them; and, at the end, syncs each folder, or
removes this run's temporaries and the folders it made that hold
nothing. It moves the run's phases on as each step is done."""

import contextlib
import errno
import fcntl
import functools
import os
import stat
from collections.abc import Callable, Iterator, Sequence
from concurrent import futures
from typing import Optional

from .arguments import Path
from .errors import EncipherError
from .folders import HELD_PART, LOCK, PREFIX, _MISSING, _THERE, _locked, \
    _open_out, _sync_folder, _umask
from .inputs import _Input
from .opening import _DEVICES, _Folder, _changed, _open_at, _open_limit
from .phases import Phase, Run, goes_on
from .task import _unlink_quietly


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
