"""stridecipher-cluster: enciphers files of lines on a Dask cluster or on
threads of this process, each line a record. `python3 -m
stridecipher.cluster` is the same command.

usage: stridecipher-cluster --out DIR
           [--scheduler ADDRESS | --workers N] [--blocksize SIZE]
           [--files-from LIST [-0]] [--resume] -s STRIDE [-x]
           [FILE | DIR]...

Writes DIR/<each FILE's name>, DIR/<each file's path within a DIR given>
and DIR/<each path LIST names>: byte for byte what one run of
`stridecipher -a -s STRIDE [-x] < FILE` writes. With -s every line is a
record of its own, so a file cut at newlines is enciphered piece by piece
exactly; without it a record may span lines, and the command refuses.
doc/cluster.md says how, and what the storage must offer.

Exit status: 0; 1 after a failure, said in one line; 2 after a wrong
command line; 130 when interrupted, 143 at a SIGTERM and 129 at a SIGHUP,
this run's temporary files removed and the outputs it finished kept.
With --resume, the outputs that a run made from the same inputs and
settings are kept, and the run says how many.
"""

import argparse
import logging
import os
import re
import signal
import socket
import sys
import urllib.parse
import warnings
from typing import IO, Any, NoReturn, Optional, Union

from stridecipher.cluster.phases import Run

PROGRAM = "stridecipher-cluster"
# What a ^C leaves, or a SIGTERM or a SIGHUP: no temporary, and the outputs
# that were whole, which a rerun makes again but with --resume.
INTERRUPTED = ("interrupted; this run's temporary files are removed, the "
               "outputs it finished stay, and a rerun with --resume makes "
               "only the rest")
TERMINATED = ("terminated; this run's temporary files are removed, the "
              "outputs it finished stay, and a rerun with --resume makes "
              "only the rest")
# The phases of the command's run, which decide what a signal does.
phases = Run()


class UsageError(Exception):
    """A wrong command line, reported in one line with status 2, and where
    to find the usage."""


class Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UsageError(message)

    def _print_message(self, message: str, file: Optional[IO[str]] = None
                       ) -> None:
        # The help and the version, but not where the stream was closed
        # before we started, which Python gives as None.
        if message and file is not None:
            try:
                file.write(message)
            except OSError:
                pass


class HelpFormatter(argparse.HelpFormatter):
    """argparse's, but that --null is shown as -0, --null, which the parser
    cannot take as an option's name (see null_option) and the help gives
    all the same; and that a text of several lines, the epilog, keeps its
    lines as written."""

    def _format_action_invocation(self, action: argparse.Action) -> str:
        if action.dest == "null":
            return "-0, --null"
        return super()._format_action_invocation(action)

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        if "\n" not in text:
            return super()._fill_text(text, width, indent)
        return "".join(indent + line for line in text.splitlines(True))


EPILOG = """\
DIR keeps a lock, .stridecipher.lock, that lets one run at a time into
it; while a run writes, a temporary .stridecipher.*.tmp stands beside
each output until it is whole, synced and renamed. A run that fails or is
interrupted removes its temporaries, and the next run into DIR clears
those that a killed one left. Each output bears a record of what made it
(an extended attribute, user.stridecipher.made, where the filesystem has
them): with --resume, an output whose record matches its input as it is
now, the stride and -x is kept, and every other one made again; an
input changed in any way since (its bytes, its mode, a hard link, a
rename), or less than two seconds before the run, has its output made
again.

exit status: 0 when every output is written; 1 after a failure, said in
one line (an input that cannot be read or changes during the run, an
output that cannot be written, a DIR that is not a directory, a second
run into DIR, a scheduler that cannot be reached); 2 after a wrong
command line; 130 when interrupted, 143 and 129 when ended by SIGTERM
and SIGHUP.

man stridecipher-cluster says the rest, and doc/cluster.md in the
sources."""


