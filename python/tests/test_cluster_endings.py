"""Tests of how a run of stridecipher-cluster ends: at a signal or a
failure in each of its phases, as the table of doc/cluster.md says, and
at a signal and a fault at each system call of a small run in turn.

Run with the package importable and STRIDECIPHER naming the command, as
ctest runs them:
    PYTHONPATH=build/test/python STRIDECIPHER=build/test/stridecipher \\
        /usr/bin/python3 -m unittest discover -s python/tests \\
        -p test_cluster_endings.py
STRIDECIPHER_SWEEP=all runs the whole sweep of system calls, not a sample.
"""

import collections
import concurrent.futures
import errno
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest
import unittest.mock

from test_cluster import COMMAND, INTERRUPTED, PYTHON, TERMINATED, \
    end_held, environment, held_at, kill_if_running, one_run, start, \
    wait_for

from stridecipher import cluster as engine
from stridecipher.cluster import executor as executor_part
from stridecipher.cluster import folders as folders_part
from stridecipher.cluster import opening as opening_part
from stridecipher.cluster import out_dir as out_dir_part
from stridecipher.cluster import task as task_part
from stridecipher.cluster import phases

# The least block, as the sweep's run cuts its one big file.
BLOCKSIZE = 64 << 10
# How many of the sweep's steps a test run tries, unless STRIDECIPHER_SWEEP
# is "all"; and the seed that picks them.
SAMPLE = 60
SEED = 48
# The system calls that the sweep fails, each set in turn, and how; the
# removals, which only a failed run makes, in a run whose first sync of
# each thread fails.
FAULTS = {
    "read": "read,pread64,preadv,preadv2",
    "write": "write,pwrite64",
    "sync": "fsync,fdatasync",
    "rename": "rename,renameat,renameat2",
    "mkdir": "mkdir,mkdirat",
    "open": "open,openat",
}
REMOVALS = "unlink,unlinkat,rmdir"
FAILED = ("-e", "inject=fsync:error=EIO:when=1")
ERRORS = ("EIO", "ENOSPC")
SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The command as a run of the sweep starts it: its modules imported, then
# held until strace has attached to it, so that strace's counts of system
# calls, which are per thread, begin with the command's own. It is held
# without a system call, spinning on a byte of a file it maps, which the
# test sets once strace is there: a call of its own would be the first
# strace counts.
LAUNCHER = """
import mmap, os, sys
import concurrent.futures.thread
# What the command's argparse imports as it is first used.
import locale, shutil
import stridecipher.cluster.__main__ as command
import stridecipher.cluster.run
with open(sys.argv[2], "rb") as f:
    go = mmap.mmap(f.fileno(), 1, prot=mmap.PROT_READ)
os.write(int(sys.argv[1]), b"ready")
os.close(int(sys.argv[1]))
while not go[0]:
    pass
command.main(sys.argv[3:])
"""


def leftovers(out):
    """The temporaries below out, and the folders there that hold
    nothing."""
    found = []
    for parent, folders, names in os.walk(out):
        found += [os.path.join(parent, name) for name in names
                  if name.startswith(folders_part.PREFIX) and
                  name.endswith(".tmp")]
        if parent != out and not folders and not names:
            found.append(parent + os.sep)
    return found


def traced(launcher, args, strace, env):
    """Runs the command with args under strace with the options strace,
    attached once its modules are imported; returns the run."""
    ready, imported = os.pipe()
    go = tempfile.NamedTemporaryFile(dir=os.path.dirname(launcher))
    go.write(b"\0")
    go.flush()
    job = subprocess.Popen([PYTHON, launcher, str(imported), go.name, *args],
                           pass_fds=(imported,), stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                           env=env)
    os.close(imported)
    tracer = None
    try:
        with os.fdopen(ready, "rb") as f:
            if f.read(5) != b"ready":
                job.wait(timeout=120)
                raise AssertionError(f"the launcher ended with status "
                                     f"{job.returncode}")
        tracer = subprocess.Popen(["strace", "-f", "-qq", *strace, "-p",
                                   str(job.pid)], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL)

        def attached():
            with open(f"/proc/{job.pid}/status") as f:
                return re.search(r"^TracerPid:\s*[1-9]", f.read(), re.M)

        wait_for(attached, job, "strace attached")
        os.pwrite(go.fileno(), b"\1", 0)
        _, error = job.communicate(timeout=120)
        tracer.wait(timeout=120)
    finally:
        go.close()
        kill_if_running(job)
        if tracer is not None:
            kill_if_running(tracer)
    return subprocess.CompletedProcess(job.args, job.returncode, None, error)


