#include "input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "memory_stream.h"
#include "model.h"

namespace stridecipher {
namespace {

using namespace std::string_literals;

// What the console flow's three reads make of some input.
struct Reads {
  std::int32_t stride;
  std::string line;  // every stored byte, zero bytes included
  std::string rest;  // what the source still holds afterwards
};

// The ways to read the line: into a buffer (no compaction), or through each
// compaction this processor runs.
std::vector<CompactFunction> lineReads() {
  std::vector<CompactFunction> reads = {nullptr};
  for (std::size_t i = 0; i < kKernelCount; ++i) {
    if (kKernels[i].supported()) reads.push_back(kKernels[i].compact);
  }
  return reads;
}

// The reads of the flow over source, through a block of block_size bytes;
// the line read into a buffer, or through compact.
Reads readAll(MemorySource& source, std::size_t block_size,
              CompactFunction compact, std::size_t capacity = 10001) {
  std::string block(block_size, '\0');
  Input in(source, block.data(), block.size());
  Reads reads{};
  reads.stride = in.readInt();
  in.skipByte();
  std::string line(capacity, '\xFF');
  if (compact != nullptr) {
    std::string text(capacity + kCompactSlack, '\xFF');
    reads.line =
        text.substr(0, in.readCompactLine(compact, text.data(), capacity));
  } else {
    const std::size_t stored = in.readLine(line.data(), capacity);
    EXPECT_EQ('\0', line[stored]) << "the line must be zero-terminated";
    reads.line = line.substr(0, stored);
  }
  in.returnUnread();
  reads.rest = source.rest();
  return reads;
}

// Holds actual to expected, whose line is compacted when compact is set.
void expectReads(const Reads& expected, const Reads& actual,
                 CompactFunction compact, const std::string& where) {
  EXPECT_EQ(expected.stride, actual.stride) << where;
  EXPECT_TRUE(bytesEqual(
      compact != nullptr ? compactModel(expected.line) : expected.line,
      actual.line))
      << where;
  EXPECT_TRUE(bytesEqual(expected.rest, actual.rest)) << where;
}

TEST(Input, ReadsTheStrideAByteAndALineAsTheFlowDoes) {
  const std::string x10000(10000, 'x');
  struct Case {
    std::string input;
    Reads expected;
  };
  const Case cases[] = {
      {"3\nHELLO WORLD\n", {3, "HELLO WORLD", ""}},
      {"3\nHELLO\nNEXT\n", {3, "HELLO", "NEXT\n"}},
      {"3 HELLO WORLD\n", {3, "HELLO WORLD", ""}},
      {"3   HI\n", {3, "  HI", ""}},
      {" \t\n\v\f\r42\nA", {42, "A", ""}},
      {"+7\nA\n", {7, "A", ""}},
      {"-7\nA\n", {-7, "A", ""}},
      {"007\nA\n", {7, "A", ""}},
      // A sign is consumed even with no digit after it.
      {"-\nA\n", {0, "A", ""}},
      {"+-5\nA\n", {0, "5", "A\n"}},
      // No number: the stride is 0 and the byte that stopped the read goes.
      {"x\nA\n", {0, "", "A\n"}},
      {"3a\nHELLO\n", {3, "", "HELLO\n"}},
      {"3\r\nHI\r\n", {3, "", "HI\r\n"}},
      {"", {0, "", ""}},
      {"  \n ", {0, "", ""}},
      {"5", {5, "", ""}},
      {"5\n", {5, "", ""}},
      {"1\nABC", {1, "ABC", ""}},
      {"1\nA\0B C\nD"s, {1, "A\0B C"s, "D"}},
      {"2147483647\n", {INT32_MAX, "", ""}},
      {"2147483648\n", {INT32_MAX, "", ""}},
      {"-2147483648\n", {INT32_MIN, "", ""}},
      {"-2147483649\n", {INT32_MIN, "", ""}},
      {"99999999999999999999999999 A\n", {INT32_MAX, "A", ""}},
      {"-99999999999999999999999999 A\n", {INT32_MIN, "A", ""}},
      {"1\n" + x10000 + "\nREST", {1, x10000, "REST"}},
      {"1\n" + x10000 + "y\n", {1, x10000, "y\n"}},
      {"1\n" + x10000, {1, x10000, ""}},
  };
  // Every boundary a reader may meet: sources that hand out a byte at a
  // time, a few, or all at once, into blocks that hold a few bytes, more than
  // a line, or much more; lines read into a buffer, and through a
  // compaction.
  for (std::size_t chunk : {1U, 2U, 3U, 7U, 4096U, 1U << 20}) {
    for (std::size_t block : {5U, 16384U, 1U << 17}) {
      for (CompactFunction compact : lineReads()) {
        for (const Case& c : cases) {
          MemorySource source(c.input, chunk);
          expectReads(c.expected, readAll(source, block, compact), compact,
                      "input " + c.input.substr(0, 40) + ", chunk " +
                          std::to_string(chunk) + ", block " +
                          std::to_string(block) +
                          (compact != nullptr ? ", compacted" : ""));
        }
      }
    }
  }
}

TEST(Input, StopsALineAtTheCapacity) {
  struct Case {
    std::string input;
    std::size_t chunk;
    Reads expected;
  };
  const Case cases[] = {
      {"1\nABCDE\n", 2, {1, "ABC", "DE\n"}},
      {"1\nABCDE\n", 64, {1, "ABC", "DE\n"}},
      {"1\nABC\nD", 2, {1, "ABC", "D"}},
      {"1\nABC\nD", 64, {1, "ABC", "D"}},
  };
  for (const Case& c : cases) {
    for (CompactFunction compact : lineReads()) {
      MemorySource source(c.input, c.chunk);
      expectReads(c.expected, readAll(source, 64, compact, 4), compact,
                  c.input + ", chunk " + std::to_string(c.chunk));
    }
  }
}

TEST(Input, SkipsWhiteSpaceAndTellsWhetherAByteIsLeft) {
  struct Case {
    std::string input;
    bool byte_left;
    std::string rest;
  };
  const Case cases[] = {
      {"", false, ""},
      {" \t\n\v\f\r", false, ""},
      {" \n x\n", true, "x\n"},
      {"\0"s, true, "\0"s},
  };
  for (const Case& c : cases) {
    MemorySource source(c.input, 1);
    char block[4];
    Input in(source, block, sizeof block);
    EXPECT_EQ(c.byte_left, in.skipWhiteSpace()) << '"' << c.input << '"';
    EXPECT_EQ(c.byte_left, in.hasByte()) << '"' << c.input << '"';
    in.returnUnread();
    EXPECT_TRUE(bytesEqual(c.rest, source.rest())) << '"' << c.input << '"';
  }
}

// A failed read ends the input as its end does, and is kept; the end alone
// is no error. Whether it failed before any byte came stays known once the
// unread bytes are handed back, as a run's record does it.
TEST(Input, EndsAtAFailedReadAndKeepsItsError) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t fail_at;
    int error;
    std::int32_t stride;
    const char* line;
    bool failed_at_start;
  };
  const Case cases[] = {
      {"a read fails in the line", "3\nAB", 4, EISDIR, 3, "AB", false},
      {"the first read fails", "3\nAB", 0, EIO, 0, "", true},
      {"the input ends", "", std::string::npos, 0, 0, "", false},
  };
  for (const Case& c : cases) {
    MemorySource source(c.input, 1, c.fail_at, c.error);
    char block[16];
    Input in(source, block, sizeof block);
    EXPECT_EQ(c.stride, in.readInt()) << c.name;
    in.skipByte();
    char line[8];
    in.readLine(line, sizeof line);
    EXPECT_STREQ(c.line, line) << c.name;
    in.returnUnread();
    EXPECT_EQ(c.error, in.error()) << c.name;
    EXPECT_EQ(c.failed_at_start, in.failedAtStart()) << c.name;
  }
}

}  // namespace
}  // namespace stridecipher
