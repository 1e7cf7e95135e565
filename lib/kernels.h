// The records path's compaction and scatter, whose inner loops come in
// variants for the instruction sets a processor may have: the compaction of
// a line, and the scatter passes over the output positions that go out.
#ifndef STRIDECIPHER_KERNELS_H_
#define STRIDECIPHER_KERNELS_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "grammar.h"

namespace stridecipher {

// How far past the bytes it keeps a compaction may write.
constexpr std::size_t kCompactSlack = 64;

// A compaction, the text of grammar.h: copies the bytes of line[0, size) that
// come before its first newline or zero byte, without the space characters
// (0x20), to text in their order; returns how many it copied, and sets stop to
// the index of that newline or zero byte, or to size where there is none. text
// must not overlap line and must have room for size + kCompactSlack bytes; past
// the bytes copied it may write anything.
using CompactFunction = std::size_t (*)(const char* line, std::size_t size,
                                        char* text, std::size_t& stop);

// How far past a text's end the scatter may read: the bytes there must be
// readable, whatever they hold. A short text's is read in vectors that
// cover the whole head.
constexpr std::size_t kScatterSlack = 128;

// The scatter passes of short strides: runs the passes of strides stride,
// stride + 1, ..., stride + count - 1 (all below limit, which is at most
// kOutputLength and length) over a text of the given length, writing their
// positions below limit into head, which holds zero bytes; returns the read
// cursor after them. The positions from limit to length take characters
// too, without being written. text must be readable kScatterSlack bytes
// past length.
using ScatterPassesFunction = std::size_t (*)(std::size_t stride,
                                              std::size_t count,
                                              std::size_t limit,
                                              const char* text,
                                              std::size_t length, char* head);

// The strides whose scatter of a short text is gathered through a map: 1
// to kMappedStrides. (From 16 on, the passes are few and short enough to
// run.)
constexpr std::size_t kMappedStrides = 15;

// The scatter of a stride from 1 to kMappedStrides over a text of 1 to
// kOutputLength bytes, readable kScatterSlack bytes past its length, as one
// gather: writes into head, for each position below length, the text's byte
// at the index that kTakenByPass and kStrideMaps give, and zero bytes from
// length to kOutputLength.
using MappedScatterFunction = void (*)(std::size_t stride, std::size_t length,
                                       const char* text, char* head);

// The kernels for one instruction set.
struct Kernels {
  const char* name;
  bool (*supported)();  // whether this processor runs them
  CompactFunction compact;
  ScatterPassesFunction scatterPasses;
  MappedScatterFunction scatterMapped;
};

// Every set of kernels built in: the portable one first, faster ones after.
extern const Kernels kKernels[];
extern const std::size_t kKernelCount;

// The fastest kernels that this processor runs. It asks the processor, so a
// caller asks once and keeps the answer.
const Kernels& fastestKernels();

// The variable of the environment that names the set to run in place of
// the fastest, for tests and benchmarks.
constexpr const char* kKernelsVariable = "STRIDECIPHER_KERNELS";

// What looking for a set by its name found.
enum class KernelsFound { kFound, kUnknown, kUnsupported };

// Looks for the set named name; where this processor runs it, sets kernels
// to it.
KernelsFound findKernels(const char* name, const Kernels*& kernels);

// The kernels to run: the set that STRIDECIPHER_KERNELS names, where it
// names one that this processor runs, else the fastest that it runs. It asks
// the processor, so a caller asks once and keeps the answer.
const Kernels& chooseKernels();

// Copies the non-space bytes of src[0, length) to dst, one at a time and
// without looking for a zero byte; returns how many. Writes dst only at
// positions up to the count it returns.
std::size_t copyNonSpaces(const char* src, std::size_t length, char* dst);

// How many characters the passes of steps first to last take from a text of
// the given length (at least 1): the sum of ceil(length / step), counted a
// run of equal quotients at a time, so the cost does not grow with the
// number of passes.
std::size_t countTaken(std::size_t first, std::size_t last, std::size_t length);

// Which pass of a stride from 1 to kMappedStrides writes each position last,
// and the how-manieth of its characters that is: the same for every length.
// A position that no pass writes has the pass of the stride itself, and 0.
// Rounded up to vectors that cover the head; and the positions that some
// pass writes, a bit each.
struct StrideMap {
  std::uint8_t pass[128];
  std::uint8_t quotient[128];
  std::uint64_t written[2];
};

// The maps of each stride, by stride.
extern const std::array<StrideMap, kMappedStrides + 1> kStrideMaps;

// For each stride from 1 to kMappedStrides and length from 1 to
// kOutputLength: for each pass p of the stride, the characters that the
// passes before it take, and, as the stride's own, the length. So the
// text's index of the character at a position q below the length is
// taken[map.pass[q]] + map.quotient[q], which is the length, past the text,
// for a position that no pass writes.
struct TakenByPass {
  std::uint8_t taken[kMappedStrides + 1][kOutputLength + 1][16];
};
extern const TakenByPass kTakenByPass;

// Writes into head the kOutputLength bytes that scatterText(stride, text,
// output) leaves in positions 0 to kOutputLength - 1 of an output buffer of
// zero bytes, given text's length (at most kTextCapacity - 1). text must be
// readable kScatterSlack bytes past its length, and need not be
// zero-terminated; head may lie in those bytes, from text + length on. A
// stride up to kMappedStrides over a text of at most kOutputLength bytes is
// gathered through its map; else the passes of short strides are run by the
// kernels' scatterPasses, and the others, which write only position 0 below
// kOutputLength, are counted, so the cost does not grow with the text's
// length.
void scatterHeadByPasses(const Kernels& kernels, std::int32_t stride,
                         const char* text, std::size_t length, char* head);
inline void scatterHead(const Kernels& kernels, std::int32_t stride,
                        const char* text, std::size_t length, char* head) {
  const auto passes = static_cast<std::size_t>(stride);
  if (stride >= 1 && passes <= kMappedStrides && passes <= length &&
      length <= kOutputLength) {
    kernels.scatterMapped(passes, length, text, head);
  } else {
    scatterHeadByPasses(kernels, stride, text, length, head);
  }
}

}  // namespace stridecipher

#endif  // STRIDECIPHER_KERNELS_H_
