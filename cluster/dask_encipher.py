#!/usr/bin/python3
"""Enciphers files of lines on a Dask cluster, each line a record.

usage: dask_encipher.py --out DIR [--scheduler ADDRESS | --workers N]
                        [--blocksize SIZE] [--program PATH] -s STRIDE [-x]
                        FILE...

Writes DIR/<each FILE's base name>: byte for byte what one run of
`stridecipher -a -s STRIDE [-x] < FILE` writes. With -s every line is a
record of its own, so a file cut at newlines is enciphered piece by piece
exactly; without it a record may span lines, and the program refuses.

Who writes what. The client plans and directs; it deals in names, sizes,
offsets and order, never in output. It cuts each FILE into blocks of SIZE
bytes, each cut moved to the next newline, as Dask's read_bytes moves it.
A first task for each block runs the program over it, its input sent
from FILE by the kernel (sendfile) and its output counted as the kernel
moves it to /dev/null (splice), and returns the block's bounds and the
size of its output. From those sizes the client lays out the output: it
makes DIR/.dask_encipher.RUN.N.tmp of the whole output's size, with the
mode a shell's redirection gives (0666 less the umask). A second task for
each block runs the program again with its output going straight into
that file at the block's offset, and checks that it wrote the size
counted. Once every block of a file is written, the client renames the
file to DIR/<FILE's base name>.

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
import subprocess
import sys
import threading
import uuid
import warnings

PROGRAM = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "dask_encipher.py"
PREFIX = ".dask_encipher."


class Failure(Exception):
    """A failure to report in one line, ending the run with status 1."""


class UsageError(Exception):
    """A wrong command line, reported in one line with status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message):
        raise UsageError(message)


def positive_count(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive integer: {text!r}")
    return value


def positive_size(text):
    from dask.utils import parse_bytes

    try:
        value = parse_bytes(text)
    except (ValueError, TypeError):
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"not a positive size: {text!r}")
    return value


def parse_args(argv):
    parser = Parser(
        prog=PROGRAM,
        description="Encipher files of lines with stridecipher on a Dask cluster.",
    )
    parser.add_argument("--out", required=True, metavar="DIR",
                        help="directory for the output files, made if missing")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running scheduler, e.g. tcp://host:8786")
    where.add_argument("--workers", type=positive_count, metavar="N",
                       help="start N workers in this process (default: one "
                            "per CPU)")
    parser.add_argument("--blocksize", type=positive_size, default="64MiB",
                        metavar="SIZE",
                        help="bytes of a block, cut at a newline (default 64MiB)")
    parser.add_argument("--program", default="stridecipher", metavar="PATH",
                        help="the stridecipher on the workers (default: on PATH)")
    parser.add_argument("-s", "--stride", metavar="STRIDE",
                        help="the stride of every line (required)")
    parser.add_argument("-x", "--hex", action="store_true",
                        help="the 100 bytes as hex digits")
    parser.add_argument("files", nargs="+", metavar="FILE")
    args = parser.parse_args(argv)
    check_stride(args.stride)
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


def check_files(files):
    """Every file readable, and no two sharing a base name in DIR; returns
    their sizes."""
    names = {}
    sizes = []
    for path in files:
        try:
            with open(path, "rb") as f:
                f.read(1)
                sizes.append(os.fstat(f.fileno()).st_size)
        except OSError as error:
            raise Failure(f"{path}: {error.strerror}") from None
        name = os.path.basename(path)
        if name in names:
            raise Failure(f"{path}: same name as {names[name]} in the output")
        names[name] = path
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


def cut(f, offset, size):
    """Where a block that starts or ends at offset really does: offset 0,
    the end, or just after the first newline at or after offset."""
    if offset <= 0:
        return 0
    f.seek(offset)
    while True:
        chunk = f.read(1 << 16)
        if not chunk:
            return size
        newline = chunk.find(b"\n")
        if newline >= 0:
            return f.tell() - len(chunk) + newline + 1


