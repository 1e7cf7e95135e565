"""The arguments of encipher_files that are numbers and sizes, checked
before a run makes anything or a task is sent: the stride, hex, a
block's size (and its bounds), the threads a run may have; and Path, a
path as os takes one. The command's options are checked by the same
functions."""

import operator
import os
import re
from typing import TYPE_CHECKING, Union

if TYPE_CHECKING:
    import decimal


# A path, as os takes one.
Path = Union[str, os.PathLike[str]]
# The default size of a block, and the least: below it a block's two tasks
# cost the scheduler more than the worker's enciphering of it.
BLOCKSIZE = 64 << 20
MIN_BLOCKSIZE = 64 << 10
# The largest size of a file, and so of a block: an off_t's.
MAX_SIZE = 2**63 - 1
MAX_THREADS = 256


def check_stride(stride: object) -> int:
    """The stride as an int, from an int or what operator.index takes
    (numpy's int64), from -2**31 to 2**31 - 1: TypeError for anything else,
    a bool too; ValueError out of that range."""
    try:
        if isinstance(stride, bool):
            raise TypeError
        value = operator.index(stride)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"stride must be an int, not "
                        f"{type(stride).__name__!r}") from None
    if not -2**31 <= value < 2**31:
        raise ValueError("stride must lie from -2147483648 to 2147483647")
    return value


def check_hex(hex: object) -> bool:
    """hex as a bool, from a bool, numpy's bool_ or None (False), as the
    module takes it: TypeError for anything else, before a run makes
    anything or a task is sent."""
    if hex is None or isinstance(hex, bool):
        return bool(hex)
    kind = type(hex)
    if kind.__name__ == "bool_" and kind.__module__ == "numpy":
        return bool(hex)
    raise TypeError(f"hex must be a bool, not {kind.__name__!r}")


# Units of a size, as Dask's parse_bytes reads them, in lower case.
_UNITS = {"": 1, "b": 1, "k": 10**3, "kb": 10**3, "m": 10**6, "mb": 10**6,
          "g": 10**9, "gb": 10**9, "t": 10**12, "tb": 10**12, "p": 10**15,
          "pb": 10**15, "ki": 2**10, "kib": 2**10, "mi": 2**20, "mib": 2**20,
          "gi": 2**30, "gib": 2**30, "ti": 2**40, "tib": 2**40, "pi": 2**50,
          "pib": 2**50}
_SIZE = re.compile(r"\s*(\d+(?:\.\d*)?(?:[eE][+-]?\d+)?)\s*([A-Za-z]*)\s*")


def check_blocksize(blocksize: Union[int, str]) -> int:
    """A block's size in bytes from an int or a size such as "64MiB" or
    "1M" (units as Dask writes them, in any case); one below MIN_BLOCKSIZE
    is raised to it. ValueError for none above 0, or one above MAX_SIZE
    (a file's largest size), such as "1e400"; TypeError for what is
    neither an int nor a str."""
    value: Union[int, "decimal.Decimal"] = 0
    if isinstance(blocksize, str):
        import decimal  # for a size given as text alone: it costs a start

        match = _SIZE.fullmatch(blocksize)
        if match and match[2].lower() in _UNITS:
            # As a decimal, which a float would make inf for 1e400, compared
            # before it is made an int of as many digits.
            value = decimal.Decimal(match[1]) * _UNITS[match[2].lower()]
    else:
        try:
            if isinstance(blocksize, bool):
                raise TypeError
            value = operator.index(blocksize)
        except TypeError:
            raise TypeError(f"blocksize must be an int or a str, not "
                            f"{type(blocksize).__name__!r}") from None
    if value < 1:
        raise ValueError(f"not a positive size: {blocksize!r}")
    if value > MAX_SIZE:
        raise ValueError(f"a size above {MAX_SIZE} bytes: {blocksize!r}")
    return max(int(value), MIN_BLOCKSIZE)
