// The enciphering core: space removal and the stride scatter. Pure functions
// over buffers that the caller owns; no I/O, no allocation.
#ifndef STRIDECIPHER_CIPHER_H_
#define STRIDECIPHER_CIPHER_H_

#include <cstddef>
#include <cstdint>

#include "grammar.h"  // kTextCapacity, kOutputLength

namespace stridecipher {

// Copies the zero-terminated text src into dst without its space characters
// (0x20), keeping every other byte in order, and zero-terminates dst. dst must
// not overlap src and must hold strlen(src) + 1 bytes; its bytes after the
// terminating zero are left as they were.
void delSpaces(const char* src, char* dst);

// Scatters the zero-terminated text (at most kTextCapacity - 1 bytes) over
// output in `stride` passes. Pass p (p = 0, 1, ..., stride - 1) writes the
// positions 0, stride + p, 2 * (stride + p), ... below the text's length, each
// with the next character of the text, continuing where the previous pass
// stopped. A character taken from at or past the text's end is a zero byte. A
// stride of 0 or less, or an empty text, writes nothing. Only positions below
// the text's length are written.
void scatterText(std::int32_t stride, const char* text, char* output);

}  // namespace stridecipher

#endif  // STRIDECIPHER_CIPHER_H_
