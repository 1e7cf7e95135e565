"""Tests of dask_encipher.py on a local Dask cluster over loopback, and of
the GNU parallel command in the README, against one run of stridecipher.

Run from the repository's root with Debian's Python:
    STRIDECIPHER=build/test/stridecipher /usr/bin/python3 -m unittest \\
        discover -s cluster -v
"""

import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "dask_encipher.py")
# The program is the yardstick; the script's workers need the module only.
PROGRAM = os.path.abspath(os.environ.get(
    "STRIDECIPHER", os.path.join(HERE, "..", "build", "test", "stridecipher")))
MODULE_DIR = os.path.abspath(os.environ.get(
    "STRIDECIPHER_PYTHON", os.path.join(os.path.dirname(PROGRAM), "python")))
PYTHON = "/usr/bin/python3"
BLOCKSIZE = 64 << 10
sys.path.insert(0, MODULE_DIR)


def environment(*first):
    """The environment of the script and the workers: the module's
    directory on PYTHONPATH, after those given; the program nowhere on
    PATH."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*first, MODULE_DIR]))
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


def one_run(path, *options):
    with open(path, "rb") as f:
        return subprocess.run([PROGRAM, "-a", *options], stdin=f,
                              stdout=subprocess.PIPE, check=True).stdout


def encipher(*args, timeout=300, env=None):
    return subprocess.run([PYTHON, SCRIPT, *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout,
                          env=env or environment())


class Cluster:
    """A scheduler and two workers without nannies, on loopback; all of
    them stopped again if the cluster does not come up."""

    def __init__(self, directory, env=None):
        # A directory of its own: an earlier cluster's file, left behind,
        # would name a scheduler that is gone. It is also where they run:
        # python -m puts its working directory first on the path, ahead of
        # PYTHONPATH, and the tests' (ctest's is the module's build
        # directory) would hide a stand-in module.
        self.home = tempfile.mkdtemp(dir=directory)
        self.file = os.path.join(self.home, "scheduler.json")
        self.env = env or environment()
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
        for _ in range(2):
            self.workers.append(subprocess.Popen(
                [PYTHON, "-m", "distributed.cli.dask_worker",
                 "--scheduler-file", self.file, "--nthreads", "1",
                 "--no-nanny", "--no-dashboard", "--host", "127.0.0.1"],
                **quiet))
        from distributed import Client

        deadline = time.monotonic() + 60
        while not os.path.exists(self.file) and time.monotonic() < deadline:
            time.sleep(0.1)
        with Client(scheduler_file=self.file, timeout="30s") as client:
            client.wait_for_workers(2, timeout=60)
            self.address = client.scheduler.address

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


def load_module():
    """dask_encipher.py's functions, for its tasks run by hand."""
    import runpy
    import types

    return types.SimpleNamespace(**runpy.run_path(SCRIPT,
                                                  run_name="dask_encipher"))


