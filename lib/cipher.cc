#include "cipher.h"

#include <cstring>

#include "kernels.h"

namespace stridecipher {

void delSpaces(const char* src, char* dst) {
  dst[copyNonSpaces(src, std::strlen(src), dst)] = '\0';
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

}  // namespace stridecipher
