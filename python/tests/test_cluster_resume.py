"""Tests of the cluster's --resume: the records that each output bears of
what made it, and a rerun that keeps the outputs they show to be up to
date, after changes between the runs and after a run stopped part-way,
on threads and on a Dask cluster; always against a run without it and
the stridecipher command.

Run as ctest runs them:
    PYTHONPATH=build/test/python STRIDECIPHER=build/test/stridecipher \\
        /usr/bin/python3 -m unittest discover -s python/tests \\
        -p test_cluster_resume.py
"""

import contextlib
import errno
import importlib.util
import io
import os
import re
import shutil
import signal
import tempfile
import time
import types
import unittest
import unittest.mock
import warnings

from stridecipher import cluster as engine
from stridecipher.cluster import folders as folders_part
from stridecipher.cluster import progress as progress_part
from stridecipher.cluster import resume
from stridecipher.cluster.__main__ import PROGRAM as COMMAND

from test_cluster import BLOCKSIZE, Cluster, encipher, end_held, \
    environment, held_at, one_run, release, start

# The inputs of these tests are written just before their runs, and a run
# gives no record to an input changed that lately (resume.SETTLED_NS):
# the tests take every input as settled, in their own process by a patch
# and in a command's by these lines; one test widens the margin.
SETTLED_NS = resume.SETTLED_NS
SETTLE = "import stridecipher.cluster.resume as _r; _r.SETTLED_NS = 0"

# The small files of a tree, and its one file cut into blocks.
SMALL = [f"d{n % 3}/f{n}" for n in range(12)]
BIG = "big.txt"


