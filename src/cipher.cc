#include "cipher.h"

#include <algorithm>
#include <cstring>

#include "compact.h"

namespace {

// How many characters the passes of strides first to last take from a text
// of the given length: the sum of ceil(length / step). As ceil(length / step)
// is (length - 1) / step + 1, and (length - 1) / step keeps its value from a
// step up to (length - 1) / ((length - 1) / step), the steps are counted a
// run of equal quotients at a time.
std::size_t countTaken(std::size_t first, std::size_t last,
                       std::size_t length) {
  std::size_t taken = 0;
  for (std::size_t step = first; step <= last;) {
    const std::size_t quotient = (length - 1) / step;
    if (quotient == 0) return taken + (last - step + 1);
    const std::size_t end = std::min(last, (length - 1) / quotient);
    taken += (quotient + 1) * (end - step + 1);
    step = end + 1;
  }
  return taken;
}

}  // namespace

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

void scatterHead(std::int32_t stride, const char* text, std::size_t length,
                 char* head) {
  std::memset(head, 0, kOutputLength);
  if (stride <= 0 || length == 0) return;
  const auto passes = static_cast<std::size_t>(stride);
  // Every stride longer than the text: position 0 ends as a zero byte.
  if (passes > length) return;
  const std::size_t limit = std::min(length, kOutputLength);
  std::size_t next = 0;  // the read cursor at the start of a pass
  std::size_t pass = 0;
  for (; pass < passes && passes + pass < limit; ++pass) {
    const std::size_t step = passes + pass;
    std::size_t taken = next;
    for (std::size_t pos = 0; pos < limit; pos += step)
      head[pos] = text[taken++];
    next += (length - 1) / step + 1;
  }
  if (pass == passes) return;
  // The remaining passes write position 0 alone below limit, so the last of
  // them decides it: it takes the character after all that the passes
  // before it took, which stays within the text as scatterText shows.
  next += countTaken(passes + pass, 2 * passes - 2, length);
  head[0] = text[next];
}