class Sweep:
    """A small run into a --out of its own: a tree with a folder to make
    (new/deeper) and one file cut into blocks of the least size, over old
    outputs of two of its files; what each output is when old and new."""

    def __init__(self, work):
        self.work = work
        self.tree = os.path.join(work, "tree")
        os.makedirs(os.path.join(self.tree, "new", "deeper"))
        rnd = random.Random(SEED)
        contents = {
            "a": b"AB CD\n" * 3,
            os.path.join("new", "deeper", "b"): b"EF GH\nIJ",
            "big": b"".join(bytes(rnd.choice(b"abcd  ") for _ in range(
                rnd.randrange(300))) + b"\n" for _ in range(1400)),
        }
        for rel, data in contents.items():
            with open(os.path.join(self.tree, rel), "wb") as f:
                f.write(data)
        assert len(contents["big"]) > 3 * BLOCKSIZE
        self.new = {rel: one_run(os.path.join(self.tree, rel), "-s", "3")
                    for rel in contents}
        self.old = {"a": b"old a\n", "big": b"old big\n"}
        self.launcher = os.path.join(work, "launcher.py")
        with open(self.launcher, "w") as f:
            f.write(LAUNCHER)
        self.env = environment()

    def args(self, out):
        return ["--out", out, "--workers", "1", "--blocksize", str(BLOCKSIZE),
                "-s", "3", self.tree]

    def fresh_out(self):
        out = tempfile.mkdtemp(dir=self.work)
        for rel, data in self.old.items():
            with open(os.path.join(out, rel), "wb") as f:
                f.write(data)
        return out

    def outputs(self, out):
        """Each output's state: "old", "new", "missing" or what it holds."""
        found = {}
        for rel in self.new:
            try:
                with open(os.path.join(out, rel), "rb") as f:
                    data = f.read()
            except FileNotFoundError:
                found[rel] = "missing"
                continue
            found[rel] = "new" if data == self.new[rel] else \
                "old" if data == self.old.get(rel) else data[:40]
        return found

    def calls(self, *strace):
        """The system calls of a dry run, with the options strace, in the
        order made: each as its name and which of its thread's calls of
        that name it is, the first 1."""
        with tempfile.TemporaryDirectory(dir=self.work) as scratch:
            log = os.path.join(scratch, "log")
            run = traced(self.launcher, self.args(self.fresh_out()),
                         ["-o", log, *strace], self.env)
            assert run.returncode == (1 if strace else 0), run.stderr
            made = collections.Counter()
            calls = []
            with open(log) as f:
                for line in f:
                    found = re.match(r"(\d+) +(\w+)\(", line)
                    if found:
                        made[found.groups()] += 1
                        calls.append((found[2], made[found.groups()]))
        return calls

    def counts(self, *strace):
        """How many times each thread of a dry run, with the options strace,
        calls each system call, the most: the steps of the sweep, for each
        system call."""
        most = collections.Counter()
        for name, nth in self.calls(*strace):
            most[name] = max(most[name], nth)
        return most

    def steps(self):
        """Every step of the sweep: a signal at each system call of a dry
        run in turn, as the Nth call of its name (strace counts each
        thread's own), and an error at the Nth call of each set of FAULTS,
        each N in turn."""
        calls = self.calls()
        most = collections.Counter()
        for name, nth in calls:
            most[name] = max(most[name], nth)
        steps = [("signal", number.name, name, nth)
                 for name, nth in dict.fromkeys(calls)
                 for number in SIGNALS]
        for family, calls in FAULTS.items():
            top = max(most[name] for name in calls.split(","))
            steps += [("fault", error, calls, n)
                      for n in range(1, top + 1) for error in ERRORS]
        most = self.counts(*FAILED)
        top = max(most[name] for name in REMOVALS.split(","))
        steps += [("fault", error, REMOVALS, n)
                  for n in range(1, top + 1) for error in ERRORS]
        return steps

    def step(self, kind, how, calls, n):
        """Runs one step, and a run again after it; returns what a test
        checks: each as (what, status, lines of stderr, outputs, what is
        left)."""
        out = self.fresh_out()
        inject = f"{calls}:signal={how}" if kind == "signal" else \
            f"{calls}:error={how}"
        run = traced(self.launcher, self.args(out),
                     ["-o", os.devnull, "-e", f"trace={calls},fsync", "-e",
                      f"inject={inject}:when={n}",
                      *(FAILED if calls == REMOVALS else ())], self.env)
        ended = (run.returncode, run.stderr.decode(errors="replace"),
                 self.outputs(out), leftovers(out))
        again = subprocess.run(
            [PYTHON, "-m", "stridecipher.cluster", *self.args(out)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env,
            timeout=120)
        rerun = (again.returncode, again.stderr.decode(errors="replace"),
                 self.outputs(out), leftovers(out))
        shutil.rmtree(out)
        return ended, rerun


def sample(steps):
    """SAMPLE of the steps: the first and the last steps of each signal and
    of each error at each set of system calls, and the rest drawn with a
    fixed seed, each step by a hash of its own: a dry run's calls vary a
    little from one run to the next (a thread's waits), and the steps
    that two runs share are drawn alike."""
    ends = {}
    for step in steps:
        ends.setdefault(step[:2] if step[0] == "signal" else step[:3],
                        []).append(step)
    chosen = {one for group in ends.values() for one in (group[0], group[-1])}
    rest = sorted(set(steps) - chosen, key=lambda step: hashlib.sha256(
        f"{SEED} {step}".encode()).digest())
    count = max(0, min(SAMPLE - len(chosen), len(rest)))
    return sorted(chosen | set(rest[:count]), key=str)


@unittest.skipUnless(shutil.which("strace"), "needs strace (Debian: strace)")
class SweepTest(unittest.TestCase):
    def test_a_signal_and_a_fault_at_each_system_call_end_as_the_table(self):
        # Each step runs the command under strace, a signal delivered at
        # each system call of a dry run in turn (the Nth of its name in a
        # thread), or an error at the Nth read, write, sync, rename, mkdir,
        # unlink or open, from
        # the command's start on (its modules imported before). The run
        # ends as doc/cluster.md's table says: 0 with every output new and
        # nothing said; 128 and the signal's number, its one line; or 1
        # and one line (none where the write of it failed); each output old
        # or new and whole, no temporary left and no folder it made left
        # empty, but what a failed removal could not remove; and a run
        # again ends with 0, every output new and no temporary left. A
        # signal before the command has its handler kills it, as it would
        # any program: nothing is then made.
        with tempfile.TemporaryDirectory(
                prefix="stridecipher_endings_test.") as work:
            sweep = Sweep(work)
            steps = sweep.steps()
            if os.environ.get("STRIDECIPHER_SWEEP") != "all":
                steps = sample(steps)
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                results = list(pool.map(lambda s: sweep.step(*s), steps))
            tally = collections.Counter(step[0] for step in steps)
            print(f"\nthe sweep tried {len(steps)} steps: "
                  f"{tally['signal']} signals, {tally['fault']} faults",
                  file=sys.stderr)
            for step, (ended, rerun) in zip(steps, results):
                with self.subTest(step=step):
                    self.check_ending(step, *ended)
                    self.assertEqual(
                        (0, "", {rel: "new" for rel in sweep.new}, []),
                        rerun)

    def check_ending(self, step, status, said, outputs, left):
        kind, how, _, _ = step
        lines = said.splitlines()
        self.assertNotIn("Traceback", said)
        self.assertNotIn("Exception ignored", said)
        if step[2] != REMOVALS:
            # Where a removal fails, what it could not remove stays: the
            # run again clears a temporary.
            self.assertEqual([], left)
        self.assertTrue(set(outputs.values()) <= {"old", "new", "missing"},
                        outputs)
        self.assertNotEqual("missing", outputs["a"])
        self.assertNotEqual("missing", outputs["big"])
        if status == 0:
            self.assertEqual([], lines)
            self.assertEqual({"new"}, set(outputs.values()))
            return
        if kind == "signal":
            signum = int(getattr(signal, how))
            if status == -signum:
                # Before the handler: nothing made.
                self.assertEqual({"old", "missing"}, set(outputs.values()))
                return
            self.assertEqual(128 + signum, status)
            self.assertEqual([f"{COMMAND}: " + (
                INTERRUPTED if signum == signal.SIGINT else TERMINATED)],
                lines)
            return
        self.assertEqual(1, status)
        self.assertLessEqual(len(lines), 1)
        for line in lines:
            self.assertTrue(line.startswith(f"{COMMAND}: "), line)
        if not lines:
            self.assertIn("write", step[2])


class CasesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="stridecipher_endings_test.")
        cls.sweep = Sweep(cls.work)
        # The sweep's tree without its big file, and one more small file.
        cls.small = os.path.join(cls.work, "small")
        shutil.copytree(cls.sweep.tree, cls.small)
        os.rename(os.path.join(cls.small, "big"),
                  os.path.join(cls.small, "c"))
        with open(os.path.join(cls.small, "c"), "wb") as f:
            f.write(b"KL\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def test_a_run_held_at_a_step_ends_as_the_table_says(self):
        # The run is held at a step, and there given a signal, or the step
        # fails: it ends as doc/cluster.md's table says, in one line, with
        # no temporary and no folder it made left empty. Handing out its
        # tasks (only small files: no task yet, nothing written), a signal
        # ends it with 143, never 0. Making its folders, a signal or a
        # failure leaves neither new nor new/deeper; nor does a signal once
        # they are made, as the tasks are planned. At the last rename,
        # on the client's thread (the big file) or a task's (a small
        # file's), and while the client waits for a task, a signal gives
        # one line and 143, never a line of Python's own.
        terminated = f"{COMMAND}: {TERMINATED}"
        hangup = signal.SIGHUP
        rows = [
            # case, inputs, call held, its nth, signal or errno, status
            ("1 handing out", "small", "executor._Executor.submit", 1,
             signal.SIGTERM, 143),
            ("1 handing out, SIGHUP", "small", "executor._Executor.submit", 1,
             hangup, 129),
            ("2 making folders", "tree", "os.mkdir", 2, signal.SIGTERM, 143),
            ("2 its folders made, before the tasks", "tree", "plan._pack", 1,
             signal.SIGTERM, 143),
            ("2 a folder not made", "tree", "os.mkdir", 2, errno.EACCES, 1),
            ("3 the big file's rename", "tree", "os.replace", 3,
             signal.SIGTERM, 143),
            ("3 a small file's rename", "small", "os.replace", 2,
             signal.SIGTERM, 143),
            ("3 a thread's wait", "tree", "task._write_block", 2,
             signal.SIGTERM, 143),
        ]
        for case, inputs, call, nth, how, status in rows:
            with self.subTest(case=case):
                marks = tempfile.mkdtemp(dir=self.work)
                out = self.sweep.fresh_out()
                tree = self.sweep.tree if inputs == "tree" else self.small
                error = None if isinstance(how, signal.Signals) else how
                job = start("--out", out, "--workers", "1", "--blocksize",
                            str(BLOCKSIZE), "-s", "3", tree,
                            env=environment(held_at(self.work, marks, call,
                                                    nth, error)))
                said = end_held(job, marks, how, f"held at {case}")
                lines = said.decode().splitlines()
                self.assertEqual(status, job.returncode, lines)
                if error is None:
                    self.assertEqual([terminated], lines)
                else:
                    self.assertEqual(1, len(lines), lines)
                    self.assertIn(os.strerror(error), lines[0])
                self.assertEqual([], leftovers(out))
                outputs = self.sweep.outputs(out)
                self.assertTrue(set(outputs.values()) <=
                                {"old", "new", "missing"}, outputs)
                if case[0] in "12":
                    # Nothing written.
                    self.assertEqual({"old", "missing"},
                                     set(outputs.values()))

    def test_an_interrupt_as_a_walk_closes_a_folder_is_raised(self):
        # A ^C that Python raises just as a close returns, where a walk of
        # folders moves from one descriptor to the next: the interrupt is
        # raised, not a "Bad file descriptor" of the same descriptor closed
        # again, which could have been another thread's file by then.
        top = tempfile.mkdtemp(dir=self.work)
        os.makedirs(os.path.join(top, "p", "q", "r"))
        folder = os.open(top, os.O_PATH | os.O_DIRECTORY)
        self.addCleanup(os.close, folder)
        held = out_dir_part._OutDir(os.path.join(top, "p", "q", "r"), [])
        rows = [
            ("--out made as mkdir -p",
             lambda: folders_part._open_out(os.path.join(top, "p", "new"))),
            ("a path past openat2's share", lambda: opening_part._open_at(
                folder, os.sep.join(["p", "q"] + ["."] * 5000),
                os.O_RDONLY)),
            ("a component at a time",
             lambda: opening_part._walk_open(folder, "", ["p", "q", "r"],
                                             os.O_RDONLY)),
            ("the locks above --out", held._running_above),
        ]
        real_close = os.close
        for case, call in rows:
            nth = 0
            while True:
                nth += 1
                closes = iter(range(nth, 0, -1))

                def close(fd):
                    real_close(fd)
                    if next(closes, 0) == 1:
                        raise KeyboardInterrupt

                with self.subTest(case=case, nth=nth):
                    held.fd = os.open(held.shown, os.O_RDONLY)
                    try:
                        with unittest.mock.patch.object(out_dir_part.os,
                                                        "close", close):
                            try:
                                fd = call()
                            except KeyboardInterrupt:
                                continue
                    finally:
                        real_close(held.fd)
                    opened = [] if isinstance(fd, bool) else [fd] \
                        if isinstance(fd, int) else \
                        [fd[0], *(parent for parent, _ in fd[2])]
                    for one in opened:
                        real_close(one)
                    break
            self.assertGreater(nth, 2, case)

    def test_the_table_of_the_docs_is_the_runs(self):
        # doc/cluster.md's table of endings gives, phase by phase, the
        # statuses that phases.ENDINGS holds.
        page = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir,
                            "doc", "cluster.md")
        with open(page) as f:
            text = f.read()
        table = next(block for block in text.split(
            "## How a run ends", 1)[1].split("\n\n") if block.startswith("|"))
        statuses = {"128+N": None, "ignored: 0": 0, "1": 1, "—": 1}
        rows = [[cell.strip() for cell in line.strip("|").split("|")]
                for line in table.splitlines()[2:]]
        self.assertEqual(
            [(at_signal.status, at_failure.status)
             for at_signal, at_failure in phases.ENDINGS.values()],
            [(statuses[row[2]], statuses[row[3]]) for row in rows])

    def test_from_python_an_interrupt_before_the_last_name_raises(self):
        # encipher_files interrupted (KeyboardInterrupt) while it hands out
        # its tasks raises it, removing what it made: it never returns the
        # names of outputs it did not write.
        out = os.path.join(self.work, "from_python")

        def interrupted(executor, *args):
            raise KeyboardInterrupt

        with unittest.mock.patch.object(executor_part._Executor, "submit",
                                        interrupted), \
                self.assertRaises(KeyboardInterrupt):
            engine.encipher_files([self.small], out, 3, workers=1)
        self.assertEqual([folders_part.LOCK], os.listdir(out))

    def test_from_python_a_task_begun_names_nothing_after_an_interrupt(self):
        # encipher_files on threads, interrupted while a task is about to
        # write its first file: once the interrupt is raised, the task goes
        # on (its pool is left to it) but makes no temporary and names no
        # output, as after a failure.
        out = os.path.join(self.work, "task_begun")
        held, go = threading.Event(), threading.Event()
        open_source = opening_part._open_source
        wait = executor_part._Executor.wait

        def open_held(source):
            held.set()
            go.wait(60)
            return open_source(source)

        def interrupted(executor, pending, timeout=None):
            if not held.wait(60):
                return wait(executor, pending, timeout)
            raise KeyboardInterrupt

        with unittest.mock.patch.object(task_part, "_open_source",
                                        open_held), \
                unittest.mock.patch.object(executor_part._Executor, "wait",
                                           interrupted), \
                self.assertRaises(KeyboardInterrupt):
            engine.encipher_files([self.small], out, 3, workers=1)
        go.set()
        for thread in threading.enumerate():
            if thread.name.startswith("stridecipher_"):
                thread.join(60)
        self.assertEqual([folders_part.LOCK], os.listdir(out))

    def test_refuses_numbers_out_of_range_and_closed_streams_in_its_words(
            self):
        # A number past its range is a usage error, 2 and the Try line, in
        # the command's words; from Python, ValueError or TypeError. A
        # list read from a standard input that is closed fails in one
        # line, 1; an unknown option holding an escape or a newline is
        # shown on one line, escaped.
        try_line = f"Try '{COMMAND} --help'."
        rows = [
            (["--blocksize", "1e400"], "", 2,
             f"{COMMAND}: argument --blocksize: a size above "
             f"9223372036854775807 bytes: '1e400'"),
            (["--blocksize", "9223372036854775808"], "", 2,
             f"{COMMAND}: argument --blocksize: a size above "
             f"9223372036854775807 bytes: '9223372036854775808'"),
            (["--workers", "1e400"], "", 2,
             f"{COMMAND}: argument --workers: not a positive integer: "
             f"'1e400'"),
            (["-s", "99999999999999999999"], "", 2,
             f"{COMMAND}: stride out of range: '99999999999999999999'"),
            (["--files-from", "-"], "<&-", 1,
             f"{COMMAND}: the list of files -: standard input is closed"),
            (["--scheduler", "tcp://[::1"], "", 2,
             f"{COMMAND}: argument --scheduler: not a scheduler's address, "
             f"as tcp://HOST:PORT: 'tcp://[::1'"),
            (["--no\x1b[31m\nsuch"], "", 2,
             f"{COMMAND}: unrecognized arguments: --no\\x1b[31m\\nsuch"),
        ]
        for options, redirection, status, line in rows:
            with self.subTest(options=options):
                out = os.path.join(tempfile.mkdtemp(dir=self.work), "out")
                run = subprocess.run(
                    ["sh", "-c", f'exec "$@" {redirection}', "sh", PYTHON,
                     "-m", "stridecipher.cluster", "--out", out, "-s", "3",
                     *options, self.small], stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, env=environment(), timeout=300)
                expected = [line, try_line] if status == 2 else [line]
                self.assertEqual((status, expected),
                                 (run.returncode,
                                  run.stderr.decode().splitlines()))
                self.assertFalse(os.path.exists(out))
        calls = [
            (dict(blocksize="1e400"), ValueError),
            (dict(blocksize=1.5), TypeError),
            (dict(workers="2"), TypeError),
            (dict(workers=True), TypeError),
            (dict(workers=2, threads=2), TypeError),
            (dict(hex="yes"), TypeError),
            (dict(hex=1), TypeError),
            (dict(client=object(), workers=2), ValueError),
            (dict(out_dir=3), TypeError),
        ]
        for given, refusal in calls:
            with self.subTest(given=given):
                out = os.path.join(tempfile.mkdtemp(dir=self.work), "out")
                arguments = dict(dict(out_dir=out), **given)
                with self.assertRaises(refusal):
                    engine.encipher_files([self.small], stride=3,
                                          **arguments)
                self.assertFalse(os.path.exists(out))

    def test_takes_bytes_and_str_paths_together(self):
        # A bytes --out with str inputs, and the other way round: both
        # taken, the outputs' paths given back as str.
        top = tempfile.mkdtemp(dir=self.work)
        for n, (paths, out) in enumerate([
                ([os.fsencode(os.path.join(self.small, "a"))],
                 os.path.join(top, "one")),
                ([os.path.join(self.small, "a")],
                 os.fsencode(os.path.join(top, "two")))]):
            written = engine.encipher_files(paths, out, 3, workers=1)
            self.assertEqual([os.path.join(os.fsdecode(out), "a")], written)
            with open(written[0], "rb") as f:
                self.assertEqual(one_run(os.path.join(self.small, "a"),
                                         "-s", "3"), f.read())


if __name__ == "__main__":
    unittest.main()