def write_tree(top):
    """A tree of small files of lines in three folders and one file of
    several blocks; returns the outputs' paths within an output directory,
    in the order of the run's."""
    for n, rel in enumerate(SMALL):
        os.makedirs(os.path.join(top, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(top, rel), "wb") as f:
            f.write(b"HELLO WORLD %d\nAB CD\n" % n * (n + 1))
    with open(os.path.join(top, BIG), "wb") as f:
        f.write(b"".join(b"line %d of the big file, stride and all\n" % n
                         for n in range(12000)))
    return sorted([BIG, *SMALL])


def outputs(out):
    """Each output below out (not the run's own files) with its inode."""
    found = {}
    for parent, _, names in os.walk(out):
        for name in names:
            if not name.startswith(folders_part.PREFIX):
                path = os.path.join(parent, name)
                found[os.path.relpath(path, out)] = os.lstat(path).st_ino
    return found


def kept_of(before, after):
    """The outputs whose inodes a rerun left as they were: those it kept."""
    return {rel for rel, inode in after.items() if before.get(rel) == inode}


def rewrite_in_place(path):
    """path rewritten, other bytes of the same size, and its modification
    time set back to what it was: only its change time tells."""
    status = os.stat(path)
    with open(path, "r+b") as f:
        data = f.read()
        f.seek(0)
        f.write(data.swapcase())
    os.utime(path, ns=(status.st_atime_ns, status.st_mtime_ns))


def set_record(path, change):
    os.setxattr(path, resume.ATTRIBUTE,
                change(os.getxattr(path, resume.ATTRIBUTE)))


def settled(directory):
    """The environment of a command that takes every input as settled."""
    where = tempfile.mkdtemp(prefix="settled.", dir=directory)
    with open(os.path.join(where, "sitecustomize.py"), "w") as f:
        f.write(SETTLE + "\n")
    return environment(where)


def take_as_settled(test):
    patch = unittest.mock.patch.object(resume, "SETTLED_NS", 0)
    patch.start()
    test.addCleanup(patch.stop)


def has_user_attributes(directory):
    probe = os.path.join(directory, "probe")
    open(probe, "w").close()
    try:
        os.setxattr(probe, "user.probe", b"1")
        return True
    except OSError:
        return False
    finally:
        os.unlink(probe)


class ResumeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="stridecipher_resume_test.")
        cls.addClassCleanup(shutil.rmtree, cls.work)
        if not has_user_attributes(cls.work):
            raise unittest.SkipTest(f"{cls.work}: no user extended "
                                    f"attributes, where records are kept")

    def setUp(self):
        take_as_settled(self)

    def fresh(self):
        return tempfile.mkdtemp(dir=self.work)

    def assert_as_the_command(self, tree, out, rels, *options):
        for rel in rels:
            with open(os.path.join(out, rel), "rb") as f:
                self.assertTrue(
                    f.read() == one_run(os.path.join(tree, rel), *options),
                    f"{rel} {options}: not what the command writes")

    def test_a_rerun_keeps_only_what_a_run_without_resume_gives(self):
        # Each row changes something between a first run and a second with
        # resume: the second keeps the outputs whose inputs and settings
        # are as their records say, makes the others, and gives every
        # output byte for byte what a fresh run without resume gives. A
        # rewrite at the same size and time is seen by the input's change
        # time; an output moved over another bears the other's record; a
        # copy that keeps the bytes, the times and the records is kept.
        def touch(tree, out):
            path = os.path.join(tree, "d1/f1")
            status = os.stat(path)
            os.utime(path, ns=(status.st_atime_ns,
                               status.st_mtime_ns + 10**9))

        def append(tree, out):
            with open(os.path.join(out, "d0/f3"), "ab") as f:
                f.write(b"edited\n")

        def unchanged(tree, out):
            pass

        def linked(tree, out):
            # The output moved out of the directory, a link to it in its
            # place: its record still matches, through the link.
            path = os.path.join(out, "d1/f4")
            os.replace(path, out + ".moved")
            os.symlink(out + ".moved", path)

        def forged(tree, out):
            # Another user's file in the output's place, bearing the very
            # record a run would write for it: anyone may compute one.
            rel = "d2/f2"
            path = os.path.join(out, rel)
            with open(path, "ab") as f:
                f.write(b"not the output\n")
            os.chown(path, 65534, 65534)
            given, made = os.stat(os.path.join(tree, rel)), os.stat(path)
            plan = resume.planned(given.st_ino, given.st_size,
                                  given.st_mtime_ns, given.st_ctime_ns, rel,
                                  3, False)
            os.setxattr(path, resume.ATTRIBUTE, resume._record(plan, made))

        def copied(tree, out):
            # As cp -a, or a mv to another filesystem: new inodes, the
            # bytes, the times and the records kept.
            copy = out + ".copy"
            shutil.copytree(out, copy, copy_function=shutil.copy2)
            shutil.rmtree(out)
            os.rename(copy, out)

        everything = {BIG, *SMALL}
        rows = [
            # case, change, stride, hex, resume, outputs made again
            ("nothing changed", unchanged, 3, False, True, set()),
            ("without resume", unchanged, 3, False, False, everything),
            ("an input touched", touch, 3, False, True, {"d1/f1"}),
            ("an input rewritten at its size and time",
             lambda tree, out: rewrite_in_place(os.path.join(tree, "d2/f2")),
             3, False, True, {"d2/f2"}),
            ("the big input rewritten at its size and time",
             lambda tree, out: rewrite_in_place(os.path.join(tree, BIG)),
             3, False, True, {BIG}),
            ("an input renamed over another",
             lambda tree, out: os.replace(os.path.join(tree, "d1/f4"),
                                          os.path.join(tree, "d1/f7")),
             3, False, True, {"d1/f7"}),
            ("the stride changed", unchanged, 4, False, True, everything),
            ("-x added", unchanged, 3, True, True, everything),
            ("an output edited", append, 3, False, True, {"d0/f3"}),
            ("the outputs copied with their times and records", copied, 3,
             False, True, set()),
            ("an output moved over another",
             lambda tree, out: os.replace(os.path.join(out, "d0/f6"),
                                          os.path.join(out, "d0/f9")),
             3, False, True, {"d0/f6", "d0/f9"}),
            ("an output removed",
             lambda tree, out: os.unlink(os.path.join(out, BIG)),
             3, False, True, {BIG}),
            ("a record removed",
             lambda tree, out: os.removexattr(os.path.join(out, "d2/f5"),
                                              resume.ATTRIBUTE),
             3, False, True, {"d2/f5"}),
            ("a record corrupted",
             lambda tree, out: set_record(os.path.join(out, "d2/f8"),
                                          lambda r: r[:-1] + b"\xff"),
             3, False, True, {"d2/f8"}),
            ("a record of another version",
             lambda tree, out: set_record(os.path.join(out, "d2/f11"),
                                          lambda r: b"2" + r[1:]),
             3, False, True, {"d2/f11"}),
            ("an output replaced by a link to it", linked, 3, False, True,
             {"d1/f4"}),
            ("another user's file with a forged record", forged, 3, False,
             True, {"d2/f2"}),
        ]
        for case, change, stride, hex, again, remade in rows:
            with self.subTest(case=case):
                if change is forged and os.geteuid() != 0:
                    self.skipTest("needs root, to give a file to another "
                                  "user")
                tree, out, yardstick = self.fresh(), self.fresh(), \
                    self.fresh()
                rels = write_tree(tree)
                engine.encipher_files([tree], out, 3, workers=2,
                                      blocksize=BLOCKSIZE)
                change(tree, out)
                rels = sorted(set(rels) & set(outputs(tree)))
                before = outputs(out)
                written = engine.encipher_files(
                    [tree], out, stride, hex=hex, workers=2,
                    blocksize=BLOCKSIZE, resume=again)
                after = outputs(out)
                self.assertEqual([os.path.join(os.path.realpath(out), rel)
                                  for rel in rels], written)
                self.assertEqual(set(rels) - remade,
                                 kept_of(before, after) & set(rels))
                self.assertEqual(len(rels) - len(remade & set(rels)),
                                 written.kept)
                engine.encipher_files([tree], yardstick, stride, hex=hex,
                                      workers=2, blocksize=BLOCKSIZE)
                for rel in rels:
                    with open(os.path.join(out, rel), "rb") as f, \
                            open(os.path.join(yardstick, rel), "rb") as g:
                        self.assertTrue(f.read() == g.read(),
                                        f"{rel}: not a fresh run's")
                self.assert_as_the_command(
                    tree, out, [BIG, "d1/f1"],
                    "-s", str(stride), *(["-x"] if hex else []))

    def test_an_input_changed_lately_bears_no_record(self):
        # An input changed within SETTLED_NS of the plan may be rewritten
        # within its filesystem's tick and show the same times: its output
        # bears no record, whatever its modification time says (one set a
        # day back here, its change time now), and a rerun makes it again;
        # once settled, its output bears one and a rerun keeps it. The
        # margin is at least the coarsest tick (FAT's, two seconds), and
        # an hour here, so that the inputs just written are changed lately
        # however long the run takes to plan on a loaded machine.
        self.assertGreaterEqual(SETTLED_NS, 2 * 10**9)
        tree, out = self.fresh(), self.fresh()
        rels = write_tree(tree)
        back = time.time_ns() - 24 * 3600 * 10**9
        os.utime(os.path.join(tree, "d1/f4"), ns=(back, back))
        with unittest.mock.patch.object(resume, "SETTLED_NS",
                                        3600 * 10**9):
            engine.encipher_files([tree], out, 3, workers=2,
                                  blocksize=BLOCKSIZE)
        self.assertEqual([], [rel for rel in rels if resume.ATTRIBUTE in
                              os.listxattr(os.path.join(out, rel))])
        for kept in (0, len(rels)):
            written = engine.encipher_files([tree], out, 3, workers=2,
                                            blocksize=BLOCKSIZE, resume=True)
            self.assertEqual(kept, written.kept)
        self.assert_as_the_command(tree, out, rels, "-s", "3")

    def test_a_run_stopped_part_way_is_finished_by_a_rerun(self):
        # A run over a tree, or a list, stopped part-way by a ^C, a killed
        # client or a full disk: a rerun with --resume keeps every output
        # the first named (their inodes stay), makes only the rest, says
        # how many it kept, and every output is what the command writes.
        # The first is held at a rename of a small file, once some are
        # named; the full disk is a write that fails with ENOSPC.
        rows = [
            # case, the operands given a list, held at, its nth, signal or
            # errno, status
            ("a ^C", False, "os.replace", 6, signal.SIGINT, 130),
            ("a killed client", True, "os.replace", 6, signal.SIGKILL, -9),
            ("a full disk", False, "os.pwrite", 8, errno.ENOSPC, 1),
        ]
        for case, listed, call, nth, how, status in rows:
            with self.subTest(case=case):
                home, out, marks = self.fresh(), self.fresh(), self.fresh()
                tree = os.path.join(home, "tree")
                rels = write_tree(tree)
                if listed:
                    with open(os.path.join(home, "list"), "w") as f:
                        f.write("".join(f"tree/{rel}\n" for rel in rels))
                    given = ["--files-from", "list"]
                    rels = [f"tree/{rel}" for rel in rels]
                else:
                    given = ["tree"]
                error = None if isinstance(how, signal.Signals) else how
                if error is not None:
                    release(marks)  # it fails at once
                options = ["--out", out, "--workers", "1", "--blocksize",
                           str(BLOCKSIZE), "-s", "3", *given]
                job = start(*options, cwd=home, env=environment(
                    held_at(self.work, marks, call, nth, error,
                            after=SETTLE)))
                said = end_held(job, marks, how, f"held, {case}")
                self.assertEqual(status, job.returncode)
                if how == signal.SIGINT:
                    # What it says points to the rerun that finishes it.
                    self.assertIn(b"a rerun with --resume makes only the "
                                  b"rest", said)
                before = outputs(out)
                self.assertTrue(0 < len(before) < len(rels), before)
                again = encipher("--resume", *options, cwd=home,
                                 env=settled(self.work))
                self.assertEqual(0, again.returncode, again.stderr)
                self.assertEqual(
                    [f"{COMMAND}: {len(before)} of {len(rels)} outputs "
                     f"kept, made before from the same inputs and "
                     f"settings; {len(rels) - len(before)} made"],
                    again.stderr.decode().splitlines())
                after = outputs(out)
                self.assertEqual(set(rels), set(after))
                self.assertEqual(set(before), kept_of(before, after))
                self.assertEqual([], [e for e in os.listdir(out)
                                      if e.endswith(".tmp")])
                self.assert_as_the_command(home if listed else tree, out,
                                           rels, "-s", "3")

    def test_a_filesystem_without_records_makes_every_output_again(self):
        # Where the filesystem takes no user attribute (ENOTSUP), the
        # outputs bear no record and a rerun makes them all again, saying
        # why where it reads none either, as such a filesystem does; where
        # the record cannot be written for a full disk, the run fails, in
        # one line naming the output, and leaves no temporary.
        tree, out = self.fresh(), self.fresh()
        rels = write_tree(tree)
        real, read = os.setxattr, os.getxattr
        self.addCleanup(resume._WITHOUT.clear)

        def refused(code):
            def setxattr(*args, **kwargs):
                if args[1] == resume.ATTRIBUTE:
                    raise OSError(code, os.strerror(code))
                return real(*args, **kwargs)
            return setxattr

        with unittest.mock.patch("os.setxattr", refused(errno.ENOTSUP)):
            engine.encipher_files([tree], out, 3, workers=2,
                                  blocksize=BLOCKSIZE)
        resume._WITHOUT.clear()
        before = outputs(out)
        with warnings.catch_warnings(record=True) as said:
            warnings.simplefilter("always")
            written = engine.encipher_files([tree], out, 3, workers=2,
                                            blocksize=BLOCKSIZE, resume=True)
        self.assertEqual([], [str(one.message) for one in said])
        self.assertEqual(0, written.kept)
        self.assertEqual(set(), kept_of(before, outputs(out)))
        self.assert_as_the_command(tree, out, rels, "-s", "3")

        def unread(*args, **kwargs):
            if args[1] == resume.ATTRIBUTE:
                raise OSError(errno.ENOTSUP, os.strerror(errno.ENOTSUP))
            return read(*args, **kwargs)

        resume._WITHOUT.clear()
        with unittest.mock.patch("os.setxattr", refused(errno.ENOTSUP)), \
                unittest.mock.patch("os.getxattr", unread), \
                self.assertWarnsRegex(engine.EncipherWarning,
                                      f"^{re.escape(out)}: its filesystem "
                                      f"keeps no records of what made"):
            written = engine.encipher_files([tree], out, 3, workers=2,
                                            blocksize=BLOCKSIZE, resume=True)
        self.assertEqual(0, written.kept)
        resume._WITHOUT.clear()
        full = self.fresh()
        with unittest.mock.patch("os.setxattr", refused(errno.ENOSPC)), \
                self.assertRaises(engine.EncipherError) as failure:
            engine.encipher_files([tree], full, 3, workers=1,
                                  blocksize=BLOCKSIZE)
        self.assertIn(os.strerror(errno.ENOSPC), str(failure.exception))
        self.assertIn(full, str(failure.exception))
        self.assertEqual([], [name for _, _, names in os.walk(full)
                              for name in names if name.endswith(".tmp")])

    def test_a_record_fits_within_an_ext4_inode(self):
        # An ext4 inode of 256 bytes, as mkfs.ext4 makes them, keeps room
        # for 52 bytes of this attribute's value beside its name: a longer
        # record takes a block of its own for each output, in every run,
        # with --resume or without. So for real outputs, and for the
        # largest numbers a record may hold.
        tree, out = self.fresh(), self.fresh()
        rels = write_tree(tree)
        engine.encipher_files([tree], out, 3, workers=2,
                              blocksize=BLOCKSIZE)
        lengths = {rel: len(os.getxattr(os.path.join(out, rel),
                                        resume.ATTRIBUTE)) for rel in rels}
        self.assertEqual({}, {rel: length for rel, length in lengths.items()
                              if length > 52})
        plan = resume.planned(2**64 - 1, 2**63 - 1, 2**63 - 1, 2**63 - 1,
                              "d/" * 2000, -2**31, True)
        largest = types.SimpleNamespace(st_ino=2**64 - 1, st_size=2**63 - 1,
                                        st_mtime_ns=2**63 - 1)
        self.assertLessEqual(len(resume._record(plan, largest)), 52)

    def test_the_bar_counts_the_kept_among_the_files_done(self):
        # The kept are among the files done; where no byte is left to read
        # (every output kept, or every input empty), the bar counts the
        # files, and stands at 100% once each has its output, no time left;
        # it ends with the time left, not the note of why no task has
        # ended, which no task clears where none was handed out.
        rows = [
            # bytes to read, files, kept, then read and made, the bar's end
            (100, 10, 4, (100, 6), "100% Completed | T | 10 of 10 files | "
             "4 kept | 0.0s left"),
            (100, 10, 4, (0, 0), "  0% Completed | T | 4 of 10 files | "
             "4 kept | ?s left"),
            (0, 10, 10, (0, 0), "100% Completed | T | 10 of 10 files | "
             "10 kept | 0.0s left"),
            (0, 4, 0, (0, 2), " 50% Completed | T | 2 of 4 files | ?s left"),
            (0, 4, 0, (0, 4), "100% Completed | T | 4 of 4 files | "
             "0.0s left"),
        ]
        for total, files, kept, (read, made), end in rows:
            with self.subTest(total=total, files=files, kept=kept,
                              made=made):
                shown = io.StringIO()
                with contextlib.redirect_stderr(shown):
                    bar = progress_part._Progress(
                        total, True, "waiting for a worker to join the "
                        "cluster", files=files, kept=kept)
                    if read or made:
                        bar.add(read, made)
                    bar.close()
                # The rate, which the line's 80 columns may cut.
                last = re.sub(r" left, [^|]*\x1b", " left\x1b",
                              shown.getvalue().split("\r")[-1])
                self.assertTrue(re.sub(r"\| +\d+\.\ds \|", "| T |", last)
                                .endswith(f"] | {end}\x1b[K\n"), last)

    def test_resume_takes_a_bool(self):
        with self.assertRaises(TypeError):
            engine.encipher_files([self.work], self.fresh(), 3, resume=1)


