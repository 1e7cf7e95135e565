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
PROGRAM = os.path.abspath(os.environ.get(
    "STRIDECIPHER", os.path.join(HERE, "..", "build", "test", "stridecipher")))
PYTHON = "/usr/bin/python3"
BLOCKSIZE = 64 << 10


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


def encipher(*args, timeout=300):
    return subprocess.run([PYTHON, SCRIPT, *args], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)


class Cluster:
    """A scheduler and two workers without nannies, on loopback; all of
    them stopped again if the cluster does not come up."""

    def __init__(self, directory):
        self.file = os.path.join(directory, "scheduler.json")
        self.scheduler = None
        self.workers = []
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        quiet = dict(stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def slow_program(directory, marks):
    """The program slowed down a little, leaving a mark named after the
    worker that runs it (its parent) and whether it writes the output (its
    standard output a file) or counts it (a pipe)."""
    path = os.path.join(directory, "slow_stridecipher")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                "kind=count; [ -f /proc/self/fd/1 ] && kind=write\n"
                f": > '{marks}'/\"$PPID.$kind.$$\"\n"
                "sleep 0.1\n"
                f"exec '{PROGRAM}' \"$@\"\n")
    os.chmod(path, 0o755)
    return path


def wait_for(condition, job, what, seconds=120):
    deadline = time.monotonic() + seconds
    while not condition():
        if job.poll() is not None:
            raise AssertionError(f"the job ended before {what}")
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

    def test_writes_what_one_run_writes(self):
        for options in (["-s", "3"], ["-s", "7", "-x"]):
            out = self.out_dir()
            run = encipher("--out", out, "--workers", "2", "--blocksize",
                           str(BLOCKSIZE), "--program", PROGRAM, *options,
                           *self.inputs)
            self.assertEqual(0, run.returncode, run.stderr.decode())
            self.assertEqual(b"", run.stdout)
            self.assert_outputs(out, options)

    def test_makes_the_output_directory_and_modes_as_a_redirection(self):
        out = os.path.join(self.out_dir(), "made", "too")
        for umask, mode in ((0o022, 0o644), (0o077, 0o600)):
            run = subprocess.run(
                [PYTHON, SCRIPT, "--out", out, "--workers", "1", "--program",
                 PROGRAM, "-s", "3", self.inputs[2]],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300,
                preexec_fn=lambda umask=umask: os.umask(umask))
            self.assertEqual(0, run.returncode, run.stderr.decode())
            status = os.stat(os.path.join(out, "part2.txt"))
            self.assertEqual(mode, status.st_mode & 0o777, oct(umask))
        self.assert_outputs(out, ["-s", "3"], self.inputs[2:])

    def test_empty_and_many_small_files(self):
        files = []
        for i in range(40):
            path = os.path.join(self.out_dir(), f"small{i}.txt")
            with open(path, "wb") as f:
                f.write(b"" if i % 10 == 0 else b"line %d of few\n" % i * i)
            files.append(path)
        out = self.out_dir()
        run = encipher("--out", out, "--workers", "2", "--blocksize", "64",
                       "--program", PROGRAM, "-s", "5", *files)
        self.assertEqual(0, run.returncode, run.stderr.decode())
        self.assert_outputs(out, ["-s", "5"], files)

    def test_a_block_written_twice_or_half_gives_the_exact_output(self):
        # The tasks by hand: a block written half by a dead attempt, then
        # again; another written twice; then the rename.
        module = load_module()
        path = self.inputs[0]
        size = os.path.getsize(path)
        options = ["-s", "3"]
        blocks = [module.measure_block(path, offset, BLOCKSIZE, size, PROGRAM,
                                       options)
                  for offset in range(0, size, BLOCKSIZE)]
        target = os.path.join(self.out_dir(), ".dask_encipher.test.tmp")
        module.lay_out(target, sum(length for _, _, length in blocks))
        at = 0
        with open(target, "r+b") as f:
            f.seek(blocks[0][2] // 2)
            f.write(b"half an attempt" * 100)
        for number, (start, end, length) in enumerate(blocks):
            for _ in range(2 if number % 2 == 0 else 1):
                module.write_block(path, start, end, target, at, length,
                                   PROGRAM, options)
            at += length
        with open(target, "rb") as f:
            self.assertTrue(f.read() == one_run(path, *options))

    def test_an_interrupted_client_leaves_nothing_that_looks_finished(self):
        marks = tempfile.mkdtemp(dir=self.work)
        slow = slow_program(self.work, marks)
        out = self.out_dir()
        expected = {os.path.basename(p): one_run(p, "-s", "3")
                    for p in self.inputs}
        for sig in (signal.SIGINT, signal.SIGTERM):
            job = subprocess.Popen(
                [PYTHON, SCRIPT, "--out", out, "--workers", "2", "--blocksize",
                 str(BLOCKSIZE), "--program", slow, "-s", "3", *self.inputs],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for(lambda: any(".write." in m for m in os.listdir(marks)),
                         job, "block being written")
                job.send_signal(sig)
                job.wait(timeout=120)
            finally:
                if job.poll() is None:
                    job.kill()
                    job.wait()
            for name in os.listdir(out):
                if not name.startswith("."):
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertTrue(f.read() == expected[name],
                                        f"{name} looks finished, is not")
        run = encipher("--out", out, "--workers", "2", "--program", PROGRAM,
                       "-s", "3", *self.inputs)
        self.assertEqual(0, run.returncode, run.stderr.decode())
        self.assert_outputs(out, ["-s", "3"])

    def test_survives_a_worker_killed_while_writing(self):
        marks = tempfile.mkdtemp(dir=self.work)
        slow = slow_program(self.work, marks)
        cluster = Cluster(self.work)
        job = None
        try:
            victim = cluster.workers[0]
            out = self.out_dir()
            job = subprocess.Popen(
                [PYTHON, SCRIPT, "--out", out, "--scheduler", cluster.address,
                 "--blocksize", str(BLOCKSIZE), "--program", slow, "-s", "3",
                 *self.inputs], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            wait_for(lambda: any(m.startswith(f"{victim.pid}.write.")
                                 for m in os.listdir(marks)),
                     job, "block written by the worker to kill")
            victim.send_signal(signal.SIGKILL)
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

        cluster = Cluster(self.work)
        try:
            with Client(cluster.address, timeout="30s") as client:
                client.register_scheduler_plugin(ResultSizes())
                out = self.out_dir()
                run = encipher("--out", out, "--scheduler", cluster.address,
                               "--blocksize", str(BLOCKSIZE), "--program",
                               PROGRAM, "-s", "3", *self.inputs)
                self.assertEqual(0, run.returncode, run.stderr.decode())
                largest, tasks = client.run_on_scheduler(
                    lambda dask_scheduler: (
                        dask_scheduler.plugins["result-sizes"].largest,
                        dask_scheduler.plugins["result-sizes"].tasks))
            self.assert_outputs(out, ["-s", "3"])
            self.assertGreater(tasks, 2 * len(self.inputs))
            self.assertLess(largest, 200, "a task returned more than a size")
        finally:
            cluster.close()

    def test_fails_in_one_line_leaving_no_finished_output(self):
        failures = [
            ("a missing file", ["-s", "3", self.inputs[0], "no/such/file"],
             "no/such/file: No such file or directory"),
            ("a failing program", ["--program", "/bin/false", "-s", "3",
                                   *self.inputs],
             "part0.txt: /bin/false exited with status 1"),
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
        out = self.out_dir()
        run = encipher("--out", out, "--scheduler", "tcp://127.0.0.1:9",
                       "-s", "3", self.inputs[0], timeout=120)
        self.assertEqual(1, run.returncode)
        self.assertIn("cannot reach the scheduler", run.stderr.decode())
        self.assertEqual([], os.listdir(out))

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
