#!/usr/bin/python3
"""Enciphers files of lines on a Dask cluster, each line a record.

usage: dask_encipher.py --out DIR [--scheduler ADDRESS | --workers N]
                        [--blocksize SIZE] -s STRIDE [-x] FILE...

Writes DIR/<each FILE's base name>: byte for byte what one run of
`stridecipher -a -s STRIDE [-x] < FILE` writes. With -s every line is a
record of its own, so a file cut at newlines is enciphered piece by piece
exactly; without it a record may span lines, and the script refuses.

Who does what. The client plans and directs; it deals in names, sizes,
offsets and order, never in output. It cuts each FILE into blocks of SIZE
bytes, each cut moved to the next newline, as Dask's read_bytes moves it.
The workers run the stridecipher Python module in their own processes,
with the GIL released, and start no program. A first task for each block
reads FILE into a buffer of its own, finds the block's bounds and counts
the size of its output (stridecipher.output_size, at the speed of a
memory scan), and returns those three numbers. From the sizes the client lays out the output: it
makes DIR/.dask_encipher.RUN.N.tmp of the whole output's size, with the
mode a shell's redirection gives (0666 less the umask). A second task for
each block reads it again and enciphers it once, into a buffer of its own
used again and again, and writes the output into that file at the
block's offset with pwrite, checking that it wrote the size counted. Once
every block of a file is written, the client renames the file to
DIR/<FILE's base name>.

Why it is exact under retries. Every task is a function of its block: one
run again, or a half-done one whose worker died, writes the same bytes at
the same offsets, so whatever attempts ran, the file ends with each range
written whole by the last. The rename comes after every block's task has
returned, so nothing but a whole output ever bears a file's name.
Leftovers of an interrupted run are dot-files (.dask_encipher.*) that the
next run into DIR clears, so DIR is for one run at a time.

What the storage must offer: DIR and every FILE at the same paths on the
client and every worker (a local disk for --workers, a shared filesystem
for a cluster), writes at offsets into one file from several hosts that a
close makes visible to the others (NFS's close-to-open, a cluster
filesystem), and an atomic rename within DIR. Where writes from several
hosts to one file are not safe, run the workers on one host.
"""

import argparse
import logging
import os
import signal
import sys
import uuid
import warnings

PROGRAM = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "dask_encipher.py"
PREFIX = ".dask_encipher."
# A smaller block is raised to this: below it a block's two tasks cost
# the scheduler more than the worker's enciphering of it.
MIN_BLOCKSIZE = 64 << 10
MAX_THREADS = 256


class Failure(Exception):
    """A failure to report in one line, ending the run with status 1."""


class UsageError(Exception):
    """A wrong command line, reported in one line with status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def thread_count(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive integer: {text!r}")
    if value > MAX_THREADS:
        raise argparse.ArgumentTypeError(
            f"more than {MAX_THREADS} threads: {text!r}")
    return value


def block_size(text):
    from dask.utils import parse_bytes

    try:
        # parse_bytes reads a unit alone, or nothing, as one of it.
        value = parse_bytes(text) if text.strip()[:1].isdigit() else 0
    except (ValueError, TypeError):
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive size: {text!r}")
    return max(value, MIN_BLOCKSIZE)


def parse_args(argv):
    parser = Parser(
        prog=PROGRAM,
        usage="%(prog)s --out DIR [--scheduler ADDRESS | --workers N] "
              "[--blocksize SIZE] -s STRIDE [-x] FILE...",
        description="Encipher files of lines with stridecipher on a Dask "
                    "cluster: DIR/<each FILE's name> is what "
                    "`stridecipher -a -s STRIDE [-x] < FILE` writes.",
    )
    parser.add_argument("--out", required=True, metavar="DIR",
                        help="directory for the output files, made if missing")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running scheduler, e.g. tcp://host:8786")
    where.add_argument("--workers", type=thread_count, metavar="N",
                       help=f"run the blocks on N threads of this process, 1 "
                            f"to {MAX_THREADS} (default: one per CPU)")
    parser.add_argument("--blocksize", type=block_size, default="64MiB",
                        metavar="SIZE",
                        help="bytes of a block, cut at a newline (default "
                             "64MiB; a size below 64KiB is raised to 64KiB)")
    parser.add_argument("-s", "--stride", metavar="STRIDE",
                        help="the stride of every line; required, since "
                             "without it a record may span lines")
    parser.add_argument("-x", "--hex", action="store_true",
                        help="the 100 bytes as hex digits")
    parser.add_argument("files", nargs="+", metavar="FILE")
    args = parser.parse_args(argv)
    args.stride = check_stride(args.stride)
    return args


def check_stride(stride):
    if stride is None:
        raise UsageError("-s STRIDE is required: without a fixed stride a "
                         "record may span lines, so a file cannot be split at "
                         "newlines")
    text = stride[1:] if stride[:1] in "+-" else stride
    if not text.isdigit() or not text.isascii() or \
            not -2**31 <= int(stride) < 2**31:
        raise UsageError(f"invalid stride: {stride!r}")
    return int(stride)


def check_files(files, out):
    """Every file readable, no two sharing a base name in DIR, and none that
    its output would replace; returns their sizes."""
    names = {}
    sizes = []
    for path in files:
        try:
            with open(path, "rb") as f:
                f.read(1)
                status = os.fstat(f.fileno())
        except OSError as error:
            raise Failure(f"{path}: {error.strerror}") from None
        sizes.append(status.st_size)
        name = os.path.basename(path)
        if name in names:
            raise Failure(f"{path}: same name as {names[name]} in the output")
        names[name] = path
        target = os.path.join(out, name)
        try:
            same = os.path.samestat(status, os.stat(target))
        except OSError:
            same = os.path.realpath(target) == os.path.realpath(path)
        if same:
            raise Failure(f"{path}: its output {target} would replace it")
    return sizes


def make_out_dir(out):
    """DIR, made as mkdir -p makes it, without an earlier run's leftovers."""
    try:
        os.makedirs(out, exist_ok=True)
        for entry in os.listdir(out):
            if entry.startswith(PREFIX):
                os.unlink(os.path.join(out, entry))
    except OSError as error:
        raise Failure(f"{out}: {error.strerror}") from None


