"""Tests of the Python module stridecipher against the built program.

Run with the module's directory on PYTHONPATH and STRIDECIPHER naming the
program, as ctest does:
    PYTHONPATH=build/test/python STRIDECIPHER=build/test/stridecipher \\
        /usr/bin/python3 -m unittest discover -s python
"""

import mmap
import os
import random
import subprocess
import tempfile
import threading
import unittest

import stridecipher

PROGRAM = os.environ.get("STRIDECIPHER", "stridecipher")


def program(data, *options):
    return subprocess.run([PROGRAM, "-a", *options], input=data,
                          stdout=subprocess.PIPE, check=True).stdout


def generated(seed, records=400):
    """Records of a stride and a line: lines of every length up to past
    10,000 bytes, with spaces, tabs, CR, zero and high bytes, strides around
    the scatter's edges and beyond the int32 range."""
    rnd = random.Random(seed)
    alphabet = b"abcdefgh   \t\r\x00\xff"
    strides = [b"3", b"-2", b"0", b"1", b"100", b"10001", b"+7",
               b"99999999999", b"-", b""]
    parts = []
    for _ in range(records):
        length = rnd.choice((0, 1, 5, 40, 99, 100, 101, 9999, 10000, 10003))
        line = bytes(rnd.choice(alphabet) for _ in range(length))
        parts.append(rnd.choice(strides) + rnd.choice((b"\n", b" ")) + line)
    return b"\n".join(parts)


class ModuleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = generated(1)

    def test_encipher_records_and_lines_write_what_the_program_writes(self):
        for kinds in (bytes, bytearray, memoryview):
            data = kinds(self.data)
            for hex in (False, True):
                x = ["-x"] if hex else []
                self.assertEqual(program(self.data, *x),
                                 stridecipher.encipher_records(data, hex=hex))
                self.assertEqual(program(self.data, "-s", "7", *x),
                                 stridecipher.encipher_lines(data, 7, hex=hex))

    def test_encipher_takes_an_mmap(self):
        with tempfile.TemporaryFile() as f:
            f.write(self.data)
            f.flush()
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
                self.assertEqual(program(self.data, "-s", "-3"),
                                 stridecipher.encipher_lines(m, -3))

    def test_encipher_is_one_record(self):
        rows = [(b"HELLO WORLD", 3), (b"", 1), (b"AB\x00 CD", 4),
                (b"x" * 10005, 2), (b"A B", 2 ** 31 - 1), (b"A B", -2 ** 31)]
        for line, stride in rows:
            for hex in (False, True):
                x = ["-x"] if hex else []
                # Of a longer line, -a makes a record of the rest.
                expected = program(line[:10000] + b"\n", "-s", str(stride), *x)
                self.assertEqual(expected,
                                 stridecipher.encipher(line, stride, hex=hex))
                self.assertEqual(expected, stridecipher.encipher(
                    bytearray(line), stride=stride, hex=hex))

    def test_encipherer_streams_what_the_program_writes(self):
        rnd = random.Random(2)
        for stride, hex in ((None, False), (None, True), (5, False), (0, True)):
            options = (["-s", str(stride)] if stride is not None else []) + (
                ["-x"] if hex else [])
            e = stridecipher.Encipherer(stride=stride, hex=hex)
            out, at = [], 0
            while at < len(self.data):
                size = rnd.choice((1, 2, 7, 100, 4096, 30000))
                out.append(e.feed(memoryview(self.data)[at:at + size]))
                at += size
            out.append(e.finish())
            self.assertEqual(program(self.data, *options), b"".join(out))
            self.assertEqual(b"", e.finish())
            with self.assertRaises(ValueError):
                e.feed(b"1 A\n")

    def test_threads_each_encipher_their_own(self):
        expected = program(self.data, "-s", "3")
        results = [None] * 4

        def work(i):
            results[i] = stridecipher.encipher_lines(self.data, 3)

        threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual([expected] * 4, results)

    def test_bad_arguments(self):
        bad = [
            (TypeError, lambda: stridecipher.encipher("text", 3)),
            (TypeError, lambda: stridecipher.encipher(b"x", 1.5)),
            (TypeError, lambda: stridecipher.encipher(b"x", True)),
            (TypeError, lambda: stridecipher.encipher_lines(None, 3)),
            (TypeError, lambda: stridecipher.encipher_records([1, 2])),
            (TypeError, lambda: stridecipher.Encipherer(stride="3")),
            (TypeError, lambda: stridecipher.Encipherer().feed(3)),
            (ValueError, lambda: stridecipher.encipher(b"x", 2 ** 31)),
            (ValueError, lambda: stridecipher.encipher_lines(b"x", -2 ** 31 - 1)),
            (ValueError, lambda: stridecipher.Encipherer(stride=2 ** 40)),
        ]
        for error, call in bad:
            with self.assertRaises(error):
                call()

    def test_says_what_it_is(self):
        version = subprocess.run([PROGRAM, "--version"], stdout=subprocess.PIPE,
                                 check=True).stdout.split()[-1].decode()
        self.assertEqual(version, stridecipher.__version__)
        for name in ("encipher", "encipher_lines", "encipher_records",
                     "Encipherer"):
            self.assertIn(name, getattr(stridecipher, name).__doc__)


if __name__ == "__main__":
    unittest.main()
