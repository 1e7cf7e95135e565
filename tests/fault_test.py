"""A fault at any system call: runs stridecipher under strace's fault
injection and holds each run to what a failure may do.

Each case fails the Nth call (per thread) of one system call that the
program makes, with EINTR or with a real error, in a run without -a and
with -a on 1, 2 and 3 threads, from a regular file, a pipe and a file
operand. The Ns are the first, the second, the middle and the last of the
calls a run makes, and every call from the second on.

- EINTR is retried: the output is exact, the exit status 0, standard error
  empty.
- A real error ends in one of two ways. The run goes on, as where threads
  or a look-ahead cannot be had: the output is exact and the status 0. Or
  it fails: status 1, one line on standard error that names the error, and
  output that is a prefix of the exact output or, after a failed read, the
  exact output of the input read until then (the record in progress
  completed). Reads and writes always fail the run.
- No run hangs.

Usage: fault_test.py PROGRAM
"""

import concurrent.futures
import errno
import fcntl
import os
import random
import re
import signal
import subprocess
import sys
import tempfile
import unittest

PROGRAM = None

# No run takes this long, under strace included; one that does has hung.
DEADLINE = 30

# The calls the program makes, beyond the C library's start-up, and the
# real error each is failed with.
ERRORS = {
    "read": "EIO",
    "pread64": "EIO",
    "write": "ENOSPC",
    "poll": "ENOMEM",
    "openat": "EACCES",
    "close": "EIO",
    "clone3": "EAGAIN",
    "mmap": "ENOMEM",
    "munmap": "ENOMEM",
    "madvise": "EINVAL",
    "lseek": "EIO",
    "newfstatat": "EIO",
    "tee": "ENOMEM",
    "pipe2": "EMFILE",
    "sched_getaffinity": "EINVAL",
}

# A failed read or write always ends the run with status 1, as does a
# failed close of standard output; others may be worked around.
MUST_FAIL = {"read", "pread64", "write", "openat"}


def must_fail(call, log):
    return call in MUST_FAIL or re.search(
        r"^\d+ +close\(1\) += -1 .*\(INJECTED\)$", log, re.M) is not None

# The calls that read the input in turn: one that fails cuts it, the record
# in progress completed. A failed read at an offset, by one of the threads
# that read a file's chunks, cuts the input after a whole record, so the
# output is a prefix of the exact output, as after a failed write.
READS = {"read", "tee"}

MODES = {
    "one record": [],
    "-a -j1": ["-a", "-j1"],
    "-a -j2": ["-a", "-j2"],
    "-a -j3": ["-a", "-j3"],
}

SOURCES = ("file", "pipe", "operand")


def make_records():
    """Records enough for threads to start and for several chunks: strides
    and short lines, some records on one line, some on two."""
    rng = random.Random(32)
    parts = []
    size = 0
    while size < 300_000:
        text = "".join(rng.choice("abc de") for _ in range(rng.randint(0, 30)))
        after = rng.choice(" \n")
        record = f"{rng.randint(-2, 40)}{after}{text}\n"
        parts.append(record)
        size += len(record)
    return "".join(parts).encode()


# Longer than a run's first read, which ends in the line; a rest after it.
ONE_RECORD = b"\n" * 8000 + b"3\n" + b"HELLO WORLD " * 800 + b"\nthe rest\n"
RECORDS = make_records()


def input_for(mode):
    return ONE_RECORD if mode == "one record" else RECORDS


class Source:
    """Standard input, or the operand, of a run: a regular file, a pipe that
    holds the whole input before the run starts, or a file operand. The
    input's file is written once, before any run."""

    def __init__(self, kind, path):
        self.kind = kind
        self.path = path
        with open(path, "rb") as file:
            self.data = file.read()

    def __enter__(self):
        if self.kind == "pipe":
            self.stdin, writer = os.pipe()
            fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 1 << 20)
            os.write(writer, self.data)
            os.close(writer)
        elif self.kind == "file":
            self.stdin = os.open(self.path, os.O_RDONLY)
        else:
            self.stdin = subprocess.DEVNULL
        return self

    def __exit__(self, *exc):
        if self.stdin != subprocess.DEVNULL:
            os.close(self.stdin)

    def operands(self):
        return [self.path] if self.kind == "operand" else []