def remove_quietly(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


# What a task reads at a time, into a buffer of its own; and what its
# output buffer holds: a few writes per mebibyte of input.
PIECE = 1 << 20
ROOM = 4 << 20
# The most bytes of a line that one record takes; a longer line makes more.
RECORD_LINE = 10000


def read_piece(fd, buffer, at, end, path):
    """Reads path[at, end), as much as buffer holds, into buffer; returns a
    view of what it read. A file that ends sooner has changed under us."""
    view = memoryview(buffer)[:min(len(buffer), end - at)]
    count = os.preadv(fd, [view], at)
    if count == 0 and len(view) > 0:
        raise RuntimeError(f"{path}: shorter than when the run began")
    return view[:count]


def cut(fd, buffer, offset, size, path):
    """Where a block that starts or ends at offset really does: offset 0,
    the end, or just after the first newline at or after offset."""
    if offset <= 0:
        return 0
    while offset < size:
        with read_piece(fd, buffer, offset, size, path) as piece:
            newline = buffer.find(b"\n", 0, len(piece))
            if newline >= 0:
                return offset + newline + 1
            offset += len(piece)
    return size


def pieces(fd, buffer, start, end, path):
    """Reads path[start, end), which begins a record, a piece at a time,
    each piece ending where a record does: after its last newline, or,
    within a line longer than the buffer, after a whole number of records
    of the line, before the buffer's last byte (which may be a record's
    last, and the newline after it part of that record). The last piece
    is the rest."""
    at = start
    while at < end:
        with read_piece(fd, buffer, at, end, path) as piece:
            size = len(piece)
            if at + size < end:
                newline = buffer.rfind(b"\n", 0, size)
                size = newline + 1 if newline >= 0 else \
                    (size - 1) // RECORD_LINE * RECORD_LINE
            with piece[:size] as whole:
                yield whole
        at += size


def measure_block(path, offset, blocksize, size, stride, hex):
    """Runs on a worker: the bounds of the block of path at offset, and the
    size of its output, counted as the file is read into a buffer."""
    import stridecipher

    buffer = bytearray(PIECE)
    with open(path, "rb") as f:
        fd = f.fileno()
        start = cut(fd, buffer, offset, size, path)
        end = cut(fd, buffer, offset + blocksize, size, path)
        length = sum(stridecipher.output_size(piece, stride, hex)
                     for piece in pieces(fd, buffer, start, end, path))
    return start, end, length


def write_all(fd, data, at):
    while data:
        count = os.pwrite(fd, data, at)
        data = data[count:]
        at += count


def write_block(path, start, end, target, at, length, stride, hex):
    """Runs on a worker: enciphers path[start, end) once, read a piece at a
    time, and writes its output into target at offset at, where it must
    take length bytes. Its two buffers serve the whole block."""
    import stridecipher

    encipherer = stridecipher.Encipherer(stride, hex)
    buffer = bytearray(PIECE)
    room = bytearray(ROOM)
    written = 0
    fd = os.open(target, os.O_WRONLY | os.O_CLOEXEC)
    try:
        with open(path, "rb") as f, memoryview(room) as out:
            for piece in pieces(f.fileno(), buffer, start, end, path):
                taken = 0
                while taken < len(piece):
                    with piece[taken:] as rest:
                        count, given = encipherer.feed_into(rest, room)
                    write_all(fd, out[:given], at + written)
                    written += given
                    taken += count
            while given := encipherer.finish_into(room):
                write_all(fd, out[:given], at + written)
                written += given
    except OSError as error:
        raise RuntimeError(f"{path}: {error.strerror}") from None
    finally:
        os.close(fd)
    if written != length:
        raise RuntimeError(f"{path}: a block's output is {written} bytes, not "
                           f"the {length} counted")
    return length


def lay_out(target, total):
    """The temporary output, of its whole size, made as a shell's
    redirection makes a file: mode 0666 less the umask."""
    fd = os.open(target, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC,
                 0o666)
    try:
        os.ftruncate(fd, total)
    finally:
        os.close(fd)


def encipher(client, files, sizes, out_dir, blocksize, stride, hex):
    run = uuid.uuid4().hex[:12]
    out_dir = os.path.abspath(out_dir)
    measures = []
    for index, (path, size) in enumerate(zip(files, sizes)):
        path = os.path.abspath(path)
        measures.append([
            client.submit(measure_block, path, offset, blocksize, size,
                          stride, hex, key=f"measure-{run}-{index}-{n}",
                          pure=False, retries=2)
            for n, offset in enumerate(range(0, size, blocksize))])
    temporaries = []
    writes = []
    try:
        for index, path in enumerate(files):
            path = os.path.abspath(path)
            blocks = client.gather(measures[index])
            target = os.path.join(out_dir, f"{PREFIX}{run}.{index}.tmp")
            temporaries.append(target)
            lay_out(target, sum(length for _, _, length in blocks))
            at = 0
            file_writes = []
            for n, (start, end, length) in enumerate(blocks):
                file_writes.append(client.submit(
                    write_block, path, start, end, target, at, length,
                    stride, hex, key=f"write-{run}-{index}-{n}",
                    pure=False, retries=2))
                at += length
            writes.append(file_writes)
        if sys.stderr.isatty():
            from contextlib import redirect_stdout
            from distributed import progress

            # Blocks written: 100% is every output whole.
            with redirect_stdout(sys.stderr):
                progress([w for file_writes in writes for w in file_writes])
        for path, target, file_writes in zip(files, temporaries, writes):
            client.gather(file_writes)
            os.replace(target, os.path.join(out_dir, os.path.basename(path)))
        temporaries.clear()
    except (OSError, RuntimeError) as error:
        raise Failure(str(error)) from None
    except ImportError as error:
        raise Failure(f"a worker lacks the stridecipher Python module: "
                      f"{error}") from None
    finally:
        for target in temporaries:
            remove_quietly(target)
        client.cancel([m for ms in measures for m in ms] +
                      [w for ws in writes for w in ws])


def connect(scheduler, threads):
    from distributed import Client, LocalCluster

    if scheduler is not None:
        try:
            return Client(scheduler, timeout="10s"), None
        except (OSError, TimeoutError) as error:
            raise Failure(f"cannot reach the scheduler {scheduler}: {error}") from None
    # The tasks release the GIL while they work, so one worker whose
    # threads run them does what worker processes would, and starts in a
    # fraction of the time. Its logs would repeat each failure on standard
    # error, and the engine warns when its HTTP port is taken.
    warnings.filterwarnings("ignore", message="Port .* is already in use")
    cluster = LocalCluster(n_workers=1, threads_per_worker=threads,
                           processes=False, dashboard_address=None,
                           silence_logs=logging.CRITICAL)
    return Client(cluster), cluster


def quiet_exit(status):
    """Ends the process at once with status, past the engine's shutdown,
    whose tasks still pending would each print a traceback."""
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


def main(argv):
    try:
        args = parse_args(argv)
    except UsageError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 2
    client = cluster = None
    try:
        sizes = check_files(args.files, args.out)
        threads = args.workers or len(os.sched_getaffinity(0))
        # Nothing is made until the cluster answers.
        client, cluster = connect(args.scheduler, threads)
        make_out_dir(args.out)
        encipher(client, args.files, sizes, args.out, args.blocksize,
                 args.stride, args.hex)
    except Failure as failure:
        print(f"{PROGRAM}: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # The temporaries are gone; a second ^C must not interrupt the rest.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        # At a terminal, past the progress bar's line.
        print(f"{chr(10) if sys.stderr.isatty() else ''}{PROGRAM}: interrupted",
              file=sys.stderr)
        quiet_exit(130)
    except Exception as error:  # what the engine raised
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    finally:
        if client is not None:
            client.close()
        if cluster is not None:
            cluster.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
