"""Enciphers files of lines on a Dask cluster, each line a record.

usage: python3 -m stridecipher.cluster --out DIR
           [--scheduler ADDRESS | --workers N] [--blocksize SIZE]
           -s STRIDE [-x] FILE...

Writes DIR/<each FILE's name>: byte for byte what one run of
`stridecipher -a -s STRIDE [-x] < FILE` writes. With -s every line is a
record of its own, so a file cut at newlines is enciphered piece by piece
exactly; without it a record may span lines, and the command refuses.
help(stridecipher.cluster) says how, and what the storage must offer.

Exit status: 0; 1 after a failure, said in one line; 2 after a wrong
command line; 130 when interrupted, this run's temporary files removed.
"""

import argparse
import importlib
import logging
import os
import signal
import sys
from typing import Any, NoReturn, Optional

PROGRAM = "stridecipher.cluster"


class UsageError(Exception):
    """A wrong command line, reported in one line with status 2."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)


def thread_count(text: str) -> int:
    from stridecipher.cluster.files import MAX_THREADS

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


def block_size(text: str) -> int:
    from stridecipher.cluster.files import check_blocksize

    try:
        return check_blocksize(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def parse_args(argv: list[str]) -> argparse.Namespace:
    from stridecipher.cluster.files import BLOCKSIZE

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
                       help="run the blocks on N threads of this process, 1 "
                            "to 256 (default: one per CPU)")
    parser.add_argument("--blocksize", type=block_size, default=BLOCKSIZE,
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
    args.stride = parse_stride(args.stride)
    return args


def parse_stride(stride: Optional[str]) -> int:
    if stride is None:
        raise UsageError("-s STRIDE is required: without a fixed stride a "
                         "record may span lines, so a file cannot be split at "
                         "newlines")
    text = stride[1:] if stride[:1] in "+-" else stride
    if not text.isdigit() or not text.isascii() or \
            not -2**31 <= int(stride) < 2**31:
        raise UsageError(f"invalid stride: {stride!r}")
    return int(stride)


def connect(scheduler: Optional[str], threads: Optional[int]) -> Any:
    from distributed import Client

    from stridecipher.cluster import EncipherError
    from stridecipher.cluster.files import local_client

    if scheduler is None:
        return local_client(threads)
    try:
        return Client(scheduler, timeout="10s")
    except (OSError, TimeoutError) as error:
        raise EncipherError(
            f"cannot reach the scheduler {scheduler}: {error}") from None


def quiet_exit(status: int) -> NoReturn:
    """Ends the process at once with status, past the engine's shutdown,
    whose tasks still pending would each print a traceback."""
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(status)


def interrupt(signum: int, frame: Any) -> NoReturn:
    """^C: as Python's own, but that the engine's tasks it cuts short do not
    each log a traceback on standard error, whose one line it gets, and
    that a second ^C cannot cut short the removal of the temporaries."""
    ignore_interrupts()
    logging.getLogger("asyncio").disabled = True
    raise KeyboardInterrupt


def ignore_interrupts() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def main(argv: list[str]) -> int:
    # A wrong command line is told at once, before Dask's long import.
    try:
        args = parse_args(argv)
    except UsageError as error:
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        return 2
    # Before Dask's import, which a ^C may cut short too.
    if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
        signal.signal(signal.SIGINT, interrupt)  # not where it is ignored
    try:
        try:
            importlib.import_module("distributed")
        except ImportError as error:
            # In a virtual environment, Debian's package is seen only where
            # the environment was made with --system-site-packages.
            where = ("pip install distributed, or a venv made with "
                     "--system-site-packages and Debian's python3-distributed"
                     if sys.prefix != sys.base_prefix else
                     "Debian: python3-distributed")
            print(f"{PROGRAM}: needs Dask's distributed, which "
                  f"{sys.executable} cannot import ({error}); {where}",
                  file=sys.stderr)
            quiet_exit(1)
        from stridecipher.cluster.files import EncipherError, _check_inputs, \
            _check_out_dir, _encipher
        try:
            # The inputs and --out are checked before the cluster is asked,
            # and nothing is made until it answers.
            inputs = _check_inputs(args.files)
            _check_out_dir(args.out)
            client = connect(args.scheduler, args.workers)
            # Once the last output has its name, every output is whole: a ^C
            # from then on would only interrupt the directory's sync or the
            # cluster's shutdown, which the exit skips.
            _encipher(client, inputs, args.out, args.stride, args.hex,
                      args.blocksize, sys.stderr.isatty(),
                      last=ignore_interrupts)
            ignore_interrupts()
            quiet_exit(0)
        except EncipherError as failure:
            ignore_interrupts()
            print(f"{PROGRAM}: {failure}", file=sys.stderr)
            quiet_exit(1)
    except KeyboardInterrupt:
        # The temporaries are gone; a second ^C must not interrupt the rest.
        ignore_interrupts()
        # At a terminal, past the progress bar's line.
        print(f"{chr(10) if sys.stderr.isatty() else ''}{PROGRAM}: interrupted",
              file=sys.stderr)
        quiet_exit(130)
    except Exception as error:  # what the engine raised
        ignore_interrupts()
        print(f"{PROGRAM}: {error}", file=sys.stderr)
        quiet_exit(1)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
