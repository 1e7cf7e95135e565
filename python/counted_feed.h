// The check of a whole call: its output counted, then made, each in a pass
// of its own over a buffer that a caller's other thread may change between.
#ifndef STRIDECIPHER_PYTHON_COUNTED_FEED_H_
#define STRIDECIPHER_PYTHON_COUNTED_FEED_H_

#include <cstddef>

#include "stridecipher.h"

namespace stridecipher {

// Whether a feed of all in_size bytes of an input, into room bytes that
// stridecipher_stream_output_size counted for it with last, gave exactly
// that output: it returned status, took in_used and gave out_used. Where
// the input changed between the count and the feed, it did not: a record
// less leaves room unused, and a record more is held by the stream, which
// then has not ended (last) or holds output still.
inline bool gaveCountedOutput(const stridecipher_stream* stream, int status,
                              std::size_t in_used, std::size_t in_size,
                              std::size_t out_used, std::size_t room,
                              bool last) {
  if (in_used != in_size || out_used != room) return false;
  return last ? status == 1
              : stridecipher_stream_output_size(stream, nullptr, 0, 0) == 0;
}

}  // namespace stridecipher

#endif  // STRIDECIPHER_PYTHON_COUNTED_FEED_H_
