#include "input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

#include "bytes.h"
#include "memory_stream.h"

namespace {

using namespace std::string_literals;

// What the console flow's three reads make of some input.
struct Reads {
  std::int32_t stride;
  std::string line;  // every stored byte, zero bytes included
  std::string rest;  // what the source still holds afterwards
};

Reads readAll(MemorySource& source, std::size_t capacity = 10001) {
  Input in(source);
  Reads reads{};
  reads.stride = in.readInt();
  in.skipByte();
  std::string line(capacity, '\xFF');
  in.readLine(line.data(), capacity);
  in.returnUnread();
  // The stored bytes end at the zero just before the first untouched byte.
  const std::size_t end = std::min(line.find('\xFF'), capacity);
  EXPECT_EQ('\0', line[end - 1]) << "the line must be zero-terminated";
  reads.line = line.substr(0, end - 1);
  reads.rest = source.rest();
  return reads;
}

void expectReads(const Reads& expected, const Reads& actual,
                 const std::string& where) {
  EXPECT_EQ(expected.stride, actual.stride) << where;
  EXPECT_TRUE(bytesEqual(expected.line, actual.line)) << where;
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
  // Every block boundary a reader may meet: a byte at a time, a few, whole.
  for (std::size_t chunk : {1U, 2U, 3U, 7U, 4096U, 1U << 20}) {
    for (const Case& c : cases) {
      MemorySource source(c.input, chunk);
      expectReads(c.expected, readAll(source),
                  "input " + c.input.substr(0, 40) + ", chunk " +
                      std::to_string(chunk));
    }
  }
}

TEST(Input, StopsALineAtTheCapacity) {
  MemorySource source("1\nABCDE\n", 2);
  const Reads reads = readAll(source, 4);
  EXPECT_EQ("ABC", reads.line);
  EXPECT_EQ("DE\n", reads.rest);
}

TEST(Input, TakesAFailedReadAsTheEndOfInput) {
  MemorySource source("3\nAB", 1, 4, EISDIR);
  Input in(source);
  EXPECT_EQ(3, in.readInt());
  in.skipByte();
  char line[8];
  in.readLine(line, sizeof line);
  EXPECT_STREQ("AB", line);
  EXPECT_EQ(EISDIR, in.error());
}

TEST(Input, KeepsNoErrorAtTheEndOfInput) {
  MemorySource source("");
  Input in(source);
  EXPECT_EQ(0, in.readInt());
  in.skipByte();
  char line[8];
  in.readLine(line, sizeof line);
  EXPECT_STREQ("", line);
  EXPECT_EQ(0, in.error());
}

}  // namespace
