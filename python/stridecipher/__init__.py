"""Encipher lines by scattering their characters in stride passes.

A record is a stride and a line. Its output is the line without its
spaces, a newline, and 100 bytes over which that text is scattered in
stride passes; with hex=True, those 100 bytes are written as 200 lowercase
hex digits and a newline. That is what the stridecipher command writes.

Every function takes any bytes-like object (bytes, bytearray, memoryview,
mmap) and reads it in place; one that takes long (all but encipher, whose
one record costs less than letting the GIL go) releases the GIL while it
counts or enciphers, so threads run side by side, and the buffer must
not change meanwhile. A str is refused with TypeError,
as hashlib refuses it: encode it first; a released memoryview or a closed
mmap raises its own ValueError, as bytes() does. A stride is an int from
-2**31 to 2**31 - 1, or any integer that operator.index takes (numpy's
int64): another type, a bool or numpy's bool_ too, raises TypeError,
another value ValueError; any other exception of its __index__ passes as
it is.

  encipher(line, stride)        one record
  encipher_lines(data, stride)  every line a record, as stridecipher -a -s
  encipher_records(data)        records with their strides, as stridecipher -a
  output_size(data, stride)     the size of what those two return
  Encipherer(stride)            records fed a piece at a time
  LINE_MAX                      the most bytes of a line that one record takes

stridecipher.cluster enciphers files of lines on a Dask cluster, and
Dask's bags of lines and dataframe columns; importing stridecipher imports
no Dask.
"""

from ._stridecipher import (
    LINE_MAX,
    Encipherer,
    __version__,
    encipher,
    encipher_lines,
    encipher_records,
    output_size,
)

__all__ = [
    "LINE_MAX",
    "Encipherer",
    "__version__",
    "encipher",
    "encipher_lines",
    "encipher_records",
    "output_size",
]
