#!/usr/bin/python3
"""Writes the benchmarks' inputs into DIR, the same bytes on every machine:

  long.txt    10,000 records of a stride and a 10,000-byte line (100 MB)
  short.txt   2,000,000 records of a stride and a 5- to 80-byte line (88 MB)
  varied.txt  1,000,000 records of 1 to 300 bytes at strides from 1 to 10
              past the line's length, drawn at random, so that nearly every
              record's stride and length differ from the one before's (155 MB)

Lines are of the letters a to h, one byte in five a space; the strides of
long.txt are 3, 7, 100, 4000 and 2147483647, those of short.txt 1 to 9.

usage: bench/make_inputs.py DIR [NAME...]   (default: all three)
"""

import os
import random
import sys

ALPHABET = b"abcdefgh  "


def lines(rnd, count, lengths):
    """count lines of the alphabet, each of a length lengths() draws."""
    return [bytes(rnd.choice(ALPHABET) for _ in range(lengths()))
            for _ in range(count)]


def write(path, records):
    with open(path, "wb") as f:
        chunk = []
        for record in records:
            chunk.append(record)
            if len(chunk) == 100_000:
                f.write(b"".join(chunk))
                chunk = []
        f.write(b"".join(chunk))


def long_records(rnd):
    pool = lines(rnd, 50, lambda: 10_000)
    strides = [b"3", b"7", b"100", b"4000", b"2147483647"]
    for i in range(10_000):
        yield rnd.choice(strides) + b"\n" + pool[i % 50] + b"\n"


def short_records(rnd):
    pool = lines(rnd, 1000, lambda: rnd.randint(5, 80))
    for i in range(2_000_000):
        yield b"%d\n" % rnd.randint(1, 9) + pool[i % 1000] + b"\n"


def varied_records(rnd):
    for _ in range(1_000_000):
        length = rnd.randint(1, 300)
        line = bytes(rnd.choice(ALPHABET) for _ in range(length))
        yield b"%d\n" % rnd.randint(1, length + 10) + line + b"\n"


INPUTS = {"long.txt": (long_records, 5), "short.txt": (short_records, 6),
          "varied.txt": (varied_records, 24)}


def main(argv):
    if not argv or argv[0].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    directory = argv[0]
    os.makedirs(directory, exist_ok=True)
    for name in argv[1:] or list(INPUTS):
        records, seed = INPUTS[name]
        write(os.path.join(directory, name), records(random.Random(seed)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
