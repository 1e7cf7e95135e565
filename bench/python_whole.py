#!/usr/bin/python3
"""Python's whole calls against the command writing the same bytes to a
file: encipher_lines(data, 3) and encipher_records(data) on short.txt,
each in a fresh interpreter, the call alone timed, its data read first;
and stridecipher -a -s 3 -j 1 (and -a -j 1) < short.txt > FILE, the whole
run timed. Runs are taken in turn, so that the machine's drift touches
them alike; prints the medians and ranges, and each call's ratio to its
command.

usage: bench/python_whole.py BUILD_DIR INPUT_DIR [RUNS] [PACKAGE_DIR...]
  BUILD_DIR holds the stridecipher program and, in python/, the package
  (for example build/release); INPUT_DIR the inputs of bench/make_inputs.py
  (short.txt). Each PACKAGE_DIR given is another directory that holds a
  build of the package, timed beside the first, to compare builds.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

CALL = """
import sys, time
import stridecipher
with open(sys.argv[1], "rb") as f:
    data = f.read()
start = time.perf_counter()
stridecipher.{call}
print(time.perf_counter() - start)
"""


def main():
    build, inputs = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    packages = [os.path.join(build, "python")] + sys.argv[4:]
    program = os.path.join(build, "stridecipher")
    path = os.path.join(inputs, "short.txt")
    calls = {"encipher_lines(data, 3)": ["-a", "-s", "3", "-j", "1"],
             "encipher_records(data)": ["-a", "-j", "1"]}
    times = {}
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "out")
        for _ in range(runs):
            for call, options in calls.items():
                start = time.perf_counter()
                with open(path, "rb") as f, open(out, "wb") as o:
                    subprocess.run([program, *options], stdin=f, stdout=o,
                                   check=True)
                took = time.perf_counter() - start
                os.unlink(out)
                times.setdefault(("command", call), []).append(took)
                for package in packages:
                    env = dict(os.environ, PYTHONPATH=package)
                    run = subprocess.run(
                        [sys.executable, "-c", CALL.format(call=call), path],
                        env=env, stdout=subprocess.PIPE, check=True)
                    times.setdefault((package, call), []).append(
                        float(run.stdout))
    print(f"short.txt, medians of {runs} runs taken in turn (and ranges), "
          f"seconds; each call in a fresh interpreter")
    for call, options in calls.items():
        command = statistics.median(times[("command", call)])
        name = f"stridecipher {' '.join(options)} > FILE"
        print(f"  {name:44} {summary(times[('command', call)])}")
        for package in packages:
            median = statistics.median(times[(package, call)])
            label = call if len(packages) == 1 else f"{call} ({package})"
            print(f"  {label:44} {summary(times[(package, call)])}"
                  f"  {median / command:5.2f}x the command")


def summary(values):
    return (f"{statistics.median(values):6.3f}  "
            f"{min(values):.3f}-{max(values):.3f}")


if __name__ == "__main__":
    main()
