// Tables that more than one kernel set uses: constants, built at compile
// time.
#ifndef STRIDECIPHER_KERNELS_TABLES_H_
#define STRIDECIPHER_KERNELS_TABLES_H_

#include <cstdint>

namespace stridecipher {

// For each mask of the bytes to keep among eight, the indices of those bytes
// packed from the low end, and how many there are.
struct ShuffleTable {
  std::uint64_t indices[256];
  std::uint8_t counts[256];
};

constexpr ShuffleTable makeShuffleTable() {
  ShuffleTable table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    unsigned count = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((mask >> bit & 1) != 0) {
        table.indices[mask] |= std::uint64_t{bit} << (8 * count);
        ++count;
      }
    }
    table.counts[mask] = static_cast<std::uint8_t>(count);
  }
  return table;
}

inline constexpr ShuffleTable kShuffles = makeShuffleTable();

}  // namespace stridecipher

#endif  // STRIDECIPHER_KERNELS_TABLES_H_
