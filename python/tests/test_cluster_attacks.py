"""Tests of stridecipher-cluster among other users: a run by root with
another user (nobody) attacking the folders they share, each attack made
while the run is held at the moment it needs; and the folders of a run as
deep as the kernel lets a tree be, and the leftovers of runs still going.

Run as ctest runs them, as root (else the attacks are skipped):
    PYTHONPATH=build/test/python STRIDECIPHER=build/test/stridecipher \\
        /usr/bin/python3 -m unittest discover -s python/tests \\
        -p test_cluster_attacks.py
"""

import contextlib
import ctypes
import os
import shutil
import stat
import subprocess
import tempfile
import unittest
import unittest.mock

from stridecipher import cluster as engine
from stridecipher.cluster import folders as folders_part
from stridecipher.cluster.__main__ import PROGRAM as COMMAND
from test_cluster import PYTHON, Cluster, encipher, environment, held_at, \
    kill_if_running, one_run, release, start, wait_for

NOBODY = 65534
# The attacker's commands, as another user.
AS_NOBODY = dict(user=NOBODY, group=NOBODY, extra_groups=[])
# The runner's umask: whatever the attacker leaves, no output is more open.
UMASK = 0o077
CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 0x40000


def _libc():
    return ctypes.CDLL(None, use_errno=True)


def private_mounts():
    """Puts this process, and the processes it starts, in a mount namespace
    of its own, so that a test may mount a tmpfs of its own; whether it
    could (root, and a kernel and sandbox that let it)."""
    if os.getuid() != 0:
        return False
    libc = _libc()
    if libc.unshare(CLONE_NEWNS) != 0:
        return False
    return libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) == 0


MOUNTS = False


def setUpModule():
    global MOUNTS
    MOUNTS = private_mounts()


def mount_tmpfs(test, path):
    """A fresh tmpfs at path, where the namespace lets the test mount one,
    unmounted at the test's end: its inode numbers start low, so that a
    decoy on another may be given the same. Else path stays a folder of
    the disk."""
    if not MOUNTS:
        return
    libc = _libc()
    if libc.mount(b"tmpfs", os.fsencode(path), b"tmpfs", 0,
                  b"mode=0755") != 0:
        raise OSError(ctypes.get_errno(), "mount tmpfs")
    test.addCleanup(lambda: libc.umount2(os.fsencode(path), 2))


def bind(test, source, target):
    """Mounts source over target, as a user's FUSE mount over a folder of
    theirs puts another filesystem there."""
    libc = _libc()
    if libc.mount(os.fsencode(source), os.fsencode(target), None,
                  0x1000, None) != 0:  # MS_BIND
        raise OSError(ctypes.get_errno(), "mount --bind")
    test.addCleanup(lambda: libc.umount2(os.fsencode(target), 2))


def as_nobody(code, *args):
    """Runs the Python code as nobody, with args as sys.argv[1:]."""
    subprocess.run([os.path.realpath(PYTHON), "-c", code, *args],
                   check=True, **AS_NOBODY)


def with_inode(path, inode, size, mtime_ns):
    """As nobody: makes the file path, of size bytes and modified at
    mtime_ns, with the inode number inode where its filesystem's count of
    inodes has not passed it (a fresh tmpfs's, advanced file by file)."""
    as_nobody("""
import os, sys
path, inode, size, mtime, tries = sys.argv[1], *map(int, sys.argv[2:])
for _ in range(tries):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    if os.fstat(fd).st_ino >= inode:
        break
    os.close(fd)
    os.unlink(path)
else:
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
os.write(fd, b"decoy\\n" * (size // 6) + b"x" * (size % 6))
os.close(fd)
os.utime(path, ns=(mtime, mtime))
""", path, str(inode), str(size), str(mtime_ns), str(1000 if MOUNTS else 0))


