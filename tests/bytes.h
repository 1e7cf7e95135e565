// Byte-exact comparison for tests: on a mismatch, both sides as hex dumps
// around the first difference.
#ifndef STRIDECIPHER_TESTS_BYTES_H_
#define STRIDECIPHER_TESTS_BYTES_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace stridecipher {

// Formats the 16-byte rows of bytes that overlap [begin, end) as xxd does:
// offset, the bytes in hex, the printable ones as text.
inline std::string hexDump(const std::string& bytes, std::size_t begin = 0,
                           std::size_t end = std::string::npos) {
  end = std::min(end, bytes.size());
  std::string dump;
  for (std::size_t row = begin / 16 * 16; row < end; row += 16) {
    char hex[24];
    (void)std::snprintf(hex, sizeof hex, "%08zx:", row);
    std::string line = hex;
    std::string text;
    for (std::size_t i = row; i < row + 16; ++i) {
      if (i % 2 == 0) line += ' ';
      if (i >= bytes.size()) {
        line += "  ";
        continue;
      }
      const auto byte = static_cast<unsigned char>(bytes[i]);
      (void)std::snprintf(hex, sizeof hex, "%02x", byte);
      line += hex;
      text += byte >= 0x20 && byte < 0x7f ? static_cast<char>(byte) : '.';
    }
    dump.append(line).append("  ").append(text).append("\n");
  }
  return dump;
}

// Passes when actual holds exactly the bytes of expected.
inline ::testing::AssertionResult bytesEqual(const std::string& expected,
                                             const std::string& actual) {
  if (expected == actual) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() &&
         expected[at] == actual[at])
    ++at;
  const std::size_t begin = at < 64 ? 0 : at - 64;
  const std::size_t end = at + 64;
  return ::testing::AssertionFailure()
         << "first difference at offset " << at << "\nexpected ("
         << expected.size() << " bytes):\n"
         << hexDump(expected, begin, end) << "actual (" << actual.size()
         << " bytes):\n"
         << hexDump(actual, begin, end);
}

}  // namespace stridecipher

#endif  // STRIDECIPHER_TESTS_BYTES_H_
