#include "kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "cipher.h"
#include "model.h"

namespace stridecipher {
namespace {

using namespace std::string_literals;

// A compaction's result: the bytes it copied, and where it stopped.
struct Compaction {
  std::string text;
  std::size_t stop;
};

// What every compaction must make of line: its bytes before the first
// newline or zero byte without spaces, and the index of that byte.
Compaction plainCompaction(const std::string& line) {
  const std::size_t stop =
      std::min({line.find('\n'), line.find('\0'), line.size()});
  return {compactModel(line.substr(0, stop)), stop};
}

// Each kernel set has tests of its own: a set this processor cannot run is
// skipped, and reported so.
class KernelSet : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (!kernels().supported())
      GTEST_SKIP() << kernels().name << " does not run on this processor";
  }
  static const Kernels& kernels() { return kKernels[GetParam()]; }
};

INSTANTIATE_TEST_SUITE_P(Kernels, KernelSet,
                         ::testing::Range<std::size_t>(0, kKernelCount),
                         [](const ::testing::TestParamInfo<std::size_t>& set) {
                           return std::string(kKernels[set.param].name);
                         });

// Runs compact on line from a buffer of exactly its size, so that a read past
// its end is caught by the sanitizers; checks that nothing is written beyond
// the slack.
Compaction compactWith(CompactFunction compact, const std::string& line) {
  const std::vector<char> source(line.begin(), line.end());
  std::string text(line.size() + kCompactSlack + 16, '\x7f');
  std::size_t stop = 0;
  const std::size_t count =
      compact(source.data(), source.size(), text.data(), stop);
  EXPECT_EQ(std::string(16, '\x7f'), text.substr(line.size() + kCompactSlack))
      << "written past the slack";
  return {text.substr(0, count), stop};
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
  // Every length around the widths the compactions work in, of every kind of
  // mix: no spaces, only spaces, alternating, random with high bytes, and a
  // zero byte or a newline late in the line.
  for (std::size_t length = 0; length <= 200; ++length) {
    const auto seed = static_cast<std::uint32_t>(length);
    lines.push_back(std::string(length, 'x'));
    lines.push_back(std::string(length, ' '));
    lines.push_back(lineOf(length, "a ", seed));
    lines.push_back(lineOf(length, "abcdefgh  \xA0\xFF\t", seed));
    for (char stop : {'\0', '\n'}) {
      std::string stopped = lineOf(length, "ab ", seed);
      if (length > 0) stopped[length * 3 / 4] = stop;
      lines.push_back(stopped);
    }
  }
  lines.push_back(lineOf(10000, "abcdefgh  ", 7));
  lines.push_back(lineOf(10000, "a", 7) + "\0 b"s);
  lines.push_back(lineOf(10000, "ab ", 7) + "\n b"s);
  return lines;
}

TEST_P(KernelSet, CompactsUpToTheLinesEnd) {
  for (const std::string& line : sampleLines()) {
    const Compaction expected = plainCompaction(line);
    const Compaction actual = compactWith(kernels().compact, line);
    ASSERT_TRUE(bytesEqual(expected.text, actual.text))
        << "line of " << line.size() << " bytes:\n"
        << hexDump(line, 0, 256);
    ASSERT_EQ(expected.stop, actual.stop)
        << "line of " << line.size() << " bytes:\n"
        << hexDump(line, 0, 256);
  }
}

// What scatterHead must write: the first kOutputLength bytes that
// scatterText leaves in an output buffer of zero bytes.
std::string scatteredHead(std::int32_t stride, const std::string& text) {
  std::string buffer(kTextCapacity, '\0');
  buffer.replace(0, text.size(), text);
  std::string output(kTextCapacity, '\0');
  scatterText(stride, buffer.c_str(), output.data());
  return output.substr(0, kOutputLength);
}

// Runs scatterHead with the kernels on text, from a buffer of exactly its
// length and the slack that the scatter may read, so that a read past them
// is caught by the sanitizers, into a head that starts with other bytes
// than zeros. The slack holds letters, no zero after the text, which a
// scatter that took them would show.
std::string head(const Kernels& kernels, std::int32_t stride,
                 const std::string& text) {
  std::vector<char> source(text.begin(), text.end());
  source.resize(text.size() + kScatterSlack, 'Z');
  std::string head(kOutputLength, '.');
  scatterHead(kernels, stride, source.data(), text.size(), head.data());
  return head;
}

// A text of length letters, none of them a zero byte.
std::string letters(std::size_t length) {
  return lineOf(length, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
                static_cast<std::uint32_t>(length));
}

TEST_P(KernelSet, ScattersTheHeadAsScatterTextDoesOnEveryShortText) {
  // Every stride and length that the maps take, and all around them.
  for (std::size_t length = 0; length <= 250; ++length) {
    const std::string text = letters(length);
    for (std::int32_t stride = -2; stride <= 260; ++stride) {
      ASSERT_TRUE(bytesEqual(scatteredHead(stride, text),
                             head(kernels(), stride, text)))
          << "stride " << stride << ", length " << length;
    }
  }
}

TEST_P(KernelSet, ScattersTheHeadAsScatterTextDoesOnLongTexts) {
  // Every length and stride the passes have a different shape at, then
  // lengths and strides spread over their whole range.
  std::vector<std::pair<std::size_t, std::int32_t>> cases;
  for (std::size_t length : {101U, 199U, 200U, 1000U, 9999U, 10000U}) {
    for (std::int32_t stride :
         {1,   2,   3,    7,    50,   99,   100,  101,   150,   199,
          200, 333, 4000, 4999, 5000, 9998, 9999, 10000, 10001, INT32_MAX}) {
      cases.emplace_back(length, stride);
    }
  }
  std::uint32_t seed = 1;
  auto next = [&seed] { return seed = seed * 1664525 + 1013904223; };
  for (int i = 0; i < 300; ++i) {
    const std::size_t length = 100 + next() % 9901;
    cases.emplace_back(length, static_cast<std::int32_t>(1 + next() % length));
  }
  for (const auto& [length, stride] : cases) {
    const std::string text = letters(length);
    EXPECT_TRUE(
        bytesEqual(scatteredHead(stride, text), head(kernels(), stride, text)))
        << "stride " << stride << ", length " << length;
  }
}

TEST(Kernels, TheFastestAreTheLastThisProcessorRuns) {
  ASSERT_TRUE(kKernels[0].supported()) << "the portable set runs anywhere";
  std::size_t last = 0;
  for (std::size_t i = 0; i < kKernelCount; ++i) {
    if (kKernels[i].supported()) last = i;
  }
  EXPECT_EQ(&kKernels[last], &fastestKernels());
}

}  // namespace
}  // namespace stridecipher
