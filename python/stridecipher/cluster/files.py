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
and renames it to OUT_DIR/<its name>, and, after the last, syncs OUT_DIR.

Why it is exact under retries. Every task is a function of its block: one
run again, or a half-done one whose worker died, writes the same bytes at
the same offsets, so whatever attempts ran, each range ends written whole.
The rename comes after every block's task has returned, so nothing but a
whole output ever bears a file's name. An interrupted run leaves
.stridecipher.*.tmp files, which the next run into OUT_DIR clears; a lock
(OUT_DIR/.stridecipher.lock) keeps a second run out while one runs.

What the storage must offer: OUT_DIR and every file at the same paths on
the client and every worker (a local disk for a local cluster, a shared
filesystem for a cluster of machines), writes at offsets into one file
from several hosts that a close makes visible to the others (NFS's
close-to-open, a cluster filesystem), an atomic rename within OUT_DIR, and
for the lock, flock.
"""

import fcntl
import operator
import os
import stat
import sys
import uuid
from collections.abc import Iterator, Sequence
from typing import Any, Optional, SupportsIndex, Union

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


def check_blocksize(blocksize: Union[int, str]) -> int:
    """A block's size in bytes from an int or a size such as "64MiB"; one
    below MIN_BLOCKSIZE is raised to it. ValueError for none above 0."""
    if isinstance(blocksize, str):
        from dask.utils import parse_bytes

        value: int
        try:
            # parse_bytes reads a unit alone, or nothing, as one of it.
            value = parse_bytes(blocksize) \
                if blocksize.strip()[:1].isdigit() else 0
        except (ValueError, TypeError):
            value = 0
    elif isinstance(blocksize, int) and not isinstance(blocksize, bool):
        value = blocksize
    else:
        value = 0
    if value < 1:
        raise ValueError(f"not a positive size: {blocksize!r}")
    return max(value, MIN_BLOCKSIZE)


class _Input:
    """A file to encipher: its path, size, and what it is, by device and
    inode and by resolved path."""

    def __init__(self, path: Path) -> None:
        self.path = os.path.abspath(path)
        self.name = os.path.basename(path)
        not_regular = EncipherError(
            f"{path}: not a regular file, so it cannot be cut into blocks; "
            f"use stridecipher -as STRIDE < {path}")
        try:
            # What it is before it is opened: an open alone can act on a
            # device (a tape rewinds).
            if not stat.S_ISREG(os.stat(path).st_mode):
                raise not_regular
            # Without waiting, as an open of a FIFO would, for a writer.
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
            try:
                status = os.fstat(fd)
                if not stat.S_ISREG(status.st_mode):
                    raise not_regular
                if status.st_size == 0 and os.read(fd, 1):
                    raise EncipherError(
                        f"{path}: its size is not known before it is read "
                        f"(a file of /proc?); use stridecipher -as STRIDE "
                        f"< {path}")
            finally:
                os.close(fd)
        except OSError as error:
            raise EncipherError(f"{path}: {error.strerror}") from None
        self.size = status.st_size
        self.identity = (status.st_dev, status.st_ino)
        self.real = os.path.realpath(path)


def _check_inputs(paths: Sequence[Path]) -> list[_Input]:
    """The inputs, each readable, cut into blocks and of a name of its
    own in the output directory."""
    inputs = []
    names: dict[str, Path] = {}
    for path in paths:
        given = _Input(path)
        if given.name.startswith(PREFIX):
            raise EncipherError(
                f"{path}: its output would bear a name of the run's own "
                f"({PREFIX}*); rename it")
        if given.name in names:
            raise EncipherError(
                f"{path}: same name as {names[given.name]} in the output")
        names[given.name] = path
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
        if given.identity in identities or given.real == real:
            return given
    return None


class _OutDir:
    """The output directory of a run, made as mkdir -p makes it, and held
    for the run by its lock. Before anything is written or removed in it,
    every output, every leftover of an earlier run and the lock are
    checked against every input: none may be, or lead to, one."""

    def __init__(self, path: Path, inputs: Sequence[_Input]) -> None:
        self.path = os.path.abspath(path)
        self.inputs = inputs
        self.lock: Optional[int] = None

    def __enter__(self) -> "_OutDir":
        try:
            os.makedirs(self.path, exist_ok=True)
            self._refuse_inputs()
            # Read-only: flock needs no more, and a lock file that another
            # user made stays usable by all who may write the directory.
            self.lock = os.open(os.path.join(self.path, LOCK),
                                os.O_RDONLY | os.O_CREAT | os.O_CLOEXEC, 0o666)
            try:
                fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise EncipherError(
                    f"{self.path}: another run is writing into it") from None
            for entry in self._leftovers():
                os.unlink(os.path.join(self.path, entry))
        except OSError as error:
            self.__exit__(None, None, None)
            raise EncipherError(f"{self.path}: {error.strerror}") from None
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        if self.lock is not None:
            os.close(self.lock)
            self.lock = None

    def _leftovers(self) -> list[str]:
        return [entry for entry in os.listdir(self.path)
                if entry.startswith(PREFIX) and entry.endswith(".tmp")]

    def _refuse_inputs(self) -> None:
        for entry in [LOCK] + self._leftovers():
            given = _input_at(os.path.join(self.path, entry), self.inputs)
            if given is not None:
                raise EncipherError(
                    f"{given.path}: an input, would be removed or locked as "
                    f"{os.path.join(self.path, entry)}")
        for output in self.inputs:
            target = os.path.join(self.path, output.name)
            given = _input_at(target, self.inputs)
            if given is not None:
                whose = "it" if given is output else f"the input {given.path}"
                raise EncipherError(
                    f"{output.path}: its output {target} would replace {whose}")

    def mode_of(self, name: str) -> Optional[int]:
        """The permission bits an output is to have: those of the file it
        replaces, as a shell's > keeps them, but set-user-ID and
        set-group-ID, which a write clears; else 0666 less the umask."""
        try:
            status = os.stat(os.path.join(self.path, name))
        except OSError:
            return None
        if not stat.S_ISREG(status.st_mode):
            return None
        return stat.S_IMODE(status.st_mode) & ~(stat.S_ISUID | stat.S_ISGID)


def _read_piece(fd: int, buffer: bytearray, at: int, end: int,
                path: str) -> memoryview:
    """Reads path[at, end), as much as buffer holds, into buffer, a short
    read taken as a part; returns a view of what it read. A file that ends
    sooner has changed under the run."""
    view = memoryview(buffer)[:min(len(buffer), end - at)]
    count = 0
    while count < len(view):
        got = os.preadv(fd, [view[count:]], at + count)
        if got == 0:
            view.release()
            raise RuntimeError(f"{path}: shorter than when the run began")
        count += got
    return view


def _cut(fd: int, buffer: bytearray, offset: int, size: int, path: str) -> int:
    """Where a block that starts or ends at offset really does: offset 0,
    the end, or just after the first newline at or after offset."""
    if offset <= 0:
        return 0
    while offset < size:
        with _read_piece(fd, buffer, offset, size, path) as piece:
            newline = buffer.find(b"\n", 0, len(piece))
            if newline >= 0:
                return offset + newline + 1
            offset += len(piece)
    return size


def _pieces(fd: int, buffer: bytearray, start: int, end: int,
            path: str) -> Iterator[memoryview]:
    """Reads path[start, end), which begins a record, a piece at a time,
    each piece ending where a record does: after its last newline, or,
    within a line longer than the buffer, after a whole number of records
    of the line, before the buffer's last byte (which may be a record's
    last, and the newline after it part of that record). The last piece
    is the rest."""
    at = start
    while at < end:
        with _read_piece(fd, buffer, at, end, path) as piece:
            size = len(piece)
            if at + size < end:
                newline = buffer.rfind(b"\n", 0, size)
                size = newline + 1 if newline >= 0 else \
                    (size - 1) // stridecipher.LINE_MAX * stridecipher.LINE_MAX
            with piece[:size] as whole:
                yield whole
        at += size


def _measure_block(path: str, offset: int, blocksize: int, size: int,
                   stride: int, hex: bool) -> tuple[int, int, int]:
    """Runs on a worker: the bounds of the block of path at offset, and the
    size of its output, counted as the file is read into a buffer."""
    buffer = bytearray(PIECE)
    with open(path, "rb") as f:
        fd = f.fileno()
        start = _cut(fd, buffer, offset, size, path)
        end = _cut(fd, buffer, offset + blocksize, size, path)
        length = sum(stridecipher.output_size(piece, stride, hex)
                     for piece in _pieces(fd, buffer, start, end, path))
    return start, end, length


def _write_all(fd: int, data: memoryview, at: int) -> None:
    while data:
        count = os.pwrite(fd, data, at)
        data = data[count:]
        at += count


def _write_block(path: str, start: int, end: int, target: str, at: int,
                 length: int, stride: int, hex: bool) -> int:
    """Runs on a worker: enciphers path[start, end) once, read a piece at a
    time, and writes its output into target at offset at, where it must
    take length bytes. Its two buffers serve the whole block."""
    encipherer = stridecipher.Encipherer(stride, hex)
    buffer = bytearray(PIECE)
    room = bytearray(ROOM)
    written = 0
    fd = os.open(target, os.O_WRONLY | os.O_CLOEXEC)
    try:
        with open(path, "rb") as f, memoryview(room) as out:
            for piece in _pieces(f.fileno(), buffer, start, end, path):
                taken = 0
                while taken < len(piece):
                    with piece[taken:] as rest:
                        count, given = encipherer.feed_into(rest, room)
                    _write_all(fd, out[:given], at + written)
                    written += given
                    taken += count
            while given := encipherer.finish_into(room):
                _write_all(fd, out[:given], at + written)
                written += given
        # Synced where it was written: on shared storage the client's sync
        # need not reach another host's writes.
        os.fsync(fd)
    except OSError as error:
        raise RuntimeError(f"{path}: {error.strerror}") from None
    finally:
        os.close(fd)
    if written != length:
        raise RuntimeError(f"{path}: a block's output is {written} bytes, not "
                           f"the {length} counted")
    return length


def _lay_out(target: str, total: int, mode: Optional[int], name: str) -> int:
    """The temporary output, of its whole size, readable and writable by
    its owner alone while it is written. Returns the mode it is to have,
    as a shell's redirection makes a file: that of the file it replaces,
    else 0666 less the umask. name is the output's, for an error."""
    try:
        fd = os.open(target,
                     os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
        try:
            made = stat.S_IMODE(os.fstat(fd).st_mode)
            os.fchmod(fd, 0o600)
            os.ftruncate(fd, total)
        finally:
            os.close(fd)
    except OSError as error:
        raise RuntimeError(f"{name}: {error.strerror}") from None
    return made if mode is None else mode


def _check_blocks(blocks: Sequence[tuple[int, int, int]], size: int,
                  path: str) -> None:
    """The blocks, measured apart, must cover the file once, in order: a
    file rewritten while they were measured may give cuts that overlap or
    leave a gap."""
    at = 0
    for start, end, _ in blocks:
        if start != at or end < start:
            raise RuntimeError(f"{path}: changed under the run")
        at = end
    if at != size:
        raise RuntimeError(f"{path}: changed under the run")


def _seal(target: str, mode: int) -> None:
    """Gives the written temporary its mode and syncs it, through one
    descriptor opened while the file is still its owner's to read: the
    mode may deny its owner that."""
    fd = os.open(target, os.O_RDONLY | os.O_CLOEXEC)
    try:
        os.fchmod(fd, mode)
        os.fsync(fd)
    finally:
        os.close(fd)


def _sync(path: str, flags: int) -> None:
    fd = os.open(path, flags | os.O_CLOEXEC)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _run(client: Any, inputs: Sequence[_Input], out: _OutDir, blocksize: int,
         stride: int, hex: bool, progress: bool) -> list[str]:
    run = uuid.uuid4().hex[:12]
    measures = []
    for index, given in enumerate(inputs):
        measures.append([
            client.submit(_measure_block, given.path, offset, blocksize,
                          given.size, stride, hex,
                          key=f"measure-{run}-{index}-{n}", pure=False,
                          retries=2)
            for n, offset in enumerate(range(0, given.size, blocksize))])
    temporaries: list[str] = []
    modes: list[int] = []
    writes: list[list[Any]] = []
    written: list[str] = []
    try:
        for index, given in enumerate(inputs):
            blocks = client.gather(measures[index])
            _check_blocks(blocks, given.size, given.path)
            target = os.path.join(out.path, f"{PREFIX}{run}.{index}.tmp")
            temporaries.append(target)
            final = os.path.join(out.path, given.name)
            modes.append(_lay_out(target, sum(length for _, _, length in blocks),
                                  out.mode_of(given.name), final))
            at = 0
            file_writes = []
            for n, (start, end, length) in enumerate(blocks):
                file_writes.append(client.submit(
                    _write_block, given.path, start, end, target, at, length,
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
        for given, target, mode, file_writes in zip(inputs, temporaries, modes,
                                                    writes):
            client.gather(file_writes)
            _seal(target, mode)
            final = os.path.join(out.path, given.name)
            os.replace(target, final)
            written.append(final)
        temporaries.clear()
        _sync(out.path, os.O_DIRECTORY)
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
        for target in temporaries:
            try:
                os.unlink(target)
            except FileNotFoundError:
                pass
        client.cancel([m for ms in measures for m in ms] +
                      [w for ws in writes for w in ws])
    return written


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
    FILE` writes, and returns their paths, in order.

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
        with _OutDir(out_dir, inputs) as out:
            return _run(client, inputs, out, blocksize, stride, hex, progress)
    finally:
        if own:
            cluster = client.cluster
            client.close()
            cluster.close()
