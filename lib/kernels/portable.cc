// The kernels for any processor: a byte at a time.
#include <cstring>

#include "grammar.h"
#include "kernels.h"
#include "kernels/sets.h"

namespace stridecipher {

// Plain loops compact a line into text and scatter text into the head, either by running the
// passes in order or by looking up each position's final byte in precomputed maps.
std::size_t compactPortable(const char* line, std::size_t size, char* text,
                            std::size_t& stop) {
  stop = size;
  if (size == 0) return 0;  // line may then be null, which memchr refuses
  if (const void* newline = std::memchr(line, '\n', stop))
    stop = static_cast<std::size_t>(static_cast<const char*>(newline) - line);
  // Searches only the bytes before any newline found, so stop ends at whichever of the two comes
  // first.
  if (const void* zero = std::memchr(line, '\0', stop))
    stop = static_cast<std::size_t>(static_cast<const char*>(zero) - line);
  return copyNonSpaces(line, stop, text);
}

void scatterMappedPortable(std::size_t stride, std::size_t length,
                           const char* text, char* head) {
  const std::uint8_t* taken = kTakenByPass.taken[stride][length];
  const StrideMap& map = kStrideMaps[stride];
  for (std::size_t pos = 0; pos < length; ++pos) {
    const std::size_t index = taken[map.pass[pos]] + map.quotient[pos];
    // A position that no pass writes gets the length itself as its index (the stride's own entry
    // plus 0), hence a zero byte.
    head[pos] = index < length ? text[index] : '\0';
  }
  std::memset(head + length, 0, kOutputLength - length);
}

std::size_t scatterPassesPortable(std::size_t stride, std::size_t count,
                                  std::size_t limit, const char* text,
                                  std::size_t length, char* head) {
  std::size_t next = 0;
  // Later passes overwrite earlier ones, so steps must run in ascending order.
  for (std::size_t step = stride; step < stride + count; ++step) {
    for (std::size_t pos = 0; pos < limit; pos += step)
      head[pos] = text[next++];
    // With limit 10, step 3 and length 20, the loop takes 4 characters and this skips 3, making
    // ceil(20 / 3) = 7.
    next += countTakenPast(limit, step, length);
  }
  return next;
}

}  // namespace stridecipher
