"""How the files path says what went wrong: EncipherError, a failure in
one line, and EncipherWarning, what a run took otherwise than it was
given. Every other module of the package raises these, or RuntimeError
and OSError in a task, which the run makes an EncipherError of."""

import re


class EncipherWarning(UserWarning):
    """What a run took otherwise than it was given, and went on: an
    absolute listed path, whose output lands at its path less the leading
    "/". Python shows each once; the command, in one line of its own."""


class EncipherError(Exception):
    """A failure of encipher_files, said in one line: an input that cannot
    be read or cut into blocks, an output that would replace an input, a
    second run into the same directory, a worker without this package, or
    a failed read or write of a block. Nothing bears an output's name but
    whole outputs. A control character that a name holds is written as
    Python writes it in a string (\\n, \\r, \\x1b), so that the message
    stays one line and does not move a terminal's cursor."""

    def __init__(self, message: str) -> None:
        super().__init__(one_line(message))


_CONTROLS = re.compile(r"[\x00-\x1f\x7f]")


def one_line(text: str) -> str:
    """text with each control character written as Python writes it in a
    string (\\n, \\x1b): one line that moves no terminal's cursor."""
    return _CONTROLS.sub(lambda match: repr(match[0])[1:-1], text)