def thread_count(text: str) -> int:
    from stridecipher.cluster.arguments import MAX_THREADS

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
    from stridecipher.cluster.arguments import check_blocksize

    try:
        return check_blocksize(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def parse_args(argv: list[str]) -> argparse.Namespace:
    from stridecipher import __version__
    from stridecipher.cluster.arguments import BLOCKSIZE

    parser = Parser(
        prog=PROGRAM, formatter_class=HelpFormatter, epilog=EPILOG,
        usage="%(prog)s --out DIR [--scheduler ADDRESS | --workers N]\n"
              "           [--blocksize SIZE] [--files-from LIST [-0]] "
              "[--resume]\n"
              "           -s STRIDE [-x] [FILE | DIR]...\n"
              "       %(prog)s --help | --version",
        description="Encipher files of lines with stridecipher on a Dask "
                    "cluster, or on threads of this process: DIR/<each "
                    "FILE's name> is what `stridecipher -a -s STRIDE [-x] < "
                    "FILE` writes. A DIR operand's regular files go to "
                    "their paths within it, LIST's paths to those paths.",
    )
    parser.add_argument("--out", required=True, metavar="DIR",
                        help="directory for the output files, made if missing")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       type=scheduler_address,
                       help="a running Dask scheduler, e.g. tcp://host:8786")
    where.add_argument("--workers", type=thread_count, metavar="N",
                       help="run the tasks on N threads of this process, "
                            "without Dask, 1 to 256 (default: one per CPU)")
    parser.add_argument("--blocksize", type=block_size, default=BLOCKSIZE,
                        metavar="SIZE",
                        help="bytes of a block, cut at a newline (default "
                             "64MiB; a size below 64KiB is raised to 64KiB); "
                             "smaller files go whole, several to a task")
    parser.add_argument("--files-from", metavar="LIST",
                        help="more files, a path a line ('-': standard "
                             "input), each written to DIR/<the path> (a "
                             "directory's regular files below it), less a "
                             "leading '/'; none climbing out with '..'")
    # -0 is read as --null below: given to argparse, an option that looks
    # like a number would make it take -5 for an option, not a stride.
    parser.add_argument("--null", action="store_true",
                        help="LIST's paths are separated by NUL bytes")
    parser.add_argument("--resume", action="store_true",
                        help="keep the outputs already made from the same "
                             "inputs, stride and -x (a rerun after a ^C, a "
                             "failure); make the others")
    parser.add_argument("-s", "--stride", metavar="STRIDE",
                        help="the stride of every line; required, since "
                             "without it a record may span lines")
    parser.add_argument("-x", "--hex", action="store_true",
                        help="the 100 bytes as hex digits")
    parser.add_argument("--version", action="version",
                        version=f"{PROGRAM} {__version__}\n",
                        help="show the version and exit")
    parser.add_argument("files", nargs="*", metavar="FILE",
                        help="files, each written to DIR/<its name>, and "
                             "directories, each of whose regular files is "
                             "written to DIR/<its path within it>")
    args = parser.parse_args(null_option(argv))
    args.stride = parse_stride(args.stride)
    if args.null and args.files_from is None:
        raise UsageError("-0 is for --files-from")
    if not args.files and args.files_from is None:
        raise UsageError("no FILE, DIR or --files-from LIST to encipher")
    return args


# The options that take the next word as their value.
VALUED = ("-s", "--stride", "--out", "--scheduler", "--workers", "--blocksize",
          "--files-from")


# Short options given in one word, -0 among them: -x0, -0x, -0s3; the
# stride's, if any, last.
STACKED = re.compile(r"-([0xh]*0[0xh]*)(s.*)?", re.DOTALL)


def null_option(argv: list[str]) -> list[str]:
    """argv with each -0 that is an option, not a value or an operand after
    --, as --null, and with each word of short options that holds it, such
    as -x0, as those options one by one."""
    given: list[str] = []
    for at, word in enumerate(argv):
        if word == "--":
            return given + argv[at:]
        before = argv[at - 1] if at > 0 else ""
        value = before in VALUED or (
            before.startswith("--") and len(before) > 2 and
            any(name.startswith(before) for name in VALUED)) or \
            re.fullmatch(r"-[0xh]*s", before) is not None  # -xs, -0s
        stacked = None if value else STACKED.fullmatch(word)
        if stacked is None:
            given.append(word)
            continue
        given.extend("--null" if letter == "0" else f"-{letter}"
                     for letter in stacked.group(1))
        if stacked.group(2):
            given.append(f"-{stacked.group(2)}")
    return given


