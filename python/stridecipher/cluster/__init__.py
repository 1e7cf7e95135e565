"""Enciphering many files, on threads or a Dask cluster, and Dask's
collections, exactly as the stridecipher command does.

  encipher_files(paths, out_dir, stride)  files, trees and lists of them:
      each output is byte for byte what `stridecipher -a -s STRIDE [-x] <
      FILE` writes; the tasks read, encipher and write, on threads of this
      process (no Dask) or a Dask client's workers, and no output passes
      through the client
  encipher_bag(lines, stride)             a bag of lines, as
      dask.bag.read_text(..., linedelimiter="\\n") gives them: each line's
      output, so that joined in order they are the command's
  encipher_column(column, stride)         a pandas or Dask series: each
      value one record, as stridecipher.encipher takes it

`stridecipher-cluster --help` (or `python3 -m stridecipher.cluster
--help`) is the command line of encipher_files. A Dask cluster's workers
need this package and Dask's distributed; importing this module imports
neither Dask nor pandas, nor the run of encipher_files until it is first
asked for: a worker imports the package to reach its tasks (.task), and
no more of it than they need.
"""

import codecs
import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, Optional, SupportsIndex

import stridecipher

from .arguments import check_hex, check_stride
from .errors import EncipherError, EncipherWarning

if TYPE_CHECKING:
    from .run import encipher_files

__all__ = ["EncipherError", "EncipherWarning", "encipher_bag",
           "encipher_column", "encipher_files"]


# Hidden from mypy, which would take any name of the module for one that
# this gives, and so a misspelt one; it sees encipher_files imported above.
if not TYPE_CHECKING:
    def __getattr__(name: str) -> Any:
        """encipher_files, from the run, imported as it is first asked
        for."""
        if name == "encipher_files":
            from .run import encipher_files

            return encipher_files
        raise AttributeError(
            f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    """The module's names, encipher_files among them before it is first
    asked for, as completion and dir() list them."""
    return sorted(set(globals()) | {"encipher_files"})


def _encipher_partition(values: Sequence[object], stride: int, hex: bool,
                        lines: bool, encoding: Optional[str],
                        errors: str) -> list[Optional[bytes]]:
    """Enciphers the values of a partition; str values as encoding gives
    their bytes, where an encoding is given: UTF-8 in the compiled code,
    others here."""
    utf8 = encoding is not None and errors == "strict" and \
        codecs.lookup(encoding).name == "utf-8"
    if encoding is not None and not utf8:
        values = [v.encode(encoding, errors) if isinstance(v, str) else v
                  for v in values]
    return stridecipher._stridecipher._encipher_each(values, stride, hex,
                                                     lines, utf8)


def encipher_bag(lines: Any, stride: SupportsIndex, *, hex: bool = False,
                 encoding: str = "utf-8", errors: str = "strict") -> Any:
    """A Dask bag of lines enciphered as the lines of a file: for each, the
    bytes that `stridecipher -a -s STRIDE [-x]` writes for it, so that
    joined in order they are what it writes for the whole file. A line of
    more than LINE_MAX bytes gives several records.

    Read the lines as they are, with their newlines, and only split at
    "\\n": dask.bag.read_text(paths, linedelimiter="\\n"). Its default reads
    "\\r\\n" and a lone "\\r" as "\\n", which the command does not. str lines
    are encoded with encoding and errors, as read_text decoded them; bytes
    are taken as they are. Each partition is enciphered in one call, the
    GIL released. An encoding that marks its start (utf-8-sig, utf-16)
    would mark each line's: ValueError."""
    stride = check_stride(stride)
    hex = check_hex(hex)
    if not hasattr(lines, "map_partitions"):
        raise TypeError(f"lines must be a Dask bag (dask.bag.read_text), not "
                        f"{type(lines).__name__!r}; for bytes in memory, "
                        f"stridecipher.encipher_lines")
    if "".encode(encoding, errors):
        raise ValueError(f"{encoding} begins each line with a byte order "
                         f"mark; name one without (utf-16-le, utf-8)")
    return lines.map_partitions(_encipher_partition, stride, hex, True,
                                encoding, errors)


def _first_refused(values: Sequence[object]) -> object:
    """The first of values that is not bytes-like nor missing, as
    _encipher_each takes them without text: a str, or what has no buffer
    of one run; None where there is none."""
    for value in values:
        if value is None or isinstance(value, bytes) or \
                (isinstance(value, float) and math.isnan(value)):
            continue
        if isinstance(value, str):
            return value
        try:
            if not memoryview(value).c_contiguous:  # type: ignore[arg-type]
                return value
        except (TypeError, ValueError):  # no buffer, or a released one
            return value
    return None


def encipher_column(column: Any, stride: SupportsIndex, *, hex: bool = False,
                    encoding: Optional[str] = None,
                    errors: str = "strict") -> Any:
    """A pandas or Dask series enciphered a value at a time: each value one
    record, as stridecipher.encipher takes it (its first LINE_MAX bytes; a
    newline is a byte like another), and its output the value of the same
    row. A missing value (None, NaN, pd.NA) stays missing, as None.

    Values are bytes-like; str values are refused with TypeError unless
    encoding names how to make their bytes ("utf-8"). Each partition is
    enciphered in one call, the GIL released, at millions of rows a
    second. A Dask series gives a Dask series, of object dtype."""
    stride = check_stride(stride)
    hex = check_hex(hex)
    if hasattr(column, "map_partitions"):
        return column.map_partitions(encipher_column, stride, hex=hex,
                                     encoding=encoding, errors=errors,
                                     meta=(column.name, object))
    import pandas

    if not isinstance(column, pandas.Series):
        raise TypeError(f"column must be a pandas or Dask series, not "
                        f"{type(column).__name__!r}")
    values = column.tolist()
    if column.hasnans:
        values = [None if value is pandas.NA else value for value in values]
    try:
        outputs = _encipher_partition(values, stride, hex, False, encoding,
                                      errors)
    except TypeError as error:
        if encoding is None and isinstance(_first_refused(values), str) and \
                not str(error).startswith("hex "):
            raise TypeError("the column holds str values: name the encoding "
                            "of their bytes, as encipher_column(column, "
                            "stride, encoding=\"utf-8\")") from None
        raise
    return pandas.Series(outputs, index=column.index, name=column.name,
                         dtype=object)
