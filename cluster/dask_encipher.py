#!/usr/bin/python3
"""Enciphers files of lines on a Dask cluster, each line a record.

usage: dask_encipher.py --out DIR [--scheduler ADDRESS | --workers N]
                        [--blocksize SIZE] [--program PATH] -s STRIDE [-x]
                        FILE...

Each FILE is read in blocks that end at a newline, each block is piped
through `stridecipher -a -s STRIDE [-x]` on a worker, and the outputs are
written to DIR/<the file's base name> in order: byte for byte what one run
of `stridecipher -a -s STRIDE [-x] < FILE` writes. With -s every line is a
record of its own, so a file split at newlines is enciphered piece by piece
exactly; without it a record may span lines, and the program refuses.

A worker that dies mid-job is the engine's to survive: its blocks run again
elsewhere. An output file is written under a temporary name and renamed only
once whole.
"""

import argparse
import logging
import os
import subprocess
import sys
import tempfile
import threading

PROGRAM = os.path.basename(sys.argv[0]) if sys.argv and sys.argv[0] else "dask_encipher.py"


class Failure(Exception):
    """A failure to report in one line, ending the run with status 1."""


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Encipher files of lines with stridecipher on a Dask cluster.",
    )
    parser.add_argument("--out", required=True, metavar="DIR",
                        help="directory for the output files")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="a running scheduler, e.g. tcp://host:8786")
    where.add_argument("--workers", type=int, metavar="N",
                       help="start a local cluster of N worker processes "
                            "(default: one per CPU)")
    parser.add_argument("--blocksize", default="64MiB", metavar="SIZE",
                        help="bytes of a block, cut at a newline (default 64MiB)")
    parser.add_argument("--program", default="stridecipher", metavar="PATH",
                        help="the stridecipher on the workers (default: on PATH)")
    parser.add_argument("-s", "--stride", metavar="STRIDE",
                        help="the stride of every line (required)")
    parser.add_argument("-x", "--hex", action="store_true",
                        help="the 100 bytes as hex digits")
    parser.add_argument("files", nargs="+", metavar="FILE")
    return parser.parse_args(argv)


def check_stride(stride):
    if stride is None:
        raise Failure("-s STRIDE is required: without a fixed stride a record "
                      "may span lines, so a file cannot be split at newlines")
    text = stride[1:] if stride[:1] in "+-" else stride
    if not text.isdigit() or not text.isascii() or \
            not -2**31 <= int(stride) < 2**31:
        raise Failure(f"invalid stride: {stride!r}")


def check_files(files):
    """Every file readable, and no two sharing a base name in DIR."""
    names = {}
    for path in files:
        try:
            with open(path, "rb") as f:
                f.read(1)
        except OSError as error:
            raise Failure(f"{path}: {error.strerror}") from None
        name = os.path.basename(path)
        if name in names:
            raise Failure(f"{path}: same name as {names[name]} in the output")
        names[name] = path


def encipher_block(block, program, options):
    """Runs on a worker: block through `program -a options -j THREADS`."""
    from distributed import get_worker

    try:
        threads = get_worker().state.nthreads
    except ValueError:  # not on a worker
        threads = 1
    command = [program, "-a", *options, "-j", str(threads)]
    # The output, often several times the block, goes to a file and is read
    # back whole, which is quicker than a pipe read piece by piece.
    with tempfile.TemporaryFile() as output:
        try:
            run = subprocess.run(command, input=block, stdout=output,
                                 stderr=subprocess.PIPE, check=False)
        except OSError as error:
            raise RuntimeError(f"{program}: {error.strerror}") from None
        if run.returncode != 0:
            message = run.stderr.decode(errors="replace").strip().splitlines()
            raise RuntimeError(f"{program} exited with status {run.returncode}"
                               + (f": {message[-1]}" if message else ""))
        output.seek(0)
        return output.read()


def show_progress(futures):
    """Dask's progress bar on standard error, until the futures are done."""
    from contextlib import redirect_stdout
    from distributed import progress

    with redirect_stdout(sys.stderr):
        progress(futures)


def write_in_order(path, futures, out_dir):
    """Writes the blocks' outputs to out_dir/<base name of path>, whole."""
    final = os.path.join(out_dir, os.path.basename(path))
    fd, temporary = tempfile.mkstemp(prefix=".", suffix=".part", dir=out_dir)
    try:
        with os.fdopen(fd, "wb") as out:
            for future in futures:
                try:
                    out.write(future.result())
                except (OSError, RuntimeError) as error:
                    raise Failure(f"{path}: {error}") from None
                future.release()
        os.replace(temporary, final)
    except BaseException:
        os.unlink(temporary)
        raise


def encipher(client, files, out_dir, blocksize, program, options):
    from dask import delayed
    from dask.bytes import read_bytes

    plan = []
    for path in files:
        # Blocks that start after a newline and end with one, the last
        # perhaps without; a line longer than a block moves its end.
        _, [blocks] = read_bytes(os.path.abspath(path), delimiter=b"\n",
                                 blocksize=blocksize, sample=False)
        outputs = [delayed(encipher_block, pure=False)(block, program, options)
                   for block in blocks]
        plan.append((path, client.compute(outputs)))
    if not sys.stderr.isatty():
        for path, futures in plan:
            write_in_order(path, futures, out_dir)
        return
    # The bar holds the thread that draws it until the end, so the outputs
    # are written by another as they come.
    failures = []

    def write_all():
        try:
            for path, futures in plan:
                write_in_order(path, futures, out_dir)
        except BaseException as error:  # reported by the main thread
            failures.append(error)

    writer = threading.Thread(target=write_all)
    writer.start()
    show_progress([future for _, futures in plan for future in futures])
    writer.join()
    if failures:
        raise failures[0]


def connect(scheduler, workers):
    from distributed import Client, LocalCluster

    if scheduler is not None:
        try:
            return Client(scheduler, timeout="10s"), None
        except (OSError, TimeoutError) as error:
            raise Failure(f"cannot reach the scheduler {scheduler}: {error}") from None
    # The workers' own logs would repeat each failure on standard error.
    cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1,
                           threads_per_worker=1, processes=True,
                           dashboard_address=None, host="127.0.0.1",
                           silence_logs=logging.CRITICAL)
    return Client(cluster), cluster


def main(argv):
    args = parse_args(argv)
    try:
        check_stride(args.stride)
        check_files(args.files)
        if not os.path.isdir(args.out):
            raise Failure(f"{args.out}: not a directory")
        from dask.utils import parse_bytes

        try:
            blocksize = parse_bytes(args.blocksize)
        except ValueError:
            raise Failure(f"invalid block size: {args.blocksize!r}") from None
        options = ["-s", args.stride] + (["-x"] if args.hex else [])
        client, cluster = connect(args.scheduler, args.workers)
        try:
            encipher(client, args.files, args.out, blocksize, args.program,
                     options)
        finally:
            client.close()
            if cluster is not None:
                cluster.close()
    except Failure as failure:
        print(f"{PROGRAM}: {failure}", file=sys.stderr)
        return 1
    except Exception as error:  # what a worker raised, or the engine
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
