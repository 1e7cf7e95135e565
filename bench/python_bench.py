#!/usr/bin/python3
"""Throughput of the Python module against the command, medians of runs.

  stridecipher -a -s 3 -j 1 < short.txt > /dev/null     the yardstick
  Encipherer(3).feed over short.txt in 1 MiB memoryview slices, each
      result written to /dev/null
  Encipherer(3).feed_into the same slices, into one 4 MiB bytearray used
      again and again, written to /dev/null
  encipher_lines(data, 3) on short.txt held in memory
  encipher(line, 3) on short lines, one call a record in a Python loop
  stridecipher.cluster.encipher_column on a pandas series of short.txt's
      lines, a partition of 10,000, 100,000 and 2,000,000 rows a call
  _encipher_each (behind encipher_bag) on 20,000 values of 10,000 bytes,
      one record each, and of 10,001 bytes, two records each, as bytes and
      as memoryviews: a value of several records costs what it costs in
      encipher_lines (timed beside, a call a value), and the values after
      it no more
  the time that `import stridecipher` adds to the interpreter's start

usage: bench/python_bench.py BUILD_DIR INPUT_DIR [RUNS]
  BUILD_DIR holds the stridecipher program and python/ the package (for
  example build/release); INPUT_DIR the inputs of bench/make_inputs.py
  (short.txt).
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
    column(stridecipher, data, runs)
    long_values(stridecipher, data, runs)
    import_time(build, runs)


def column(stridecipher, data, runs):
    """A pandas series of short.txt's lines, enciphered a partition at a
    time as a Dask dataframe's map_partitions calls encipher_column."""
    import pandas
    from stridecipher import cluster

    rows = pandas.Series(data.split(b"\n")[1::2][:2_000_000])
    print(f"  encipher_column, {len(rows)} lines of short.txt:")
    for size in (10_000, 100_000, len(rows)):
        parts = [rows[at:at + size] for at in range(0, len(rows), size)]

        def each_partition():
            for part in parts:
                cluster.encipher_column(part, 3)

        took = statistics.median(seconds(each_partition)
                                 for _ in range(max(3, runs // 3)))
        print(f"    partitions of {size:9,} rows  {len(rows) / took / 1e6:5.2f}"
              f" M rows/s")


def long_values(stridecipher, data, runs):
    """_encipher_each in lines mode, as encipher_bag calls it, on values of
    short.txt's bytes without their newlines, each from its own place: of
    10,000 bytes, one record each; of 10,001, a record and one of a byte."""
    each = stridecipher._stridecipher._encipher_each
    count = 20_000
    print(f"  _encipher_each, lines, {count:,} values a call:")
    median = {}
    for size in (10_000, 10_001):
        text = data.replace(b"\n", b" ")
        span = max(1, len(text) - size)
        values = [text[at:at + size] for at in
                  (i * 7919 % span for i in range(count))]
        if len(values[0]) < size:
            text = text * (size // max(1, len(text)) + 1)
            values = [text[:size]] * count
        for kind, given in (("bytes", values),
                            ("memoryviews", [memoryview(v) for v in values])):
            took = statistics.median(
                seconds(lambda: each(given, 3, False, True, False))
                for _ in range(max(3, runs // 3)))
            median[size, kind] = took
            ratio = took / median[10_000, kind]
            print(f"    {size:,}-byte {kind:12} {took:.3f} s  "
                  f"{count / took / 1e3:6.1f} k values/s  {ratio:4.2f}x "
                  f"the 10,000-byte ones")

        def one_call_each():
            for value in values:
                stridecipher.encipher_lines(value, 3)

        took = statistics.median(seconds(one_call_each)
                                 for _ in range(max(3, runs // 3)))
        print(f"    {size:,}-byte encipher_lines, a call each  {took:.3f} s  "
              f"{count / took / 1e3:6.1f} k values/s")


def import_time(build, runs):
    """What `import stridecipher` adds to the start of Debian's Python: the
    median of its own import as -X importtime counts it, and the difference
    of starts with it and without, taken in pairs, with the middle half of
    those differences, which the machine's noise spreads around zero."""
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    # As an installed package starts: compiled once, not at every start.
    env.pop("PYTHONDONTWRITEBYTECODE", None)

    def start(code):
        return seconds(lambda: subprocess.run([sys.executable, "-c", code],
                                              env=env, check=True))

    def own():
        run = subprocess.run([sys.executable, "-X", "importtime", "-c",
                              "import stridecipher"], env=env, check=True,
                             stderr=subprocess.PIPE, text=True)
        for line in run.stderr.splitlines():
            fields = [f.strip() for f in line.split("|")]
            if len(fields) == 3 and fields[2] == "stridecipher":
                return int(fields[1]) / 1e6
        raise RuntimeError("-X importtime named no stridecipher")

    count = max(20, runs * 3)
    bare = []
    pairs = []
    for _ in range(count):
        before = start("pass")
        bare.append(before)
        pairs.append(start("import stridecipher") - before)
    counted = statistics.median(own() for _ in range(count))
    low, middle, high = statistics.quantiles(pairs, n=4)
    print(f"  import stridecipher takes {counted * 1000:.1f} ms "
          f"(-X importtime); a start of {statistics.median(bare) * 1000:.1f}"
          f" ms takes {middle * 1000:+.1f} ms with it, the middle half of "
          f"{count} pairs from {low * 1000:+.1f} to {high * 1000:+.1f} ms")


if __name__ == "__main__":
    main()
