// A whole call's check, with the input changed between its count and its
// feed as another thread could change it.
#include "counted_feed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stridecipher.h"

namespace stridecipher {
namespace {

// Lets unique_ptr release the stream through the library's own free function, even when a failed
// ASSERT leaves the helper early.
struct StreamDeleter {
  void operator()(stridecipher_stream* stream) const {
    stridecipher_stream_free(stream);
  }
};

// Counts `counted`, feeds `fed` into the room counted, and sets `whole` to
// what gaveCountedOutput says of it.
void feedAfterCounting(const std::string& counted, const std::string& fed,
                       bool last, bool* whole) {
  const std::unique_ptr<stridecipher_stream, StreamDeleter> stream(
      stridecipher_stream_new(STRIDECIPHER_FIXED_STRIDE, 3));
  ASSERT_NE(nullptr, stream);
  // The count and the feed below get the same last flag, so that only the bytes can differ between
  // them.
  const std::int64_t room = stridecipher_stream_output_size(
      stream.get(), counted.data(), counted.size(), last ? 1 : 0);
  // Also guards the cast below: a negative result would turn into a huge size.
  ASSERT_GT(room, 0);
  std::string out(static_cast<std::size_t>(room), '\0');
  std::size_t in_used = 0;
  std::size_t out_used = 0;
  const int status =
      stridecipher_stream_feed(stream.get(), fed.data(), fed.size(), &in_used,
                               out.data(), out.size(), &out_used, last ? 1 : 0);
  ASSERT_GE(status, 0);
  *whole = gaveCountedOutput(stream.get(), status, in_used, fed.size(),
                             out_used, out.size(), last);
}

TEST(CountedFeed, GivesTheCountOnlyWhereTheInputStayedAsCounted) {
  const std::string counted = "HELLO WORLD\nAB CD\nHELLO WORLD\nAB";
  struct Case {
    const char* what;
    std::string fed;
    bool whole;
  };
  // Every fed text is 32 bytes long, like counted, so its size alone cannot reveal the change. The
  // second, for example, only turns the first space into a newline.
  const std::vector<Case> cases = {
      {"as counted", counted, true},
      {"a record more", "HELLO\nWORLD\nAB CD\nHELLO WORLD\nAB", false},
      {"a record less", "HELLO WORLD AB CD\nHELLO WORLD\nAB", false},
      {"a record longer", "HELLO WORLD\nAB CDE\nHELLO WORLDAB", false},
  };
  // The closing AB has no newline, so it is tried both as the input's end and with more to follow.
  for (const bool last : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) +
                   (last ? ", the input's end" : ", more to come"));
      // Starts as the wrong answer: a failed ASSERT returns only from the helper, and the
      // comparison below then fails too.
      bool whole = !c.whole;
      feedAfterCounting(counted, c.fed, last, &whole);
      EXPECT_EQ(c.whole, whole);
    }
  }
}

}  // namespace
}  // namespace stridecipher