def parse_stride(stride: Optional[str]) -> int:
    if stride is None:
        raise UsageError("-s STRIDE is required: without a fixed stride a "
                         "record may span lines, so a file cannot be split at "
                         "newlines")
    text = stride[1:] if stride[:1] in "+-" else stride
    if not text.isdigit() or not text.isascii():
        raise UsageError(f"invalid stride: {stride!r}")
    if not -2**31 <= int(stride) < 2**31:
        raise UsageError(f"stride out of range: {stride!r}")
    return int(stride)


def tcp_address(text: str) -> Optional[tuple[Optional[str], Optional[int]]]:
    """The host and the port of a scheduler's TCP address (tcp://, or none
    named), each None where it is missing, the port also where it is not a
    number; None for an address of another kind."""
    parts = urllib.parse.urlsplit(text if "://" in text else f"tcp://{text}")
    if parts.scheme != "tcp":
        return None
    try:
        return parts.hostname, parts.port
    except ValueError:
        return parts.hostname, None


def scheduler_address(text: str) -> str:
    """A scheduler's address as Dask takes it; a TCP one must have a host
    and a port."""
    try:
        tcp = tcp_address(text)
    except ValueError:  # urllib refuses it, as tcp://[::1, in its words
        tcp = (None, None)
    if tcp is not None and (not tcp[0] or tcp[1] is None):
        raise argparse.ArgumentTypeError(
            f"not a scheduler's address, as tcp://HOST:PORT: {text!r}")
    return text


def connect(scheduler: str) -> Any:
    """A client of the scheduler; EncipherError where Dask is missing or
    the scheduler cannot be reached."""
    from stridecipher.cluster.errors import EncipherError

    try:
        from distributed import Client
    except ImportError as error:
        # In a virtual environment, Debian's package is seen only where the
        # environment was made with --system-site-packages.
        where = ("pip install distributed, or a venv made with "
                 "--system-site-packages and Debian's python3-distributed"
                 if sys.prefix != sys.base_prefix else
                 "Debian: python3-distributed")
        raise EncipherError(
            f"--scheduler needs Dask's distributed, which {sys.executable} "
            f"cannot import ({error}); {where}") from None
    refuse_unreachable(scheduler)
    try:
        return Client(scheduler, timeout="10s")
    except (OSError, TimeoutError) as error:
        raise EncipherError(
            f"cannot reach the scheduler {scheduler}: {error}") from None


def refuse_unreachable(scheduler: str) -> None:
    """Raises EncipherError where the scheduler's TCP address refuses a
    connection or does not answer within the client's own timeout: Dask's
    client would try again and again for that whole time. Other kinds of
    address are left to the client."""
    from stridecipher.cluster.errors import EncipherError

    host, port = tcp_address(scheduler) or (None, None)
    if host is None or port is None:
        return
    try:
        socket.create_connection((host, port), timeout=10).close()
    except OSError as error:
        reason = error.strerror or str(error) or type(error).__name__
        raise EncipherError(
            f"cannot reach the scheduler {scheduler}: {reason}") from None


def say(message: str, *more: str) -> None:
    """message on standard error, as one line after the program's name,
    its control characters written as Python writes them in a string, and
    each of more as a line of its own; not at all where standard error is
    gone: closed when we started, or a terminal that hung up."""
    from stridecipher.cluster.errors import one_line

    if sys.stderr is None:
        return
    # Over the line that says the inputs are being listed, where it is.
    start = "\r\x1b[K" if listing else ""
    try:
        print(f"{start}{PROGRAM}: {one_line(message)}", *more, sep="\n",
              file=sys.stderr, flush=True)
    except (OSError, ValueError):
        pass


# Whether the terminal shows that the inputs are being listed, on a line
# that the progress bar draws over.
listing = False


