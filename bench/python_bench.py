#!/usr/bin/python3
"""Throughput of the Python module against the command, medians of runs.

  encipher_lines(data, 3) on short.txt held in memory, against
      stridecipher -a -s 3 -j 1 < short.txt > /dev/null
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


def median_seconds(run, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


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

    def command():
        with open(path, "rb") as f, open(os.devnull, "wb") as null:
            subprocess.run([program, "-a", "-s", "3", "-j", "1"], stdin=f,
                           stdout=null, check=True)

    def module():
        stridecipher.encipher_lines(data, 3)

    lines = data.split(b"\n")[:1000000]

    def one_at_a_time():
        encipher = stridecipher.encipher
        for line in lines:
            encipher(line, 3)

    # Alternated, so that the machine's drift touches both alike.
    command_times, module_times = [], []
    for _ in range(runs):
        command_times.append(median_seconds(command, 1))
        module_times.append(median_seconds(module, 1))
    c = statistics.median(command_times)
    m = statistics.median(module_times)
    print(f"short.txt, {megabytes:.0f} MB, medians of {runs} runs")
    print(f"  stridecipher -a -s 3 -j 1     {c:.3f} s  {megabytes / c:7.0f} MB/s")
    print(f"  encipher_lines(data, 3)      {m:.3f} s  {megabytes / m:7.0f} MB/s"
          f"  ({c / m:.2f}x the command)")
    loop = median_seconds(one_at_a_time, max(3, runs // 3))
    print(f"  encipher(line, 3) in a loop  {len(lines) / loop / 1e6:.2f} M records/s"
          f"  ({len(lines)} lines of short.txt)")


if __name__ == "__main__":
    main()
