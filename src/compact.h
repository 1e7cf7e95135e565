// Compaction of a line: its bytes before the first zero byte, without their
// spaces, many bytes at a time where the processor allows.
#ifndef STRIDECIPHER_COMPACT_H_
#define STRIDECIPHER_COMPACT_H_

#include <cstddef>

// How far past the bytes it keeps a compactor may write.
constexpr std::size_t kCompactSlack = 64;

// A compaction: copies the bytes of line[0, length) that come before its
// first zero byte, without the space characters (0x20), to text in their
// order; returns how many it copied. text must not overlap line and must have
// room for length + kCompactSlack bytes; past the bytes copied it may write
// anything.
using CompactFunction = std::size_t (*)(const char* line, std::size_t length,
                                        char* text);

// One way of compacting, with the instructions it needs.
struct Compactor {
  const char* name;
  bool (*supported)();  // whether this processor runs it
  CompactFunction compact;
};

// Every compactor built in: the portable one first, faster ones after it.
extern const Compactor kCompactors[];
extern const std::size_t kCompactorCount;

// The fastest compactor that this processor runs. It asks the processor, so
// a caller asks once and keeps the answer.
CompactFunction fastestCompactor();

// Copies the non-space bytes of src[0, length) to dst, one at a time and
// without looking for a zero byte; returns how many. Writes dst only at
// positions up to the count it returns.
std::size_t copyNonSpaces(const char* src, std::size_t length, char* dst);

#endif  // STRIDECIPHER_COMPACT_H_