def run_over(path, start, end, program, options, output):
    """Runs the program over path[start, end), sent by the kernel, its
    standard output on the descriptor output; raises RuntimeError on a
    failure, naming path."""
    from distributed import get_worker

    try:
        threads = get_worker().state.nthreads
    except ValueError:  # not on a worker
        threads = 1
    command = [program, "-a", *options, "-j", str(threads)]
    try:
        child = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=output,
                                 stderr=subprocess.PIPE)
    except OSError as error:
        raise RuntimeError(f"{path}: {program}: {error.strerror}") from None
    sent = []

    def send():
        try:
            with open(path, "rb") as source:
                at = start
                while at < end:
                    count = os.sendfile(child.stdin.fileno(), source.fileno(),
                                        at, end - at)
                    if count == 0:
                        break
                    at += count
            sent.append(at - start)
        except OSError as error:
            sent.append(error)
        finally:
            child.stdin.close()

    sender = threading.Thread(target=send)
    sender.start()
    return child, sender, sent


def finish(path, program, child, sender, sent):
    message = child.stderr.read().decode(errors="replace").strip().splitlines()
    child.wait()
    sender.join()
    if child.returncode != 0:
        raise RuntimeError(f"{path}: {program} exited with status "
                           f"{child.returncode}"
                           + (f": {message[-1]}" if message else ""))
    if isinstance(sent[0], OSError):
        raise RuntimeError(f"{path}: {sent[0].strerror}")


def measure_block(path, offset, blocksize, size, program, options):
    """Runs on a worker: the bounds of the block of path at offset, and the
    size of the program's output for it, counted on its way to /dev/null."""
    with open(path, "rb") as f:
        start = cut(f, offset, size)
        end = cut(f, offset + blocksize, size)
    read_end, write_end = os.pipe()
    try:
        child, sender, sent = run_over(path, start, end, program, options,
                                       write_end)
    finally:
        os.close(write_end)
    counted = 0
    with open(os.devnull, "wb") as null, os.fdopen(read_end, "rb") as pipe:
        while True:
            count = os.splice(pipe.fileno(), null.fileno(), 1 << 20)
            if count == 0:
                break
            counted += count
    finish(path, program, child, sender, sent)
    return start, end, counted


def write_block(path, start, end, target, at, length, program, options):
    """Runs on a worker: the program's output for path[start, end) into
    target at offset at, where it must take length bytes."""
    fd = os.open(target, os.O_WRONLY | os.O_CLOEXEC)
    try:
        os.lseek(fd, at, os.SEEK_SET)
        child, sender, sent = run_over(path, start, end, program, options, fd)
        finish(path, program, child, sender, sent)
        written = os.lseek(fd, 0, os.SEEK_CUR) - at
    finally:
        os.close(fd)
    if written != length:
        raise RuntimeError(f"{path}: the program wrote {written} bytes for a "
                           f"block, not the {length} it wrote before")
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


def encipher(client, files, sizes, out_dir, blocksize, program, options):
    run = uuid.uuid4().hex[:12]
    out_dir = os.path.abspath(out_dir)
    measures = []
    for index, (path, size) in enumerate(zip(files, sizes)):
        path = os.path.abspath(path)
        measures.append([
            client.submit(measure_block, path, offset, blocksize, size,
                          program, options, key=f"measure-{run}-{index}-{n}",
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
                    program, options, key=f"write-{run}-{index}-{n}",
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
    finally:
        client.cancel([m for ms in measures for m in ms] +
                      [w for ws in writes for w in ws])
        for target in temporaries:
            remove_quietly(target)


def connect(scheduler, workers):
    from distributed import Client, LocalCluster

    if scheduler is not None:
        try:
            return Client(scheduler, timeout="10s"), None
        except (OSError, TimeoutError) as error:
            raise Failure(f"cannot reach the scheduler {scheduler}: {error}") from None
    # The program runs in subprocesses, so workers as threads of this
    # process do as well as worker processes, and start in a fraction of
    # the time. Their logs would repeat each failure on standard error, and
    # the engine warns when its HTTP port is taken and it takes another.
    warnings.filterwarnings("ignore", message="Port .* is already in use")
    cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1,
                           threads_per_worker=1, processes=False,
                           dashboard_address=None,
                           silence_logs=logging.CRITICAL)
    return Client(cluster), cluster


def main(argv):
    try:
        args = parse_args(argv)
    except UsageError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 2
    try:
        sizes = check_files(args.files)
        make_out_dir(args.out)
        options = ["-s", args.stride] + (["-x"] if args.hex else [])
        client, cluster = connect(args.scheduler, args.workers)
        try:
            encipher(client, args.files, sizes, args.out, args.blocksize,
                     args.program, options)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    except Failure as failure:
        print(f"{PROGRAM}: {failure}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    except Exception as error:  # what the engine raised
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
