// The records path's compaction and scatter, whose inner loops come in
// variants for the instruction sets a processor may have: the compaction of
// a line, and the scatter passes over the output positions that go out.
#ifndef STRIDECIPHER_KERNELS_H_
#define STRIDECIPHER_KERNELS_H_

#include <cstddef>
#include <cstdint>

// How far past the bytes it keeps a compaction may write.
constexpr std::size_t kCompactSlack = 64;

// A compaction: copies the bytes of line[0, size) that come before its
// first newline or zero byte, without the space characters (0x20), to text
// in their order; returns how many it copied, and sets stop to the index of
// that newline or zero byte, or to size where there is none. text must not
// overlap line and must have room for size + kCompactSlack bytes; past the
// bytes copied it may write anything.
using CompactFunction = std::size_t (*)(const char* line, std::size_t size,
                                        char* text, std::size_t& stop);

// The scatter passes of short strides: runs the passes of strides stride,
// stride + 1, ..., stride + count - 1 (all below limit, which is at most
// kOutputLength and length) over a text of the given length, writing their
// positions below limit into head, which holds zero bytes; returns the read
// cursor after them. The positions from limit to length take characters
// too, without being written.
using ScatterPassesFunction = std::size_t (*)(std::size_t stride,
                                              std::size_t count,
                                              std::size_t limit,
                                              const char* text,
                                              std::size_t length, char* head);

// The kernels for one instruction set.
struct Kernels {
  const char* name;
  bool (*supported)();  // whether this processor runs them
  CompactFunction compact;
  ScatterPassesFunction scatterPasses;
};

// Every set of kernels built in: the portable one first, faster ones after.
extern const Kernels kKernels[];
extern const std::size_t kKernelCount;

// The fastest kernels that this processor runs. It asks the processor, so a
// caller asks once and keeps the answer.
const Kernels& fastestKernels();

// Copies the non-space bytes of src[0, length) to dst, one at a time and
// without looking for a zero byte; returns how many. Writes dst only at
// positions up to the count it returns.
std::size_t copyNonSpaces(const char* src, std::size_t length, char* dst);

// How many characters the passes of steps first to last take from a text of
// the given length (at least 1): the sum of ceil(length / step), counted a
// run of equal quotients at a time, so the cost does not grow with the
// number of passes.
std::size_t countTaken(std::size_t first, std::size_t last, std::size_t length);

// Writes into head the kOutputLength bytes that scatterText(stride, text,
// output) leaves in positions 0 to kOutputLength - 1 of an output buffer of
// zero bytes, given text's length (at most kTextCapacity - 1); text need not
// be zero-terminated. The passes of short strides are run by scatterPasses;
// the others, which write only position 0 below kOutputLength, are counted,
// so the cost does not grow with the text's length.
void scatterHead(ScatterPassesFunction scatterPasses, std::int32_t stride,
                 const char* text, std::size_t length, char* head);

#endif  // STRIDECIPHER_KERNELS_H_