def show_listing() -> None:
    """Says on the terminal, until the progress bar draws over it, that the
    inputs are being listed: a tree's walk may take a while."""
    global listing
    try:
        sys.stderr.write("listing the inputs\x1b[K")
        sys.stderr.flush()
        listing = True
    except (OSError, ValueError):
        pass


def show_warning(message: Union[Warning, str], category: type[Warning],
                 *where: Any, **more: Any) -> None:
    """The engine's warnings as lines of the command's own, such as "the
    leading '/' removed"; any other as Python shows it."""
    from stridecipher.cluster.errors import EncipherWarning

    if issubclass(category, EncipherWarning):
        say(str(message))
    else:
        python_show_warning(message, category, *where, **more)


python_show_warning = warnings.showwarning


def on_terminal() -> bool:
    """Whether standard error is a terminal, where a progress bar shows."""
    try:
        return sys.stderr is not None and sys.stderr.isatty()
    except (OSError, ValueError):
        return False


def quiet_exit(status: int) -> NoReturn:
    """Ends the process at once with status, past the engine's shutdown,
    whose tasks still pending would each print a traceback, and past
    threads that a ^C left running."""
    for stream in (sys.stdout, sys.stderr):
        if stream is None:  # closed when we started
            continue
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)


def interrupt(signum: int, frame: Any) -> None:
    """^C, or a SIGTERM or a SIGHUP: as Python's own ^C where the run's
    phase says the signal ends it (phases.Run.takes), but that the
    engine's tasks it cuts short do not each log a traceback on standard
    error, whose one line it gets; otherwise nothing. The handler stays:
    a signal ignored by SIG_IGN once Python had seen it arrive would print
    a line of its own."""
    if phases.takes(signum):
        logging.getLogger("asyncio").disabled = True
        raise KeyboardInterrupt


def main(argv: list[str]) -> int:
    try:
        # Before anything else, which a ^C may cut short too: Dask's import
        # above all.
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, interrupt)  # not where it is ignored
        for number in (signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(number) is signal.SIG_DFL:
                signal.signal(number, interrupt)
        try:
            args = parse_args(argv)
        except UsageError as error:
            phases.fail()
            say(str(error), f"Try '{PROGRAM} --help'.")
            quiet_exit(2)
        from stridecipher.cluster.errors import EncipherError
        from stridecipher.cluster.folders import _check_out_dir
        from stridecipher.cluster.inputs import _check_inputs, _check_list
        from stridecipher.cluster.run import _encipher

        warnings.showwarning = show_warning

        try:
            # The inputs and --out are checked before a cluster is asked,
            # and nothing is made until it answers.
            if on_terminal():
                show_listing()
            _check_list(args.files_from)
            inputs = _check_inputs(args.files, args.files_from, args.null,
                                   args.out)
            _check_out_dir(args.out)
            client = None if args.scheduler is None else \
                connect(args.scheduler)
            # Once the last output has its name, every output is whole: a ^C
            # from then on is ignored, through the directories' syncs and
            # the cluster's shutdown, which the exit skips.
            written = _encipher(inputs, args.out, args.stride, args.hex,
                                args.blocksize, on_terminal(), client,
                                args.workers, phases, args.resume)
            if args.resume:
                say(f"{written.kept:,} of {len(written):,} outputs kept, "
                    f"made before from the same inputs and settings; "
                    f"{len(written) - written.kept:,} made")
            quiet_exit(0)
        except EncipherError as failure:
            phases.fail()
            say(str(failure))
            quiet_exit(ending())
    except KeyboardInterrupt:
        phases.takes(int(signal.SIGINT))  # Python's own handler raised it
        signum = phases.signum or int(signal.SIGINT)
        say(INTERRUPTED if signum == signal.SIGINT else TERMINATED)
        quiet_exit(ending())
    except Exception as error:  # what the engine raised
        phases.fail()
        say(str(error))
        quiet_exit(ending())


def ending() -> int:
    """The exit status of the run as its phase and its end say."""
    status = phases.outcome().status
    assert status is not None
    return status


def run() -> NoReturn:
    """The stridecipher-cluster command."""
    sys.exit(main(sys.argv[1:]))


if __name__ == "__main__":
    run()
