// The sizes that every part of the cipher shares.
#ifndef STRIDECIPHER_SIZES_H_
#define STRIDECIPHER_SIZES_H_

#include <cstddef>

namespace stridecipher {

// Size of every text buffer: a text of at most 10000 bytes and its zero.
constexpr std::size_t kTextCapacity = 10001;

// Number of output-buffer bytes that a run writes out.
constexpr std::size_t kOutputLength = 100;

}  // namespace stridecipher

#endif  // STRIDECIPHER_SIZES_H_
