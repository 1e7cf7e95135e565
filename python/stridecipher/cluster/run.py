"""The run of encipher_files, on the client: the arguments checked, the
inputs found (.inputs), the output directory held (.out_dir), the tasks
planned (.plan) and handed to the executor (.executor), followed as they
end (.progress), each big file named once its blocks are written, the
folders synced; and how the run stops at a failure or a ^C, from the
phase it has reached (.phases). doc/cluster.md ("Why it is exact under
retries") says why, whatever attempts ran, each output ends written
whole; ARCHITECTURE.md draws the package."""

import os
import time
import uuid
import warnings
from collections.abc import Iterable, Sequence
from typing import Any, Optional, SupportsIndex, Union

from . import resume as _resume
from .arguments import BLOCKSIZE, MAX_THREADS, Path, check_blocksize, \
    check_hex, check_stride
from .errors import EncipherError, EncipherWarning
from .executor import _Executor
from .folders import PREFIX
from .inputs import _Input, _check_inputs, _check_list, _path_text
from .opening import _Target, _check_named
from .out_dir import _OutDir
from .phases import Phase, Run, goes_on
from .plan import _Big, _check_blocks, _lay_out, _pack, _seal
from .progress import _Progress
from .task import _GUARDS, _Guard, _Whole, _measure_block, _open_folder, \
    _write_block, _write_whole


# The kinds of a run's tasks in the order it hands them out: a big file's
# blocks counted, then the small files written whole, then the blocks
# written once their file is counted.
_KINDS = {"measure": 0, "whole": 1, "write": 2}


def _run(executor: "_Executor", parallelism: int, inputs: Sequence[_Input],
         out: _OutDir, blocksize: int, stride: int, hex: bool,
         progress: bool, phases: Run, kept: int = 0) -> list[str]:
    """Enciphers the inputs into out with the executor's tasks, a
    pool of this process or a Dask client, that runs parallelism of them
    at once, moving phases on as it goes: every task handed out, every
    task ended, every output named, the folders synced. Before every
    output is named, a failure or a ^C stops the executor, and on threads
    of this process keeps the tasks begun from making a temporary or
    naming an output, before the run's temporaries are removed (and then,
    as out is left, the folders it made that hold nothing); a ^C while it
    stops does not cut that short. Once every output is named, a ^C is
    taken as coming after the run, and a failure removes nothing. kept is
    how many outputs of the run were kept, for the bar."""
    assert out.fd is not None
    run = uuid.uuid4().hex[:12]
    bigs, groups = _pack(inputs, blocksize, parallelism)
    wholes = {index: _Whole(
        inputs[index].source, out.folders[os.path.dirname(inputs[index].rel)],
        inputs[index].name, f"{PREFIX}{run}.{index}.",
        out.modes[inputs[index].rel], out.shown_of(inputs[index].rel),
        inputs[index].record)
        for group in groups for index in group}
    bar = _Progress(sum(one.size for one in inputs) +
                    sum(inputs[index].size for index in bigs), progress,
                    executor.waiting_note(), len(inputs) + kept, kept)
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
                # In the order of their kinds, then the inputs' (as they are
                # handed out on one thread), so that of the failures seen
                # at once the same is said each time, whatever the pool.
                for future in sorted(done, key=lambda one: (
                        _KINDS[pending[one][0]], pending[one][1:])):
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
        _seal(directory, name, big.target, out.modes[given.rel],
              given.record)
        try:
            os.replace(name, given.name, src_dir_fd=directory,
                       dst_dir_fd=directory)
        except OSError as error:
            raise RuntimeError(
                f"{big.target.shown}: {error.strerror}") from None
    finally:
        os.close(directory)


def _encipher(inputs: Sequence[_Input], out_dir: Path, stride: int,
              hex: bool, blocksize: int, progress: bool, client: Any = None,
              threads: Optional[int] = None,
              phases: Optional[Run] = None,
              resume: bool = False) -> _resume.Outputs:
    """encipher_files on checked arguments: with the client's cluster, or
    without one, on a pool of threads of this process (threads of them,
    default one per processor it may run on); phases, where given, the
    run's phases as it reaches them, from planned on; with resume, the
    outputs already made from the same input and settings kept."""
    phases = phases or Run()
    phases.enter(Phase.PLANNED)
    if client is not None:
        parallelism = sum(client.nthreads().values()) or 1
    else:
        parallelism = threads or len(os.sched_getaffinity(0))
    executor = _Executor(parallelism, client)
    _plan_records(inputs, stride, hex)
    with _OutDir(out_dir, inputs, phases) as out:
        kept = _kept(out, inputs) if resume else set[str]()
        _run(executor, parallelism,
             [one for one in inputs if one.rel not in kept], out, blocksize,
             stride, hex, progress, phases, len(kept))
        written = _resume.Outputs(
            [os.path.join(out.path, one.rel) for one in inputs], len(kept))
    executor.close()
    return written


def _plan_records(inputs: Sequence[_Input], stride: int, hex: bool) -> None:
    """Gives each input the record its output is to bear: what the run
    plans for it, at stride and hex; none to an input changed too lately
    (SETTLED_NS) for its times to tell a change to come."""
    settled = time.time_ns() - _resume.SETTLED_NS
    for one in inputs:
        source = one.source
        if max(source.mtime_ns, one.changed_ns) > settled:
            continue
        one.record = _resume.planned(source.inode, source.size,
                                     source.mtime_ns, one.changed_ns, one.rel,
                                     stride, hex)


def _kept(out: _OutDir, inputs: Sequence[_Input]) -> set[str]:
    """The outputs (by their paths within out) that a run with resume
    keeps: each as its record says, made before from its input as planned
    now and the run's settings; looked at within its folder's descriptor,
    a folder at a time. Where out's filesystem keeps no records, it says
    so (an EncipherWarning), as every output is then made again."""
    by_folder: dict[str, list[_Input]] = {}
    for one in inputs:
        by_folder.setdefault(os.path.dirname(one.rel), []).append(one)
    made = set(out.folders_made)
    kept: set[str] = set()
    for rel, ones in by_folder.items():
        if rel in made:
            continue  # made by this run: it holds nothing yet
        with out._within(rel) as at:
            kept.update(one.rel for one in ones
                        if _resume.made(at, one.name, one.record))
    assert out.fd is not None
    if not kept and _resume.keeps_none(out.fd):
        warnings.warn(f"{out.shown}: its filesystem keeps no records of "
                      f"what made each output (no user extended "
                      f"attributes), so every output is made again",
                      EncipherWarning, stacklevel=4)
    return kept


def encipher_files(paths: Sequence[Path], out_dir: Path,
                   stride: SupportsIndex, *,
                   hex: bool = False, client: Any = None,
                   blocksize: Union[int, str] = BLOCKSIZE,
                   workers: Optional[int] = None,
                   progress: bool = False,
                   files_from: Union[Path, Iterable[Path], None] = None,
                   null: bool = False,
                   threads: Optional[int] = None,
                   resume: bool = False) -> _resume.Outputs:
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
      resume      keep each output that a run made from the same input (as
                  planned now: inode, size, times) and the same stride and
                  hex, as it was named; make every other one as without
                  it. The list returned has kept, how many were kept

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
    if not isinstance(resume, bool):
        raise TypeError(f"resume must be a bool, not "
                        f"{type(resume).__name__!r}")
    _check_list(files_from)
    inputs = _check_inputs(paths, files_from, null, out_dir)
    return _encipher(inputs, out_dir, stride, hex, blocksize, progress,
                     client, workers, resume=resume)
