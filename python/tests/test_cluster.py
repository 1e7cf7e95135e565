"""Tests of stridecipher.cluster on a local Dask cluster over loopback: its
command line, encipher_files, encipher_bag and encipher_column; and of the
GNU parallel command of doc/cluster.md; all against runs of the stridecipher
command.

Run with the package importable and STRIDECIPHER naming the command, as
ctest runs them:
    PYTHONPATH=build/test/python STRIDECIPHER=build/test/stridecipher \\
        /usr/bin/python3 -m unittest discover -s python/tests -p test_cluster.py
"""

import contextlib
import errno
import json
import os
import random
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import unittest
import unittest.mock

from stridecipher import cluster as engine
from stridecipher.cluster import executor as executor_part
from stridecipher.cluster import folders as folders_part
from stridecipher.cluster import inputs as inputs_part
from stridecipher.cluster import opening as opening_part
from stridecipher.cluster import plan as plan_part
from stridecipher.cluster import progress as progress_part
from stridecipher.cluster import run as run_part
from stridecipher.cluster import task as task_part
from stridecipher.cluster.__main__ import INTERRUPTED, TERMINATED
from stridecipher.cluster.__main__ import PROGRAM as COMMAND
from stridecipher import encipher as stridecipher_encipher

# The command is the yardstick; the cluster's workers need the package only.
PROGRAM = os.path.abspath(os.environ.get("STRIDECIPHER", "stridecipher"))
# Every process of a test runs this Python, which imports the package.
PYTHON = sys.executable
BLOCKSIZE = 64 << 10
# The commands started here take SIGINT as a terminal's ^C. A shell that
# ran the suite as a background job left it ignored, which an exec keeps
# and the command rightly keeps too.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
# And SIGHUP as a terminal's hangup: under nohup it is ignored, which an exec
# keeps. Caught and let pass, it is at its default in every process the
# suite starts (an exec resets what is caught), and the suite still
# outlives its terminal.
if signal.getsignal(signal.SIGHUP) == signal.SIG_IGN:
    signal.signal(signal.SIGHUP, lambda number, frame: None)


def environment(*first):
    """The environment of the command line and the workers: the directories
    given first on PYTHONPATH, before those it had; the stridecipher
    command nowhere on PATH."""
    # Made absolute: the cluster's processes run in directories of their own.
    path = [*first] + [os.path.abspath(d) for d in os.environ.get(
        "PYTHONPATH", "").split(os.pathsep) if d]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    env["PATH"] = os.pathsep.join(
        d for d in env.get("PATH", "").split(os.pathsep)
        if not os.path.exists(os.path.join(d, "stridecipher")))
    return env


def write_inputs(directory):
    """Three files, about 21 MB in all, each many blocks: lines of every
    length from none to twice a block (whole 10,000-byte records and their
    rests among them), tabs, CR LF and zero bytes; the last file ends
    without a newline."""
    rnd = random.Random(14)
    alphabet = b"abcdefgh  \t\r\x00"
    paths = []
    for index, count in enumerate((3000, 1500, 800)):
        lines = []
        for i in range(count):
            length = rnd.choice((0, 1, 7, 60, 200, 9999, 10000, 10001))
            if i % 400 == 17:
                length = 2 * BLOCKSIZE + 3  # longer than a block
            lines.append(bytes(rnd.choice(alphabet) for _ in range(length)))
        data = b"\n".join(lines) + (b"\n" if index < 2 else b"")
        path = os.path.join(directory, f"part{index}.txt")
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    return paths


def laid_out(directory, name, total):
    """plan_part._lay_out of the temporary name in directory; returns its
    target."""
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        inode = plan_part._lay_out(fd, name, total, name)
    finally:
        os.close(fd)
    return opening_part._Target(os.path.join(directory, name), name, inode,
                                total)


def by_hand(path, blocksize, directory, stride=3):
    """The first tasks of one file run by hand, as the client directs them:
    its blocks measured, and its temporary laid out in directory. Returns
    the input's source, the blocks and the temporary's target."""
    source = inputs_part._Input(path, os.path.basename(path)).source
    blocks = [task_part._measure_block(source, offset, blocksize, stride,
                                       False)
              for offset in range(0, source.size, blocksize)]
    target = laid_out(directory, ".stridecipher.test.tmp",
                      sum(length for _, _, length in blocks))
    return source, blocks, target


def one_run(path, *options):
    with open(path, "rb") as f:
        return subprocess.run([PROGRAM, "-a", *options], stdin=f,
                              stdout=subprocess.PIPE, check=True).stdout


def encipher(*args, timeout=300, env=None, python=PYTHON, **options):
    """Runs python3 -m stridecipher.cluster with args."""
    return subprocess.run([python, "-m", "stridecipher.cluster", *args],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=timeout, env=env or environment(), **options)


def start(*args, env=None, **options):
    """Starts python3 -m stridecipher.cluster with args."""
    options.setdefault("stderr", subprocess.PIPE)
    return subprocess.Popen([PYTHON, "-m", "stridecipher.cluster", *args],
                            stdout=subprocess.DEVNULL,
                            env=env or environment(), **options)


def kill_if_running(job):
    """Kills job and waits for it where it still runs, as a test that
    failed before its end leaves it."""
    if job.poll() is None:
        job.kill()
        job.wait()


class Cluster:
    """A scheduler and `count` workers without nannies, on loopback; all of
    them stopped again if the cluster does not come up."""

    def __init__(self, directory, env=None, count=2):
        self.count = count
        # A directory of its own: an earlier cluster's file, left behind,
        # would name a scheduler that is gone. It is also where they run:
        # python -m puts its working directory first on the path, ahead of
        # PYTHONPATH, and the tests' (ctest's is the module's build
        # directory) would hide a stand-in module.
        self.home = tempfile.mkdtemp(dir=directory)
        self.file = os.path.join(self.home, "scheduler.json")
        # Without Dask's profiler, as doc/cluster.md starts one for Python
        # 3.11, in which the profiler can deadlock a process.
        self.env = dict(env or environment(),
                        DASK_DISTRIBUTED__WORKER__PROFILE__ENABLED="False")
        self.scheduler = None
        self.workers = []
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                     env=self.env, cwd=self.home)
        self.scheduler = subprocess.Popen(
            [PYTHON, "-m", "distributed.cli.dask_scheduler", "--host",
             "127.0.0.1", "--port", "0", "--no-dashboard", "--scheduler-file",
             self.file], **quiet)
        for _ in range(self.count):
            self.workers.append(subprocess.Popen(
                [PYTHON, "-m", "distributed.cli.dask_worker",
                 "--scheduler-file", self.file, "--nthreads", "1",
                 "--no-nanny", "--no-dashboard", "--host", "127.0.0.1"],
                **quiet))
        from distributed import Client

        # The scheduler creates its file before it writes it, and Client's
        # own reading of a scheduler file gives up after 0.1 s: wait here
        # for the address itself.
        deadline = time.monotonic() + 60
        self.address = None
        while self.address is None:
            try:
                with open(self.file) as f:
                    self.address = json.load(f)["address"]
            except (OSError, ValueError, KeyError):
                if self.scheduler.poll() is not None:
                    raise RuntimeError("the scheduler ended before it "
                                       "wrote its address") from None
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        with Client(self.address, timeout="30s") as client:
            client.wait_for_workers(self.count, timeout=60)

    def close(self):
        processes = [p for p in self.workers + [self.scheduler] if p]
        for process in processes:
            if process.poll() is None:
                process.terminate()
        for process in processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def marking(directory, marks, pause=0.1, fail=None, watch=None,
            hold=False):
    """A sitecustomize, in a directory of its own under directory to put
    first on PYTHONPATH, that wraps the package's output_size and
    Encipherer in every process that starts with it: each count of a
    block's output and each piece enciphered leaves a mark in marks named
    after the process that runs it and what it does (PID.count.N,
    PID.write.N), and waits pause seconds. With fail "count", a count
    raises OSError (an I/O error), as a failed read would; with "write",
    every pwrite raises OSError (no space left); with "sync", every sync
    of a file (not a directory) raises OSError (an I/O error). With watch, a
    directory: a piece enciphered once a file not a dot-file is in it
    leaves an "early" mark. With hold, each piece, once marked, waits
    until release(marks) has been called: so a test can act while a block
    is being written, sure that the run cannot end first. Returns the
    directory."""
    where = tempfile.mkdtemp(prefix="marking.", dir=directory)
    with open(os.path.join(where, "sitecustomize.py"), "w") as f:
        f.write(f"""
import errno, itertools, os, stat, time
import stridecipher
_count = itertools.count()
_output_size = stridecipher.output_size
_Encipherer = stridecipher.Encipherer

def _mark(kind):
    name = f"{{os.getpid()}}.{{kind}}.{{next(_count)}}"
    open(os.path.join({marks!r}, name), "w").close()
    if {watch!r} and any(not e.startswith(".") for e in os.listdir({watch!r})):
        open(os.path.join({marks!r}, name + ".early"), "w").close()
    time.sleep({pause!r})
    if kind == "count" == {fail!r}:
        raise OSError(errno.EIO, os.strerror(errno.EIO))
    if {hold!r} and kind == "write":
        # Bounded, so that a run a test left behind ends in the end.
        deadline = time.monotonic() + 600
        while not os.path.exists(os.path.join({marks!r}, "release")):
            if time.monotonic() > deadline:
                raise OSError(errno.ETIMEDOUT, "never released")
            time.sleep(0.01)

def output_size(*args, **kwargs):
    _mark("count")
    return _output_size(*args, **kwargs)

class Encipherer:
    def __init__(self, *args, **kwargs):
        self._stream = _Encipherer(*args, **kwargs)

    def feed_into(self, data, out):
        _mark("write")
        return self._stream.feed_into(data, out)

    def finish_into(self, out):
        return self._stream.finish_into(out)

def _full(*args):
    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

_fsync = os.fsync

def _fsync_failing(fd):
    if stat.S_ISREG(os.fstat(fd).st_mode):
        raise OSError(errno.EIO, os.strerror(errno.EIO))
    return _fsync(fd)

stridecipher.output_size = output_size
stridecipher.Encipherer = Encipherer
if {fail!r} == "write":
    os.pwrite = _full
if {fail!r} == "sync":
    os.fsync = _fsync_failing
""")
    return where


def held_at(directory, marks, call, nth, error=None, after=""):
    """A sitecustomize, in a directory of its own under directory to put
    first on PYTHONPATH, that holds the command at the nth call of call
    ("os.mkdir", "executor._Executor.submit": an attribute of os or of a
    module of the package, and so of each module of the package that took
    it by name) in any of its threads: there it leaves the mark
    "held" in marks and waits until release(marks), then, with error, an
    errno, fails the call with it, else makes it. The lines of after run
    once the hold is set. Returns the directory."""
    where = tempfile.mkdtemp(prefix="held.", dir=directory)
    owner, name = call.rsplit(".", 1)
    with open(os.path.join(where, "sitecustomize.py"), "w") as f:
        f.write(f"""
import functools, importlib, itertools, os, pkgutil, threading, time
import stridecipher.cluster
# Every module of the package but the command, each by its name.
_modules = [importlib.import_module(f"stridecipher.cluster.{{m.name}}")
            for m in pkgutil.iter_modules(stridecipher.cluster.__path__)
            if m.name != "__main__"]
globals().update((m.__name__.rsplit(".", 1)[1], m) for m in _modules)
_owner = eval({owner!r})
_real = getattr(_owner, {name!r})
_count = itertools.count(1)
_lock = threading.Lock()

@functools.wraps(_real)
def _held(*args, **kwargs):
    with _lock:
        at = next(_count)
    if at == {nth!r}:
        open(os.path.join({marks!r}, "held"), "w").close()
        deadline = time.monotonic() + 600
        while not os.path.exists(os.path.join({marks!r}, "release")):
            if time.monotonic() > deadline:
                raise OSError("never released")
            time.sleep(0.01)
        if {error!r}:
            raise OSError({error!r}, os.strerror({error!r}))
    return _real(*args, **kwargs)

setattr(_owner, {name!r}, _held)
for _module in _modules:
    if getattr(_module, {name!r}, None) is _real:
        setattr(_module, {name!r}, _held)
{after}
""")
    return where


def holding(directory, marks, point):
    """A sitecustomize, in a directory of its own under directory to put
    first on PYTHONPATH, that holds the command at point: "import", as it
    first imports Dask or Dask's distributed; "directory sync", as the
    client syncs a directory; or "file sync", as a file is first synced.
    There it leaves the mark "held" in marks and waits until
    release(marks). Returns the directory."""
    where = tempfile.mkdtemp(prefix="holding.", dir=directory)
    with open(os.path.join(where, "sitecustomize.py"), "w") as f:
        f.write(f"""
import os, stat, sys, time

def _hold():
    open(os.path.join({marks!r}, "held"), "w").close()
    deadline = time.monotonic() + 600
    while not os.path.exists(os.path.join({marks!r}, "release")):
        if time.monotonic() > deadline:
            raise OSError("never released")
        time.sleep(0.01)

class _Importing:
    def find_spec(self, name, path=None, target=None):
        if name in ("dask", "distributed"):
            sys.meta_path.remove(self)
            _hold()
        return None

_fsync = os.fsync

def _fsync_held(fd):
    if stat.S_ISDIR(os.fstat(fd).st_mode) == ({point!r} == "directory sync"):
        _hold()
    return _fsync(fd)

if {point!r} == "import":
    sys.meta_path.insert(0, _Importing())
else:
    os.fsync = _fsync_held
""")
    return where


def release(marks):
    """Lets the pieces that a holding marking module holds go on."""
    open(os.path.join(marks, "release"), "w").close()


def started_by_us(events):
    """The processes recorded in events but those that the engine starts
    to learn the machine's name (platform.processor() runs uname -p)."""
    if not os.path.exists(events):
        return []
    with open(events) as f:
        return [e for e in f.read().splitlines() if "'uname'" not in e]


def snapshot(directory):
    """Every entry below directory, with what a file holds or a link
    names: what a refused run must leave as it was."""
    found = {}
    for parent, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(parent, name)
            if os.path.islink(path):
                found[path] = ("link", os.readlink(path))
            else:
                with open(path, "rb") as f:
                    found[path] = ("file", f.read())
    return found


def entries(directory):
    """What a directory holds but the lock of the runs into it."""
    return sorted(e for e in os.listdir(directory) if e != folders_part.LOCK)


def marks_of(marks, kind):
    return [m for m in os.listdir(marks) if f".{kind}." in m and
            not m.endswith(".early")]


