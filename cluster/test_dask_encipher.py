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

    def assert_outputs(self, out, options):
        for path in self.inputs:
            with open(os.path.join(out, os.path.basename(path)), "rb") as f:
                self.assertTrue(f.read() == one_run(path, *options),
                                f"{path} {options} differs from one run")
        self.assertEqual(sorted(os.listdir(out)),
                         sorted(os.path.basename(p) for p in self.inputs))

    def test_writes_what_one_run_writes(self):
        for options in (["-s", "3"], ["-s", "7", "-x"]):
            out = self.out_dir()
            run = encipher("--out", out, "--workers", "2", "--blocksize",
                           str(BLOCKSIZE), "--program", PROGRAM, *options,
                           *self.inputs)
            self.assertEqual(0, run.returncode, run.stderr.decode())
            self.assertEqual(b"", run.stdout)
            self.assert_outputs(out, options)

    def test_survives_a_worker_killed_mid_job(self):
        # The program, slowed down a little, leaves a mark named after the
        # worker that runs it: the worker is killed once it has a block in
        # hand, while the job still has blocks to do.
        marks = tempfile.mkdtemp(dir=self.work)
        slow = os.path.join(self.work, "slow_stridecipher")
        with open(slow, "w") as f:
            f.write(f"#!/bin/sh\n: > '{marks}'/\"$PPID.$$\"\nsleep 0.1\n"
                    f"exec '{PROGRAM}' \"$@\"\n")
        os.chmod(slow, 0o755)
        cluster = Cluster(self.work)
        job = None
        try:
            victim = cluster.workers[0]
            out = self.out_dir()
            job = subprocess.Popen(
                [PYTHON, SCRIPT, "--out", out, "--scheduler", cluster.address,
                 "--blocksize", str(BLOCKSIZE), "--program", slow, "-s", "3",
                 *self.inputs], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            deadline = time.monotonic() + 120
            while not any(m.startswith(f"{victim.pid}.")
                          for m in os.listdir(marks)):
                self.assertIsNone(job.poll(), "the job ended before the kill")
                self.assertLess(time.monotonic(), deadline,
                                "the worker took no block")
                time.sleep(0.01)
            victim.send_signal(signal.SIGKILL)
            stdout, stderr = job.communicate(timeout=300)
            self.assertEqual(0, job.returncode, stderr.decode())
            self.assert_outputs(out, ["-s", "3"])
        finally:
            if job and job.poll() is None:
                job.kill()
                job.communicate()
            cluster.close()

    def test_fails_in_one_line_leaving_no_finished_output(self):
        failures = [
            ("a missing file", ["-s", "3", self.inputs[0], "no/such/file"],
             "no/such/file: No such file or directory"),
            ("a failing program", ["--program", "/bin/false", "-s", "3",
                                   *self.inputs],
             "part0.txt: /bin/false exited with status 1"),
            ("no -s", self.inputs, "-s STRIDE is required"),
            ("an invalid stride", ["-s", "3x", *self.inputs],
             "invalid stride: '3x'"),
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