class DaskResumeTest(unittest.TestCase):
    def setUp(self):
        if importlib.util.find_spec("distributed") is None:
            self.skipTest("no Dask's distributed (python3-distributed)")
        self.work = tempfile.mkdtemp(prefix="stridecipher_resume_test.")
        self.addCleanup(shutil.rmtree, self.work)
        if not has_user_attributes(self.work):
            self.skipTest(f"{self.work}: no user extended attributes")
        take_as_settled(self)
        self.env = settled(self.work)

    def test_the_workers_records_serve_a_rerun(self):
        # The records that a Dask cluster's workers write (small files
        # written whole there) and its client writes (the big file) serve a
        # rerun on the cluster and one on threads alike.
        tree, out = os.path.join(self.work, "tree"), \
            os.path.join(self.work, "out")
        rels = write_tree(tree)
        cluster = Cluster(self.work)
        self.addCleanup(cluster.close)
        options = ["--out", out, "--blocksize", str(BLOCKSIZE), "-s", "3",
                   tree]
        first = encipher("--scheduler", cluster.address, *options,
                         env=self.env)
        self.assertEqual(0, first.returncode, first.stderr)
        os.unlink(os.path.join(out, "d0/f0"))
        with open(os.path.join(out, "d1/f1"), "ab") as f:
            f.write(b"edited\n")
        before = outputs(out)
        again = encipher("--scheduler", cluster.address, "--resume",
                         *options, env=self.env)
        self.assertEqual(0, again.returncode, again.stderr)
        self.assertIn(f"{len(rels) - 2} of {len(rels)} outputs kept",
                      again.stderr.decode())
        after = outputs(out)
        self.assertEqual(set(rels) - {"d0/f0", "d1/f1"},
                         kept_of(before, after))
        on_threads = encipher("--workers", "2", "--resume", *options,
                              env=self.env)
        self.assertIn(f"{len(rels)} of {len(rels)} outputs kept",
                      on_threads.stderr.decode())
        self.assertEqual(after, outputs(out))
        for rel in rels:
            with open(os.path.join(out, rel), "rb") as f:
                self.assertTrue(f.read() == one_run(os.path.join(tree, rel),
                                                    "-s", "3"), rel)


if __name__ == "__main__":
    unittest.main()
