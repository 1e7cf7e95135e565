#include "output.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "memory_stream.h"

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

}  // namespace