def marking_module(directory, marks, pause=0.1, fail=None, watch=None,
                   hold=False):
    """A stridecipher module, in a directory of its own under directory to
    put first on PYTHONPATH, over the real one: each count of a block's
    output and each piece enciphered leaves a mark in marks named after the
    process that runs it and what it does (PID.count.N, PID.write.N), and
    waits pause seconds. With fail "count" or "write", that step raises
    OSError (no space left) instead. With watch, a directory: a piece
    enciphered once a file not a dot-file is in it leaves an "early" mark.
    With hold, each piece, once marked, waits until release(marks) has been
    called: so a test can act while a block is being written, sure that the
    run cannot end first. Returns the directory."""
    where = tempfile.mkdtemp(prefix="marking.", dir=directory)
    real = [os.path.join(MODULE_DIR, name) for name in os.listdir(MODULE_DIR)
            if name.startswith("stridecipher.") and name.endswith(".so")][0]
    with open(os.path.join(where, "stridecipher.py"), "w") as f:
        f.write(f"""
import errno, importlib.machinery, importlib.util, itertools, os, sys, time
_self = sys.modules[__name__]
_loader = importlib.machinery.ExtensionFileLoader("stridecipher", {real!r})
_real = importlib.util.module_from_spec(
    importlib.util.spec_from_loader("stridecipher", _loader))
_loader.exec_module(_real)
sys.modules[__name__] = _self  # loading the real one took the name
_count = itertools.count()

def _mark(kind):
    name = f"{{os.getpid()}}.{{kind}}.{{next(_count)}}"
    open(os.path.join({marks!r}, name), "w").close()
    if {watch!r} and any(not e.startswith(".") for e in os.listdir({watch!r})):
        open(os.path.join({marks!r}, name + ".early"), "w").close()
    time.sleep({pause!r})
    if {hold!r} and kind == "write":
        # Bounded, so that a run a test left behind ends in the end.
        deadline = time.monotonic() + 600
        while not os.path.exists(os.path.join({marks!r}, "release")):
            if time.monotonic() > deadline:
                raise OSError(errno.ETIMEDOUT, "never released")
            time.sleep(0.01)
    if kind == {fail!r}:
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

def output_size(*args, **kwargs):
    _mark("count")
    return _real.output_size(*args, **kwargs)

class Encipherer:
    def __init__(self, *args, **kwargs):
        self._stream = _real.Encipherer(*args, **kwargs)

    def feed_into(self, data, out):
        _mark("write")
        return self._stream.feed_into(data, out)

    def finish_into(self, out):
        return self._stream.finish_into(out)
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


class DaskEncipherTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="dask_encipher_test.")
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
        self.assertEqual(sorted(os.listdir(out)),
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
        out = os.path.join(self.out_dir(), "made", "too")
        for umask, mode in ((0o022, 0o644), (0o077, 0o600)):
            run = subprocess.run(
                [PYTHON, SCRIPT, "--out", out, "--workers", "1", "-s", "3",
                 self.inputs[2]],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                env=environment(),
                preexec_fn=lambda umask=umask: os.umask(umask))
            self.assertEqual(0, run.returncode, run.stderr.decode())
            status = os.stat(os.path.join(out, "part2.txt"))
            self.assertEqual(mode, status.st_mode & 0o777, oct(umask))
        self.assert_outputs(out, ["-s", "3"], self.inputs[2:])

    def test_lays_out_files_with_the_modes_of_a_redirection(self):
        # The mode is 0666 less the umask, exactly, under every umask.
        module = load_module()
        place = self.out_dir()
        for umask in (0o000, 0o002, 0o022, 0o027, 0o077, 0o222):
            path = os.path.join(place, f"laid.{umask:o}")
            old = os.umask(umask)
            try:
                module.lay_out(path, 12345)
            finally:
                os.umask(old)
            status = os.stat(path)
            self.assertEqual(0o666 & ~umask, status.st_mode & 0o777, oct(umask))
            self.assertEqual(12345, status.st_size)

    def test_clears_an_earlier_runs_leftovers_and_nothing_else(self):
        out = self.out_dir()
        for name in (".dask_encipher.0123.0.tmp", ".dask_encipher.x",
                     "kept.txt", ".kept"):
            open(os.path.join(out, name), "w").close()
        run = encipher("--out", out, "--workers", "1", "-s", "3",
                       self.inputs[2])
        self.assertEqual(0, run.returncode, run.stderr.decode())
        self.assertEqual([".kept", "kept.txt", "part2.txt"],
                         sorted(os.listdir(out)))

    def test_a_run_that_fails_at_a_stage_leaves_nothing_behind(self):
        # Failing where each stage fails: counting, writing, renaming. What
        # is left in DIR is what was there, and one line says why.
        marks = tempfile.mkdtemp(dir=self.work)
        stages = [
            ("counting", "count", [], "No space left on device"),
            ("writing", "write", [], "No space left on device"),
            ("renaming", None, ["part1.txt"], "Is a directory"),
        ]
        for stage, fail, there, message in stages:
            out = self.out_dir()
            for name in there:
                os.mkdir(os.path.join(out, name))
            env = environment(marking_module(self.work, marks, pause=0,
                                             fail=fail))
            run = encipher("--out", out, "--workers", "2", "--blocksize",
                           str(BLOCKSIZE), "-s", "3", self.inputs[1], env=env)
            stderr = run.stderr.decode()
            self.assertEqual(1, run.returncode, stage)
            self.assertIn(message, stderr, stage)
            self.assertEqual(1, len(stderr.strip().splitlines()), stderr)
            self.assertEqual(sorted(there), sorted(os.listdir(out)), stage)

    def test_renames_in_order_once_every_block_is_written(self):
        # While any block is written, the file does not bear its name.
        marks = tempfile.mkdtemp(dir=self.work)
        out = self.out_dir()
        env = environment(marking_module(self.work, marks, pause=0.02,
                                         watch=out))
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

    def test_a_block_written_twice_or_half_gives_the_exact_output(self):
        # The tasks by hand: a block written half by a dead attempt, then
        # again; another written twice; then the rename.
        module = load_module()
        path = self.inputs[0]
        size = os.path.getsize(path)
        options = ["-s", "3"]
        blocks = [module.measure_block(path, offset, BLOCKSIZE, size, 3, False)
                  for offset in range(0, size, BLOCKSIZE)]
        target = os.path.join(self.out_dir(), ".dask_encipher.test.tmp")
        module.lay_out(target, sum(length for _, _, length in blocks))
        at = 0
        with open(target, "r+b") as f:
            f.seek(blocks[0][2] // 2)
            f.write(b"half an attempt" * 100)
        for number, (start, end, length) in enumerate(blocks):
            for _ in range(2 if number % 2 == 0 else 1):
                module.write_block(path, start, end, target, at, length, 3,
                                   False)
            at += length
        with open(target, "rb") as f:
            self.assertTrue(f.read() == one_run(path, *options))

    def test_an_interrupted_client_leaves_nothing_that_looks_finished(self):
        # The blocks are held once they begin, so the signal always finds
        # the run at work: none of its blocks is ever let go on.
        out = self.out_dir()
        expected = {os.path.basename(p): one_run(p, "-s", "3")
                    for p in self.inputs}
        for sig in (signal.SIGINT, signal.SIGTERM):
            marks = tempfile.mkdtemp(dir=self.work)
            env = environment(marking_module(self.work, marks, pause=0,
                                             hold=True))
            job = subprocess.Popen(
                [PYTHON, SCRIPT, "--out", out, "--workers", "2", "--blocksize",
                 str(BLOCKSIZE), "-s", "3", *self.inputs],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
            try:
                wait_for(lambda: marks_of(marks, "write"), job,
                         "block being written")
                job.send_signal(sig)
                _, stderr = job.communicate(timeout=120)
            finally:
                if job.poll() is None:
                    job.kill()
                    job.wait()
            for name in os.listdir(out):
                if not name.startswith("."):
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertTrue(f.read() == expected[name],
                                        f"{name} looks finished, is not")
            if sig == signal.SIGINT:
                # As ^C at a terminal: one line, status 130, and this run's
                # temporaries gone.
                self.assertEqual(130, job.returncode)
                self.assertLessEqual(len(stderr.splitlines()), 1,
                                     stderr.decode())
                self.assertEqual([], [n for n in os.listdir(out)
                                      if n.startswith(".")])
        run = encipher("--out", out, "--workers", "2", "-s", "3", *self.inputs)
        self.assertEqual(0, run.returncode, run.stderr.decode())
        self.assert_outputs(out, ["-s", "3"])

    def test_survives_a_worker_killed_while_writing(self):
        # Every block is held once it begins, so the other worker cannot
        # write them all before the victim has begun one; released once the
        # victim is dead.
        marks = tempfile.mkdtemp(dir=self.work)
        cluster = Cluster(self.work, environment(
            marking_module(self.work, marks, pause=0, hold=True)))
        job = None
        try:
            victim = cluster.workers[0]
            out = self.out_dir()
            job = subprocess.Popen(
                [PYTHON, SCRIPT, "--out", out, "--scheduler", cluster.address,
                 "--blocksize", str(BLOCKSIZE), "-s", "3", *self.inputs],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=environment())
            wait_for(lambda: any(m.startswith(f"{victim.pid}.write.")
                                 for m in os.listdir(marks)),
                     job, "block written by the worker to kill")
            victim.send_signal(signal.SIGKILL)
            victim.wait()
            release(marks)
            stdout, stderr = job.communicate(timeout=300)
            self.assertEqual(0, job.returncode, stderr.decode())
            self.assert_outputs(out, ["-s", "3"])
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

    def test_fails_in_one_line_leaving_no_finished_output(self):
        failures = [
            ("a missing file", ["-s", "3", self.inputs[0], "no/such/file"],
             "no/such/file: No such file or directory"),
            ("two files of one name", ["-s", "3", self.inputs[0],
                                       self.inputs[0]], "same name"),
        ]
        for name, args, message in failures:
            out = self.out_dir()
            run = encipher("--out", out, "--workers", "1", *args)
            stderr = run.stderr.decode()
            self.assertEqual(1, run.returncode, name)
            self.assertIn(message, stderr, name)
            self.assertEqual(1, len(stderr.strip().splitlines()), stderr)
            self.assertEqual([], os.listdir(out), name)
        # Workers without the module fail each block; the client says so.
        out = self.out_dir()
        run = encipher("--out", out, "--workers", "1", "-s", "3",
                       *self.inputs, env=dict(os.environ, PYTHONPATH=""))
        stderr = run.stderr.decode()
        self.assertEqual(1, run.returncode, stderr)
        self.assertIn("No module named 'stridecipher'", stderr)
        self.assertEqual(1, len(stderr.strip().splitlines()), stderr)
        self.assertEqual([], os.listdir(out))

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

    def test_tiny_blocks_and_many_threads_stay_within_bounds(self):
        # A block size of 1 is raised to 64 KiB, so a file makes a task a
        # 64 KiB, not a byte; 256 threads run as one worker's.
        marks = tempfile.mkdtemp(dir=self.work)
        env = environment(marking_module(self.work, marks, pause=0))
        out = self.out_dir()
        path = self.inputs[2]
        # Of 1-byte blocks it would run for many minutes.
        run = encipher("--out", out, "--workers", "256", "--blocksize", "1",
                       "-s", "3", path, env=env, timeout=60)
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

    def test_says_in_its_help_what_it_requires_and_allows(self):
        run = encipher("--help")
        self.assertEqual(0, run.returncode)
        help = run.stdout.decode()
        usage = " ".join(help.split("\n\n")[0].split())
        self.assertIn(" -s STRIDE ", usage)
        self.assertNotIn("[-s STRIDE]", usage)
        self.assertNotIn("--program", help)
        self.assertIn("raised to 64KiB", " ".join(help.split()))
        # The README starts a cluster with the commands that do not warn.
        with open(os.path.join(HERE, "..", "README.md")) as f:
            readme = f.read()
        self.assertNotRegex(readme, r"dask-(scheduler|worker)")

    def test_refuses_a_wrong_command_line_in_one_line(self):
        out = self.out_dir()
        usage = [
            ([], "-s STRIDE is required"),
            (["-s", "3x"], "invalid stride: '3x'"),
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
            self.assertIn(message, stderr, args)
            self.assertEqual(1, len(stderr.strip().splitlines()), stderr)
        run = encipher("-s", "3", self.inputs[0])
        self.assertEqual(2, run.returncode)
        self.assertIn("--out", run.stderr.decode())
        self.assertEqual([], os.listdir(out))

    def test_fails_when_the_scheduler_cannot_be_reached(self):
        out = os.path.join(self.out_dir(), "never")
        run = encipher("--out", out, "--scheduler", "tcp://127.0.0.1:9",
                       "-s", "3", self.inputs[0], timeout=120)
        self.assertEqual(1, run.returncode)
        self.assertIn("cannot reach the scheduler", run.stderr.decode())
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


if __name__ == "__main__":
    sys.exit(unittest.main())
