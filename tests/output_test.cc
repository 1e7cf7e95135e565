#include "output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "memory_stream.h"

namespace stridecipher {
namespace {

TEST(Output, WritesEverythingThroughShortWrites) {
  MemorySink sink(std::string::npos, 3);
  Output out(sink);
  out.write("HELLOWORLD", 10);
  out.write("\n", 1);
  EXPECT_EQ("HELLOWORLD\n", sink.bytes());
  EXPECT_EQ(0, out.error());
}

TEST(Output, WritesNothingMoreAfterAFailure) {
  MemorySink sink(4);
  Output out(sink);
  out.write("HELLOWORLD", 10);
  EXPECT_EQ(ENOSPC, out.error());
  out.write("X", 1);
  EXPECT_EQ("HELL", sink.bytes());
  EXPECT_EQ(ENOSPC, out.error());
}

// A sink that records the size of every write, to show when a block goes
// out.
class CountingSink final : public ByteSink {
 public:
  ssize_t write(const char* data, std::size_t size) override {
    bytes.append(data, size);
    sizes.push_back(size);
    return static_cast<ssize_t>(size);
  }
  std::string bytes;
  std::vector<std::size_t> sizes;
};

TEST(Output, GathersWritesInTheBlockUntilItIsFullOrFlushed) {
  CountingSink sink;
  char block[8];
  Output out(sink, block, sizeof block);
  out.write("ABC", 3);
  out.write("DEFG", 4);
  EXPECT_TRUE(sink.sizes.empty());
  out.write("HI", 2);  // does not fit: the block goes out first
  std::copy_n("JKL", 3, out.reserve(3));
  out.commit(3);
  out.write("0123456789", 10);  // larger than the block: straight through
  out.write("", 0);
  out.flush();
  out.flush();
  EXPECT_EQ("ABCDEFGHIJKL0123456789", sink.bytes);
  EXPECT_EQ((std::vector<std::size_t>{7, 5, 10}), sink.sizes);
}

// A record is gathered in reserved room while its line is read, and a read
// flushes the block first: the room must stay where it is.
TEST(Output, KeepsReservedRoomInPlaceAcrossAFlush) {
  CountingSink sink;
  char block[16];
  Output out(sink, block, sizeof block);
  out.write("AB", 2);
  char* const room = out.reserve(6);
  std::copy_n("CD", 2, room);
  out.flush();
  std::copy_n("EF", 2, room + 2);
  out.commit(4);
  out.flush();
  EXPECT_EQ("ABCDEF", sink.bytes);
  EXPECT_EQ((std::vector<std::size_t>{2, 4}), sink.sizes);
}

TEST(Output, KeepsAFailedBlockWrite) {
  MemorySink sink(4);
  char block[8];
  Output out(sink, block, sizeof block);
  out.write("HELLO", 5);
  out.flush();
  EXPECT_EQ(ENOSPC, out.error());
  out.write("WORLD", 5);
  out.flush();
  EXPECT_EQ("HELL", sink.bytes());
}

TEST(FormatHex, WritesTwoLowercaseDigitsPerByte) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  std::string expected;
  for (int i = 0; i < 256; ++i) {
    expected += "0123456789abcdef"[i >> 4];
    expected += "0123456789abcdef"[i & 15];
  }
  // Every byte value, at every offset and every count that the vector
  // loop and the byte-by-byte tail can split.
  for (std::size_t start = 0; start < 17; ++start) {
    for (std::size_t count = 0; start + count <= 256; count += 7) {
      std::string hex(2 * count + 1, '.');
      formatHex(bytes.data() + start, count, hex.data());
      EXPECT_EQ(expected.substr(2 * start, 2 * count) + ".", hex)
          << "start " << start << ", count " << count;
    }
  }
}

}  // namespace
}  // namespace stridecipher
