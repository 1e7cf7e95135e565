#!/usr/bin/python3
"""Throughput of the Python module against the command, medians of runs.

  stridecipher -a -s 3 -j 1 < short.txt > /dev/null     the yardstick
  Encipherer(3).feed over short.txt in 1 MiB memoryview slices, each
      result written to /dev/null
  Encipherer(3).feed_into the same slices, into one 4 MiB bytearray used
      again and again, written to /dev/null
  encipher_lines(data, 3) on short.txt held in memory
  encipher(line, 3) on short lines, one call a record in a Python loop

usage: bench/python_bench.py BUILD_DIR INPUT_DIR [RUNS]
  BUILD_DIR holds the stridecipher program and python/ the module (for
  example build/test); INPUT_DIR the inputs of make_inputs.py (short.txt).
"""
import os
import statistics
import subprocess
import sys
import time

PIECE = 1 << 20


def seconds(run):
    start = time.perf_counter()
    run()
    return time.perf_counter() - start


def main():
    build, inputs = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 9
    sys.path.insert(0, os.path.join(build, "python"))
    import stridecipher

    program = os.path.join(build, "stridecipher")
    path = os.path.join(inputs, "short.txt")
    with open(path, "rb") as f:
        data = f.read()
    megabytes = len(data) / 1e6
    null = open(os.devnull, "wb", buffering=0)

    def command():
        with open(path, "rb") as f:
            subprocess.run([program, "-a", "-s", "3", "-j", "1"], stdin=f,
                           stdout=null, check=True)

    def feed():
        e = stridecipher.Encipherer(3)
        view = memoryview(data)
        for at in range(0, len(data), PIECE):
            null.write(e.feed(view[at:at + PIECE]))
        null.write(e.finish())

    room = bytearray(4 << 20)
    out = memoryview(room)

    def feed_into():
        e = stridecipher.Encipherer(3)
        view = memoryview(data)
        for at in range(0, len(data), PIECE):
            piece = view[at:at + PIECE]
            while piece:
                taken, given = e.feed_into(piece, room)
                null.write(out[:given])
                piece = piece[taken:]
        while given := e.finish_into(room):
            null.write(out[:given])

    def lines():
        stridecipher.encipher_lines(data, 3)

    # Taken in turn, so that the machine's drift touches them alike.
    kinds = {"command": command, "feed": feed, "feed_into": feed_into,
             "encipher_lines": lines}
    times = {name: [] for name in kinds}
    for _ in range(runs):
        for name, run in kinds.items():
            times[name].append(seconds(run))
    median = {name: statistics.median(t) for name, t in times.items()}
    c = median["command"]
    print(f"short.txt, {megabytes:.0f} MB, medians of {runs} runs, "
          f"outputs to /dev/null")
    rows = [
        ("stridecipher -a -s 3 -j 1", "command"),
        ("Encipherer(3).feed, 1 MiB pieces", "feed"),
        ("Encipherer(3).feed_into, reused 4 MiB", "feed_into"),
        ("encipher_lines(data, 3)", "encipher_lines"),
    ]
    for label, name in rows:
        m = median[name]
        print(f"  {label:40} {m:.3f} s  {megabytes / m:6.0f} MB/s"
              f"  {c / m:5.2f}x the command")

    lines_of_data = data.split(b"\n")[:1000000]

    def one_at_a_time():
        encipher = stridecipher.encipher
        for line in lines_of_data:
            encipher(line, 3)

    loop = statistics.median(seconds(one_at_a_time)
                             for _ in range(max(3, runs // 3)))
    print(f"  encipher(line, 3) in a loop  {len(lines_of_data) / loop / 1e6:.2f}"
          f" M records/s  ({len(lines_of_data)} lines of short.txt)")


if __name__ == "__main__":
    main()