def process_auditor(directory, events):
    """A sitecustomize in directory/audited, to put first on PYTHONPATH:
    every process that starts Python with it records in the file events
    each process it starts (a subprocess, a spawn, a fork or an exec).
    Returns the directory."""
    where = os.path.join(directory, "audited")
    os.makedirs(where, exist_ok=True)
    with open(os.path.join(where, "sitecustomize.py"), "w") as f:
        f.write(f"""
import os, sys
_STARTS = ("subprocess.Popen", "os.posix_spawn", "os.spawn", "os.fork",
           "os.forkpty", "os.exec", "os.system", "pty.spawn")

def _audit(event, args):
    if event in _STARTS:
        with open({events!r}, "a") as f:
            f.write(f"{{os.getpid()}} {{event}} {{args!r:.200}}\\n")

sys.addaudithook(_audit)
""")
    return where


def wait_for(condition, job, what, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition():
        if job.poll() is not None:
            _, stderr = job.communicate()
            raise AssertionError(f"the job ended before {what}, with status "
                                 f"{job.returncode}: {stderr!r}")
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} in {seconds} s")
        time.sleep(0.01)


def end_held(job, marks, how, what):
    """Waits until job, started with held_at(..., marks, ...), is held,
    sends it how where that is a signal, lets it go on and returns what it
    said on its standard error; kills it where it fails to end."""
    try:
        wait_for(lambda: os.path.exists(os.path.join(marks, "held")), job,
                 what)
        if isinstance(how, signal.Signals):
            job.send_signal(how)
        release(marks)
        return job.communicate(timeout=300)[1]
    finally:
        kill_if_running(job)


class DaskEncipherTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="stridecipher_cluster_test.")
        cls.inputs = write_inputs(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def out_dir(self):
        return tempfile.mkdtemp(dir=self.work)

    def assert_outputs(self, out, options, inputs=None):
        inputs = inputs or self.inputs
        for path in inputs:
            with open(os.path.join(out, os.path.basename(path)), "rb") as f:
                self.assertTrue(f.read() == one_run(path, *options),
                                f"{path} {options} differs from one run")
        self.assertEqual(entries(out),
                         sorted(os.path.basename(p) for p in inputs))

    def test_writes_what_one_run_writes_starting_no_program(self):
        events = os.path.join(self.out_dir(), "processes")
        env = environment(process_auditor(self.work, events))
        for options in (["-s", "3"], ["-s", "7", "-x"]):
            out = self.out_dir()
            run = encipher("--out", out, "--workers", "2", "--blocksize",
                           str(BLOCKSIZE), *options, *self.inputs, env=env)
            self.assertEqual(0, run.returncode, run.stderr.decode())
            self.assertEqual(b"", run.stdout)
            self.assert_outputs(out, options)
        self.assertEqual([], started_by_us(events))

    def test_makes_the_output_directory_and_modes_as_a_redirection(self):
        # A new output is 0666 less the umask; one that replaces a file has
        # that file's mode, as a shell's > keeps it, less the set-ID bits
        # that a write clears. Every other case cuts the file into blocks,
        # which the client seals, the rest write it whole in a task.
        out = os.path.join(self.out_dir(), "made", "too")
        path = os.path.join(out, "part2.txt")
        # The umask, the mode of the file replaced (None: no file), and the
        # mode the output has.
        cases = [(0o022, None, 0o644), (0o077, None, 0o600),
                 (0o002, None, 0o664),
                 (0o022, 0o600, 0o600), (0o077, 0o640, 0o640),
                 (0o022, 0o444, 0o444), (0o022, 0o400, 0o400),
                 (0o022, 0o6755, 0o755), (0o022, 0o1644, 0o1644)]
        for number, (umask, there, mode) in enumerate(cases):
            if there is not None:
                os.chmod(path, there)
            elif os.path.exists(path):
                os.unlink(path)
            blocksize = "1G" if number % 2 else str(BLOCKSIZE)
            run = encipher("--out", out, "--workers", "1", "--blocksize",
                           blocksize, "-s", "3", self.inputs[2], umask=umask)
            self.assertEqual(0, run.returncode, run.stderr.decode())
            self.assertEqual(mode, stat.S_IMODE(os.stat(path).st_mode),
                             f"umask {umask:o}, replacing {there}")
        self.assert_outputs(out, ["-s", "3"], self.inputs[2:])

    def test_makes_each_file_with_its_mode_under_each_umask(self):
        # Under each umask, as doc/cluster.md says: the folders made, --out
        # and those above and below it, as mkdir -p makes them; the lock
        # 0666 whatever the umask; each temporary its owner's alone while
        # it is written (the run held then); each new output 0666 less the
        # umask. A file cut into blocks and small files written whole.
        tree = os.path.join(self.out_dir(), "tree")
        os.makedirs(os.path.join(tree, "sub"))
        shutil.copyfile(self.inputs[1], os.path.join(tree, "big.txt"))
        for n in range(3):
            with open(os.path.join(tree, "sub", f"s{n}.txt"), "wb") as f:
                f.write(b"HELLO WORLD\n" * (n + 1))
        for umask in (0o002, 0o077):
            root = self.out_dir()
            out = os.path.join(root, "made", "out")
            marks = tempfile.mkdtemp(dir=self.work)
            job = start("--out", out, "--workers", "2", "--blocksize",
                        str(BLOCKSIZE), "-s", "3", tree,
                        env=environment(marking(self.work, marks, pause=0,
                                                hold=True)), umask=umask)
            try:
                wait_for(lambda: len(marks_of(marks, "write")) >= 2, job,
                         "two pieces held as they are written")
                # Each temporary's mode, while the run is held.
                temporaries = [stat.S_IMODE(os.stat(os.path.join(
                    parent, name)).st_mode)
                    for parent, _, names in os.walk(out)
                    for name in names if name.endswith(".tmp")]
                release(marks)
                _, stderr = job.communicate(timeout=300)
            finally:
                kill_if_running(job)
            self.assertEqual(0, job.returncode, stderr.decode())
            self.assertNotEqual([], temporaries)
            modes = {"temporaries": temporaries}
            expected = {"temporaries": [0o600] * len(temporaries)}
            for folder in ("made", "made/out", "made/out/sub"):
                path = os.path.join(root, folder)
                modes[folder] = stat.S_IMODE(os.stat(path).st_mode)
                expected[folder] = 0o777 & ~umask
            modes["lock"] = stat.S_IMODE(
                os.stat(os.path.join(out, folders_part.LOCK)).st_mode)
            expected["lock"] = 0o666
            for output in ("big.txt", "sub/s0.txt", "sub/s2.txt"):
                modes[output] = stat.S_IMODE(
                    os.stat(os.path.join(out, output)).st_mode)
                expected[output] = 0o666 & ~umask
            self.assertEqual(expected, modes, f"umask {umask:o}")

    def test_lays_out_files_with_the_modes_of_a_redirection(self):
        # The mode to give is 0666 less the umask, read exactly, under
        # every umask; while it is written, the file is its owner's alone,
        # so a mode without the owner's write cannot stop the writes.
        place = self.out_dir()
        for umask in (0o000, 0o002, 0o022, 0o027, 0o077, 0o222):
            path = os.path.join(place, f"laid.{umask:o}")
            old = os.umask(umask)
            try:
                target = laid_out(place, f"laid.{umask:o}", 12345)
                self.assertEqual(umask, folders_part._umask(), oct(umask))
            finally:
                os.umask(old)
            status = os.stat(path)
            self.assertEqual(status.st_ino, target.inode)
            self.assertEqual(0o600, status.st_mode & 0o777, oct(umask))
            self.assertEqual(12345, status.st_size)

    def test_seals_an_output_whose_mode_denies_its_owner_reading(self):
        # A replaced file's mode may be 0200 or 0000: the output still takes
        # it, once synced. Root reads anything, so as root an unprivileged
        # child seals a file that is its own.
        place = self.out_dir()
        nobody = 65534
        for mode in (0o200, 0o000):
            name = f"sealed.{mode:o}"
            target = laid_out(place, name, 10)
            if os.getuid() != 0:
                directory = os.open(place, os.O_RDONLY | os.O_DIRECTORY)
                plan_part._seal(directory, name, target, mode)
                os.close(directory)
            else:
                try:
                    os.chown(place, nobody, nobody)
                    os.chown(os.path.join(place, name), nobody, nobody)
                except OSError as error:  # a namespace without that user
                    self.skipTest(f"no uid {nobody}: {error}")
                pid = os.fork()
                if pid == 0:
                    failed = 1
                    try:
                        os.chdir(place)
                        os.setgroups([])
                        os.setgid(nobody)
                        os.setuid(nobody)
                        plan_part._seal(os.open(".", os.O_RDONLY), name,
                                        target, mode)
                        failed = 0
                    except BaseException:
                        traceback.print_exc()
                    finally:
                        os._exit(failed)
                _, status = os.waitpid(pid, 0)
                self.assertEqual(0, os.waitstatus_to_exitcode(status),
                                 oct(mode))
            self.assertEqual(mode, stat.S_IMODE(
                os.stat(os.path.join(place, name)).st_mode))

    def test_clears_an_earlier_runs_leftovers_and_nothing_else(self):
        out = self.out_dir()
        for name in (".stridecipher.0123.0.tmp", ".stridecipher.x",
                     "kept.txt", ".kept", ".dask_encipher.0123.0.tmp"):
            open(os.path.join(out, name), "w").close()
        run = encipher("--out", out, "--workers", "1", "-s", "3",
                       self.inputs[2])
        self.assertEqual(0, run.returncode, run.stderr.decode())
        self.assertEqual([".dask_encipher.0123.0.tmp", ".kept",
                          ".stridecipher.x", "kept.txt", "part2.txt"],
                         entries(out))

    def test_a_run_that_fails_at_a_stage_leaves_nothing_behind(self):
        # Failing where each stage fails: counting, writing, syncing a
        # batch of small files, checking what the renames will replace.
        # What is left in DIR is what was there, and one line says why.
        # A failed read names the input, a failed write or sync the output.
        marks = tempfile.mkdtemp(dir=self.work)
        small = self.out_dir()
        for n in range(12):
            with open(os.path.join(small, f"s{n:02}.txt"), "wb") as f:
                f.write(b"HELLO WORLD\n" * n)
        stages = [
            ("counting", "count", [], "{input}: Input/output error"),
            ("writing", "write", [], "{out}/part1.txt: No space left on "
                                     "device"),
            ("writing whole", "write", [], "{out}/part1.txt: No space left "
                                           "on device"),
            ("syncing a batch", "sync", [], "{out}/s00.txt: Input/output "
                                            "error"),
            ("checking", None, ["part1.txt"], "{out}/part1.txt: Is a "
                                              "directory"),
        ]
        for stage, fail, there, message in stages:
            out = self.out_dir()
            for name in there:
                os.mkdir(os.path.join(out, name))
            env = environment(marking(self.work, marks, pause=0, fail=fail))
            blocksize = "1G" if "whole" in stage else str(BLOCKSIZE)
            # One thread, so that the batch that fails first is the first.
            given = ["--workers", "1", small] if "batch" in stage else \
                ["--workers", "2", self.inputs[1]]
            run = encipher("--out", out, "--blocksize", blocksize, "-s", "3",
                           *given, env=env)
            self.assertEqual(1, run.returncode, stage)
            self.assertEqual(
                f"{COMMAND}: "
                f"{message.format(input=self.inputs[1], out=out)}\n",
                run.stderr.decode())
            self.assertEqual(sorted(there), entries(out), stage)

    def test_says_the_failure_first_in_order_of_those_ended_at_once(self):
        # The client held as it first waits for a task, while its threads
        # run every task of small files, each failing at its syncs, until
        # each has ended (a file's failed sync is not yet its task's end):
        # it then finds all of them ended at once, given the last handed
        # out first, and says the first file's failure, whatever order the
        # pool ran them in.
        marks = tempfile.mkdtemp(dir=self.work)
        small = self.out_dir()
        for n in range(48):
            with open(os.path.join(small, f"s{n:02}.txt"), "wb") as f:
                f.write(b"HELLO WORLD\n" * n)
        env = environment(held_at(self.work, marks, "executor._Executor.wait",
                                  1, after=f"""
import errno, stat
from concurrent import futures
_fsync = os.fsync

def _failing(fd):
    if stat.S_ISREG(os.fstat(fd).st_mode):
        open(os.path.join({marks!r}, f"failed.{{fd}}.{{time.time_ns()}}"),
             "w").close()
        raise OSError(errno.EIO, os.strerror(errno.EIO))
    return _fsync(fd)

os.fsync = _failing
_submit, _wait = executor._Executor.submit, executor._Executor.wait
_handed = []

def _handing(self, *args):
    _handed.append(_submit(self, *args))
    return _handed[-1]

def _once_all_ended(self, pending, timeout=None):
    futures.wait(list(pending))
    # The last handed out first, as a pool may give them.
    return sorted(_wait(self, pending, timeout), key=_handed.index,
                  reverse=True)

executor._Executor.submit = _handing
executor._Executor.wait = _once_all_ended
"""))
        out = self.out_dir()
        job = start("--out", out, "--workers", "4", "-s", "3", small, env=env)
        try:
            wait_for(lambda: len([m for m in os.listdir(marks)
                                  if m.startswith("failed.")]) == 48, job,
                     "every task failed")
            release(marks)
            _, stderr = job.communicate(timeout=300)
        finally:
            kill_if_running(job)
        self.assertEqual((1, f"{COMMAND}: {out}/s00.txt: Input/output "
                             f"error\n"), (job.returncode, stderr.decode()))
        self.assertEqual([], entries(out))

    def test_renames_in_order_once_every_block_is_written(self):
        # While any block is written, the file does not bear its name.
        marks = tempfile.mkdtemp(dir=self.work)
        out = self.out_dir()
        env = environment(marking(self.work, marks, pause=0.02, watch=out))
        run = encipher("--out", out, "--workers", "2", "--blocksize",
                       str(BLOCKSIZE), "-s", "3", self.inputs[1], env=env)
        self.assertEqual(0, run.returncode, run.stderr.decode())
        self.assertGreater(len(marks_of(marks, "write")), 10)
        self.assertEqual([], [m for m in os.listdir(marks)
                              if m.endswith(".early")])
        self.assert_outputs(out, ["-s", "3"], self.inputs[1:2])

    def test_empty_and_many_small_files(self):
        files = []
        for i in range(40):
            path = os.path.join(self.out_dir(), f"small{i}.txt")
            with open(path, "wb") as f:
                f.write(b"" if i % 10 == 0 else b"line %d of few\n" % i * i)
            files.append(path)
        out = self.out_dir()
        run = encipher("--out", out, "--workers", "2", "--blocksize", "64",
                       "-s", "5", *files)
        self.assertEqual(0, run.returncode, run.stderr.decode())
        self.assert_outputs(out, ["-s", "5"], files)

    def test_a_tree_and_lists_land_at_their_paths(self):
        # A directory operand's regular files at their paths within it, two
        # of one name in two folders among them; its links, FIFOs and the
        # run's own files passed over. A list's paths at those paths, a
        # line each or NUL-separated (a name with a newline), from a file,
        # from standard input, or from Python; a listed directory's files
        # at the listed path joined to theirs within it.
        place = self.out_dir()
        data = os.path.join(place, "data")
        names = ["2026/12/01/part-0000.txt", "2026/12/02/part-0000.txt",
                 "top.txt", "2026/empty.txt", "odd\nname.txt"]
        rnd = random.Random(5)
        for name in names:
            path = os.path.join(data, name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(b"" if "empty" in name else bytes(
                    rnd.choice(b"ab \n") for _ in range(rnd.randint(1, 5000))))
        os.symlink("top.txt", os.path.join(data, "link.txt"))
        os.symlink("2026", os.path.join(data, "linked"))
        os.mkfifo(os.path.join(data, "fifo"))
        open(os.path.join(data, ".stridecipher.0123.0.tmp"), "w").close()

        def check(out, expected):
            found = sorted(os.path.relpath(os.path.join(parent, name), out)
                           for parent, _, files in os.walk(out)
                           for name in files if name != folders_part.LOCK)
            self.assertEqual(sorted(expected), found)
            for rel, source in expected.items():
                with open(os.path.join(out, rel), "rb") as f:
                    self.assertTrue(f.read() == one_run(source, "-s", "3"),
                                    rel)

        out = self.out_dir()
        run = encipher("--out", out, "--workers", "2", "-s", "3", data)
        self.assertEqual(0, run.returncode, run.stderr.decode())
        check(out, {name: os.path.join(data, name) for name in names})
        listed = ["data/2026/12/01/part-0000.txt", "data/top.txt",
                  "./data/odd\nname.txt"]
        expected = {os.path.normpath(name): os.path.join(place, name)
                    for name in listed}
        folder = "./data/2026/"
        below = {os.path.join("data/2026", name[5:]): os.path.join(data, name)
                 for name in names if name.startswith("2026/")}
        with open(os.path.join(place, "list0"), "wb") as f:
            f.write(b"\0".join(name.encode() for name in [*listed, folder])
                    + b"\0")
        with open(os.path.join(place, "list"), "wb") as f:
            f.write(b"\n".join(name.encode() for name in listed[:2]))
        lines = {name: expected[name] for name in listed[:2]}
        for args, stdin, want in (
                (["--files-from", "list0", "-0"], None,
                 {**expected, **below}),
                (["--files-from", "-"], "list", lines),
                (["--files-from", "list", "--null"], None, {})):
            out = self.out_dir()
            with open(os.path.join(place, stdin or "list")) as given:
                run = encipher("--out", out, "--workers", "2", "-s", "3",
                               *args, cwd=place, stdin=given)
            if want:
                self.assertEqual(0, run.returncode, run.stderr.decode())
                check(out, want)
            else:  # the lines read as one name, said on one line
                self.assertEqual(
                    f"{COMMAND}: {listed[0]}\\n{listed[1]}: No such "
                    f"file or directory\n", run.stderr.decode())
        # --out within the tree, twice: its outputs are never inputs. One
        # operand given twice is taken once.
        for _ in range(2):
            run = encipher("--out", os.path.join(data, "enc"), "-s", "3",
                           data, data)
            self.assertEqual(0, run.returncode, run.stderr.decode())
        check(os.path.join(data, "enc"),
              {name: os.path.join(data, name) for name in names})
        shutil.rmtree(os.path.join(data, "enc"))
        out = self.out_dir()
        home = os.getcwd()
        os.chdir(place)
        try:
            written = engine.encipher_files([], out, 3, files_from=listed,
                                            workers=2)
        finally:
            os.chdir(home)
        self.assertEqual([os.path.join(out, os.path.normpath(name))
                          for name in listed], written)
        check(out, expected)

    def test_takes_workers_as_the_command_does_and_threads_as_before(self):
        # workers= as --workers; threads=, its old name, still runs the
        # same, with a DeprecationWarning that names the new one.
        out = self.out_dir()
        engine.encipher_files(self.inputs[2:], out, 3, workers=2)
        self.assert_outputs(out, ["-s", "3"], self.inputs[2:])
        out = self.out_dir()
        with self.assertWarnsRegex(DeprecationWarning, "workers="):
            engine.encipher_files(self.inputs[2:], out, 3, threads=2)
        self.assert_outputs(out, ["-s", "3"], self.inputs[2:])

    def test_reads_a_list_from_a_pipe_of_its_own_as_a_shell_names_it(self):
        # bash's <(...) names a pipe of the process's own, /dev/fd/N: read
        # as standard input is, to its end, where a FIFO elsewhere is
        # refused. Its writer is late, as a find over a tree is, so that a
        # read that does not wait finds nothing yet.
        place = self.out_dir()
        with open(os.path.join(place, "a.txt"), "wb") as f:
            f.write(b"AB CD\n")
        out = self.out_dir()
        run = subprocess.run(
            ["bash", "-c",
             'exec "$@" --files-from <(sleep 1; printf "a.txt\\n")',
             "bash", PYTHON, "-m", "stridecipher.cluster", "--out", out,
             "-s", "3"], cwd=place, capture_output=True, env=environment(),
            timeout=300)
        self.assertEqual((0, b""), (run.returncode, run.stderr))
        with open(os.path.join(out, "a.txt"), "rb") as f:
            self.assertTrue(f.read() == one_run(os.path.join(place, "a.txt"),
                                                "-s", "3"))

    def test_takes_absolute_listed_paths_less_their_leading_slash(self):
        # As tar -T does: each output at its path less the leading "/",
        # said once on standard error for a list of several, whether the
        # list is a file or standard input, or the paths given to
        # encipher_files, where it is a warning of its own, once.
        place = self.out_dir()
        names = [os.path.join(place, name) for name in ("a.txt", "d/b.txt")]
        for name in names:
            os.makedirs(os.path.dirname(name), exist_ok=True)
            with open(name, "wb") as f:
                f.write(b"AB CD\nE F\n")
        listed = "".join(f"{name}\n" for name in names) + "a.txt\n"
        expected = {name.lstrip("/"): name for name in names}
        expected["a.txt"] = names[0]
        for args in (["--files-from", "-"], ["--files-from", "-", "-0"]):
            out = self.out_dir()
            given = listed.replace("\n", "\0") if "-0" in args else listed
            run = encipher("--out", out, "--workers", "2", "-s", "3", *args,
                           cwd=place, input=given.encode())
            self.assertEqual((0, f"{COMMAND}: removing the leading '/' from "
                                 f"listed paths\n"),
                             (run.returncode, run.stderr.decode()), args)
            for rel, source in expected.items():
                with open(os.path.join(out, rel), "rb") as f:
                    self.assertTrue(f.read() == one_run(source, "-s", "3"),
                                    rel)
        out = self.out_dir()
        with self.assertWarnsRegex(engine.EncipherWarning,
                                   "removing the leading '/'"):
            written = engine.encipher_files([], out, 3, files_from=names,
                                            workers=1)
        self.assertEqual([os.path.join(out, name.lstrip("/"))
                          for name in names], written)

    def test_refuses_lists_and_trees_whose_outputs_would_leave_or_collide(
            self):
        # One line each, nothing made: a listed path that climbs out, even
        # once its leading "/" is removed, two outputs of one path, an
        # output that would be the folder of another's, a folder of --out
        # that is a link.
        place = self.out_dir()
        for name in ("a.txt", "d/a.txt", "d/b/c.txt", "b"):
            os.makedirs(os.path.join(place, os.path.dirname(name)),
                        exist_ok=True)
            with open(os.path.join(place, name), "wb") as f:
                f.write(b"AB CD\n")
        os.mkdir(os.path.join(place, "elsewhere"))
        cases = [
            (["--files-from", "-"], "/../a.txt\n",
             f"{COMMAND}: removing the leading '/' from listed paths\n"
             f"{COMMAND}: /../a.txt: climbs out with '..', so its output "
             f"would leave the output directory"),
            (["--files-from", "-"], "d/../../a.txt\n",
             "d/../../a.txt: climbs out with '..', so its output would "
             "leave the output directory"),
            (["a.txt", "d"], "", "d/a.txt: its output would be that of "
                                 "another input, a.txt: both at a.txt in "
                                 "the output directory"),
            (["--files-from", "-", "d"], "b\n",
             "b: its output b would be the folder of the output of "
             "d/b/c.txt"),
            (["d"], "", "OUT/b: a symbolic link, which the run does not "
                        "follow"),
            (["--files-from", "-"], "a.txt\0junk\n",
             "a.txt\\x00junk: a name cannot hold a NUL byte"),
        ]
        for args, stdin, message in cases:
            out = os.path.join(self.out_dir(), "out")
            os.mkdir(out)
            os.symlink(os.path.join(place, "elsewhere"), os.path.join(out, "b"))
            run = encipher("--out", out, "--workers", "1", "-s", "3", *args,
                           cwd=place, input=stdin.encode())
            self.assertEqual(1, run.returncode, args)
            if not message.startswith(COMMAND):
                message = f"{COMMAND}: {message}"
            self.assertEqual(f"{message.replace('OUT', out)}\n",
                             run.stderr.decode(), args)
            self.assertEqual(["b"], os.listdir(out), args)
            self.assertEqual([], os.listdir(os.path.join(place, "elsewhere")))

    def test_packs_small_files_into_tasks_in_order(self):
        # Files no larger than a block go whole, in order, each task up to a
        # block's worth at OPEN_COST a file, and no fewer tasks than
        # TASKS_PER_THREAD a thread where the files allow; larger ones are
        # cut into blocks.
        def inputs(sizes):
            made = []
            for size in sizes:
                one = unittest.mock.Mock(size=size)
                made.append(one)
            return made

        cost = plan_part.OPEN_COST
        block = 64 << 20
        cases = [
            ([4096] * 2000, 2), ([4096] * 20000, 2), ([4096] * 3, 2),
            ([0] * 10, 1), ([block + 1, 10, block, 5, 2 * block], 2),
            ([block // 2] * 7, 16), ([], 2),
        ]
        for sizes, threads in cases:
            bigs, groups = plan_part._pack(inputs(sizes), block, threads)
            self.assertEqual([i for i, size in enumerate(sizes)
                              if size > block], bigs)
            flat = [i for group in groups for i in group]
            self.assertEqual([i for i, size in enumerate(sizes)
                              if size <= block], flat)
            for group in groups:
                weight = sum(sizes[i] + cost for i in group)
                self.assertTrue(len(group) == 1 or weight <= block, sizes)
            self.assertGreaterEqual(
                len(groups), min(len(flat), plan_part.TASKS_PER_THREAD *
                                 threads, sum(sizes[i] + cost for i in flat)
                                 // block), (len(sizes), threads))
        # And many small files of a tree through one run, exact.
        place = self.out_dir()
        rnd = random.Random(9)
        expected = {}
        for i in range(300):
            rel = os.path.join(f"f{i % 7}", f"{i}.txt")
            os.makedirs(os.path.join(place, f"f{i % 7}"), exist_ok=True)
            with open(os.path.join(place, rel), "wb") as f:
                f.write(bytes(rnd.choice(b"xy z\n")
                              for _ in range(rnd.choice((0, 1, 90, 4000)))))
            expected[rel] = os.path.join(place, rel)
        out = self.out_dir()
        run = encipher("--out", out, "--workers", "3", "-s", "7", "-x", place)
        self.assertEqual(0, run.returncode, run.stderr.decode())
        for rel, source in expected.items():
            with open(os.path.join(out, rel), "rb") as f:
                self.assertTrue(f.read() == one_run(source, "-s", "7", "-x"),
                                rel)

    def test_progress_covers_both_passes_from_the_start(self):
        # A file cut into blocks is read twice, whole files once: the bar
        # is drawn before any of it, and ends at 100% on a line of its own,
        # every file counted once.
        import contextlib
        import io

        counted = []

        class Counted(progress_part._Progress):
            def __init__(self, *args):
                super().__init__(*args)
                counted.append(self)

        out = self.out_dir()
        error = io.StringIO()
        with contextlib.redirect_stderr(error), \
                unittest.mock.patch.object(run_part, "_Progress", Counted):
            engine.encipher_files(self.inputs, out, 3, blocksize="4M",
                                  workers=2, progress=True)
        # part0 and part1 are cut into blocks and read twice, part2 once.
        sizes = [os.path.getsize(p) for p in self.inputs]
        self.assertEqual((sum(sizes) + sizes[0] + sizes[1],) * 2,
                         (counted[0].total, counted[0].done))
        drawn = error.getvalue()
        self.assertRegex(drawn, r"^\r\[ +\] \|   0% Completed \| +\d+\.\ds \| "
                                r"0 of 3 files \| \?s left, 0\.0 B/s\x1b\[K")
        self.assertRegex(drawn, r"\r\[#+\] \| 100% Completed \| +"
                                r"\d+\.\ds \| 3 of 3 files \| 0\.0s left, "
                                r"\d+\.\d [kMG]?B/s\x1b\[K\n$")
        self.assert_outputs(out, ["-s", "3"])

    def test_progress_fits_the_terminal_as_it_is_at_each_draw(self):
        # Drawn on a terminal of each width, with and without the note,
        # and again after the terminal is made narrower: every line stays
        # short of the last column, the bar narrowing first; where there is
        # room, the bar is whole.
        import fcntl
        import pty
        import struct
        import termios

        def lines_drawn(widths, note):
            """The lines a bar at half draws on a terminal as wide as each
            of widths in turn, a draw at each."""
            leader, follower = pty.openpty()
            stream = os.fdopen(follower, "w")
            try:
                try:
                    with unittest.mock.patch.object(sys, "stderr", stream):
                        bar = progress_part._Progress(2, False, note, 2000)
                        bar.shown = True
                        bar.done, bar.files_done = 1, 1000
                        for width in widths:
                            fcntl.ioctl(follower, termios.TIOCSWINSZ,
                                        struct.pack("HHHH", 24, width, 0, 0))
                            bar._draw()
                        bar.break_line()
                finally:
                    stream.close()
                # The terminal hands on what was written as it gets to it,
                # so that one read may hold the first draws alone: read
                # to the end, which the closed follower makes.
                drawn = b""
                while True:
                    try:
                        chunk = os.read(leader, 65536)
                    except OSError:  # EIO, the follower closed
                        break
                    if not chunk:
                        break
                    drawn += chunk
            finally:
                os.close(leader)
            return [line for line in drawn.decode().replace(
                "\x1b[K", "").strip("\r\n").split("\r")]

        note = "waiting for a worker to join the cluster"
        for widths in ((120,), (80,), (50,), (20,), (9,), (120, 30)):
            for shown in ("", note):
                lines = lines_drawn(widths, shown)
                self.assertEqual(len(widths), len(lines), lines)
                for width, line in zip(widths, lines):
                    self.assertLess(len(line), width, (widths, shown, line))
                    # Where 40 columns are, the bar narrows before the
                    # share and the clock are cut.
                    if width >= 40 and not shown:
                        self.assertRegex(line, r"% Completed \| +\d+\.\ds")
        self.assertRegex(lines_drawn((120,), "")[0], r"^\[#{20} {20}\] \|  50% "
                         r"Completed \| +\d+\.\ds \| 1,000 of 2,000 files \| "
                         r"\d+\.\ds left, \d+\.\d [kMGT]?B/s$")
        self.assertTrue(lines_drawn((120,), note)[0].endswith(note))
        # What does not fit goes a field at a time from the end, the rate
        # before the time left, so that none is shown in part: a count cut
        # to "1,0", a rate without its unit.
        fields = (r" *\d+% Completed", r" *\d+\.\ds", "1,000 of 2,000 files",
                  r"(\d+\.\d|\?)s left(, \d+\.\d [kMGT]?B/s)?")
        for width in (120, 90, 80, 70, 60, 50, 40):
            for shown, last in (("", fields[3]), (note, re.escape(note))):
                line = lines_drawn((width,), shown)[0]
                drawn = line[line.index("] | ") + 4:].split(" | ")
                for field, pattern in zip(drawn, fields[:3] + (last,)):
                    self.assertRegex(field, f"^{pattern}$", (width, line))

    def test_progress_shows_the_time_left_and_the_rate(self):
        # After the files, the time left, what is still to read at the
        # rate, and the rate, the bytes read a second since the start: "?"
        # left until a byte is read, none once every byte is. A rate is
        # written in the unit that keeps it below a thousand.
        import io

        now = [100.0]
        error = io.StringIO()
        with unittest.mock.patch.object(sys, "stderr", error), \
                unittest.mock.patch.object(progress_part.time, "monotonic",
                                           lambda: now[0]):
            bar = progress_part._Progress(6_000_000, True, "", 2)
            now[0] += 2
            bar.add(1_500_000)
            now[0] += 2
            bar.add(4_500_000, 2)
            bar.close()
        lines = error.getvalue().replace("\x1b[K", "").split("\r")[1:]
        self.assertEqual(
            ["  0.0s | 0 of 2 files | ?s left, 0.0 B/s",
             "  2.0s | 0 of 2 files | 6.0s left, 750.0 kB/s",
             "  4.0s | 2 of 2 files | 0.0s left, 1.5 MB/s",
             "  4.0s | 2 of 2 files | 0.0s left, 1.5 MB/s\n"],
            [line.split("Completed | ")[1] for line in lines])
        # Inputs all empty: nothing is left to read from the start, and
        # the bar ends at 100%, not 0% and "?s left".
        error = io.StringIO()
        with unittest.mock.patch.object(sys, "stderr", error), \
                unittest.mock.patch.object(progress_part.time, "monotonic",
                                           lambda: now[0]):
            bar = progress_part._Progress(0, True, "", 2)
            now[0] += 1
            bar.add(0, 2)
            bar.close()
        self.assertRegex(
            error.getvalue().replace("\x1b[K", "").split("\r")[-1],
            r"^\[#+\] \| 100% Completed \|   1\.0s \| 2 of 2 files \| "
            r"0\.0s left, 0\.0 B/s\n$")
        # A time left of a minute or more is written as tqdm writes it.
        self.assertEqual(["59.9s", "1:00", "59:59", "1:02:03", "111:06:40"],
                         [progress_part._duration(seconds) for seconds in
                          (59.94, 60, 3599, 3723, 400000)])
        for rate, shown in ((0, "0.0 B/s"), (999.9, "999.9 B/s"),
                            (999.96, "1.0 kB/s"), (12.3e6, "12.3 MB/s"),
                            (4.5e9, "4.5 GB/s"), (7e12, "7.0 TB/s")):
            self.assertEqual(shown, progress_part._rate(rate))

    def test_progress_says_a_line_above_itself_and_a_lost_worker_once(self):
        # What the bar says stands on a line of its own, the bar drawn
        # again below it; a worker gone from the cluster is said once, its
        # scheduler asked at most every half second, and never on threads.
        import io

        error = io.StringIO()
        with unittest.mock.patch.object(sys, "stderr", error):
            bar = progress_part._Progress(10, True, "", 1)
            bar.say("a worker left")
        lines = error.getvalue().split("\r")
        self.assertEqual("a worker left\x1b[K\n", lines[-2])
        self.assertTrue(lines[-1].startswith("[ "), lines)

        class Client:
            def __init__(self):
                self.workers = {"w1": {}, "w2": {}}
                self.asked = 0

            def nthreads(self):
                return {"w1": 1, "w2": 1}

            def scheduler_info(self):
                self.asked += 1
                return {"workers": dict(self.workers)}

        client = Client()
        executor = executor_part._Executor(1, client)
        now = [100.0]
        with unittest.mock.patch.object(executor_part.time, "monotonic",
                                        lambda: now[0]):
            said = [executor.lost_a_worker()]
            client.workers["w3"] = {}  # a worker joins: nothing to say
            now[0] += 0.6
            said.append(executor.lost_a_worker())
            del client.workers["w1"]
            said.append(executor.lost_a_worker())  # not yet asked again
            now[0] += 0.6
            said.append(executor.lost_a_worker())
            del client.workers["w2"]
            now[0] += 0.6
            said.append(executor.lost_a_worker())
        self.assertEqual([False, False, False, True, False], said)
        self.assertEqual(3, client.asked)
        self.assertFalse(executor_part._Executor(1).lost_a_worker())

    def test_says_at_a_terminal_from_the_start_that_it_lists_the_inputs(self):
        # Standard error a terminal: the line is there before the walk,
        # the bar drawn over it, each file counted once, many to a task
        # too; a failure while listing is its one line over it, with
        # nothing of the listing's left on the screen.
        import pty

        def screen(*args):
            leader, follower = pty.openpty()
            try:
                job = start("--out", self.out_dir(), "--workers", "2",
                            "-s", "3", *args, stderr=follower)
                os.close(follower)
                drawn = b""
                while True:
                    try:
                        chunk = os.read(leader, 65536)
                    except OSError:  # the job has closed the terminal
                        break
                    if not chunk:
                        break
                    drawn += chunk
                job.wait(timeout=300)
            finally:
                os.close(leader)
            return job.returncode, drawn.decode()

        status, drawn = screen(*self.inputs)
        self.assertEqual(0, status, drawn)
        self.assertRegex(drawn, r"^listing the inputs\x1b\[K\r\[ +\] \|   0% ")
        self.assertRegex(drawn, r"\| 3 of 3 files \| 0\.0s left, "
                                r"\d+\.\d [kMG]?B/s\x1b\[K\r\n$")
        tree = os.path.join(self.out_dir(), "tree")
        os.mkdir(tree)
        for n in range(50):
            with open(os.path.join(tree, f"f{n}"), "wb") as f:
                f.write(b"AB CD\n" * n)
        status, drawn = screen(tree)
        self.assertEqual(0, status, drawn)
        self.assertRegex(drawn, r"\| 50 of 50 files \| 0\.0s left, "
                                r"\d+\.\d [kMG]?B/s\x1b\[K\r\n$")
        status, drawn = screen("/nonexistent")
        self.assertEqual((1, f"listing the inputs\x1b[K\r\x1b[K{COMMAND}: "
                             f"/nonexistent: No such file or directory\r\n"),
                         (status, drawn))

    def test_progress_runs_its_clock_while_no_task_ends(self):
        # The one task is held until the bar has been drawn again twice
        # without it, each time later.
        import contextlib
        import io

        error = io.StringIO()
        write_whole = task_part._write_whole

        def held(*args):
            deadline = time.monotonic() + 60
            while error.getvalue().count("\r") < 3 and \
                    time.monotonic() < deadline:
                time.sleep(0.01)
            return write_whole(*args)

        out = self.out_dir()
        with contextlib.redirect_stderr(error), \
                unittest.mock.patch.object(run_part, "_write_whole", held):
            engine.encipher_files(self.inputs[2:], out, 3, workers=1,
                                  progress=True)
        clocks = [float(m) for m in re.findall(
            r"\|   0% Completed \| +(\d+\.\d)s", error.getvalue())]
        self.assertGreaterEqual(len(clocks), 3, error.getvalue())
        self.assertLess(clocks[0], clocks[2])

    def test_a_block_written_twice_or_half_gives_the_exact_output(self):
        # The tasks by hand: a block written half by a dead attempt, then
        # again; another written twice; then the rename.
        path = self.inputs[0]
        source, blocks, target = by_hand(path, BLOCKSIZE, self.out_dir())
        at = 0
        with open(target.path, "r+b") as f:
            f.seek(blocks[0][2] // 2)
            f.write(b"half an attempt" * 100)
        for number, (start, end, length) in enumerate(blocks):
            for _ in range(2 if number % 2 == 0 else 1):
                task_part._write_block(source, start, end, target, at,
                                       length, 3, False)
            at += length
        with open(target.path, "rb") as f:
            self.assertTrue(f.read() == one_run(path, "-s", "3"))

    def test_an_interrupted_client_leaves_nothing_that_looks_finished(self):
        # The blocks, or the files written whole, are held once they begin,
        # so the signal always finds the run at work: none of them is ever
        # let go on. The temporaries, the client's and the tasks', go.
        out = self.out_dir()
        expected = {os.path.basename(p): one_run(p, "-s", "3")
                    for p in self.inputs}
        for sig, blocksize in ((signal.SIGINT, str(BLOCKSIZE)),
                               (signal.SIGINT, "1G"),
                               (signal.SIGTERM, str(BLOCKSIZE))):
            marks = tempfile.mkdtemp(dir=self.work)
            env = environment(marking(self.work, marks, pause=0,
                                             hold=True))
            # Where it does not end, the stacks of its threads, which the
            # fault handler writes at a SIGABRT, say where it hangs.
            env["PYTHONFAULTHANDLER"] = "1"
            job = start("--out", out, "--workers", "2", "--blocksize",
                        blocksize, "-s", "3", *self.inputs, env=env)
            try:
                wait_for(lambda: marks_of(marks, "write"), job,
                         "block being written")
                job.send_signal(sig)
                try:
                    _, stderr = job.communicate(timeout=120)
                except subprocess.TimeoutExpired:
                    job.send_signal(signal.SIGABRT)
                    _, stderr = job.communicate(timeout=60)
                    self.fail(f"{sig.name}, {blocksize}: no end within "
                              f"120 s:\n{stderr.decode()}")
            finally:
                kill_if_running(job)
            for name in os.listdir(out):
                if not name.startswith("."):
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertTrue(f.read() == expected[name],
                                        f"{name} looks finished, is not")
            if sig == signal.SIGINT:
                # As ^C at a terminal: one line, status 130, and this run's
                # temporaries gone.
                self.assertEqual(130, job.returncode, blocksize)
                self.assertEqual(f"{COMMAND}: {INTERRUPTED}\n",
                                 stderr.decode())
                self.assertEqual([], [n for n in entries(out)
                                      if n.startswith(".")], blocksize)
        run = encipher("--out", out, "--workers", "2", "-s", "3", *self.inputs)
        self.assertEqual(0, run.returncode, run.stderr.decode())
        self.assert_outputs(out, ["-s", "3"])

    def test_survives_a_worker_killed_while_writing(self):
        # Every piece is held once it begins, so another worker cannot
        # write them all before the victim has begun one; released once the
        # victim is dead. First blocks of big files, whose writes the
        # victim shares; then small files written whole, where the victim
        # leaves a temporary of its own that the run clears. Three workers,
        # one killed in each run.
        marks = tempfile.mkdtemp(dir=self.work)
        cluster = Cluster(self.work, environment(
            marking(self.work, marks, pause=0, hold=True)), count=3)
        tree = os.path.join(self.out_dir(), "tree")
        for n in range(40):
            os.makedirs(os.path.join(tree, f"d{n % 4}"), exist_ok=True)
            with open(os.path.join(tree, f"d{n % 4}", f"f{n}"), "wb") as f:
                f.write(b"HELLO WORLD %d\n" % n * (n + 1))
        runs = [(self.inputs, BLOCKSIZE), ([tree], 64 << 20)]
        job = None
        try:
            for victim, (given, blocksize) in zip(cluster.workers, runs):
                # The marks of the run before, its release among them, go.
                for mark in os.listdir(marks):
                    os.unlink(os.path.join(marks, mark))
                out = self.out_dir()
                job = start("--out", out, "--scheduler", cluster.address,
                            "--blocksize", str(blocksize), "-s", "3", *given)
                wait_for(lambda: any(m.startswith(f"{victim.pid}.write.")
                                     for m in os.listdir(marks)),
                         job, "piece written by the worker to kill")
                victim.send_signal(signal.SIGKILL)
                victim.wait()
                release(marks)
                stdout, stderr = job.communicate(timeout=300)
                self.assertEqual(0, job.returncode, stderr.decode())
                if given is self.inputs:
                    self.assert_outputs(out, ["-s", "3"])
                    continue
                written = {os.path.relpath(os.path.join(parent, name), out)
                           for parent, _, names in os.walk(out)
                           for name in names} - {folders_part.LOCK}
                self.assertEqual({os.path.relpath(os.path.join(p, n), tree)
                                  for p, _, names in os.walk(tree)
                                  for n in names}, written)
        finally:
            if job and job.poll() is None:
                job.kill()
                job.communicate()
            cluster.close()

    def test_no_output_comes_back_through_the_client(self):
        from distributed import Client
        from distributed.diagnostics.plugin import SchedulerPlugin

        class ResultSizes(SchedulerPlugin):
            """The largest result of a task that the scheduler learns of."""
            name = "result-sizes"

            def __init__(self):
                self.largest = 0
                self.tasks = 0

            def transition(self, key, start, finish, *args, **kwargs):
                if finish == "memory" and "nbytes" in kwargs:
                    self.largest = max(self.largest, kwargs["nbytes"])
                    self.tasks += 1

        events = os.path.join(self.out_dir(), "processes")
        cluster = Cluster(self.work,
                          environment(process_auditor(self.work, events)))
        try:
            with Client(cluster.address, timeout="30s") as client:
                client.register_scheduler_plugin(ResultSizes())
                out = self.out_dir()
                run = encipher("--out", out, "--scheduler", cluster.address,
                               "--blocksize", str(BLOCKSIZE), "-s", "3",
                               *self.inputs)
                self.assertEqual(0, run.returncode, run.stderr.decode())
                largest, tasks = client.run_on_scheduler(
                    lambda dask_scheduler: (
                        dask_scheduler.plugins["result-sizes"].largest,
                        dask_scheduler.plugins["result-sizes"].tasks))
            self.assert_outputs(out, ["-s", "3"])
            self.assertGreater(tasks, 2 * len(self.inputs))
            self.assertLess(largest, 200, "a task returned more than a size")
            self.assertEqual([], started_by_us(events))
        finally:
            cluster.close()

    def twin(self):
        """A copy of the first input, of its name, in a folder of its own."""
        twin = os.path.join(self.out_dir(), os.path.basename(self.inputs[0]))
        shutil.copyfile(self.inputs[0], twin)
        return twin

    def test_fails_in_one_line_leaving_no_finished_output(self):
        failures = [
            ("a missing file", ["-s", "3", self.inputs[0], "no/such/file"],
             "no/such/file: No such file or directory"),
            ("two files of one name", ["-s", "3", self.inputs[0],
                                       self.twin()],
             "its output would be that of another input"),
        ]
        for name, args, message in failures:
            out = self.out_dir()
            run = encipher("--out", out, "--workers", "1", *args)
            stderr = run.stderr.decode()
            self.assertEqual(1, run.returncode, name)
            self.assertIn(message, stderr, name)
            self.assertEqual(1, len(stderr.strip().splitlines()), stderr)
            self.assertEqual([], entries(out), name)

    def test_says_so_in_one_line_where_workers_lack_the_package(self):
        # The workers' Python finds a stand-in that fails to import ahead of
        # the package, wherever that is installed; the client has it.
        stand_in = os.path.join(tempfile.mkdtemp(dir=self.work),
                                "stridecipher")
        os.mkdir(stand_in)
        with open(os.path.join(stand_in, "__init__.py"), "w") as f:
            f.write("raise ModuleNotFoundError(\"No module named "
                    "'stridecipher'\", name='stridecipher')\n")
        cluster = Cluster(self.work, environment(os.path.dirname(stand_in)))
        try:
            out = self.out_dir()
            run = encipher("--out", out, "--scheduler", cluster.address,
                           "-s", "3", *self.inputs)
        finally:
            cluster.close()
        stderr = run.stderr.decode()
        self.assertEqual(1, run.returncode, stderr)
        self.assertIn("a worker lacks the stridecipher Python package: No "
                      "module named 'stridecipher'", stderr)
        self.assertEqual(1, len(stderr.strip().splitlines()), stderr)
        self.assertEqual([], entries(out))

    def test_refuses_to_write_over_an_input(self):
        # The output of a file in DIR, by its path, by another path to its
        # directory, or by a hard link that DIR holds, would be the file
        # itself: refused before anything is written.
        place = self.out_dir()
        path = os.path.join(place, "x.txt")
        data = b"3 HELLO WORLD\n" * 1000
        with open(path, "wb") as f:
            f.write(data)
        os.symlink(place, os.path.join(self.work, "place"))
        linked = self.out_dir()
        os.link(path, os.path.join(linked, "x.txt"))
        for out in (place, os.path.join(self.work, "place"),
                    os.path.join(place, "..", os.path.basename(place)),
                    linked):
            run = encipher("--out", out, "--workers", "1", "-s", "3", path)
            stderr = run.stderr.decode()
            self.assertEqual(1, run.returncode, out)
            self.assertIn("would replace it", stderr, out)
            self.assertEqual(1, len(stderr.strip().splitlines()), stderr)
            with open(path, "rb") as f:
                self.assertEqual(data, f.read(), out)
            self.assertEqual(["x.txt"], os.listdir(out))

    def test_refuses_what_would_write_or_remove_an_input(self):
        # Every output and every leftover of an earlier run is checked
        # against every input, by device and inode and by resolved path,
        # before anything is written or removed: nothing that is, or leads
        # to, an input is written, truncated or removed.
        def case(make):
            """A fresh directory holding an input elsewhere, OUT, and what
            make(elsewhere, out) adds; returns out and the inputs."""
            place = self.out_dir()
            elsewhere = os.path.join(place, "elsewhere")
            out = os.path.join(place, "out")
            os.mkdir(elsewhere)
            os.mkdir(out)
            with open(os.path.join(elsewhere, "b.txt"), "wb") as f:
                f.write(b"the input b\n")
            return out, make(elsewhere, out)

        def own_output_of_another(elsewhere, out):
            # a.txt leads to OUT/b.txt, which b.txt's output would replace.
            with open(os.path.join(out, "b.txt"), "wb") as f:
                f.write(b"the input a\n")
            os.symlink(os.path.join(out, "b.txt"),
                       os.path.join(elsewhere, "a.txt"))
            return [os.path.join(elsewhere, "a.txt"),
                    os.path.join(elsewhere, "b.txt")]

        def a_leftover(elsewhere, out):
            path = os.path.join(out, ".stridecipher.0123.0.tmp")
            with open(path, "wb") as f:
                f.write(b"an input named as a leftover\n")
            return [path]

        def a_link_to_a_leftover(elsewhere, out):
            with open(os.path.join(out, ".stridecipher.0123.1.tmp"),
                      "wb") as f:
                f.write(b"an input behind a link\n")
            os.symlink(os.path.join(out, ".stridecipher.0123.1.tmp"),
                       os.path.join(elsewhere, "c.txt"))
            return [os.path.join(elsewhere, "c.txt")]

        def an_output_that_leads_to_an_input(elsewhere, out):
            os.symlink(os.path.join(elsewhere, "b.txt"),
                       os.path.join(out, "d.txt"))
            with open(os.path.join(elsewhere, "d.txt"), "wb") as f:
                f.write(b"the input d\n")
            return [os.path.join(elsewhere, "d.txt"),
                    os.path.join(elsewhere, "b.txt")]

        def named_as_the_runs_own(elsewhere, out):
            # Its output would be the lock, or a temporary the next run
            # clears as a leftover.
            names = [".stridecipher.lock", ".stridecipher.keep.tmp"]
            for name in names:
                with open(os.path.join(elsewhere, name), "wb") as f:
                    f.write(b"an input named as the run's own file\n")
            return [os.path.join(elsewhere, name) for name in names]

        for make in (own_output_of_another, a_leftover, a_link_to_a_leftover,
                     an_output_that_leads_to_an_input, named_as_the_runs_own):
            out, inputs = case(make)
            root = os.path.dirname(out)
            before = snapshot(root)
            run = encipher("--out", out, "--workers", "1", "-s", "3", *inputs)
            stderr = run.stderr.decode()
            self.assertEqual(1, run.returncode, make.__name__)
            self.assertEqual(1, len(stderr.strip().splitlines()), stderr)
            self.assertEqual(before, snapshot(root), make.__name__)

    def test_refuses_what_cannot_be_cut_into_blocks(self):
        # A FIFO, a pipe as <(...) gives it, and a file of /proc, whose size
        # is not known before it is read: refused before anything is made,
        # saying what to use instead.
        place = self.out_dir()
        fifo = os.path.join(place, "fifo")
        os.mkfifo(fifo)
        read, write = os.pipe()
        try:
            for path in (fifo, f"/dev/fd/{read}", "/proc/self/status"):
                out = os.path.join(place, "out")
                run = encipher("--out", out, "--workers", "1", "-s", "3",
                               path, pass_fds=(read,))
                stderr = run.stderr.decode()
                self.assertEqual(1, run.returncode, path)
                self.assertIn("stridecipher -as STRIDE <", stderr, path)
                self.assertEqual(1, len(stderr.strip().splitlines()), stderr)
                self.assertFalse(os.path.exists(out), path)
        finally:
            os.close(read)
            os.close(write)

    def test_an_input_that_shrinks_fails_the_run_in_one_line(self):
        # Cut short once its blocks are counted and while they are written,
        # by tasks that have pieces still to read: blocks of 4 MiB, or the
        # file whole. No hang, no output, one line.
        for blocksize in ("4M", "1G"):
            marks = tempfile.mkdtemp(dir=self.work)
            env = environment(marking(self.work, marks, pause=0, hold=True))
            path = os.path.join(self.out_dir(), "shrinks.txt")
            shutil.copyfile(self.inputs[1], path)
            out = self.out_dir()
            job = start("--out", out, "--workers", "2", "--blocksize",
                        blocksize, "-s", "3", path, env=env)
            try:
                wait_for(lambda: marks_of(marks, "write"), job,
                         "block being written")
                os.truncate(path, os.path.getsize(path) // 2)
                release(marks)
                _, stderr = job.communicate(timeout=300)
            finally:
                kill_if_running(job)
            self.assertEqual(1, job.returncode, stderr)
            self.assertEqual(f"{COMMAND}: {path}: changed during the "
                             f"run\n", stderr.decode(), blocksize)
            self.assertEqual([], entries(out), blocksize)

    def test_every_edge_of_the_least_blocks_as_one_run_reads_it(self):
        # At the least block size, the bytes about each block's edge E, a
        # window of them cleared of newlines and then given: a newline at
        # E - 1 (the block's last byte), at E, at E + 1, both sides of it,
        # a CR LF across it, a line of exactly 10,000 bytes that ends at
        # it, a line of 10,001 across it, none at all (a line of 20,000
        # across it); the file ending without a newline. As one run writes
        # it, with lines and with hex.
        rnd = random.Random(51)
        around = [{-1: 10}, {0: 10}, {1: 10}, {-1: 10, 0: 10},
                  {-1: 10, 1: 10}, {-1: 13, 0: 10}, {-10001: 10, -1: 10},
                  {-5000: 10, 5002: 10}, {}]
        data = bytearray(rnd.choice(b"abcd \t\x00") for _ in range(
            (len(around) + 1) * BLOCKSIZE + 999))
        data[::97] = b"\n" * len(data[::97])
        for k, given in enumerate(around, 1):
            edge = k * BLOCKSIZE
            data[edge - 10010:edge + 10010] = b"x" * 20020
            for at, byte in given.items():
                data[edge + at] = byte
        data[-1:] = b"z"
        path = os.path.join(self.out_dir(), "edges.txt")
        with open(path, "wb") as f:
            f.write(data)
        for options in (["-s", "3"], ["-s", "-7", "-x"]):
            out = self.out_dir()
            run = encipher("--out", out, "--workers", "2", "--blocksize",
                           str(BLOCKSIZE), *options, path)
            self.assertEqual(0, run.returncode, run.stderr.decode())
            self.assert_outputs(out, options, [path])

    def test_takes_reads_that_come_short(self):
        # As NFS and FUSE may give them: each read at most a few bytes.
        real = os.preadv

        def short(fd, buffers, offset):
            return real(fd, [memoryview(buffers[0])[:7]], offset)

        path = self.inputs[2]  # 3 MB, without a last newline
        with unittest.mock.patch.object(os, "preadv", short):
            source, blocks, target = by_hand(path, 1 << 20, self.out_dir())
            at = 0
            for start, end, length in blocks:
                task_part._write_block(source, start, end, target, at,
                                       length, 3, False)
                at += length
        with open(target.path, "rb") as f:
            self.assertTrue(f.read() == one_run(path, "-s", "3"))

    @unittest.skipUnless(shutil.which("strace"),
                         "needs strace (Debian: strace)")
    def test_syncs_each_output_before_its_rename_and_the_directories_after(
            self):
        # strace -ff writes each thread's calls to a file of its own, in
        # the order that thread made them, whole; -y names each descriptor's
        # file, -ttt stamps each call's start and -T gives its time, so that
        # the calls of threads can be ordered by the file they act on. For
        # each output, the last write into its temporary through each
        # descriptor ends before a sync through that descriptor begins, and
        # that sync ends before the rename begins; and every rename ends
        # before the syncs of the
        # directory and of the parent of each directory the run made, up to
        # the first that was. A file cut into blocks (part0 and part1, at
        # 4 MiB) is written and synced by the workers' threads and then
        # synced by the client, which renames it; a file written whole
        # (part2, and the small files of a tree, a batch synced at once) is
        # written, synced and renamed by its task. A file cut into blocks
        # that does not end with a newline (unended.txt, in the tree) ends
        # with what its stream gives at its finish, written before the
        # sync too.
        root = self.out_dir()
        out = os.path.join(root, "made", "too", "out")
        tree = os.path.join(self.out_dir(), "tree")
        os.makedirs(os.path.join(tree, "sub"))
        with open(self.inputs[1], "rb") as f, \
                open(os.path.join(tree, "unended.txt"), "wb") as unended:
            unended.write(f.read().rstrip(b"\n"))
        small = [os.path.join("sub" if n % 2 else "", f"s{n}.txt")
                 for n in range(6)]
        for n, rel in enumerate(small):
            with open(os.path.join(tree, rel), "wb") as f:
                f.write(b"HELLO WORLD\n" * (n + 1))
        logs = tempfile.mkdtemp(dir=self.work)
        run = subprocess.run(
            ["strace", "-ff", "-qq", "-y", "-ttt", "-T", "-o",
             os.path.join(logs, "t"), "-e",
             "trace=fsync,rename,renameat,renameat2,pwrite64,write",
             PYTHON, "-m", "stridecipher.cluster", "--out", out,
             "--workers", "2", "--blocksize", "4M", "-s", "3", *self.inputs,
             tree],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=environment(),
            timeout=300)
        self.assertEqual(0, run.returncode, run.stderr.decode())
        # A rename's names, each joined to the directory it is relative to.
        name = r'(?:\d+<([^>]*)>, )?"([^"]*)"'
        threads = []  # each thread's calls: (start, kind, path, end[, to])
        for log in os.listdir(logs):
            calls = []
            with open(os.path.join(logs, log)) as f:
                for line in f:
                    when, _, call = line.partition(" ")
                    took = re.search(r"<([\d.]+)>$", call)
                    if took is None:
                        # A signal's line, or a call the process's end cut
                        # short: no sync or rename that the run waits for.
                        continue
                    start = float(when)
                    end = start + float(took[1])
                    sync = re.match(r"fsync\((\d+<[^>]*>)\) += 0", call)
                    write = re.match(r"p?write(?:64)?\((\d+<[^>]*>), .*\) "
                                     r"+= \d+", call)
                    rename = re.match(rf"rename\w*\({name}, {name}.*\) += 0",
                                      call)
                    if sync:
                        calls.append((start, "fsync", sync.group(1), end))
                    elif write:
                        calls.append((start, "write", write.group(1), end))
                    elif rename:
                        calls.append((start, "rename", os.path.join(
                            rename.group(1) or "", rename.group(2)), end,
                            os.path.join(rename.group(3) or "",
                                         rename.group(4))))
            threads.append(calls)
        every = [c for calls in threads for c in calls]
        renames = {}
        for calls in threads:
            for at, call in enumerate(calls):
                if call[1] == "rename":
                    renames[os.path.relpath(call[4], os.path.realpath(out))] \
                        = (calls, at)
        self.assertEqual(sorted(["part0.txt", "part1.txt", "part2.txt",
                                 "unended.txt"] + small), sorted(renames),
                         threads)
        def file_of(descriptor):  # "5</path>" -> "/path"
            return descriptor.split("<", 1)[1][:-1]

        for output, (calls, at) in renames.items():
            begun, _, temporary, _, _ = calls[at]
            # The descriptors that wrote the temporary, each its last write.
            written = {}
            for c in every:
                if c[1] == "write" and file_of(c[2]) == temporary:
                    written[c[2]] = max(written.get(c[2], 0), c[3])
            self.assertNotEqual({}, written, output)
            for descriptor, last in written.items():
                syncs = [(c[0], c[3]) for c in every
                         if c[1] == "fsync" and c[2] == descriptor]
                self.assertTrue(any(last <= start and end <= begun
                                    for start, end in syncs),
                                f"{output}: {descriptor} written until "
                                f"{last}, synced {syncs}, renamed at "
                                f"{begun}")
            if output in ("part0.txt", "part1.txt", "unended.txt"):
                # Synced by the client too, which renames it.
                self.assertIn(temporary, [file_of(c[2]) for c in calls[:at]
                                          if c[1] == "fsync"], output)
        renamed = max(calls[at][3] for calls, at in renames.values())
        synced = {file_of(c[2]) for c in every
                  if c[1] == "fsync" and c[0] >= renamed}
        for directory in (out, os.path.dirname(out),
                          os.path.join(root, "made"), root):
            self.assertIn(os.path.realpath(directory), synced)
        self.assertIn(os.path.join(os.path.realpath(out), "sub"), synced)

    def test_takes_paths_as_the_kernel_resolves_them(self):
        # In work/, sub leads to ../real/deep: sub/../a.txt is real/a.txt,
        # not work/a.txt, and --out sub/../o is real/o, as mkdir -p makes
        # it.
        place = self.out_dir()
        work, real = os.path.join(place, "work"), os.path.join(place, "real")
        os.makedirs(os.path.join(real, "deep"))
        os.mkdir(work)
        os.symlink("../real/deep", os.path.join(work, "sub"))
        for directory, line in ((real, b"REAL ONE"), (work, b"NOT READ")):
            with open(os.path.join(directory, "a.txt"), "wb") as f:
                f.write(line + b"\n" * 3)
        expected = one_run(os.path.join(real, "a.txt"), "-s", "3")
        for out, output in ((".", os.path.join(work, "a.txt")),
                            ("sub/../o", os.path.join(real, "o", "a.txt"))):
            run = encipher("--out", out, "--workers", "1", "-s", "3",
                           "sub/../a.txt", cwd=work)
            self.assertEqual(0, run.returncode, run.stderr.decode())
            with open(output, "rb") as f:
                self.assertTrue(f.read() == expected, out)
        with open(os.path.join(real, "a.txt"), "rb") as f:
            self.assertEqual(b"REAL ONE\n\n\n", f.read())
        self.assertFalse(os.path.exists(os.path.join(work, "o")))

    def test_a_file_changed_during_the_run_fails_it(self):
        # Each change is made while the run is held at work, its inputs'
        # identities long recorded: the input renamed over or rewritten at
        # the same size, the temporary swapped for a link or a file, or cut
        # short. The run fails in one line, names the file, writes nothing
        # through a link, and leaves no temporary.
        def renamed_over(path, out, victim):
            with open(path, "rb") as f:
                data = f.read()
            with open(path + ".new", "wb") as f:
                f.write(data.swapcase())
            os.rename(path + ".new", path)
            return path

        def rewritten_in_place(path, out, victim):
            with open(path, "r+b") as f:
                f.write(b"REWRITTEN")
            return path

        def temporary_swapped(path, out, victim, link=True):
            temporary = [e for e in os.listdir(out) if e.endswith(".tmp")][0]
            swap = os.path.join(out, "swap")
            if link:
                os.symlink(victim, swap)
            else:
                shutil.copyfile(victim, swap)
            os.rename(swap, os.path.join(out, temporary))
            return os.path.join(out, "in.txt")

        def temporary_replaced(path, out, victim):
            return temporary_swapped(path, out, victim, link=False)

        def temporary_removed(path, out, victim):
            os.unlink(os.path.join(out, [e for e in os.listdir(out)
                                         if e.endswith(".tmp")][0]))
            return os.path.join(out, "in.txt")

        def temporary_cut_short(path, out, victim):
            os.truncate(os.path.join(out, [e for e in os.listdir(out)
                                           if e.endswith(".tmp")][0]), 0)
            return os.path.join(out, "in.txt")

        # Blocks of 64 KiB, and one block for the whole file, whose one task
        # may have opened the input before it changed; held as a block is
        # written, or as a file written whole is synced, its bytes all in;
        # or, a file of two blocks, as each of two workers writes one, each
        # block's input open, so that only the name can show the change.
        cases = [(change, blocksize, "write") for change in (
            renamed_over, rewritten_in_place, temporary_swapped,
            temporary_replaced, temporary_removed, temporary_cut_short)
            for blocksize in (BLOCKSIZE, 1 << 30)
            if blocksize == BLOCKSIZE or "temporary" not in change.__name__]
        cases += [(temporary_cut_short, 1 << 30, "sync"),
                  (temporary_swapped, 1 << 30, "sync"),
                  (renamed_over, BLOCKSIZE, "both writes")]
        for change, blocksize, point in cases:
            place = self.out_dir()
            path = os.path.join(place, "in.txt")
            if point == "both writes":
                with open(path, "wb") as f:
                    f.write(b"HELLO WORLD\n" * (BLOCKSIZE * 3 // 2 // 12))
            else:
                shutil.copyfile(self.inputs[1], path)
            victim = os.path.join(place, "victim")
            with open(victim, "wb") as f:
                f.write(b"not to be written\n")
            out = os.path.join(place, "out")
            marks = tempfile.mkdtemp(dir=self.work)
            held = holding(self.work, marks, "file sync") \
                if point == "sync" else \
                marking(self.work, marks, pause=0, hold=True)
            writes = 2 if point == "both writes" else 1
            job = start("--out", out, "--workers", "2", "--blocksize",
                        str(blocksize), "-s", "3", path,
                        env=environment(held))
            try:
                wait_for(lambda: os.path.exists(os.path.join(marks, "held"))
                         if point == "sync" else
                         len(marks_of(marks, "write")) >= writes,
                         job, f"the run held at its {point}")
                changed = change(path, out, victim)
                release(marks)
                _, stderr = job.communicate(timeout=300)
            finally:
                kill_if_running(job)
            case = f"{change.__name__}, blocks of {blocksize}, at {point}"
            self.assertEqual(1, job.returncode, case)
            self.assertEqual(f"{COMMAND}: {changed}: changed during "
                             f"the run\n", stderr.decode(), case)
            self.assertEqual([], entries(out), case)
            with open(victim, "rb") as f:
                self.assertEqual(b"not to be written\n", f.read())

    def test_refuses_before_any_work_what_it_cannot_replace(self):
        # An output's name that is a directory or a FIFO, a lock that is not
        # a regular file, an --out that is not a directory: one line, and
        # the earlier output a.txt, the link's target, all as they were.
        def output_a_directory(out, elsewhere):
            os.mkdir(os.path.join(out, "b.txt"))
            return out, "{out}/b.txt: Is a directory"

        def output_a_fifo(out, elsewhere):
            os.mkfifo(os.path.join(out, "b.txt"))
            return out, "{out}/b.txt: not a regular file"

        def lock_a_directory(out, elsewhere):
            os.mkdir(os.path.join(out, folders_part.LOCK))
            return out, "{out}/.stridecipher.lock: not a regular file"

        def lock_a_dangling_link(out, elsewhere):
            os.symlink(os.path.join(elsewhere, "made"),
                       os.path.join(out, folders_part.LOCK))
            return out, "{out}/.stridecipher.lock: not a regular file"

        def lock_a_link_to_a_file(out, elsewhere):
            with open(os.path.join(elsewhere, "file"), "wb") as f:
                f.write(b"kept\n")
            os.symlink(os.path.join(elsewhere, "file"),
                       os.path.join(out, folders_part.LOCK))
            return out, "{out}/.stridecipher.lock: not a regular file"

        def lock_a_fifo(out, elsewhere):
            os.mkfifo(os.path.join(out, folders_part.LOCK))
            return out, "{out}/.stridecipher.lock: not a regular file"

        def out_a_file(out, elsewhere):
            return os.path.join(out, "a.txt"), "{out}/a.txt: Not a directory"

        source = self.out_dir()
        inputs = []
        for name in ("a.txt", "b.txt"):
            inputs.append(os.path.join(source, name))
            with open(inputs[-1], "wb") as f:
                f.write(b"HELLO WORLD\n" * 10)
        for case in (output_a_directory, output_a_fifo, lock_a_directory,
                     lock_a_dangling_link, lock_a_link_to_a_file, lock_a_fifo,
                     out_a_file):
            out, elsewhere = self.out_dir(), self.out_dir()
            with open(os.path.join(out, "a.txt"), "wb") as f:
                f.write(b"the old a\n")
            target, message = case(out, elsewhere)
            there = (sorted(os.listdir(out)), sorted(os.listdir(elsewhere)))
            run = encipher("--out", target, "--workers", "1", "-s", "3",
                           *inputs)
            self.assertEqual(1, run.returncode, case.__name__)
            self.assertEqual(f"{COMMAND}: {message.format(out=out)}\n",
                             run.stderr.decode(), case.__name__)
            self.assertEqual(there, (sorted(os.listdir(out)),
                                     sorted(os.listdir(elsewhere))),
                             case.__name__)
            with open(os.path.join(out, "a.txt"), "rb") as f:
                self.assertEqual(b"the old a\n", f.read(), case.__name__)

    def test_interrupted_where_it_has_nothing_or_everything_to_lose(self):
        # ^C while Dask is imported for a scheduler, even where --blocksize
        # is read first: one line and 130, no traceback. ^C, or a SIGTERM,
        # while the one file's last block is written: its temporary goes,
        # 130 or 143; so it does at a SIGHUP from a terminal that has gone
        # (its progress bar drawn on it), 129; but a SIGHUP ignored when
        # the run began, as nohup leaves it, stays ignored: the run goes on
        # and ends with 0. ^C as the directory is synced after the last
        # rename: every output is whole, so the run goes on and ends with
        # 0.
        interrupted = f"{COMMAND}: {INTERRUPTED}\n"
        terminated = f"{COMMAND}: {TERMINATED}\n"

        def held_in_a_block(marks):
            return marking(self.work, marks, pause=0, hold=True)

        in_blocks = ["--workers", "2", "--blocksize", str(BLOCKSIZE)]
        rows = [
            ("import", signal.SIGINT, ["--scheduler", "tcp://127.0.0.1:9",
                                       "--blocksize", "1G"], 130, interrupted,
             lambda marks: holding(self.work, marks, "import")),
            ("a block", signal.SIGINT, in_blocks, 130, interrupted,
             held_in_a_block),
            ("a block, terminated", signal.SIGTERM, in_blocks, 143,
             terminated, held_in_a_block),
            ("a block, its terminal gone", signal.SIGHUP, in_blocks, 129,
             None, held_in_a_block),
            ("a block, under nohup", signal.SIGHUP, in_blocks, 0, "",
             held_in_a_block),
            ("directory sync", signal.SIGINT, ["--workers", "2"], 0, "",
             lambda marks: holding(self.work, marks, "directory sync")),
        ]
        for point, number, where, status, stderr, module in rows:
            marks = tempfile.mkdtemp(dir=self.work)
            out = self.out_dir()
            # A terminal for standard error where none is read from it.
            terminal, error_to = os.openpty() if stderr is None else (
                None, subprocess.PIPE)
            # An exec keeps a signal ignored.
            kept = signal.signal(signal.SIGHUP, signal.SIG_IGN) \
                if "nohup" in point else None
            try:
                job = start("--out", out, *where, "-s", "3", self.inputs[2],
                            env=environment(module(marks)), stderr=error_to)
            finally:
                if kept is not None:
                    signal.signal(signal.SIGHUP, kept)
            if terminal is not None:
                os.close(error_to)
            try:
                wait_for(lambda: os.path.exists(os.path.join(marks, "held"))
                         or marks_of(marks, "write"), job,
                         f"the run held at {point}")
                if terminal is not None:
                    os.close(terminal)
                job.send_signal(number)
                release(marks)
                _, error = job.communicate(timeout=300)
            finally:
                kill_if_running(job)
            said = None if error is None else error.decode()
            self.assertEqual((status, stderr), (job.returncode, said), point)
            if status == 0:
                self.assert_outputs(out, ["-s", "3"], self.inputs[2:])
            else:
                self.assertEqual([], entries(out), point)

    def test_the_child_of_a_fork_after_a_run_runs_again(self):
        # A process that has run encipher_files, its batches of small files
        # synced at once, forks: its child runs again, into a directory of
        # its own, writes the same and ends; then so does the parent.
        # From Python 3.12 a fork where threads run, as the idle threads of
        # the batches' syncs do, warns on standard error: Python's word,
        # not the run's.
        script = """
import os, sys, traceback, warnings
from stridecipher import cluster
warnings.filterwarnings("ignore", "This process", DeprecationWarning)

def once(out):
    cluster.encipher_files(sys.argv[3:], out, 3, workers=1, blocksize=%d)

once(sys.argv[1])
child = os.fork()
if child == 0:
    try:
        once(sys.argv[2])
        os._exit(0)
    except BaseException:
        traceback.print_exc()
        os._exit(1)
_, status = os.waitpid(child, 0)
once(sys.argv[1])
sys.exit(os.waitstatus_to_exitcode(status))
""" % (1 << 20)
        small = self.out_dir()
        for n in range(24):
            with open(os.path.join(small, f"s{n:02}.txt"), "wb") as f:
                f.write(b"HELLO WORLD\n" * n)
        inputs = [self.inputs[2], small]
        parent, child = self.out_dir(), self.out_dir()
        job = subprocess.Popen([PYTHON, "-c", script, parent, child, *inputs],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=environment(), start_new_session=True)
        try:
            _, stderr = job.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("the child of a fork, or its parent, did not end")
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(job.pid, signal.SIGKILL)
            job.wait()
        self.assertEqual((0, b""), (job.returncode, stderr))
        sources = {os.path.basename(self.inputs[2]): self.inputs[2]}
        sources.update((name, os.path.join(small, name))
                       for name in os.listdir(small))
        for out in (parent, child):
            self.assertEqual(sorted(sources), entries(out))
            for name, source in sources.items():
                with open(os.path.join(out, name), "rb") as f:
                    self.assertTrue(f.read() == one_run(source, "-s", "3"),
                                    f"{out}/{name}")

    def test_keeps_its_status_where_its_standard_streams_are_closed(self):
        # A standard output or error closed before the command starts, or an
        # error that takes no bytes, changes what is shown and nothing
        # else: the outputs and the exit status are a run's as ever.
        rows = [
            (">&-", ["-s", "3"], 0),
            (">&- 2>&-", ["--help"], 0),
            ("2>&-", ["-s", "3"], 0),
            ("2>/dev/full", ["-s", "x"], 2),
            ("2>&-", ["-s", "x"], 2),
            ("2>/dev/full", ["-s", "3", "--files-from", "/nonexistent"], 1),
        ]
        for redirection, options, status in rows:
            out = self.out_dir()
            run = subprocess.run(
                ["sh", "-c", f'exec "$@" {redirection}', "sh", PYTHON, "-m",
                 "stridecipher.cluster", "--out", out, "--workers", "1",
                 *options, self.inputs[0]],
                stdout=subprocess.PIPE, env=environment(), timeout=300)
            self.assertEqual((status, b""), (run.returncode, run.stdout),
                             (redirection, options))
            if status == 0 and options != ["--help"]:
                self.assert_outputs(out, options, self.inputs[:1])

    def test_shares_a_directory_with_other_users(self):
        # As another user than root, who owns the directories: a sticky
        # --out holding root's b.txt and the 0644 lock an earlier version
        # made; a made --out whose parent that user may write but not
        # read.
        if os.getuid() != 0:
            self.skipTest("needs root, to run as another user")
        nobody = dict(user=65534, group=65534, extra_groups=[])
        place = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, place)
        os.chmod(place, 0o755)
        # The package copied where that user may read it, wherever the
        # build is.
        shutil.copytree(os.path.dirname(engine.__file__).rsplit(os.sep, 1)[0],
                        os.path.join(place, "package", "stridecipher"))
        env = environment(os.path.join(place, "package"))
        inputs = []
        for name in ("a.txt", "b.txt"):
            inputs.append(os.path.join(place, name))
            with open(inputs[-1], "wb") as f:
                f.write(b"HELLO WORLD\n" * 10)
        shared = os.path.join(place, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        for name, mode in ((folders_part.LOCK, 0o644), ("b.txt", 0o666)):
            with open(os.path.join(shared, name), "wb") as f:
                f.write(b"root's\n")
            os.chmod(os.path.join(shared, name), mode)
        unreadable = os.path.join(place, "unreadable")
        os.mkdir(unreadable)
        os.chmod(unreadable, 0o733)
        # Each run, and what the shared directory holds after it: the
        # refused run, before any work, made no a.txt.
        runs = [
            (shared, inputs, 1, f"{COMMAND}: {shared}/b.txt: "
                                f"Operation not permitted\n", ["b.txt"]),
            (shared, inputs[:1], 0, "", ["a.txt", "b.txt"]),
            (os.path.join(unreadable, "new"), inputs, 0, "",
             ["a.txt", "b.txt"]),
        ]
        for out, given, status, stderr, there in runs:
            # The interpreter itself, not a virtual environment's link to
            # it, which may lie where that user may not go.
            run = encipher("--out", out, "--workers", "1", "-s", "3", *given,
                           env=env, python=os.path.realpath(PYTHON), **nobody)
            self.assertEqual((status, stderr),
                             (run.returncode, run.stderr.decode()), out)
            self.assertEqual([folders_part.LOCK, *there],
                             sorted(os.listdir(shared)), out)
        with open(os.path.join(shared, "b.txt"), "rb") as f:
            self.assertEqual(b"root's\n", f.read())
        self.assert_outputs(os.path.join(unreadable, "new"), ["-s", "3"],
                            inputs)

    def test_lets_one_run_at_a_time_into_a_directory(self):
        marks = tempfile.mkdtemp(dir=self.work)
        out = self.out_dir()
        first = start("--out", out, "--workers", "2", "--blocksize",
                      str(BLOCKSIZE), "-s", "3", self.inputs[2],
                      env=environment(marking(self.work, marks, pause=0,
                                              hold=True)), umask=0o077)
        try:
            wait_for(lambda: marks_of(marks, "write"), first,
                     "block being written")
            # Held open for writing, as flock over NFS needs; made 0666
            # under any umask, so that anyone who may write DIR may take it.
            lock = os.path.join(out, folders_part.LOCK)
            self.assertEqual(0o666, stat.S_IMODE(os.stat(lock).st_mode))
            def names(fd):
                try:
                    return os.readlink(f"/proc/{first.pid}/fd/{fd}")
                except FileNotFoundError:  # closed meanwhile
                    return None

            held = [fd for fd in os.listdir(f"/proc/{first.pid}/fd")
                    if names(fd) == lock]
            self.assertEqual(1, len(held))
            with open(f"/proc/{first.pid}/fdinfo/{held[0]}") as f:
                flags = int(re.search(r"flags:\s*(\d+)", f.read())[1], 8)
            self.assertEqual(os.O_RDWR, flags & os.O_ACCMODE)
            before = snapshot(out)
            second = encipher("--out", out, "--workers", "1", "-s", "3",
                              self.inputs[1])
            self.assertEqual(1, second.returncode)
            self.assertEqual(
                f"{COMMAND}: {os.path.abspath(out)}: another run is "
                f"writing into it\n", second.stderr.decode())
            self.assertEqual(before, snapshot(out))
            release(marks)
            _, stderr = first.communicate(timeout=300)
        finally:
            kill_if_running(first)
        self.assertEqual(0, first.returncode, stderr)
        self.assert_outputs(out, ["-s", "3"], self.inputs[2:])

    def test_runs_locally_without_dask_and_says_a_scheduler_needs_it(self):
        # Neither dask nor distributed imports: a run on threads of its own
        # needs neither, in the command and in Python; a scheduler's run
        # says so in one line; a wrong command line is still told as one.
        missing = tempfile.mkdtemp(dir=self.work)
        for module in ("dask", "distributed"):
            os.mkdir(os.path.join(missing, module))
            with open(os.path.join(missing, module, "__init__.py"), "w") as f:
                f.write(f"raise ModuleNotFoundError(\"No module named "
                        f"'{module}'\", name='{module}')\n")
        out = os.path.join(self.out_dir(), "never")
        cases = [(["--scheduler", "tcp://127.0.0.1:9"], 1,
                  "--scheduler needs Dask's distributed"),
                 (["--workers", "0"], 2, "not a positive integer"),
                 (["--blocksize", "1M", "--workers", "0"], 2,
                  "not a positive integer")]
        for args, status, message in cases:
            run = encipher("--out", out, "-s", "3", *args, self.inputs[0],
                           env=environment(missing))
            stderr = run.stderr.decode()
            self.assertEqual(status, run.returncode, (args, stderr))
            self.assertIn(message, stderr, args)
            # A usage error says where the usage is.
            self.assertEqual(status, len(stderr.strip().splitlines()), stderr)
        self.assertFalse(os.path.exists(out))
        local = self.out_dir()
        run = encipher("--out", local, "--workers", "2", "-s", "3",
                       *self.inputs, env=environment(missing))
        self.assertEqual(0, run.returncode, run.stderr.decode())
        self.assert_outputs(local, ["-s", "3"])
        local = self.out_dir()
        code = ("import sys; from stridecipher import cluster; "
                f"cluster.encipher_files({self.inputs[2:]!r}, {local!r}, 3); "
                "assert not {'dask', 'distributed'} & set(sys.modules)")
        run = subprocess.run([PYTHON, "-c", code], env=environment(missing),
                             stderr=subprocess.PIPE)
        self.assertEqual(0, run.returncode, run.stderr.decode())
        self.assert_outputs(local, ["-s", "3"], self.inputs[2:])

    def test_a_folder_swapped_while_walked_fails_the_run(self):
        # in/sub is listed as a folder, then, before the walk goes into it,
        # swapped for a link to a folder outside the tree, or for that
        # folder itself, moved in its place.
        for by_link in (True, False):
            place = self.out_dir()
            for folder in ("in/sub", "secret"):
                os.makedirs(os.path.join(place, folder))
            for name in ("in/sub/s", "secret/s"):
                with open(os.path.join(place, name), "wb") as f:
                    f.write(b"SECRET\n" if "secret" in name else b"OPEN\n")
            scandir = os.scandir
            sub = os.path.join(place, "in", "sub")

            @contextlib.contextmanager
            def swapping(path):
                with scandir(path) as scan:
                    yield scan
                if not os.path.exists(sub + ".moved"):
                    os.rename(sub, sub + ".moved")
                    if by_link:
                        os.symlink("../secret", sub)
                    else:
                        os.rename(os.path.join(place, "secret"), sub)

            out = os.path.join(place, "out")
            with unittest.mock.patch.object(os, "scandir", swapping), \
                    self.assertRaises(engine.EncipherError) as raised:
                engine.encipher_files([os.path.join(place, "in")], out, 3,
                                      workers=1)
            self.assertEqual(f"{sub}: changed during the run",
                             str(raised.exception), by_link)
            self.assertFalse(os.path.exists(out), by_link)

    def test_an_interrupt_while_a_failed_run_stops_still_clears_it(self):
        # Every sync fails, so the run fails; a ^C comes while it waits for
        # the tasks begun to stop. The temporaries and the folders it made
        # are gone all the same, while the other tasks, held at their
        # syncs until the test has looked, still hold their temporaries
        # open: the run removes them, not the tasks.
        tree = os.path.join(self.out_dir(), "tree")
        for n in range(60):
            os.makedirs(os.path.join(tree, f"d{n % 3}"), exist_ok=True)
            with open(os.path.join(tree, f"d{n % 3}", f"f{n}"), "wb") as f:
                f.write(b"AB CD\n" * n)
        looked, syncs = threading.Event(), iter(range(10**6))

        def failing(fds):
            if next(syncs):
                looked.wait(60)
            return [OSError(errno.EIO, os.strerror(errno.EIO))] * len(fds)

        def interrupted(self, pending, interrupted):
            raise KeyboardInterrupt

        out = os.path.join(self.out_dir(), "out")
        with unittest.mock.patch.object(task_part, "_fsync_all", failing), \
                unittest.mock.patch.object(executor_part._Executor, "stop",
                                           interrupted), \
                self.assertRaises(KeyboardInterrupt):
            engine.encipher_files([tree], out, 3, workers=4)
        try:
            self.assertEqual([], entries(out))
        finally:
            looked.set()
            for thread in threading.enumerate():
                if thread.name.startswith("stridecipher_"):
                    thread.join(60)

    def test_tiny_blocks_and_many_threads_stay_within_bounds(self):
        # A block size of 1 is raised to 64 KiB, so a file makes a task a
        # 64 KiB, not a byte; 256 threads run as one worker's.
        marks = tempfile.mkdtemp(dir=self.work)
        env = environment(marking(self.work, marks, pause=0))
        out = self.out_dir()
        path = self.inputs[2]
        # The marks count the blocks; the timeout only keeps a run of
        # 1-byte blocks, which would take hours, from hanging the suite.
        run = encipher("--out", out, "--workers", "256", "--blocksize", "1",
                       "-s", "3", path, env=env, timeout=600)
        self.assertEqual(0, run.returncode, run.stderr.decode())
        self.assert_outputs(out, ["-s", "3"], [path])
        with open(path, "rb") as f:
            data = f.read()

        def cut(offset):  # just after the first newline at or after offset
            newline = data.find(b"\n", offset)
            return len(data) if newline < 0 else newline + 1

        offsets = range(64 << 10, len(data), 64 << 10)
        ends = [0, *(cut(o) for o in offsets), len(data)]
        blocks = sum(1 for a, b in zip(ends, ends[1:]) if a < b)
        self.assertEqual(blocks, len(marks_of(marks, "count")))
        # Files written whole in batches, each in a folder of its own, on
        # many threads of a process that may open few descriptors, the
        # folders synced at the end; and a --out of 100 folders to make,
        # each synced at the end.
        tree = os.path.join(self.out_dir(), "tree")
        for n in range(300):
            os.makedirs(os.path.join(tree, f"d{n}"))
            with open(os.path.join(tree, f"d{n}", "f"), "wb") as f:
                f.write(b"AB CD\n" * n)
        for limit, workers, deep in ((64, 8, 0), (32, 4, 0), (64, 1, 100)):
            with self.subTest(limit=limit, workers=workers, deep=deep):
                out = os.path.join(self.out_dir(), *["o"] * deep)
                run = encipher("--out", out, "--workers", str(workers), "-s",
                               "3", tree, preexec_fn=lambda: resource.
                               setrlimit(resource.RLIMIT_NOFILE,
                                         (limit, limit)))
                self.assertEqual(0, run.returncode, run.stderr.decode())
                self.assertEqual([folders_part.LOCK] + ["f"] * 300,
                                 sorted(n for _, _, names in os.walk(out)
                                        for n in names))

    def test_says_its_version_on_its_own_as_stridecipher_does(self):
        # Alone, without --out or a stride, and in the same words as the
        # command's own.
        program = subprocess.run([PROGRAM, "--version"],
                                 stdout=subprocess.PIPE, check=True).stdout
        run = subprocess.run([PYTHON, "-m", "stridecipher.cluster",
                              "--version"], capture_output=True,
                             env=environment(), timeout=300)
        self.assertEqual((0, b"", program.replace(b"stridecipher",
                                                  b"stridecipher-cluster")),
                         (run.returncode, run.stderr, run.stdout))

    def test_says_in_its_help_what_it_requires_and_allows(self):
        run = encipher("--help")
        self.assertEqual(0, run.returncode)
        help = run.stdout.decode()
        # Its usage, as every line of the help, fits 80 columns.
        self.assertEqual([], [line for line in help.splitlines()
                              if len(line) > 79])
        usage = " ".join(help.split("\n\n")[0].split())
        self.assertIn(" -s STRIDE ", usage)
        self.assertNotIn("[-s STRIDE]", usage)
        self.assertNotIn("--program", help)
        self.assertIn("raised to 64KiB", " ".join(help.split()))
        self.assertIn("-0, --null", help)
        # Where it writes, and how it ends.
        for words in (".stridecipher.lock", ".stridecipher.*.tmp",
                      "exit status: 0", "1 after a failure",
                      "2 after a wrong command line", "130 when interrupted"):
            self.assertIn(words, " ".join(help.split()))
        # The docs start a cluster with the commands that do not warn.
        root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..",
                            "..")
        docs = [os.path.join(root, "README.md")] + [
            os.path.join(root, "doc", name)
            for name in os.listdir(os.path.join(root, "doc"))
            if name.endswith(".md")]
        for path in docs:
            with open(path) as f:
                self.assertNotRegex(f.read(), r"dask-(scheduler|worker)", path)

    def test_takes_each_option_in_each_form(self):
        # Long, long with =, abbreviated as argparse takes it, and short;
        # each form of a row writes what the first does. OUT and LIST
        # stand for a fresh --out and a list of the inputs, NUL-separated.
        place = self.out_dir()
        for name in ("a.txt", "b.txt"):
            with open(os.path.join(place, name), "wb") as f:
                f.write(b"HELLO WORLD\nAB CD\n" * 3)
        listed = os.path.join(place, "list")
        with open(listed, "wb") as f:
            f.write(b"a.txt\0b.txt\0")
        rows = [
            [["--out", "OUT"], ["--out=OUT"], ["--ou", "OUT"]],
            [["--workers", "2"], ["--workers=2"], ["--work", "2"], ["--w=2"]],
            [["--blocksize", "64KiB"], ["--blocksize=64KiB"],
             ["--block", "64KiB"]],
            [["-s", "3"], ["-s3"], ["--stride", "3"], ["--stride=3"],
             ["--str", "3"]],
            # -0 as a stride, not --null, after each form of -s.
            [["-s", "-0", "-x"], ["-xs", "-0"], ["-xs-0"], ["-x", "--st=-0"]],
            [["-x"], ["--hex"]],
            [["--files-from", "LIST", "-0"], ["--files-from=LIST", "--null"],
             ["--files", "LIST", "--nu"], ["-0", "--files-from", "LIST"],
             ["--files-from", "LIST", "-0s", "7"],
             ["-0s7", "--files-from", "LIST"]],
            # -0 among other short options in one word.
            [["-x", "--null", "--files-from", "LIST"],
             ["-x0", "--files-from", "LIST"], ["-0x", "--files-from", "LIST"],
             ["-x0s", "7", "--files-from", "LIST"]],
        ]
        base = {"--out": ["--out", "OUT"], "--workers": ["--workers", "1"],
                "-s": ["-s", "7"], "operands": ["a.txt", "b.txt"]}
        for forms in rows:
            written = None
            for form in forms:
                out = tempfile.mkdtemp(dir=place)
                given = dict(base)
                given[forms[0][0]] = form
                if "--files-from" in forms[0]:
                    given["operands"] = []
                args = [a.replace("OUT", out).replace("LIST", listed)
                        for a in sum(given.values(), [])]
                run = encipher(*args, cwd=place)
                self.assertEqual(0, run.returncode, (form, run.stderr))
                outputs = {}
                for name in entries(out):
                    with open(os.path.join(out, name), "rb") as f:
                        outputs[name] = f.read()
                self.assertEqual(["a.txt", "b.txt"], sorted(outputs), form)
                written = written or outputs
                self.assertEqual(written, outputs, form)

    def test_refuses_a_wrong_command_line_in_one_line(self):
        out = self.out_dir()
        usage = [
            ([], "-s STRIDE is required"),
            (["-s", "3x"], "invalid stride: '3x'"),
            (["-s", "99999999999"], "stride out of range: '99999999999'"),
            (["-s", "3", "--scheduler", "tcp://127.0.0.1:abc"],
             "not a scheduler's address"),
            (["-s", "3", "--workers", "0"], "not a positive integer: '0'"),
            (["-s", "3", "--workers", "-1"], "not a positive integer: '-1'"),
            (["-s", "3", "--workers", "two"], "not a positive integer"),
            (["-s", "3", "--blocksize", "0"], "not a positive size: '0'"),
            (["-s", "3", "--blocksize", "lots"], "not a positive size"),
            (["-s", "3", "--blocksize", ""], "not a positive size: ''"),
            (["-s", "3", "--workers", "257"], "more than 256 threads"),
            (["-s", "3", "--frobnicate"], "unrecognized arguments"),
        ]
        for args, message in usage:
            run = encipher("--out", out, *args, self.inputs[0])
            stderr = run.stderr.decode()
            self.assertEqual(2, run.returncode, args)
            first, rest = stderr.split("\n", 1)
            self.assertIn(message, first, args)
            self.assertTrue(first.startswith(f"{COMMAND}: "), first)
            self.assertEqual(f"Try '{COMMAND} --help'.\n", rest)
        run = encipher("-s", "3", self.inputs[0])
        self.assertEqual(2, run.returncode)
        self.assertIn("--out", run.stderr.decode())
        self.assertEqual([], entries(out))

    def test_fails_when_the_scheduler_cannot_be_reached(self):
        out = os.path.join(self.out_dir(), "never")
        run = encipher("--out", out, "--scheduler", "tcp://127.0.0.1:9",
                       "-s", "3", self.inputs[0], timeout=120)
        self.assertEqual(1, run.returncode)
        # Said as the port refuses, not once Dask's client gives up.
        self.assertEqual(f"{COMMAND}: cannot reach the scheduler "
                         f"tcp://127.0.0.1:9: Connection refused\n",
                         run.stderr.decode())
        self.assertFalse(os.path.exists(out), "the output directory was made")

    def test_gnu_parallel_writes_what_one_run_writes(self):
        for path in self.inputs:
            with open(path, "rb") as f:
                run = subprocess.run(
                    ["parallel", "--will-cite", "--pipe", "--block", "64k",
                     "-k", PROGRAM, "-as", "3"], stdin=f,
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                    check=True)
            self.assertTrue(run.stdout == one_run(path, "-s", "3"), path)


class FromPythonTest(unittest.TestCase):
    """The functions of stridecipher.cluster called from Python against a
    real local cluster, of two worker processes that have nothing but the
    package: doc/python.md's examples, and what they promise."""

    @classmethod
    def setUpClass(cls):
        import logging
        import warnings

        import dask
        from distributed import Client, LocalCluster

        # Debian's Dask and Tornado are of different ages.
        warnings.filterwarnings("ignore", "make_current is deprecated",
                                DeprecationWarning)
        # Class cleanups, unlike tearDownClass, run too where a later step
        # of this one fails: the setting and the cluster do not outlive it.
        cls.work = tempfile.mkdtemp(prefix="stridecipher_cluster_test.")
        cls.addClassCleanup(shutil.rmtree, cls.work)
        cls.inputs = write_inputs(cls.work)
        # Without the profiler, as Cluster's, for the class's life: a worker
        # restarted later copies the settings of its time.
        quiet = dask.config.set({"distributed.worker.profile.enabled": False})
        cls.addClassCleanup(quiet.__exit__, None, None, None)
        # Its processes start in a directory of their own, as Cluster's.
        home = os.getcwd()
        os.chdir(cls.work)
        try:
            cls.cluster = LocalCluster(n_workers=2, threads_per_worker=1,
                                       processes=True,
                                       dashboard_address=None,
                                       silence_logs=logging.ERROR)
        finally:
            os.chdir(home)
        cls.addClassCleanup(cls.cluster.close)
        cls.client = Client(cls.cluster)
        cls.addClassCleanup(cls.client.close)

    def test_enciphers_files_and_says_which(self):
        out = tempfile.mkdtemp(dir=self.work)
        written = engine.encipher_files(self.inputs, out, 7, hex=True,
                                        client=self.client,
                                        blocksize=BLOCKSIZE)
        self.assertEqual([os.path.join(out, os.path.basename(p))
                          for p in self.inputs], written)
        for path, output in zip(self.inputs, written):
            with open(output, "rb") as f:
                self.assertTrue(f.read() == one_run(path, "-s", "7", "-x"))
        # Whole, a task of files each on the workers.
        whole = tempfile.mkdtemp(dir=self.work)
        for path, output in zip(self.inputs, engine.encipher_files(
                self.inputs, whole, 3, client=self.client)):
            with open(output, "rb") as f:
                self.assertTrue(f.read() == one_run(path, "-s", "3"))
        # Paths as bytes, as os.fsencode gives them.
        named = tempfile.mkdtemp(dir=self.work)
        engine.encipher_files([os.fsencode(p) for p in self.inputs[2:]],
                              named, 3, client=self.client)
        with open(os.path.join(named, os.path.basename(self.inputs[2])),
                  "rb") as f:
            self.assertTrue(f.read() == one_run(self.inputs[2], "-s", "3"))
        with self.assertRaises(engine.EncipherError):
            engine.encipher_files([os.path.join(self.work, "none")], out, 3,
                                  client=self.client)
        for wrong, error in ((dict(stride=2 ** 31), ValueError),
                             (dict(client="tcp://127.0.0.1:8786"), TypeError),
                             (dict(paths=[3]), TypeError)):
            arguments = dict(paths=self.inputs, out_dir=out, stride=3,
                             client=self.client)
            arguments.update(wrong)
            with self.assertRaises(error, msg=wrong):
                engine.encipher_files(**arguments)

    def test_a_bag_of_lines_gives_the_commands_records(self):
        import dask.bag as db

        # CR LF, a lone CR, long lines and a last line without its newline:
        # read as they are, the records are the command's.
        path = os.path.join(self.work, "mixed.txt")
        with open(path, "wb") as f:
            f.write(b"HELLO WORLD\r\nA\rB\n\n" + b"x y" * 7000 +
                    b"\n\xc3\xa9t\xc3\xa9\nlast")
        paths = [path] + self.inputs[2:]
        lines = db.read_text(paths, linedelimiter="\n",
                             encoding="latin-1")
        records = engine.encipher_bag(lines, 3, encoding="latin-1")
        joined = b"".join(records.compute())
        self.assertTrue(joined == b"".join(one_run(p, "-s", "3")
                                           for p in paths))
        # UTF-8, read_text's default, and its blocks.
        lines = db.read_text(path, linedelimiter="\n", blocksize=64)
        joined = b"".join(engine.encipher_bag(lines, 5, hex=True).compute())
        self.assertTrue(joined == one_run(path, "-s", "5", "-x"))
        # An encoding that marks its start would mark every line's.
        for encoding in ("utf-8-sig", "utf-16", "utf-32"):
            with self.assertRaises(ValueError, msg=encoding):
                engine.encipher_bag(lines, 5, encoding=encoding)

    def test_a_failure_to_lay_out_an_output_leaves_no_temporary(self):
        out = tempfile.mkdtemp(dir=self.work)
        with unittest.mock.patch("os.ftruncate",
                        side_effect=OSError(errno.EFBIG, "File too large")):
            with self.assertRaisesRegex(engine.EncipherError,
                                        "part0.txt: File too large"):
                engine.encipher_files(self.inputs[:1], out, 3,
                                      client=self.client,
                                      blocksize=BLOCKSIZE)
        self.assertEqual([".stridecipher.lock"], os.listdir(out))

    def test_blocks_that_do_not_cover_their_file_once_fail_the_run(self):
        # Blocks are measured apart: a file rewritten meanwhile can give
        # cuts that overlap or leave a gap, each block's own size right.
        cases = [([], 0, True), ([(0, 10, 5)], 10, True),
                 ([(0, 4, 1), (4, 4, 0), (4, 10, 3)], 10, True),
                 ([(0, 5, 1), (4, 10, 3)], 10, False),
                 ([(0, 4, 1), (5, 10, 3)], 10, False),
                 ([(1, 10, 3)], 10, False), ([(0, 9, 3)], 10, False),
                 ([(0, 10, 3)], 9, False)]
        for blocks, size, whole in cases:
            if whole:
                plan_part._check_blocks(blocks, size, "f")
            else:
                with self.assertRaisesRegex(RuntimeError,
                                            "f: changed during the run",
                                            msg=str(blocks)):
                    plan_part._check_blocks(blocks, size, "f")

    def test_a_column_gives_a_record_for_each_row(self):
        import dask.dataframe as dd
        import numpy
        import pandas

        rnd = random.Random(31)
        values = [bytes(rnd.choice(b"ab c\n\r\x00") for _ in range(n))
                  for n in [rnd.randint(0, 90) for _ in range(5000)] +
                  [10000, 10001, 30000]]
        values[3] = None
        frame = pandas.DataFrame({"text": values, "n": range(len(values))})
        expected = [None if v is None else stridecipher_encipher(v, 3)
                    for v in values]
        column = engine.encipher_column(frame["text"], 3)
        self.assertEqual(list(frame.index), list(column.index))
        self.assertTrue(column.tolist() == expected)
        # A Dask dataframe, a partition at a time on the workers.
        lazy = dd.from_pandas(frame, npartitions=7)
        lazy["enciphered"] = engine.encipher_column(lazy["text"], 3)
        self.assertTrue(lazy.compute()["enciphered"].tolist() == expected)
        # Text, with the encoding that makes its bytes, or refused;
        # pandas' own missing values stay missing.
        text = pandas.Series(["h\u00e9llo world", None, float("nan"),
                              "AB CD"])
        self.assertEqual(
            [stridecipher_encipher("h\u00e9llo world".encode(), 4), None,
             None, stridecipher_encipher(b"AB CD", 4)],
            engine.encipher_column(text, 4, encoding="utf-8").tolist())
        self.assertEqual(
            stridecipher_encipher("h\u00e9llo world".encode("latin-1"), 4),
            engine.encipher_column(text, 4, encoding="latin-1")[0])
        strings = pandas.Series(["AB", None], dtype="string")
        self.assertEqual([stridecipher_encipher(b"AB", 2), None],
                         engine.encipher_column(strings, 2,
                                                encoding="utf-8").tolist())
        # What each takes, said where it is given another thing.
        import dask.bag as db

        released = memoryview(b"AB")
        released.release()
        wrong = [
            (lambda: engine.encipher_column(text, 4),
             'the column holds str values: name the encoding of their bytes, '
             'as encipher_column(column, stride, encoding="utf-8")'),
            (lambda: engine.encipher_column([b"AB"], 4),
             "column must be a pandas or Dask series, not 'list'"),
            (lambda: engine.encipher_column(pandas.Series(["AB"]), 4,
                                            hex="yes"),
             "hex must be a bool, not 'str'"),
            (lambda: engine.encipher_column(pandas.Series([b"AB", 5]), 4),
             "a bytes-like object is required, not 'int'"),
            (lambda: engine.encipher_column(pandas.Series([b"AB", 5, "CD"]),
                                            4),
             "a bytes-like object is required, not 'int'"),
            (lambda: engine.encipher_column(
                pandas.Series([b"AB", numpy.str_("CD")]), 4),
             'the column holds str values: name the encoding of their bytes, '
             'as encipher_column(column, stride, encoding="utf-8")'),
            (lambda: engine.encipher_column(
                pandas.Series([memoryview(b"ABCD")[::2]]), 4),
             "a contiguous bytes-like object is required; this 'memoryview' "
             "is not C-contiguous: copy it with bytes() first"),
            (lambda: engine.encipher_bag([b"AB\n"], 4),
             "lines must be a Dask bag (dask.bag.read_text), not 'list'; for "
             "bytes in memory, stridecipher.encipher_lines"),
            # Before a task is built, on a Dask collection too.
            (lambda: engine.encipher_bag(db.from_sequence([b"AB\n"]), 4,
                                         hex="yes"),
             "hex must be a bool, not 'str'"),
            (lambda: engine.encipher_column(dd.from_pandas(
                pandas.Series([b"AB"]), npartitions=1), 4, hex=1),
             "hex must be a bool, not 'int'"),
        ]
        for call, message in wrong:
            with self.assertRaises(TypeError) as raised:
                call()
            self.assertEqual(message, str(raised.exception))
        # A released buffer: its exporter's own error, as bytes() raises it.
        with self.assertRaisesRegex(ValueError, "released memoryview"):
            engine.encipher_column(pandas.Series([released]), 4)


if __name__ == "__main__":
    sys.exit(unittest.main())
