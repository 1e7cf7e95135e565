#include "compact.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bytes.h"
#include "cipher.h"

namespace {

using namespace std::string_literals;

// What every compactor must make of line: delSpaces of its bytes before the
// first zero byte.
std::string plainCompaction(const std::string& line) {
  std::string compacted(line.size() + 1, '\0');
  delSpaces(line.c_str(), compacted.data());
  return compacted.substr(0, std::strlen(compacted.c_str()));
}

// Runs compact on line from a buffer of exactly its size, so that a read past
// its end is caught by the sanitizers; checks that nothing is written beyond
// the slack.
std::string compactWith(CompactFunction compact, const std::string& line) {
  const std::vector<char> source(line.begin(), line.end());
  std::string text(line.size() + kCompactSlack + 16, '\x7f');
  const std::size_t count = compact(source.data(), source.size(), text.data());
  EXPECT_EQ(std::string(16, '\x7f'), text.substr(line.size() + kCompactSlack))
      << "written past the slack";
  return text.substr(0, count);
}

// A line of length bytes drawn from bytes, pseudo-random but the same on
// every run.
std::string lineOf(std::size_t length, const std::string& bytes,
                   std::uint32_t seed) {
  std::string line;
  for (std::size_t i = 0; i < length; ++i) {
    seed = seed * 1664525 + 1013904223;
    line += bytes[(seed >> 16) % bytes.size()];
  }
  return line;
}

std::vector<std::string> sampleLines() {
  std::vector<std::string> lines = {
      "HELLO WORLD",        "  A  B  ", "\tA\tB\r\n",
      "\xA0 \x80\xFF \x01", "AB\0 CD"s, "\0ABC"s,
  };
  // Every length around the widths the compactors work in, of every kind of
  // mix: no spaces, only spaces, alternating, random with high bytes, and a
  // zero byte late in the line.
  for (std::size_t length = 0; length <= 200; ++length) {
    const auto seed = static_cast<std::uint32_t>(length);
    lines.push_back(std::string(length, 'x'));
    lines.push_back(std::string(length, ' '));
    lines.push_back(lineOf(length, "a ", seed));
    lines.push_back(lineOf(length, "abcdefgh  \xA0\xFF\t", seed));
    std::string zero = lineOf(length, "ab ", seed);
    if (length > 0) zero[length * 3 / 4] = '\0';
    lines.push_back(zero);
  }
  lines.push_back(lineOf(10000, "abcdefgh  ", 7));
  lines.push_back(lineOf(10000, "a", 7) + "\0 b"s);
  return lines;
}

TEST(Compactors, EveryOneThisProcessorRunsMatchesDelSpaces) {
  const std::vector<std::string> lines = sampleLines();
  ASSERT_TRUE(kCompactors[0].supported()) << "the portable one always runs";
  for (std::size_t i = 0; i < kCompactorCount; ++i) {
    const Compactor& compactor = kCompactors[i];
    if (!compactor.supported()) {
      std::printf("not run here: %s\n", compactor.name);
      continue;
    }
    for (const std::string& line : lines) {
      ASSERT_TRUE(bytesEqual(plainCompaction(line),
                             compactWith(compactor.compact, line)))
          << compactor.name << ", line of " << line.size() << " bytes:\n"
          << hexDump(line, 0, 256);
    }
  }
}

TEST(Compactors, TheFastestIsOneThisProcessorRuns) {
  const CompactFunction fastest = fastestCompactor();
  bool found = false;
  for (std::size_t i = 0; i < kCompactorCount; ++i) {
    if (kCompactors[i].compact != fastest) continue;
    found = kCompactors[i].supported();
    for (std::size_t j = i + 1; j < kCompactorCount; ++j)
      EXPECT_FALSE(kCompactors[j].supported())
          << "faster: " << kCompactors[j].name;
  }
  EXPECT_TRUE(found);
}

}  // namespace
