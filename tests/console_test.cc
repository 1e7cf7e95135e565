#include "console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "bytes.h"
#include "memory_stream.h"
#include "model.h"

namespace stridecipher {
namespace {

CipherBuffers buffers;

Options records() {
  Options options;
  options.all = true;
  return options;
}

TEST(Records, EndAtAReadErrorOnceTheRecordInProgressIsDone) {
  // The read after "3\nAB" fails: AB is the line, and no record follows.
  MemorySource source("3\nAB\n1 CD\n", 1, 4, EIO);
  MemorySink sink;
  const RunReport errors = runFilter(records(), source, sink, buffers);
  EXPECT_EQ(EIO, errors.read);
  EXPECT_EQ(0, errors.write);
  EXPECT_TRUE(bytesEqual(runModel("3\nAB", 0).out, sink.bytes()));
}

TEST(Records, ReadNothingMoreAfterAWriteError) {
  std::string input;
  for (int i = 0; i < 3000; ++i) input += "1 AB\n";
  MemorySource source(input, 1000);
  MemorySink sink(10);
  const RunReport errors = runFilter(records(), source, sink, buffers);
  EXPECT_EQ(0, errors.read);
  EXPECT_EQ(ENOSPC, errors.write);
  EXPECT_EQ(10U, sink.bytes().size());
  // The answers to the first read's records went out before the second
  // read, failed, and ended the run there.
  EXPECT_EQ(input.size() - 1000, source.rest().size());
}

}  // namespace
}  // namespace stridecipher