def hooking(directory, marks, point, nth=1, openat2=True, foreign=False):
    """A sitecustomize, in a directory of its own under directory to put
    first on PYTHONPATH, that holds the command at the nth call of point,
    a function of a module of stridecipher.cluster ("MODULE.NAME"), a
    method of one of its classes ("MODULE.CLASS.NAME") or a function of os
    ("os.NAME"): there
    it leaves the mark "held" in marks and waits until release(marks).
    Without openat2, the package walks a path a component at a time, as on
    a kernel without it; with foreign, its tasks see devices as a worker of
    another host does, none comparable, so that the walk without links
    guards alone. Returns the directory."""
    return held_at(directory, marks, point, nth, after=(
        ("" if openat2 else "opening._OPENAT2 = False\n") +
        ("opening._same_devices = task._same_devices = lambda anchor: False\n"
         if foreign else "")))


def every_file(directory):
    """Every regular file below directory, not followed through a link."""
    for parent, _, names in os.walk(directory):
        for name in names:
            path = os.path.join(parent, name)
            if stat.S_ISREG(os.lstat(path).st_mode):
                yield path


class AttackTest(unittest.TestCase):
    """Each case of another user attacking a run by root, as a row: the
    folders made and filled as each case needs them, the run held where
    the attack must come, the attack made as nobody, the run let go. Then,
    in every row: the secret is in no output, nothing outside --out (the
    secret's and the attacker's folders) was written, changed or removed,
    each output is the runner's with the runner's mode, and the run ended
    in one line or with every output exact."""

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="stridecipher_attacks_dask.")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    def setUp(self):
        if os.getuid() != 0:
            self.skipTest("needs root, to run as root with nobody attacking")
        self.place = tempfile.mkdtemp(prefix="stridecipher_attacks.")
        self.addCleanup(shutil.rmtree, self.place)
        os.chmod(self.place, 0o755)
        self.marks = tempfile.mkdtemp(dir=self.place)
        os.chmod(self.marks, 0o777)

    def folder(self, name, owner=0, mode=0o755, tmpfs=False):
        path = os.path.join(self.place, name)
        os.makedirs(path)
        if tmpfs:
            mount_tmpfs(self, path)
        os.chown(path, owner, owner)
        os.chmod(path, mode)
        return path

    def file(self, path, data, owner=0, mode=0o644):
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, owner, owner)
        os.chmod(path, mode)
        return path

    def secret(self, tmpfs=False):
        """Root's 0600 file in a folder of root's alone; on a tmpfs, of an
        inode number that a fresh tmpfs's count has not reached yet."""
        folder = self.folder("secret", mode=0o700, tmpfs=tmpfs)
        for _ in range(20):
            os.unlink(self.file(os.path.join(folder, "pad"), b""))
        return self.file(os.path.join(folder, "key.txt"),
                         b"TOP SECRET KEY 0123456789\n" * 40, mode=0o600)

    def run_held(self, point, attack, args, nth=1, openat2=True,
                 dask=False, foreign=False):
        """Runs the command with args as root under UMASK, held at the nth
        call of point while attack() runs, with dask on a Dask cluster of
        one worker, the run's tasks held there; returns its status, its
        standard error and what lay outside --out after the attack. With
        foreign, devices are not compared (see hooking)."""
        hook = hooking(self.place, self.marks, point, nth, openat2, foreign)
        if dask:
            cluster = Cluster(self.work, environment(hook), count=1)
            self.addCleanup(cluster.close)
            args = ["--scheduler", cluster.address, *args]
        job = start(*args, env=environment(hook), umask=UMASK)
        self.addCleanup(kill_if_running, job)
        wait_for(lambda: os.path.exists(os.path.join(self.marks, "held")),
                 job, f"a call of {point}")
        attack()
        outside = self.outside()
        release(self.marks)
        _, stderr = job.communicate(timeout=300)
        return job.returncode, stderr.decode(), outside

    def outside(self):
        """What lies outside --out: every folder of the place but out and
        the marks."""
        found = {}
        for name in os.listdir(self.place):
            path = os.path.join(self.place, name)
            if name not in ("out", os.path.basename(self.marks)) and \
                    os.path.isdir(path) and not os.path.islink(path):
                for parent, _, names in os.walk(path):
                    for entry in names:
                        below = os.path.join(parent, entry)
                        status = os.lstat(below)
                        found[below] = (status.st_mode, status.st_uid,
                                        status.st_ino, status.st_mtime_ns)
                        if stat.S_ISREG(status.st_mode):
                            with open(below, "rb") as f:
                                found[below] += (f.read(),)
        return found

    def check(self, status, stderr, before, inputs, secret=None,
              out=None):
        """What every row holds to (see the class)."""
        out = out or os.path.join(self.place, "out")
        if status == 0:
            self.assertEqual("", stderr)
            for path, rel in inputs:
                with open(os.path.join(out, rel), "rb") as f:
                    self.assertTrue(f.read() == one_run(path, "-s", "3"),
                                    rel)
        else:
            self.assertEqual(1, status, stderr)
            self.assertRegex(stderr, f"^{COMMAND}: [^\n]*\n\\Z")
        if secret is not None:
            with open(secret, "rb") as f:
                plain = f.read()
            enciphered = one_run(secret, "-s", "3")
            known = os.stat(secret)
            for path in every_file(self.place):
                # The secret itself, wherever a mount shows it, is no output.
                status = os.stat(path)
                if (status.st_dev, status.st_ino) != (known.st_dev,
                                                      known.st_ino):
                    with open(path, "rb") as f:
                        data = f.read()
                    self.assertNotIn(plain[:30], data, path)
                    self.assertNotIn(enciphered[:30], data, path)
        self.assertEqual(before, self.outside())
        if os.path.isdir(out):
            for path in every_file(out):
                # The lock, and what a mount of nobody's shows there.
                if os.path.basename(path).startswith(folders_part.PREFIX):
                    continue
                status = os.lstat(path)
                self.assertEqual((0, 0o600),
                                 (status.st_uid, stat.S_IMODE(status.st_mode)),
                                 path)

    def test_another_user_gains_nothing_and_touches_nothing_outside(self):
        """The table: a row per case, run with openat2 and without it."""
        for case in (self.reads_a_file_through_a_swapped_folder,
                     self.reads_a_file_through_a_mount_over_a_folder,
                     self.reads_a_file_through_a_mount_on_a_worker,
                     self.writes_blocks_into_a_file_of_theirs,
                     self.writes_blocks_through_a_mount_over_a_folder,
                     self.lends_an_output_their_mode,
                     self.plants_a_link_on_the_way_to_out,
                     self.swaps_a_link_on_the_way_to_out,
                     self.swaps_a_folder_as_leftovers_are_removed,
                     self.gives_a_fifo_as_the_list):
            for openat2 in (True, False):
                with self.subTest(case=case.__name__, openat2=openat2):
                    self.setUp()
                    case(openat2)

    def shared_inputs(self, tmpfs=False):
        """A tree of inputs that nobody fills: shared/a.txt and
        shared/sub/key.txt, the decoy, the secret's size and time, and, on
        a tmpfs, its inode number too. Returns the tree and the secret."""
        secret = self.secret(tmpfs)
        shared = self.folder("shared", NOBODY, tmpfs=tmpfs)
        sub = os.path.join(shared, "sub")
        as_nobody("import os, sys; os.mkdir(sys.argv[1])", sub)
        self.file(os.path.join(shared, "a.txt"), b"HELLO WORLD\n" * 50,
                  NOBODY)
        known = os.stat(secret)
        decoy = os.path.join(sub, "key.txt")
        with_inode(decoy, known.st_ino, known.st_size, known.st_mtime_ns)
        if MOUNTS:
            self.assertEqual(
                (known.st_ino, known.st_size, known.st_mtime_ns),
                (os.stat(decoy).st_ino, os.stat(decoy).st_size,
                 os.stat(decoy).st_mtime_ns))
        return shared, secret

    def reads_a_file_through_a_swapped_folder(self, openat2):
        # Case 1: once the walk has planned sub/key.txt, nobody swaps sub
        # for a link to the secret's folder; the devices not compared, as
        # on a worker of another host.
        shared, secret = self.shared_inputs(tmpfs=True)
        sub = os.path.join(shared, "sub")

        def attack():
            as_nobody("import os, sys; os.rename(sys.argv[1], sys.argv[1] + "
                      "'.old'); os.symlink(sys.argv[2], sys.argv[1])",
                      sub, os.path.dirname(secret))

        out = os.path.join(self.place, "out")
        status, stderr, before = self.run_held(
            "opening._open_source", attack,
            ["--out", out, "--workers", "1", "-s", "3", shared], 2, openat2,
            foreign=True)
        self.assertEqual(
            f"{COMMAND}: {shared}/sub/key.txt: changed during the run\n",
            stderr)
        self.check(status, stderr, before, [], secret)

    def reads_a_file_through_a_mount_over_a_folder(self, openat2,
                                                   dask=False):
        # Case 1 across filesystems: where nobody may mount one over a
        # folder of theirs (FUSE), a file of the secret's inode number,
        # size and time lies at the planned path, on another device. With
        # dask, the task that finds it runs on a worker's process, which
        # compares devices as it sees --out's as the client does.
        if not MOUNTS:
            self.skipTest("no mount namespace of the test's own")
        shared, secret = self.shared_inputs(tmpfs=True)

        def attack():
            bind(self, os.path.dirname(secret), os.path.join(shared, "sub"))

        out = os.path.join(self.place, "out")
        options = [] if dask else ["--workers", "1"]
        status, stderr, before = self.run_held(
            "opening._open_source", attack, ["--out", out, *options, "-s", "3",
                                     shared], 2, openat2, dask)
        self.assertEqual(
            f"{COMMAND}: {shared}/sub/key.txt: changed during the run\n",
            stderr)
        self.check(status, stderr, before, [], secret)

    def reads_a_file_through_a_mount_on_a_worker(self, openat2):
        # Case 1 across filesystems, on a Dask worker.
        self.reads_a_file_through_a_mount_over_a_folder(openat2, dask=True)

    def writes_blocks_into_a_file_of_theirs(self, openat2, mount=False):
        # Case 2: a big file's output in nobody's folder sub of a sticky
        # shared --out; once its temporary is laid out, nobody swaps sub
        # for a link to a folder of theirs, the devices not compared as on
        # a worker of another host (or, with mount, mounts that folder
        # over sub, the devices compared), holding a file of the
        # temporary's name, size and (on a tmpfs) inode number. Case 6's
        # second half: the run's temporary, left in sub.old, is removed.
        if mount and not MOUNTS:
            self.skipTest("no mount namespace of the test's own")
        inputs = self.folder("inputs")
        self.folder("inputs/sub")
        big = self.file(os.path.join(inputs, "sub", "big.txt"),
                        b"".join(b"%07d a line\n" % n for n in range(30000)))
        out = self.folder("out", mode=0o1777, tmpfs=True)
        sub = os.path.join(out, "sub")
        as_nobody("import os, sys; os.mkdir(sys.argv[1], 0o777)", sub)
        theirs = self.folder("theirs", NOBODY, tmpfs=True)

        def attack():
            name, = [n for n in os.listdir(sub) if n.endswith(".tmp")]
            known = os.stat(os.path.join(sub, name))
            if not mount:
                as_nobody("import os, sys; os.rename(sys.argv[1], "
                          "sys.argv[1] + '.old'); os.symlink(sys.argv[2], "
                          "sys.argv[1])", sub, theirs)
            with_inode(os.path.join(theirs, name), known.st_ino,
                       known.st_size, known.st_mtime_ns)
            if MOUNTS:
                self.assertEqual(known.st_ino,
                                 os.stat(os.path.join(theirs, name)).st_ino)
            if mount:
                bind(self, theirs, sub)

        status, stderr, before = self.run_held(
            "task._write_block", attack, ["--out", out, "--workers", "1",
                                     "--blocksize", "64KiB", "-s", "3",
                                     inputs], 1, openat2, foreign=not mount)
        self.assertEqual(
            f"{COMMAND}: {out}/sub/big.txt: changed during the run\n",
            stderr)
        self.check(status, stderr, before, [(big, "sub/big.txt")])
        if not mount:
            self.assertEqual([], os.listdir(sub + ".old"))

    def writes_blocks_through_a_mount_over_a_folder(self, openat2):
        # Case 2 across filesystems, as a FUSE mount of nobody's over sub.
        self.writes_blocks_into_a_file_of_theirs(openat2, mount=True)

    def lends_an_output_their_mode(self, openat2):
        # Case 3: at the outputs' names in a sticky --out, nobody's empty
        # 0666 file and a link to nobody's 4777 file.
        inputs = self.folder("inputs")
        given = [self.file(os.path.join(inputs, name), b"HELLO\n" * 9)
                 for name in ("a.txt", "b.txt")]
        out = self.folder("out", mode=0o1777)
        theirs = self.folder("theirs", NOBODY)
        self.file(os.path.join(out, "a.txt"), b"", NOBODY, 0o666)
        target = self.file(os.path.join(theirs, "x"), b"theirs\n", NOBODY,
                           0o4777)
        as_nobody("import os, sys; os.symlink(sys.argv[1], sys.argv[2])",
                  target, os.path.join(out, "b.txt"))

        before = self.outside()
        run = encipher("--out", out, "-s", "3", inputs, umask=UMASK)
        self.assertEqual((0, b""), (run.returncode, run.stderr))
        self.check(0, "", before,
                   [(path, os.path.basename(path)) for path in given])

    def plants_a_link_on_the_way_to_out(self, openat2):
        # Case 4: in a folder all may write, not sticky, nobody's link
        # where --out's folder is to be made leads to root's folder.
        inputs = self.folder("inputs")
        given = self.file(os.path.join(inputs, "a.txt"), b"HELLO\n" * 9)
        victim = self.folder("victim")
        self.file(os.path.join(victim, "a.txt"), b"root's\n")
        shared = self.folder("shared", mode=0o777)
        as_nobody("import os, sys; os.symlink(sys.argv[1], sys.argv[2])",
                  victim, os.path.join(shared, "out"))
        out = os.path.join(shared, "out", "deeper")
        before = self.outside()
        run = encipher("--out", out, "-s", "3", given, umask=UMASK)
        self.assertEqual(
            (1, f"{COMMAND}: {shared}/out: a symbolic link of another user in "
                f"a folder that others may write, which the run does not "
                f"follow\n"), (run.returncode, run.stderr.decode()))
        self.check(run.returncode, run.stderr.decode(), before, [])
        # Root's own link there is followed, as mkdir -p follows it, but
        # makes nothing where it leads if that is missing.
        os.unlink(os.path.join(shared, "out"))
        nowhere = os.path.join(self.place, "nowhere")
        os.symlink(nowhere, os.path.join(shared, "out"))
        run = encipher("--out", out, "-s", "3", given, umask=UMASK)
        self.assertEqual(
            (1, f"{COMMAND}: {out}: No such file or directory\n"),
            (run.returncode, run.stderr.decode()))
        self.assertFalse(os.path.lexists(nowhere))
        os.unlink(os.path.join(shared, "out"))
        os.symlink(os.path.join(self.place, "inputs"),
                   os.path.join(shared, "out"))
        run = encipher("--out", out, "-s", "3", given, umask=UMASK)
        self.assertEqual((0, b""), (run.returncode, run.stderr))
        self.check(0, "", self.outside(), [(given, "a.txt")],
                   out=os.path.join(inputs, "deeper"))

    def swaps_a_link_on_the_way_to_out(self, openat2):
        # Case 4 raced: in a folder all may write, not sticky, root's own
        # link on the way to --out, which the run follows; as the run reads
        # where it leads, nobody puts a link of theirs to root's folder in
        # its place.
        inputs = self.folder("inputs")
        given = self.file(os.path.join(inputs, "a.txt"), b"HELLO\n" * 9)
        real = self.folder("out")
        victim = self.folder("victim")
        shared = self.folder("shared", mode=0o777)
        os.symlink(real, os.path.join(shared, "out"))

        def attack():
            as_nobody("import os, sys; os.symlink(sys.argv[1], sys.argv[2] + "
                      "'.new'); os.rename(sys.argv[2] + '.new', sys.argv[2])",
                      victim, os.path.join(shared, "out"))

        status, stderr, before = self.run_held(
            "os.readlink", attack, ["--out", os.path.join(shared, "out",
                                                          "deeper"),
                                    "-s", "3", given], 1, openat2)
        self.check(status, stderr, before, [(given, "a.txt")],
                   out=os.path.join(real, "deeper"))

    def swaps_a_folder_as_leftovers_are_removed(self, openat2):
        # Case 5: nobody's sub of a sticky --out holds a leftover; as the
        # run removes leftovers, nobody swaps sub for a link to a folder
        # holding root's file of a leftover's name.
        inputs = self.folder("inputs")
        self.folder("inputs/sub")
        given = self.file(os.path.join(inputs, "sub", "a.txt"), b"HELLO\n")
        out = self.folder("out", mode=0o1777)
        sub = os.path.join(out, "sub")
        name = ".stridecipher.0123456789ab.0.tmp"
        as_nobody("import os, sys; os.mkdir(sys.argv[1], 0o777); "
                  "open(os.path.join(*sys.argv[1:]), 'w').close()", sub, name)
        victim = self.folder("victim")
        self.file(os.path.join(victim, name), b"root's\n")

        def attack():
            as_nobody("import os, sys; os.rename(sys.argv[1], sys.argv[1] + "
                      "'.old'); os.symlink(sys.argv[2], sys.argv[1])",
                      sub, victim)

        status, stderr, before = self.run_held(
            "out_dir._OutDir._remove_leftovers", attack,
            ["--out", out, "-s", "3", inputs], 1, openat2)
        self.check(status, stderr, before, [(given, "sub/a.txt")])
        self.assertEqual([], os.listdir(sub + ".old"))

    def gives_a_fifo_as_the_list(self, openat2):
        # Case 6: the list of files a FIFO that nobody keeps open for
        # writing, and never writes.
        out = os.path.join(self.place, "out")
        fifo = os.path.join(self.folder("theirs", NOBODY), "list")
        as_nobody("import os, sys; os.mkfifo(sys.argv[1], 0o666)", fifo)
        before = self.outside()
        run = encipher("--out", out, "-s", "3", "--files-from", fifo,
                       umask=UMASK, timeout=60)
        self.assertEqual(
            (1, f"{COMMAND}: the list of files {fifo}: not a regular file (a "
                f"pipe is read as '-', or as /dev/fd/N)\n"),
            (run.returncode, run.stderr.decode()))
        self.check(run.returncode, run.stderr.decode(), before, [])