def run(args, stdin, strace=None):
    """Runs the program, under strace with its options where given; returns
    (status, out, err), status None where it did not end in time."""
    command = [PROGRAM] + args
    if strace is not None:
        command = ["strace", "-f", "-qq"] + strace + ["--"] + command
    # A group of its own, so that a run that hangs is ended whole: strace
    # killed alone would leave the program running, holding the pipes.
    process = subprocess.Popen(command, stdin=stdin, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = process.communicate(timeout=DEADLINE)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        return None, out, err
    return process.returncode, out, err


def count_calls(log, call):
    """The most calls of call that one thread made, from strace's log."""
    counts = {}
    for line in log.splitlines():
        match = re.match(r"(\d+) +(\w+)\(", line)
        if match and match.group(2) == call:
            counts[match.group(1)] = counts.get(match.group(1), 0) + 1
    return max(counts.values(), default=0)


def input_read(log):
    """How much of the input was read before the call that failed: what the
    reads of the descriptor that the first read read from returned. That
    is the input, or where the input is looked into, its copy; the reads
    that then consume the input give the same bytes again."""
    fd = None
    total = 0
    for line in log.splitlines():
        if "(INJECTED)" in line:
            break
        match = re.match(r"\d+ +read\((\d+),.* = (\d+)$", line)
        if match and fd in (None, match.group(1)):
            fd = match.group(1)
            total += int(match.group(2))
    return total


class Case:
    def __init__(self, call, error, when, mode, source):
        self.call, self.error, self.when = call, error, when
        self.mode, self.source = mode, source

    def __str__(self):
        return (f"{self.call}:error={self.error}:when={self.when}, "
                f"{self.mode}, from a {self.source}")


class FaultTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="stridecipher_fault.")
        self.exact = {}  # (mode, input) -> output
        self.inputs = {}  # mode -> the path of its input
        for mode in MODES:
            self.inputs[mode] = os.path.join(self.directory, f"input.{mode}")
            with open(self.inputs[mode], "wb") as file:
                file.write(input_for(mode))

    def tearDown(self):
        for name in os.listdir(self.directory):
            os.unlink(os.path.join(self.directory, name))
        os.rmdir(self.directory)

    def exact_output(self, mode, data):
        key = (mode, data)
        if key not in self.exact:
            path = os.path.join(self.directory, f"exact.{len(self.exact)}")
            with open(path, "wb") as file:
                file.write(data)
            with open(path, "rb") as stdin:
                status, out, _ = run(MODES[mode], stdin)
            self.assertEqual(0, status)
            self.exact[key] = out
        return self.exact[key]

    def plan(self):
        """Every case: for each mode and source, each call that the run
        makes, at the Ns its count gives."""
        cases = []
        calls = ",".join(ERRORS)
        for mode in MODES:
            for kind in SOURCES:
                log = os.path.join(self.directory, f"count.{len(cases)}")
                source = Source(kind, self.inputs[mode])
                with source:
                    status, _, _ = run(MODES[mode] + source.operands(),
                                       source.stdin,
                                       ["-o", log, "-e", f"trace={calls}"])
                self.assertEqual(0, status, f"{mode}, from a {kind}")
                with open(log) as file:
                    text = file.read()
                for call in ERRORS:
                    count = count_calls(text, call)
                    if count == 0:
                        continue
                    whens = sorted({1, min(2, count), (count + 1) // 2, count})
                    for when in whens:
                        for error in ("EINTR", ERRORS[call]):
                            cases.append(Case(call, error, when, mode, kind))
                    if count >= 2:
                        cases.append(Case(call, ERRORS[call], "2+", mode, kind))
        return cases

    def inject(self, case, index):
        log = os.path.join(self.directory, f"case.{index}")
        source = Source(case.source, self.inputs[case.mode])
        with source:
            result = run(MODES[case.mode] + source.operands(), source.stdin,
                         ["-o", log, "-e", f"trace=read,{case.call}", "-e",
                          f"inject={case.call}:error={case.error}"
                          f":when={case.when}"])
        with open(log) as file:
            text = file.read()
        os.unlink(log)
        return result, text

    def check(self, case, result, log):
        status, out, err = result
        data = input_for(case.mode)
        exact = self.exact_output(case.mode, data)
        self.assertIsNotNone(status, "the run hung")
        # Threads make their calls in an order of their own, so the Nth of
        # one may not come in every run.
        injected = "(INJECTED)" in log
        if status == 0 or not injected:
            self.assertEqual(0, status, err)
            self.assertEqual(b"", err)
            self.assertTrue(out == exact, "the output is not exact")
            if case.error != "EINTR" and injected:
                self.assertFalse(must_fail(case.call, log),
                                 "the failure went unreported")
            return
        self.assertNotEqual("EINTR", case.error, "EINTR was not retried")
        self.assertEqual(1, status, err)
        # One line that names the error, unless the fault took its write.
        reason = os.strerror(getattr(errno, case.error))
        if err or not re.search(r"^\d+ +write\(2, .*\(INJECTED\)$", log, re.M):
            self.assertRegex(err.decode(),
                             rf"^stridecipher: [^\n]*: {reason}\n$")
        if case.call not in READS:
            self.assertTrue(exact.startswith(out),
                            "the output is not a prefix of the exact output")
            if case.call == "pread64":
                self.check_read_at(case, out, log, data)
            return
        # After a failed read, the output of the input read until then, its
        # record in progress completed; none for a file operand whose first
        # read failed.
        cut = input_read(log)
        if case.source == "operand" and cut == 0:
            self.assertEqual(b"", out)
            return
        self.assertTrue(out == self.exact_output(case.mode, data[:cut]),
                        f"the output is not that of the {cut} bytes read "
                        f"before the failure")

    def check_read_at(self, case, out, log, data):
        """After a failed read at an offset, the output ends where the
        records that a chunk's first read or search there shows begin: just
        after the first newline from that offset that follows neither a
        digit nor a sign, as the next chunk finds its start."""
        # Each thread fails at its own Nth call: the first offset counts.
        failed = [int(offset) for offset in re.findall(
            r"pread64.*, (\d+)\) += -1 E\w+ .*\(INJECTED\)$", log, re.M)]
        self.assertTrue(failed, "no failed pread64 in the log")
        at = min(failed) + 1
        while at < len(data) and (data[at] != ord("\n") or
                                  data[at - 1] in b"0123456789+-"):
            at += 1
        bound = self.exact_output(case.mode, data[:at + 1])
        self.assertLessEqual(len(out), len(bound),
                             f"the output runs past the read that failed at "
                             f"{min(failed)}")

    def test_each_call_failing_at_each_place(self):
        cases = self.plan()
        injected = {case.call for case in cases}
        self.assertTrue({"read", "pread64", "write", "poll", "openat", "close",
                         "clone3", "mmap"} <= injected, sorted(injected))
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            results = list(pool.map(self.inject, cases, range(len(cases))))
        for case, (result, log) in zip(cases, results):
            with self.subTest(str(case)):
                self.check(case, result, log)
        faulted = sum("(INJECTED)" in log for _, log in results)
        print(f"\n{len(cases)} cases, {faulted} of them faulted: "
              f"{len(injected)} calls, {len(MODES)} modes, "
              f"{len(SOURCES)} sources", file=sys.stderr)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main()
