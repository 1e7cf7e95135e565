#include "cipher.h"

#include <cstring>

void delSpaces(const char* src, char* dst) {
  const std::size_t length = std::strlen(src);
  std::size_t kept = 0;
  // Every byte is stored; only a non-space one moves the end on, so a space
  // is overwritten by the byte that follows it. No branch per byte, and
  // unrolled, eight bytes share one loop test.
#pragma GCC unroll 8
  for (std::size_t i = 0; i < length; ++i) {
    dst[kept] = src[i];
    kept += static_cast<std::size_t>(src[i] != ' ');
  }
  dst[kept] = '\0';
}

void scatterText(std::int32_t stride, const char* text, char* output) {
  const std::size_t length = std::strlen(text);
  if (stride <= 0 || length == 0) return;
  const auto passes = static_cast<std::size_t>(stride);
  if (passes > length) {
    // Every stride is longer than the text, so each pass writes position 0
    // only, taking one character. The last pass takes the character at index
    // passes - 1 >= length: the terminating zero, or a zero past it.
    output[0] = '\0';
    return;
  }
  // With passes <= length the passes together take at most length characters
  // (the sum of ceil(length / (passes + p)) over p never exceeds length; the
  // unit tests check it for every length up to 10000), so the read cursor
  // stays within the text.
  std::size_t next = 0;
  for (std::size_t pass = 0; pass < passes; ++pass) {
    const std::size_t step = passes + pass;
    for (std::size_t pos = 0; pos < length; pos += step) {
      output[pos] = text[next++];
    }
  }
}