class DepthTest(unittest.TestCase):
    """Trees and --out deeper than PATH_MAX lets a path be."""

    def setUp(self):
        self.place = tempfile.mkdtemp(prefix="stridecipher_depth.")
        self.addCleanup(self.remove, self.place)

    @staticmethod
    def remove(path):
        # rm -r goes to any depth; shutil.rmtree by path may not.
        subprocess.run(["rm", "-rf", path], check=True)

    def test_trees_and_out_deeper_than_a_path_may_be(self):
        # A tree of 1,500 folders of five bytes a name, 9,000 bytes of path
        # to its file, and one of five characters of two bytes each, 16,500
        # bytes, in blocks and whole, the second run clearing a leftover of
        # the first's name; and a --out 1,200 folders deep, 6,000 bytes of
        # path, which mkdir -p makes.
        data = b"".join(b"%05d\n" % n for n in range(20000))
        small = os.path.join(self.place, "small.txt")
        with open(small, "wb") as f:
            f.write(data)
        expected = one_run(small, "-s", "3")
        for name in ("depth", "\u00e9" * 5):
            top = os.path.join(self.place, "tree")
            out = os.path.join(self.place, "out")
            for made in (top, out):
                self.remove(made)
            os.mkdir(top)
            at = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
            for _ in range(1500):
                os.mkdir(name, dir_fd=at)
                below = os.open(name, os.O_RDONLY | os.O_DIRECTORY,
                                dir_fd=at)
                os.close(at)
                at = below
            fd = os.open("f.txt", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=at)
            os.write(fd, data)
            os.close(fd)
            os.close(at)
            for blocksize in ("64KiB", "1MiB"):
                run = encipher("--out", out, "--blocksize", blocksize, "-s",
                               "3", top, "--workers", "2")
                self.assertEqual((0, b""), (run.returncode, run.stderr),
                                 name)
                at = os.open(out, os.O_RDONLY | os.O_DIRECTORY)
                for _ in range(1500):
                    below = os.open(name, os.O_RDONLY | os.O_DIRECTORY,
                                    dir_fd=at)
                    os.close(at)
                    at = below
                self.assertEqual(["f.txt"], sorted(
                    entry for entry in os.listdir(at)
                    if entry != folders_part.LOCK))
                fd = os.open("f.txt", os.O_RDONLY, dir_fd=at)
                with open(fd, "rb") as f:
                    self.assertTrue(f.read() == expected, blocksize)
                # A leftover there, which the next run clears.
                os.close(os.open(".stridecipher.0123456789ab.0.tmp",
                                 os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=at))
                os.close(at)
        deep = os.path.join(self.place, "deep", *["dddd"] * 1200)
        run = encipher("--out", deep, "-s", "3", small)
        self.assertEqual((0, b""), (run.returncode, run.stderr))
        at = os.open(self.place, os.O_RDONLY | os.O_DIRECTORY)
        for name in ["deep", *["dddd"] * 1200]:
            below = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=at)
            os.close(at)
            at = below
        fd = os.open("small.txt", os.O_RDONLY, dir_fd=at)
        os.close(at)
        with open(fd, "rb") as f:
            self.assertTrue(f.read() == expected)


