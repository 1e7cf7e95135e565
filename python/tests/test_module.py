"""Tests of the Python module stridecipher against the built program.

Run with the module's directory on PYTHONPATH and STRIDECIPHER naming the
program, as ctest does:
    PYTHONPATH=build/test/python STRIDECIPHER=build/test/stridecipher \\
        /usr/bin/python3 -m unittest discover -s python/tests -p test_module.py
"""

import contextlib
import ctypes
import importlib.util
import mmap
import os
import random
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import stridecipher
from stridecipher import cluster as engine

try:
    from hypothesis import given, settings, strategies as st
except ImportError:  # Debian's python3-hypothesis; CI installs it
    given = None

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
        # Outputs of tens of megabytes, whose memory is asked for in huge
        # pages, faulted in at once.
        large = self.data * 8 + b"\n3\nHELLO WORLD" * 400000
        self.assertTrue(program(large) == stridecipher.encipher_records(large))
        self.assertTrue(program(large, "-s", "3") ==
                        stridecipher.encipher_lines(large, 3))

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
            for late in (lambda: e.feed(b"1 A\n"),
                         lambda: e.feed_into(b"1 A\n", bytearray(9))):
                with self.assertRaises(ValueError):
                    late()

    def test_feed_into_fills_a_reused_buffer_with_what_the_program_writes(self):
        rnd = random.Random(3)
        for stride, hex, room in ((None, False, 1), (None, True, 7),
                                  (5, False, 4096), (-2, True, 1 << 20),
                                  (3, False, 10301)):
            options = (["-s", str(stride)] if stride is not None else []) + (
                ["-x"] if hex else [])
            e = stridecipher.Encipherer(stride, hex=hex)
            out = bytearray(room)
            chunks, at = [], 0
            while at < len(self.data):
                size = rnd.choice((1, 3, 100, 4096, 70000))
                view = memoryview(self.data)[at:at + size]
                while view:
                    taken, given = e.feed_into(view, out)
                    self.assertTrue(0 <= given <= room)
                    self.assertTrue(taken == len(view) or given == room,
                                    "input left with room to spare")
                    chunks.append(bytes(out[:given]))
                    view = view[taken:]
                at += size
            while given := e.finish_into(memoryview(out)):
                chunks.append(bytes(out[:given]))
            self.assertEqual(0, e.finish_into(out))
            self.assertEqual(program(self.data, *options), b"".join(chunks),
                             f"stride {stride}, hex {hex}, room {room}")

    def test_output_size_is_the_size_of_what_the_program_writes(self):
        for hex in (False, True):
            x = ["-x"] if hex else []
            for data in (self.data, b"", b"\n", b"7", b"A B\x00C D\n" * 3):
                for kind in (bytes, bytearray, memoryview):
                    self.assertEqual(len(program(data, "-s", "1", *x)),
                                     stridecipher.output_size(kind(data), 1, hex=hex))
                    self.assertEqual(len(program(data, *x)),
                                     stridecipher.output_size(kind(data), None,
                                                              hex=hex))

    def test_feed_returns_exactly_its_output(self):
        # Bytes are made at the size the stream counts, so an error in that
        # count fails the call rather than lose or pad output.
        e = stridecipher.Encipherer(None)
        self.assertEqual(b"", e.feed(b"12"))
        self.assertEqual(b"", e.feed(b"3\nHELLO"))
        self.assertEqual(program(b"123\nHELLO WORLD\n"), e.feed(b" WORLD\n4"))
        self.assertEqual(program(b"4"), e.finish())

    def test_one_encipherer_shared_by_threads_takes_turns(self):
        # Each thread feeds whole records, so any order of the calls makes
        # the same records. A call that waits for another must not hold the
        # GIL that the other needs to return, or the process hangs: so it
        # runs in a process of its own.
        code = """if True:
            import threading, stridecipher
            record = b"HELLO WORLD\\n" * 20000
            e = stridecipher.Encipherer(3)
            outputs = []
            def work():
                for _ in range(5):
                    outputs.append(e.feed(record))
            threads = [threading.Thread(target=work) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert outputs == [stridecipher.encipher_lines(record, 3)] * 20
        """
        try:
            subprocess.run([sys.executable, "-c", code], check=True,
                           timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("threads sharing an Encipherer hung")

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

    def test_takes_a_stride_as_operator_index_takes_an_int(self):
        # numpy's int64, as a pandas column gives it, is such an integer.
        class Index:
            def __init__(self, value):
                self.value = value

            def __index__(self):
                return self.value

        line = b"HELLO WORLD"
        self.assertEqual(stridecipher.encipher(line, 3),
                         stridecipher.encipher(line, Index(3)))
        self.assertEqual(stridecipher.encipher_lines(line, 3),
                         stridecipher.Encipherer(Index(3)).feed(line + b"\n"))
        self.assertEqual(3, engine.check_stride(Index(3)))
        for check in (lambda s: stridecipher.encipher(line, s),
                      engine.check_stride):
            with self.assertRaises(ValueError):
                check(Index(2 ** 31))
            with self.assertRaises(TypeError):
                check(True)

    def test_says_a_call_s_wrong_arguments_as_python_says_them(self):
        # A missing, extra or unknown argument is said as a function of
        # Python's own says it; hex only by its name, and a bool, so that
        # a stride given in its place (encipher_records(data, 3)) is
        # refused, never taken for True.
        e = stridecipher.Encipherer(3)
        by_name = "; hex is given by its name (hex=...)"
        rows = [
            (lambda: stridecipher.encipher(b"HI"),
             "encipher() missing required argument 'stride'"),
            (lambda: stridecipher.encipher(),
             "encipher() missing required argument 'line'"),
            (lambda: stridecipher.encipher_lines(b"HI\n", 3, True),
             "encipher_lines() takes 2 positional arguments but 3 were "
             "given" + by_name),
            (lambda: stridecipher.encipher_lines(b"HI\n", 3, hx=True),
             "encipher_lines() got an unexpected keyword argument 'hx'"),
            (lambda: stridecipher.encipher_lines(b"HI\n", 3, stride=3),
             "encipher_lines() got multiple values for argument 'stride'"),
            (lambda: stridecipher.encipher_lines(data=b"HI\n"),
             "encipher_lines() missing required argument 'stride'"),
            (lambda: stridecipher.encipher_records(b"3 AB\n", 3),
             "encipher_records() takes 1 positional argument but 2 were "
             "given" + by_name),
            (lambda: stridecipher.output_size(),
             "output_size() missing required argument 'data'"),
            (lambda: stridecipher.output_size(b"x", 3, False),
             "output_size() takes 2 positional arguments but 3 were given" +
             by_name),
            (lambda: stridecipher.Encipherer(3, True),
             "Encipherer() takes 1 positional argument but 2 were given" +
             by_name),
            (lambda: stridecipher.Encipherer(stride=3, hx=True),
             "Encipherer() got an unexpected keyword argument 'hx'"),
            (lambda: e.feed(), "Encipherer.feed() missing required argument "
                               "'data'"),
            (lambda: e.feed_into(b"AB\n"),
             "Encipherer.feed_into() missing required argument 'out'"),
            (lambda: e.finish_into(),
             "Encipherer.finish_into() missing required argument 'out'"),
            (lambda: stridecipher.encipher(b"HI", 3, hex=1),
             "hex must be a bool, not 'int'"),
            (lambda: stridecipher.encipher_lines(b"HI\n", 3, hex=2.5),
             "hex must be a bool, not 'float'"),
            (lambda: stridecipher.Encipherer(3, hex="yes"),
             "hex must be a bool, not 'str'"),
        ]
        for call, message in rows:
            with self.assertRaises(TypeError) as raised:
                call()
            self.assertEqual(message, str(raised.exception))
        # encipher, a call a record, has no second overload to say the
        # rest in Python's words, but refuses them all the same.
        for call in (lambda: stridecipher.encipher(b"HI", 3, True),
                     lambda: stridecipher.encipher(b"HI", 3, hx=True),
                     lambda: stridecipher.encipher(b"HI", 3, stride=3)):
            with self.assertRaises(TypeError):
                call()
        # What binds is taken as before: hex by its name, a bool, numpy's
        # bool_ or None.
        one = stridecipher.encipher(b"HI", 3)
        self.assertEqual(stridecipher.encipher(b"HI", 3, hex=None), one)
        trues: list[object] = [True]
        try:
            import numpy
            trues.append(numpy.True_)
        except ImportError:  # numpy's bool_ is then no one's to give
            pass
        for true in trues:
            self.assertEqual(stridecipher.encipher(b"HI", 3, hex=true),
                             b"HI\n" + one[3:].hex().encode() + b"\n")

    def test_bad_arguments(self):
        e = stridecipher.Encipherer(3)
        room = bytearray(64)
        bad = [
            (TypeError, lambda: stridecipher.output_size("text", 3)),
            (TypeError, lambda: stridecipher.output_size(b"x", 3.0)),
            (ValueError, lambda: stridecipher.output_size(b"x", 2 ** 31)),
            (TypeError, lambda: e.feed_into(b"x", b"not writable")),
            (TypeError, lambda: e.feed_into("text", room)),
            (TypeError, lambda: e.finish_into(bytes(8))),
            (ValueError, lambda: e.feed_into(b"x", bytearray())),
            (ValueError, lambda: e.feed_into(room, memoryview(room)[8:])),
            (ValueError, lambda: e.finish_into(bytearray())),
            # Once finish_into has begun, even with output still held.
            (ValueError, lambda: (e.feed_into(b"HELLO WORLD\n", room),
                                  e.finish_into(bytearray(1)),
                                  e.feed_into(b"A\n", room))),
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
        # Said in our words: what the argument must be.
        said = [
            (lambda: stridecipher.encipher(b"x", 3, hex="yes"),
             "hex must be a bool, not 'str'"),
            (lambda: stridecipher.Encipherer(3, hex=[]),
             "hex must be a bool, not 'list'"),
            (lambda: stridecipher.encipher_lines(memoryview(b"AB\nCD")[::2],
                                                 3),
             "a contiguous bytes-like object is required; this 'memoryview' "
             "is not C-contiguous: copy it with bytes() first"),
            (lambda: stridecipher.Encipherer(3).feed_into(
                b"A\n", memoryview(bytearray(10))[::2]),
             "a contiguous writable bytes-like object is required; this "
             "'memoryview' is not C-contiguous: give a bytearray or a "
             "C-contiguous array"),
            (lambda: stridecipher.Encipherer(3).feed_into(b"A\n", b"room"),
             "a writable bytes-like object is required, not 'bytes'"),
        ]
        for call, message in said:
            with self.assertRaises(TypeError) as raised:
                call()
            self.assertEqual(message, str(raised.exception))
        # None is False, as the stubs say.
        self.assertEqual(stridecipher.encipher(b"x", 3),
                         stridecipher.encipher(b"x", 3, hex=None))

    def test_refuses_out_that_overlaps_data_by_a_byte_and_no_less(self):
        # data is buffer[50:100]; out ends where data begins, begins where it
        # ends, or shares one byte of it at either end, or more.
        buffer = bytearray(200)
        buffer[50:100] = b"3\nHELLO WORLD\n" * 3 + b"AB CD" + b" " * 3
        view = memoryview(buffer)
        rows = [((0, 50), True), ((100, 200), True),
                ((0, 51), False), ((99, 200), False),
                ((60, 70), False), ((0, 200), False), ((50, 100), False)]
        for (begin, end), taken in rows:
            e = stridecipher.Encipherer()
            call = lambda: e.feed_into(view[50:100], view[begin:end])  # noqa: E731
            if taken:
                fed, given = call()
                self.assertGreater(given, 0, (begin, end))
            else:
                with self.assertRaisesRegex(ValueError, "out overlaps data",
                                            msg=(begin, end)):
                    call()
        # An empty data overlaps nothing, at out's start, within it or at
        # its end.
        for at in (0, 120, 200):
            self.assertEqual((0, 0), stridecipher.Encipherer().feed_into(
                view[at:at], view), at)

    def test_an_input_changed_during_a_call_is_said_so(self):
        # Another thread flips newlines while the call counts its output and
        # then makes it: the call says the input changed, and an Encipherer
        # that took part of it refuses to go on.
        data = bytearray(b"3\nHELLO WORLD\n" * 300000)
        stop = threading.Event()

        def flip():
            at = 1
            while not stop.is_set():
                data[at] = ord(b"x") if data[at] == ord(b"\n") else ord(b"\n")
                at = (at + 7919) % len(data)

        flipper = threading.Thread(target=flip)
        flipper.start()
        said = set()
        try:
            for attempt in range(200):
                for call in ("lines", "feed"):
                    e = stridecipher.Encipherer(3)
                    try:
                        if call == "lines":
                            stridecipher.encipher_lines(data, 3)
                        else:
                            e.feed(data)
                    except ValueError as error:
                        self.assertEqual(
                            "the input changed during the call; a buffer "
                            "must not change while a call reads it",
                            str(error))
                        said.add(call)
                        if call == "feed":
                            with self.assertRaisesRegex(
                                    ValueError, "cannot go on"):
                                e.feed(b"AB CD\n")
                if said == {"lines", "feed"}:
                    break
        finally:
            stop.set()
            flipper.join()
        self.assertEqual({"lines", "feed"}, said)

    def test_text_is_refused_whatever_its_type(self):
        # A str, a subclass of str, and numpy's str_, which offers its UCS-4
        # code points as a buffer: not bytes, so refused, as hashlib does.
        class Text(str):
            pass

        texts = [Text("HELLO WORLD"), "HELLO WORLD"]
        try:
            import numpy
            texts.append(numpy.str_("HELLO WORLD"))
        except ImportError:  # Debian's python3-numpy; CI installs it
            pass
        room = bytearray(1 << 12)
        for text in texts:
            calls = {
                "encipher": lambda: stridecipher.encipher(text, 3),
                "encipher_lines": lambda: stridecipher.encipher_lines(text, 3),
                "encipher_records": lambda: stridecipher.encipher_records(text),
                "output_size": lambda: stridecipher.output_size(text, 3),
                "feed": lambda: stridecipher.Encipherer(3).feed(text),
                "feed_into": lambda: stridecipher.Encipherer(3).feed_into(
                    text, room),
                "feed_into, out": lambda: stridecipher.Encipherer(3).feed_into(
                    b"x", text),
                "_encipher_each": lambda: stridecipher._stridecipher
                ._encipher_each([b"x", text], 3, False, False, False),
            }
            for name, call in calls.items():
                with self.assertRaisesRegex(TypeError, "bytes-like",
                                            msg=f"{name}, {type(text)}"):
                    call()

    def test_enciphers_each_of_many_values_as_its_own_record(self):
        each = stridecipher._stridecipher._encipher_each
        rnd = random.Random(3)
        values = [bytes(rnd.choice(b"ab c\n\x00") for _ in range(n))
                  for n in [0, 1, 5, 99, 10000, 10001, 25000] * 3 +
                  [rnd.randint(0, 60) for _ in range(100_000)]]
        values[7] = bytearray(b"AB CD")
        values[8] = memoryview(b"xx AB CD yy")[3:8]
        values[9] = None
        values[10] = float("nan")
        for hex in (False, True):
            # One record each, as encipher takes it: the first LINE_MAX
            # bytes, a newline a byte like another.
            expected = [None if v is None or isinstance(v, float)
                        else stridecipher.encipher(v, 3, hex=hex) for v in values]
            self.assertTrue(each(values, 3, hex, False, False) == expected)
            # The lines of a file of each value alone, as read_text gives
            # them: what encipher_lines makes of it.
            expected = [None if v is None or isinstance(v, float)
                        else stridecipher.encipher_lines(v, 3, hex=hex)
                        for v in values]
            self.assertTrue(each(values, 3, hex, True, False) == expected)
        # Text as its UTF-8, each width of str, encoded into memory of the
        # call's own: the caller's str keeps no copy of it, its size as it
        # was (PyUnicode_AsUTF8 would cache one there for good). A str
        # that already keeps its UTF-8, as a class's name does, is read
        # from that copy.
        cached = "\u00e9t\u00e9 \u4e16" * 150
        ctypes.pythonapi.PyUnicode_AsUTF8AndSize.restype = ctypes.c_void_p
        ctypes.pythonapi.PyUnicode_AsUTF8AndSize(ctypes.py_object(cached),
                                                 None)
        texts = ["HELLO WORLD", "h\u00e9llo w\u00f6rld" * 200,
                 "\u0101 \u4e16" * 300, "\U0001f600 x" * 100, cached, None]
        sizes = [sys.getsizeof(t) for t in texts]
        for lines in (False, True):
            self.assertEqual([None if t is None else
                              stridecipher.encipher_lines(t.encode(), 5)
                              if lines else stridecipher.encipher(t.encode(), 5)
                              for t in texts],
                             each(texts, 5, False, lines, True))
        self.assertEqual(sizes, [sys.getsizeof(t) for t in texts])
        with self.assertRaises(TypeError):
            each([3], 3, False, False, False)
        with self.assertRaises(UnicodeEncodeError):
            each(["\ud800"], 3, False, False, True)

    def test_lets_go_of_the_buffers_it_read_when_it_refuses_a_value(self):
        each = stridecipher._stridecipher._encipher_each
        for refused in ("text", 3, 1.5, object()):
            held = bytearray(b"AB CD")
            with self.assertRaises(TypeError, msg=repr(refused)):
                each([held, memoryview(held), refused], 3, False, False, False)
            held.extend(b"!")  # BufferError while a view is held

    def test_reads_the_values_as_they_were_when_called(self):
        # Another thread replaces the list's values, new objects each time,
        # while they are enciphered without the GIL: the call reads the
        # values it was given, which it keeps alive, not freed memory, so
        # its outputs are those of one generation of them.
        each = stridecipher._stridecipher._encipher_each
        generations = [[bytes([65 + i % 26]) * (i % 50) for i in range(100_000)],
                       [b"y" * (i % 50) for i in range(100_000)],
                       [b"x"] * 10]
        expected = [each(g, 3, False, False, False) for g in generations]
        changing = list(generations[0])
        stop = threading.Event()

        def change():
            while not stop.is_set():
                for generation in generations:
                    changing[:] = [bytes(bytearray(v)) for v in generation]

        thread = threading.Thread(target=change)
        thread.start()
        try:
            for _ in range(5):
                got = each(changing, 3, False, False, False)
                self.assertTrue(got in expected, "outputs of mixed values")
        finally:
            stop.set()
            thread.join()

    def test_says_how_long_a_line_a_record_takes(self):
        self.assertEqual(10000, stridecipher.LINE_MAX)
        line = b"x" * stridecipher.LINE_MAX
        self.assertEqual(stridecipher.encipher(line, 3) +
                         stridecipher.encipher(b"y", 3),
                         stridecipher.encipher_lines(line + b"y", 3))

    def test_imports_no_dask(self):
        # The cluster's module imports Dask when its functions are called.
        code = ("import sys, stridecipher, stridecipher.cluster; "
                "print(sorted(m for m in sys.modules "
                "if m.split('.')[0] in ('dask', 'distributed', 'pandas')))")
        run = subprocess.run([sys.executable, "-c", code],
                             stdout=subprocess.PIPE, check=True)
        self.assertEqual(b"[]\n", run.stdout)

    def test_the_cluster_names_the_run_before_importing_it(self):
        # The cluster's face imports the run as encipher_files is first
        # asked for, and dir() lists it before, as completion shows it.
        code = ("import sys, stridecipher.cluster as c; names = dir(c); "
                "print(sorted(set(c.__all__) - set(names)), "
                "'stridecipher.cluster.run' in sys.modules)")
        run = subprocess.run([sys.executable, "-c", code],
                             stdout=subprocess.PIPE, check=True)
        self.assertEqual(b"[] False\n", run.stdout)

    def test_says_what_it_is(self):
        import inspect
        import pydoc

        version = subprocess.run([PROGRAM, "--version"], stdout=subprocess.PIPE,
                                 check=True).stdout.split()[-1].decode()
        self.assertEqual(version, stridecipher.__version__)
        e = stridecipher.Encipherer
        # Each call's signature, once, its arguments described, and the
        # errors it raises named.
        calls = [
            (stridecipher.encipher, "(line, stride, *, hex=False)",
             ("TypeError", "ValueError")),
            (stridecipher.encipher_lines, "(data, stride, *, hex=False)",
             ("TypeError", "ValueError")),
            (stridecipher.encipher_records, "(data, *, hex=False)",
             ("TypeError",)),
            (stridecipher.output_size, "(data, stride=None, *, hex=False)",
             ("TypeError", "ValueError")),
            (e, "(stride=None, *, hex=False)", ("TypeError", "ValueError")),
            (e.feed, "(self, /, data)", ("TypeError", "ValueError")),
            (e.feed_into, "(self, /, data, out)", ("TypeError", "ValueError")),
            (e.finish_into, "(self, /, out)", ("TypeError", "ValueError")),
            (e.finish, "(self, /)", ()),
        ]
        for call, signature, errors in calls:
            self.assertEqual(signature, str(inspect.signature(call)))
            text = pydoc.render_doc(call, renderer=pydoc.plaintext)
            name = call.__name__
            self.assertEqual(1, text.count(name + signature), text)
            self.assertNotIn("handle", text)
            for argument in inspect.signature(call).parameters:
                if argument != "self":
                    self.assertIn("  " + argument + "\n", call.__doc__)
            for error in errors:
                self.assertIn(error, call.__doc__, name)
        self.assertIn("feed_into", pydoc.render_doc(stridecipher))


def run_python(test, code, timeout=60):
    """Runs code in a Python of its own, which must end within timeout;
    returns its standard output and error, as text."""
    try:
        run = subprocess.run([sys.executable, "-c", code],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, timeout=timeout,
                             start_new_session=True)
    except subprocess.TimeoutExpired:
        test.fail("the process did not end")
    return run


class CallerTest(unittest.TestCase):
    """What a Python caller may do to the module ends in an exception of
    its own, never an abort or a hang."""

    # Every protocol of pickle and copy, and every method that the class
    # defines, found by introspection, on an Encipherer whose __init__
    # never ran: each raises TypeError. A line a case, in a process of its
    # own, so that an abort names the case it ended at.
    UNMADE = """
import copy, inspect, pickle
from stridecipher import Encipherer

class Subclass(Encipherer):
    pass

def said(name, call):
    try:
        call()
        print(name, "returned", flush=True)
    except Exception as error:
        print(name, type(error).__name__, flush=True)

for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
    said(f"pickle.dumps, protocol {protocol}",
         lambda: pickle.dumps(Encipherer(3), protocol=protocol))
    said(f"a subclass, protocol {protocol}",
         lambda: pickle.dumps(Subclass(3), protocol=protocol))
    said(f"__reduce_ex__({protocol})",
         lambda: Encipherer(3).__reduce_ex__(protocol))
    said(f"object.__reduce_ex__, {protocol}",
         lambda: object.__reduce_ex__(Encipherer(3), protocol))
said("__reduce__", lambda: Encipherer(3).__reduce__())
said("copy.copy", lambda: copy.copy(Encipherer(3)))
said("copy.deepcopy", lambda: copy.deepcopy(Encipherer(3)))

arguments = {"data": b"3\\nHELLO WORLD\\n", "out": bytearray(256),
             "protocol": 2}
methods = [name for name, value in vars(Encipherer).items()
           if callable(value) and name not in ("__init__", "__new__")]
assert {"feed", "finish", "feed_into", "finish_into"} <= set(methods)
for name in methods:
    unmade = Encipherer.__new__(Encipherer)
    method = getattr(unmade, name)
    given = [arguments[p] for p in inspect.signature(method).parameters]
    said(f"unmade {name}", lambda: method(*given))
    said(f"{name} of another object", lambda: getattr(Encipherer, name)(
        b"not one", *given))
unmade = Encipherer.__new__(Encipherer)
unmade.__init__(3)
assert unmade.feed(b"HELLO WORLD\\n") == Encipherer(3).feed(b"HELLO WORLD\\n")
print("made by __init__ after all")
"""

    def test_no_protocol_and_no_method_of_an_unmade_encipherer_aborts(self):
        run = run_python(self, self.UNMADE)
        self.assertEqual("", run.stderr)
        self.assertEqual(0, run.returncode)
        lines = run.stdout.splitlines()
        self.assertEqual("made by __init__ after all", lines.pop())
        for line in lines:
            self.assertTrue(line.endswith(" TypeError"), line)

    def test_a_caller_s_own_exception_passes_through(self):
        class Index:
            def __init__(self, error):
                self.error = error

            def __index__(self):
                raise self.error

        line = b"HELLO WORLD"
        each = stridecipher._stridecipher._encipher_each
        stride_calls = {
            "encipher": lambda s: stridecipher.encipher(line, s),
            "encipher_lines": lambda s: stridecipher.encipher_lines(line, s),
            "output_size": lambda s: stridecipher.output_size(line, s),
            "Encipherer": stridecipher.Encipherer,
            "_encipher_each": lambda s: each([line], s, False, False, False),
        }
        mine = ValueError("the caller's own")
        # An exception of __index__ as it is, but its TypeError, which is
        # ours: what a stride must be.
        strides = [(Index(KeyboardInterrupt()), KeyboardInterrupt, ""),
                   (Index(MemoryError()), MemoryError, ""),
                   (Index(mine), ValueError, "the caller's own"),
                   (Index(TypeError("inner")), TypeError,
                    "stride must be an int, not 'Index'")]
        try:
            import numpy
            strides.append((numpy.True_, TypeError,
                            "stride must be an int, not 'numpy.bool_'"))
        except ImportError:  # Debian's python3-numpy; CI installs it
            pass
        for stride, error, message in strides:
            for name, call in stride_calls.items():
                with self.assertRaises(error, msg=name) as raised:
                    call(stride)
                self.assertEqual(message, str(raised.exception), name)
        # A buffer that its exporter no longer gives: its own error, as
        # bytes() raises it.
        released = memoryview(bytearray(b"HELLO WORLD\n"))
        released.release()
        closed = mmap.mmap(-1, 64)
        closed.close()
        for gone in (released, closed):
            with self.assertRaises(ValueError) as exporters:
                bytes(gone)
            calls = {
                "encipher": lambda: stridecipher.encipher(gone, 3),
                "encipher_lines": lambda: stridecipher.encipher_lines(gone, 3),
                "encipher_records": lambda: stridecipher.encipher_records(
                    gone),
                "output_size": lambda: stridecipher.output_size(gone),
                "feed": lambda: stridecipher.Encipherer(3).feed(gone),
                "feed_into": lambda: stridecipher.Encipherer(3).feed_into(
                    gone, bytearray(256)),
                "feed_into, out": lambda: stridecipher.Encipherer(
                    3).feed_into(line, gone),
                "finish_into": lambda: stridecipher.Encipherer(
                    3).finish_into(gone),
                "_encipher_each": lambda: each([line, gone], 3, False, False,
                                               False),
            }
            for name, call in calls.items():
                with self.assertRaises(ValueError, msg=name) as raised:
                    call()
                self.assertEqual(str(exporters.exception),
                                 str(raised.exception), name)

    def test_a_subinterpreter_imports_it_once_the_main_interpreter_has(self):
        # First in a subinterpreter, pybind11 hung the process for ever;
        # it is refused in our words, and works once the main interpreter
        # has imported it.
        code = """if True:
            import _xxsubinterpreters as interpreters
            first = interpreters.create()
            try:
                interpreters.run_string(first, "import stridecipher")
            except interpreters.RunFailedError as error:
                print(error)
            import stridecipher
            expected = stridecipher.encipher(b"HELLO WORLD", 3)
            later = interpreters.create()
            interpreters.run_string(later, (
                "import stridecipher\\n"
                "assert stridecipher.encipher(b'HELLO WORLD', 3) == %r"
                % expected))
            print("after the main interpreter")
        """
        if importlib.util.find_spec("_xxsubinterpreters") is None:
            self.skipTest("no _xxsubinterpreters in this Python")
        run = run_python(self, code)
        self.assertEqual("", run.stderr)
        self.assertEqual(
            "<class 'ImportError'>: stridecipher cannot be first imported in "
            "a subinterpreter: import it in the main interpreter first, and "
            "subinterpreters may import it after\nafter the main "
            "interpreter\n", run.stdout)


def ticks_within(call, margin):
    """Runs call on a thread of its own while this one keeps ticking;
    returns the call's length and the ticks of this thread within it, the
    margin at each end left out. A thread that holds the GIL lets another
    run only now and then, between its bytecodes: at a call's ends, never
    within it."""
    span = []

    def run():
        start = time.perf_counter()
        call()
        span.extend((start, time.perf_counter()))

    worker = threading.Thread(target=run)
    ticks = []
    worker.start()
    while worker.is_alive():
        ticks.append(time.perf_counter())
    worker.join()
    start, end = span
    return end - start, sum(start + margin < t < end - margin for t in ticks)


class GilTest(unittest.TestCase):
    """Every call that takes long releases the GIL while it works: another
    thread runs within it."""

    # Twenty times the switch interval set below, so that no tick made while
    # a call starts or ends counts; the calls last ten times as long, so the
    # ticking thread gets its turn, on a busy machine too.
    MARGIN = 0.02

    def setUp(self):
        self.interval = sys.getswitchinterval()
        sys.setswitchinterval(0.001)

    def tearDown(self):
        sys.setswitchinterval(self.interval)

    def test_long_calls_let_other_threads_run(self):
        # Zero bytes of a mapping never touched: a long input that takes no
        # memory, each of its 10,000-byte records making 101 bytes; doubled
        # until the call lasts long enough, on any machine. Each row makes
        # its arguments first, outside the call, and then calls.
        def rows_of(zeros):
            return list(memoryview(zeros)[at:at + 10000]
                        for at in range(0, len(zeros), 10000))

        calls = {
            "output_size": (None, lambda z, _: stridecipher.output_size(z, 3)),
            "output_size, records": (
                None, lambda z, _: stridecipher.output_size(z)),
            "encipher_lines": (
                None, lambda z, _: stridecipher.encipher_lines(z, 3)),
            "encipher_records": (
                None, lambda z, _: stridecipher.encipher_records(z)),
            "feed": (None, lambda z, _: stridecipher.Encipherer(3).feed(z)),
            "feed_into": (None, lambda z, _: stridecipher.Encipherer(
                3).feed_into(z, bytearray(len(z) // 64))),
            # A column's partition, a value a row.
            "_encipher_each": (rows_of, lambda z, rows: stridecipher.
                               _stridecipher._encipher_each(
                                   rows, 3, False, False, False)),
        }
        for name, (prepare, call) in calls.items():
            size = 64 << 20
            while True:
                with mmap.mmap(-1, size) as zeros:
                    made = prepare(zeros) if prepare else None
                    length, ticks = ticks_within(lambda: call(zeros, made),
                                                 self.MARGIN)
                    del made
                if length > 10 * self.MARGIN or size >= 8 << 30:
                    break
                size *= 2
            self.assertGreater(length, 10 * self.MARGIN,
                               f"{name} too short to tell")
            self.assertGreater(ticks, 0, f"{name}: no other thread ran within "
                                         f"its {length:.3f} s")

    def test_calls_that_wait_for_an_encipherer_let_other_threads_run(self):
        # finish and finish_into take little time of their own; they wait
        # for an Encipherer that another thread's long feed holds, and do
        # so without the GIL. The feed is begun first: where the waiting
        # call took the Encipherer before it all the same, or waited too
        # little to tell (a fast machine), it is tried again, the feed up
        # to four times as long.
        calls = {
            "finish": lambda e: e.finish(),
            "finish_into": lambda e: e.finish_into(bytearray(1 << 16)),
            "feed": lambda e: e.feed(b"AB CD\n"),
        }
        for name, call in calls.items():
            for attempt in range(5):
                e = stridecipher.Encipherer(3)
                begun = threading.Event()

                def feeding():
                    begun.set()
                    with contextlib.suppress(ValueError):
                        e.feed(zeros)

                with mmap.mmap(-1, 256 << 20 << min(attempt, 2)) as zeros:
                    feeder = threading.Thread(target=feeding)
                    feeder.start()
                    begun.wait()
                    length, ticks = ticks_within(lambda: call(e),
                                                 self.MARGIN)
                    feeder.join()
                if length > 10 * self.MARGIN:
                    break
            self.assertGreater(length, 10 * self.MARGIN,
                               f"{name} waited too little to tell")
            self.assertGreater(ticks, 0, f"{name}: no other thread ran within "
                                         f"its {length:.3f} s wait")

    # The call reads its input from pages of an anonymous mapping that a
    # userfaultfd keeps empty: each first touch of a page holds the call
    # until another thread of its process, Python's, has filled the page.
    # Once every page has been read once (the count), all but the one the
    # call waits for are emptied again, so that the call's second pass (the
    # output made) waits on them too. A call that held the GIL through
    # either pass would wait for ever for a thread that cannot run. Prints
    # the output, and on standard error "count" as the call begins, "output"
    # once it has read every page, and "waited" for each page it reads
    # again; status 3 where the kernel gives no userfaultfd.
    PAGED = """
import ctypes, fcntl, mmap, os, platform, struct, sys, threading
import stridecipher

# linux/userfaultfd.h: the ioctls UFFDIO_API, _REGISTER and _COPY.
API, REGISTER, COPY = 0xC018AA3F, 0xC020AA00, 0xC028AA03
libc = ctypes.CDLL(None, use_errno=True)
number = {"x86_64": 323, "aarch64": 282}.get(platform.machine())
uffd = -1
for flags in (os.O_CLOEXEC, os.O_CLOEXEC | 1):  # 1: UFFD_USER_MODE_ONLY
    if number is not None and uffd < 0:
        uffd = libc.syscall(number, flags)
if uffd < 0:
    print("no userfaultfd:", os.strerror(ctypes.get_errno()), file=sys.stderr)
    sys.exit(3)
fcntl.ioctl(uffd, API, bytearray(struct.pack("QQQ", 0xAA, 0, 0)))
page, pages = mmap.PAGESIZE, 16
content = bytes.fromhex(sys.argv[2])
content = (content * (pages * page // len(content) + 1))[:pages * page]
data = mmap.mmap(-1, pages * page, mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
start = ctypes.addressof(ctypes.c_char.from_buffer(data))
fcntl.ioctl(uffd, REGISTER, bytearray(struct.pack(
    "QQQQ", start, pages * page, 1, 0)))  # 1: UFFDIO_REGISTER_MODE_MISSING
source = ctypes.create_string_buffer(content, len(content))

def fill():
    seen = set()
    print("count", file=sys.stderr, flush=True)
    while True:
        message = os.read(uffd, 32)
        at = (struct.unpack_from("Q", message, 16)[0] - start) // page * page
        if len(seen) < pages:
            seen.add(at)
            if len(seen) == pages:
                data.madvise(mmap.MADV_DONTNEED, 0, at)
                if at + page < pages * page:
                    data.madvise(mmap.MADV_DONTNEED, at + page)
                print("output", file=sys.stderr, flush=True)
        else:
            print("waited", file=sys.stderr, flush=True)
        fcntl.ioctl(uffd, COPY, bytearray(struct.pack(
            "QQQQq", start + at, ctypes.addressof(source) + at, page, 0, 0)))

threading.Thread(target=fill, daemon=True).start()
e = stridecipher.Encipherer(3)
out = {"encipher_lines": lambda: stridecipher.encipher_lines(data, 3),
       "encipher_records": lambda: stridecipher.encipher_records(data),
       "feed": lambda: e.feed(data) + e.finish(),
       }[sys.argv[1]]()
sys.stdout.buffer.write(out)
"""

    def test_long_calls_let_other_threads_run_in_each_pass(self):
        # Each call is held in each of its passes, the count and the output,
        # until another thread has run: it ends, with the program's output,
        # having waited for every page in each.
        lines = b"3\nHELLO WORLD, FROM A PAGE NOT YET THERE\n"
        records = b"12\n" + b"x" * 9000 + b"\n-5 AB CD\n"
        page, pages = mmap.PAGESIZE, 16
        rows = [("encipher_lines", lines, ["-s", "3"]),
                ("encipher_records", records, []),
                ("feed", lines, ["-s", "3"])]
        for name, line, options in rows:
            content = (line * (pages * page // len(line) + 1))[:pages * page]
            try:
                run = subprocess.run(
                    [sys.executable, "-c", self.PAGED, name, line.hex()],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                    timeout=60, start_new_session=True)
            except subprocess.TimeoutExpired as ended:
                said = (ended.stderr or b"").decode().split()
                self.fail(f"{name}: no other thread ran within its "
                          f"{said[-1] if said else 'count'}")
            if run.returncode == 3:
                self.skipTest(run.stderr.decode().strip())
            said = run.stderr.decode().split()
            self.assertEqual((0, ["count", "output"], pages - 1),
                             (run.returncode, said[:2], said.count("waited")),
                             name)
            self.assertTrue(program(content, *options) == run.stdout, name)

class ExitTest(unittest.TestCase):
    """The interpreter's exit lets the calls that run without the GIL
    finish, and then ends. Each script runs in a process of its own, which
    must end at once, with status 0 and nothing on standard error."""

    # A thread that took the GIL back while the interpreter finalized was
    # ended inside its call, and that aborted the process: "terminate
    # called without an active exception". An object collected while the
    # interpreter finalizes holds it there for 0.3 s, so a daemon thread's
    # call, some milliseconds long, always comes back in it.
    FINALIZING = """
import threading, time
import stridecipher
from stridecipher import cluster as engine

class SlowExit:
    def __del__(self, sleep=time.sleep):
        sleep(0.3)

slow_exit = SlowExit()
data = b"HELLO WORLD\\n" * 2_000_000
calling = threading.Event()

def work():
    e = stridecipher.Encipherer(3)
    while True:
        calling.set()
        stridecipher.output_size(data, 3)
        e.feed(data[:100_000])

threading.Thread(target=work, daemon=True).start()
calling.wait()
"""

    # Two daemon threads share an Encipherer: one feeds it long pieces,
    # without the GIL; the other short ones between runs of Python code.
    # A call that waited for the Encipherer with the GIL held, once the
    # exit had begun, while the other held it and waited for the GIL, hung
    # the exit.
    SHARED = """
import threading
import stridecipher
from stridecipher import cluster as engine

e = stridecipher.Encipherer(3)
data = b"HELLO WORLD\\n" * 1_000_000
fed = threading.Event()

def long_pieces():
    while True:
        e.feed(data)

def short_pieces():
    while True:
        for _ in range(20_000):
            pass
        e.feed(b"x\\n")
        fed.set()

threading.Thread(target=long_pieces, daemon=True).start()
threading.Thread(target=short_pieces, daemon=True).start()
fed.wait()
"""

    # An exit handler that finishes an Encipherer, which a daemon thread
    # feeds: a call of the thread kept from returning at exit held the
    # Encipherer's lock for ever. The thread's next feed, once the handler
    # has finished the Encipherer, is refused, and the thread ends.
    HANDLER = """
import atexit, threading
finished = []
atexit.register(lambda: finished.append(e.finish()))
import stridecipher
from stridecipher import cluster as engine

e = stridecipher.Encipherer(3)
data = b"HELLO WORLD\\n" * 1_000_000
fed = threading.Event()

def feed():
    while True:
        try:
            e.feed(data)
        except ValueError:  # input after finish()
            return
        fed.set()

threading.Thread(target=feed, daemon=True).start()
fed.wait()
"""

    # The child of a fork made while a thread's call ran without the GIL
    # counted that call, of a thread it has not, and waited for it at exit
    # for ever.
    FORKED = """
import os, sys, threading
import stridecipher
from stridecipher import cluster as engine

data = b"HELLO WORLD\\n" * 2_000_000
calling = threading.Event()

def work():
    while True:
        calling.set()
        stridecipher.output_size(data, 3)

threading.Thread(target=work, daemon=True).start()
calling.wait()
child = os.fork()
if child == 0:
    sys.exit(0)
_, status = os.waitpid(child, 0)
sys.exit(os.waitstatus_to_exitcode(status))
"""

    # An exit handler, registered before the module's import or after it,
    # that waits for a daemon thread's call: one that hands it an event
    # once its call has returned, or that takes work from a queue. The
    # module's exit kept every other thread's call from returning as soon
    # as its own handler ran, before those registered ahead of it, which
    # then waited for ever.
    WAITING = """
import atexit, queue, sys, threading

def register_waiting():
    atexit.register(lambda: WAITS[sys.argv[1]]())

if sys.argv[2] == "before":
    register_waiting()
import stridecipher
if sys.argv[2] == "after":
    register_waiting()

data = b"HELLO WORLD\\n" * 100_000
expected = stridecipher.encipher_lines(data, 3)
begin, returned, outputs = threading.Event(), threading.Event(), []

def call():
    begin.wait()
    outputs.append(stridecipher.encipher_lines(data, 3))
    returned.set()

def for_the_call():
    begin.set()
    returned.wait()
    print(outputs == [expected])

jobs = queue.Queue()

def drain():
    while True:
        outputs.append(stridecipher.Encipherer(3).feed(jobs.get()))
        jobs.task_done()

def through_a_queue():
    for _ in range(20):
        jobs.put(data)
    jobs.join()
    print(outputs == [expected] * 20)

WAITS = {"call": for_the_call, "queue": through_a_queue}
threading.Thread(target={"call": call, "queue": drain}[sys.argv[1]],
                 daemon=True).start()
"""

    def test_an_exit_handler_waits_for_a_thread_s_call(self):
        for waiting in ("call", "queue"):
            for order in ("before", "after"):
                with self.subTest(waiting=waiting, order=order):
                    try:
                        run = subprocess.run(
                            [sys.executable, "-c", self.WAITING, waiting,
                             order], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, timeout=60,
                            start_new_session=True)
                    except subprocess.TimeoutExpired:
                        self.fail("the process did not end")
                    self.assertEqual(b"", run.stderr)
                    self.assertEqual((0, b"True\n"),
                                     (run.returncode, run.stdout))

    def run_script(self, script):
        try:
            run = subprocess.run([sys.executable, "-c", script],
                                 stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, timeout=60,
                                 start_new_session=True)
        except subprocess.TimeoutExpired:
            self.fail("the process did not end")
        self.assertEqual(b"", run.stderr)
        self.assertEqual(0, run.returncode)

    def test_a_call_in_progress_at_exit_ends_with_its_thread(self):
        self.run_script(self.FINALIZING)

    def test_threads_sharing_an_encipherer_let_the_exit_end(self):
        # The exit may begin before the short pieces' next call: a few runs
        # make it all but certain that one begins in time.
        for _ in range(4):
            self.run_script(self.SHARED)

    def test_an_exit_handler_finishes_an_encipherer_a_thread_feeds(self):
        # The exit may begin between two of the thread's calls: as above.
        for _ in range(4):
            self.run_script(self.HANDLER)

    def test_the_child_of_a_fork_ends(self):
        # The fork may come between two calls: as above, a few runs.
        for _ in range(4):
            self.run_script(self.FORKED)


@unittest.skipIf(given is None, "needs python3-hypothesis")
class PropertyTest(unittest.TestCase):
    if given is not None:
        records = st.binary(max_size=3000) | st.lists(
            st.sampled_from([b"3\n", b"-1 ", b"12", b"\n", b" ", b"\x00", b"ab",
                             b"\t", b"x" * 4000, b"+", b"99999999999"]),
            max_size=40).map(b"".join)

        @settings(max_examples=150, deadline=None)
        @given(data=records, stride=st.none() | st.integers(-2 ** 31, 2 ** 31 - 1),
               hex=st.booleans(), cuts=st.lists(st.integers(0, 3000), max_size=6),
               room=st.integers(1, 5000))
        def test_pieces_and_rooms_give_the_whole_input_s_output(
                self, data, stride, hex, cuts, room):
            whole = (stridecipher.encipher_records(data, hex=hex) if stride is None
                     else stridecipher.encipher_lines(data, stride, hex=hex))
            self.assertEqual(len(whole), stridecipher.output_size(data, stride,
                                                                  hex=hex))
            bounds = sorted({0, len(data), *(c for c in cuts if c < len(data))})
            pieces = [data[a:b] for a, b in zip(bounds, bounds[1:])]
            fed = stridecipher.Encipherer(stride, hex=hex)
            out = b"".join(fed.feed(p) for p in pieces) + fed.finish()
            self.assertEqual(whole, out)
            into = stridecipher.Encipherer(stride, hex=hex)
            buffer, chunks = bytearray(room), []
            for piece in pieces:
                while piece:
                    taken, given = into.feed_into(piece, buffer)
                    chunks.append(bytes(buffer[:given]))
                    piece = piece[taken:]
            while given := into.finish_into(buffer):
                chunks.append(bytes(buffer[:given]))
            self.assertEqual(whole, b"".join(chunks))

        @settings(max_examples=100, deadline=None)
        @given(stride=st.integers().filter(lambda s: not -2 ** 31 <= s < 2 ** 31)
               | st.integers(min_value=2 ** 31, max_value=2 ** 200)
               | st.integers(max_value=-2 ** 31 - 1, min_value=-2 ** 200))
        def test_a_stride_of_any_size_outside_the_range_is_a_value_error(
                self, stride):
            for call in (lambda: stridecipher.encipher(b"A B", stride),
                         lambda: stridecipher.encipher_lines(b"A B", stride),
                         lambda: stridecipher.output_size(b"A B", stride),
                         lambda: stridecipher.Encipherer(stride)):
                with self.assertRaises(ValueError):
                    call()


if __name__ == "__main__":
    unittest.main()
