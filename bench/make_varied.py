#!/usr/bin/python3
"""Writes varied.txt into DIR: 1,000,000 records whose stride and length
are drawn at random, so that nearly every record has a pair (stride,
compacted length) unlike the one before it: a line of 1 to 300 bytes of a
to h, one in five a space, and a stride from 1 to the line's length + 10.
usage: make_varied.py DIR   (the same bytes on every machine)"""
import os
import random
import sys

d = sys.argv[1]
os.makedirs(d, exist_ok=True)
rnd = random.Random(24)
alphabet = b"abcdefgh  "
with open(os.path.join(d, "varied.txt"), "wb") as f:
    chunk = []
    for i in range(1000000):
        length = rnd.randint(1, 300)
        line = bytes(rnd.choice(alphabet) for _ in range(length))
        chunk.append(b"%d\n" % rnd.randint(1, length + 10) + line + b"\n")
        if len(chunk) == 100000:
            f.write(b"".join(chunk))
            chunk = []
    f.write(b"".join(chunk))