class LeftoversTest(unittest.TestCase):
    """Which leftovers a run removes: those of finished runs only."""

    def setUp(self):
        self.place = tempfile.mkdtemp(prefix="stridecipher_leftovers.")
        self.addCleanup(shutil.rmtree, self.place)
        self.marks = tempfile.mkdtemp(dir=self.place)

    def test_leaves_the_temporaries_of_a_run_still_going(self):
        # A run A held while its big file's temporary lies in o/sub, beside
        # a leftover of a finished run; a run B whose output lies in o/sub:
        # B into o/sub where A's --out is o, B into o where A's is o/sub.
        # B ends with 0 and leaves both (either may be A's); A ends with 0,
        # its output exact; then a run removes the finished run's.
        inputs = os.path.join(self.place, "inputs")
        os.makedirs(os.path.join(inputs, "sub"))
        big = os.path.join(inputs, "sub", "big.txt")
        with open(big, "wb") as f:
            f.write(b"".join(b"%07d a line\n" % n for n in range(30000)))
        with open(os.path.join(self.place, "small.txt"), "wb") as f:
            f.write(b"HELLO\n" * 5)
        os.mkdir(os.path.join(self.place, "sub"))
        os.rename(os.path.join(self.place, "small.txt"),
                  os.path.join(self.place, "sub", "small.txt"))
        out = os.path.join(self.place, "o")
        rows = [("o", inputs, "o/sub", "small.txt", "sub"),
                ("o/sub", big, "o", "sub/small.txt", ".")]
        for out_a, given, out_b, listed, cwd in rows:
            with self.subTest(out_a=out_a, out_b=out_b):
                shutil.rmtree(out, ignore_errors=True)
                for mark in os.listdir(self.marks):
                    os.unlink(os.path.join(self.marks, mark))
                os.makedirs(os.path.join(out, "sub"))
                hook = hooking(self.place, self.marks, "task._write_block")
                job = start("--out", os.path.join(self.place, out_a),
                            "--workers", "1", "--blocksize", "64KiB", "-s",
                            "3", given, env=environment(hook))
                self.addCleanup(kill_if_running, job)
                wait_for(lambda: os.path.exists(
                    os.path.join(self.marks, "held")), job, "a block written")
                live = [name for name in os.listdir(os.path.join(out, "sub"))
                        if name.endswith(".tmp")]
                self.assertEqual(1, len(live))
                finished = ".stridecipher.0123456789ab.0.tmp"
                open(os.path.join(out, "sub", finished), "w").close()
                lister = os.path.join(self.place, "list")
                with open(lister, "w") as f:
                    f.write(listed + "\n")
                where = os.path.join(self.place, cwd)
                run = encipher("--out", os.path.join(self.place, out_b),
                               "-s", "3", "--files-from", lister, cwd=where)
                self.assertEqual((0, b""), (run.returncode, run.stderr))
                there = os.listdir(os.path.join(out, "sub"))
                self.assertIn(live[0], there)
                self.assertIn(finished, there)
                release(self.marks)
                _, stderr = job.communicate(timeout=300)
                self.assertEqual((0, b""), (job.returncode, stderr))
                with open(os.path.join(out, "sub", "big.txt"), "rb") as f:
                    self.assertTrue(f.read() == one_run(big, "-s", "3"))
                run = encipher("--out", os.path.join(self.place, out_b),
                               "-s", "3", "--files-from", lister, cwd=where)
                self.assertEqual((0, b""), (run.returncode, run.stderr))
                self.assertEqual(["big.txt", "small.txt"], sorted(
                    name for name in os.listdir(os.path.join(out, "sub"))
                    if name != folders_part.LOCK))

    def test_a_leftover_gone_once_listed_is_passed_over(self):
        # As a run into a folder below, ending, renames its temporary just
        # after this run's listing of the folder shows it: each leftover is
        # gone before it is asked what it is. The run ends as if none was
        # there.
        listing = os.scandir

        @contextlib.contextmanager
        def removing_once_listed(fd):
            with listing(fd) as scan:
                def entries():
                    for entry in scan:
                        if entry.name.startswith(folders_part.PREFIX):
                            os.unlink(entry.name, dir_fd=fd)
                        yield entry
                yield entries()

        given = os.path.join(self.place, "a.txt")
        with open(given, "wb") as f:
            f.write(b"HELLO WORLD\n" * 10)
        out = os.path.join(self.place, "out")
        os.mkdir(out)
        open(os.path.join(out, ".stridecipher.0123456789ab.0.tmp"),
             "w").close()
        with unittest.mock.patch("os.scandir", removing_once_listed):
            written = engine.encipher_files([given], out, 3, workers=1)
        self.assertEqual([os.path.join(out, "a.txt")], written)
        self.assertEqual(["a.txt"], sorted(
            name for name in os.listdir(out) if name != folders_part.LOCK))
        with open(written[0], "rb") as f:
            self.assertTrue(f.read() == one_run(given, "-s", "3"))

    def test_leaves_another_users_leftover_in_a_sticky_out(self):
        # As user 1 (daemon), into a sticky --out holding nobody's
        # leftover: the run ends with 0, its output exact, the leftover
        # left.
        if os.getuid() != 0:
            self.skipTest("needs root, to run as two other users")
        place = tempfile.mkdtemp(dir=self.place)
        os.chmod(self.place, 0o755)
        os.chmod(place, 0o755)
        shutil.copytree(os.path.dirname(engine.__file__).rsplit(os.sep, 1)[0],
                        os.path.join(place, "package", "stridecipher"))
        env = environment(os.path.join(place, "package"))
        given = os.path.join(place, "a.txt")
        with open(given, "wb") as f:
            f.write(b"HELLO WORLD\n" * 10)
        os.chmod(given, 0o644)
        shared = os.path.join(place, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        leftover = os.path.join(shared, ".stridecipher.0123456789ab.0.tmp")
        open(leftover, "w").close()
        os.chown(leftover, NOBODY, NOBODY)
        run = encipher("--out", shared, "-s", "3", given,
                       env=env, python=os.path.realpath(PYTHON),
                       user=1, group=1, extra_groups=[])
        self.assertEqual((0, b""), (run.returncode, run.stderr))
        self.assertTrue(os.path.exists(leftover))
        with open(os.path.join(shared, "a.txt"), "rb") as f:
            self.assertTrue(f.read() == one_run(given, "-s", "3"))


if __name__ == "__main__":
    unittest.main()
