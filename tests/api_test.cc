#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bytes.h"
#include "model.h"
#include "stridecipher.h"

namespace stridecipher {
namespace {

using namespace std::string_literals;

Options optionsFor(unsigned flags, std::int32_t stride) {
  Options options;
  options.hex = (flags & STRIDECIPHER_HEX) != 0;
  options.fixed_stride = (flags & STRIDECIPHER_FIXED_STRIDE) != 0;
  options.stride = options.fixed_stride ? stride : 0;
  return options;
}

// What stridecipher_encipher writes for line, or its error code.
std::string encipher(std::int32_t stride, const std::string& line,
                     unsigned flags = 0,
                     std::size_t capacity = STRIDECIPHER_RECORD_MAX) {
  std::string out(capacity, '\x7f');
  const long size = stridecipher_encipher(stride, line.data(), line.size(),
                                          flags, out.data(), capacity);
  if (size < 0) return "error " + std::to_string(size);
  return out.substr(0, static_cast<std::size_t>(size));
}

TEST(Api, EnciphersOneRecordAsTheCommandDoes) {
  const std::string long_line(10005, 'b');
  struct Case {
    std::string line;
    std::int32_t stride;
    unsigned flags;
  };
  const Case cases[] = {
      {"HELLO WORLD", 3, 0},
      {"HELLO WORLD", 3, STRIDECIPHER_HEX},
      {"HELLO WORLD", 3, STRIDECIPHER_HEX | STRIDECIPHER_FIXED_STRIDE},
      {"", 1, 0},
      {"ABC", 0, 0},
      {"ABC", -7, STRIDECIPHER_HEX},
      {"AB C", INT32_MAX, 0},
      {"AB C", INT32_MIN, 0},
      {"AB\0 CD"s, 4, 0},
      {long_line, 2, 0},
      {long_line, 9999, STRIDECIPHER_HEX},
  };
  for (const Case& c : cases) {
    Options options = optionsFor(c.flags | STRIDECIPHER_FIXED_STRIDE, c.stride);
    EXPECT_TRUE(bytesEqual(runModel(c.line + "\n", 0, options).out,
                           encipher(c.stride, c.line, c.flags)))
        << "stride " << c.stride << ", line of " << c.line.size();
  }
  // A newline is a byte of the line like any other.
  EXPECT_EQ("A\nB\n", encipher(0, "A\nB").substr(0, 4));
}

TEST(Api, RefusesTooLittleRoomAndBadArguments) {
  struct Call {
    const char* name;
    const char* line;
    std::size_t length;
    unsigned flags;
    bool out;  // an output buffer, or a null pointer
    std::size_t capacity;
    long result;
  };
  // HELLO WORLD needs 10 + 1 + 100 bytes raw, and 10 + 1 + 201 in hex.
  const Call calls[] = {
      {"room for all", "HELLO WORLD", 11, 0, true, 111, 111},
      {"a byte short", "HELLO WORLD", 11, 0, true, 110,
       STRIDECIPHER_ERROR_CAPACITY},
      {"room for all, hex", "HELLO WORLD", 11, STRIDECIPHER_HEX, true, 212,
       212},
      {"a byte short, hex", "HELLO WORLD", 11, STRIDECIPHER_HEX, true, 211,
       STRIDECIPHER_ERROR_CAPACITY},
      {"no room", "AB", 2, 0, true, 0, STRIDECIPHER_ERROR_CAPACITY},
      {"no line", nullptr, 2, 0, true, 300, STRIDECIPHER_ERROR_ARGUMENT},
      {"no output", "AB", 2, 0, false, 300, STRIDECIPHER_ERROR_ARGUMENT},
      {"an unknown flag", "AB", 2, 4, true, 300, STRIDECIPHER_ERROR_ARGUMENT},
  };
  for (const Call& call : calls) {
    std::string out(300, '\x7f');
    const long result =
        stridecipher_encipher(3, call.line, call.length, call.flags,
                              call.out ? out.data() : nullptr, call.capacity);
    // What is refused writes nothing.
    EXPECT_TRUE(result == call.result &&
                (result > 0 || out == std::string(300, '\x7f')))
        << call.name << ": " << result;
  }
  EXPECT_EQ(nullptr, stridecipher_stream_new(8, 0));
}

// A feed's arguments, as stridecipher_stream_feed takes them.
struct FeedCall {
  const char* name;
  stridecipher_stream* stream;
  const char* in;
  std::size_t in_size;
  std::size_t* in_used;
  char* out;
  std::size_t out_size;
  std::size_t* out_used;
};

// Each argument of a feed made wrong alone, on stream: refused.
void expectEachMisuseRefused(stridecipher_stream* stream) {
  char out[STRIDECIPHER_RECORD_MAX];
  std::size_t in_used = 7;
  std::size_t out_used = 7;
  const FeedCall calls[] = {
      {"no stream", nullptr, "B\n", 2, &in_used, out, sizeof out, &out_used},
      {"no input, with a size", stream, nullptr, 2, &in_used, out, sizeof out,
       &out_used},
      {"nowhere to say what was taken", stream, "B\n", 2, nullptr, out,
       sizeof out, &out_used},
      {"no output, with room", stream, "B\n", 2, &in_used, nullptr, 5,
       &out_used},
      {"nowhere to say what was given", stream, "B\n", 2, &in_used, out,
       sizeof out, nullptr},
  };
  for (const FeedCall& c : calls) {
    EXPECT_EQ(STRIDECIPHER_ERROR_ARGUMENT,
              stridecipher_stream_feed(c.stream, c.in, c.in_size, c.in_used,
                                       c.out, c.out_size, c.out_used, 1))
        << c.name;
  }
  // The size to come takes the stream and the input alone.
  EXPECT_EQ(STRIDECIPHER_ERROR_ARGUMENT,
            stridecipher_stream_output_size(nullptr, "B\n", 2, 1));
  EXPECT_EQ(STRIDECIPHER_ERROR_ARGUMENT,
            stridecipher_stream_output_size(stream, nullptr, 2, 1));
}

TEST(Api, RefusesAStreamsMisuse) {
  // On a stream that has taken part of a record, each misuse is refused,
  // with nothing taken or given, and the stream goes on as if the call had
  // not been made.
  char out[STRIDECIPHER_RECORD_MAX];
  stridecipher_stream* stream = stridecipher_stream_new(0, 0);
  ASSERT_NE(nullptr, stream);
  std::size_t in_used = 7;
  std::size_t out_used = 7;
  ASSERT_EQ(0, stridecipher_stream_feed(stream, "3 A", 3, &in_used, out,
                                        sizeof out, &out_used, 0));
  expectEachMisuseRefused(stream);
  // No input and no output, of no size, are no misuse.
  EXPECT_EQ(0, stridecipher_stream_feed(stream, nullptr, 0, &in_used, nullptr,
                                        0, &out_used, 0));
  EXPECT_EQ(0U, in_used + out_used);
  EXPECT_EQ(0, stridecipher_stream_output_size(stream, nullptr, 0, 0));
  // The record goes on where it was.
  EXPECT_EQ(1, stridecipher_stream_feed(stream, "B\n", 2, &in_used, out,
                                        sizeof out, &out_used, 1));
  EXPECT_TRUE(
      bytesEqual(runModel("3 AB\n", 0).out, std::string(out, out_used)));
  EXPECT_EQ(STRIDECIPHER_ERROR_ENDED,
            stridecipher_stream_feed(stream, "1 B\n", 4, &in_used, out,
                                     sizeof out, &out_used, 1));
  EXPECT_EQ(1, stridecipher_stream_feed(stream, nullptr, 0, &in_used, out,
                                        sizeof out, &out_used, 1));
  stridecipher_stream_free(stream);
  stridecipher_stream_free(nullptr);
}

TEST(Api, SaysWhatEachErrorMeans) {
  // Each error a sentence of its own; 0 and 1, a feed's results, no error;
  // any other code unknown.
  const int codes[] = {STRIDECIPHER_ERROR_ARGUMENT, STRIDECIPHER_ERROR_CAPACITY,
                       STRIDECIPHER_ERROR_ENDED, 0, -4};
  std::set<std::string> sentences;
  for (int code : codes) sentences.insert(stridecipher_strerror(code));
  EXPECT_EQ(5U, sentences.size());
  EXPECT_STREQ("no error", stridecipher_strerror(0));
  EXPECT_STREQ("no error", stridecipher_strerror(1));
  for (int code : {-4, -99, 2, 7, INT_MAX, INT_MIN})
    EXPECT_STREQ("unknown error", stridecipher_strerror(code)) << code;
}

// Runs a stream over input, each call given the next piece of it (as many
// bytes as next_piece says, counting from the first byte not yet taken)
// and out_size bytes of room; what it gives, all of it.
std::string runStream(unsigned flags, std::int32_t stride,
                      const std::string& input,
                      const std::function<std::size_t()>& next_piece,
                      std::size_t out_size) {
  stridecipher_stream* stream = stridecipher_stream_new(flags, stride);
  std::string output;
  std::string room(out_size, '\0');
  std::size_t pos = 0;
  int done = 0;
  bool within = true;  // every call took and gave within what it had
  for (long calls = 0; done == 0 && calls < 100000000; ++calls) {
    const std::size_t piece = std::min(next_piece(), input.size() - pos);
    std::size_t in_used = 0;
    std::size_t out_used = 0;
    done = stridecipher_stream_feed(stream, input.data() + pos, piece, &in_used,
                                    room.data(), out_size, &out_used,
                                    pos + piece == input.size() ? 1 : 0);
    within = within && in_used <= piece && out_used <= out_size;
    pos += in_used;
    output.append(room, 0, out_used);
  }
  stridecipher_stream_free(stream);
  EXPECT_TRUE(within);
  EXPECT_EQ(1, done) << stridecipher_strerror(done);
  EXPECT_EQ(input.size(), pos) << "input left at the end";
  return output;
}

std::function<std::size_t()> fixed(std::size_t size) {
  return [size] { return size; };
}

// A piece cut right after each place given, and then the rest.
std::function<std::size_t()> cutsAt(const std::vector<std::size_t>& cuts) {
  auto at = std::make_shared<std::size_t>(0);
  auto index = std::make_shared<std::size_t>(0);
  return [cuts, at, index]() -> std::size_t {
    if (*index >= cuts.size()) return SIZE_MAX;
    const std::size_t size = cuts[*index] - *at;
    *at = cuts[(*index)++];
    return size;
  };
}

// Inputs at the edges of how records are read and cut, with the places
// where a piece of input ends.
struct EdgeCase {
  const char* name;
  std::string input;
  unsigned flags;
  std::vector<std::size_t> cuts;
};

std::vector<EdgeCase> edgeCases() {
  const std::string line(10000, 'x');
  // Short lines in bulk, for the counts that take many lines at a time.
  std::string lines;
  const std::string words = "ab c  de f gh";
  for (std::size_t i = 0; i < 3000; ++i) {
    for (std::size_t j = 0; j < i % 90; ++j) lines += words[(i + j) % 13];
    lines += '\n';
  }
  // 4,096 bytes of lines: two whole blocks of the bulk count.
  std::string fullLines;
  for (int i = 0; i < 64; ++i) fullLines += std::string(63, 'a') + "\n";
  return {
      {"in a number", "12345\nAB\n7 C\n", 0, {1, 3}},
      {"after the discarded byte", "3\nHELLO WORLD\n", 0, {2}},
      {"after a sign", "-\nAB\n+5 C\n", 0, {1, 6}},
      {"at the line's 10,000th byte", "1\n" + line + "\n2 A\n", 0, {10002}},
      {"after the line's newline", "1\n" + line + "\n2 A\n", 0, {10003}},
      {"in a long line, fixed",
       line + "yz\nA",
       STRIDECIPHER_FIXED_STRIDE,
       {10000, 10001}},
      {"lines of 10,000 bytes and more, fixed",
       line + "\n" + line + line + "\n" + line + line + "x\n" + line,
       STRIDECIPHER_FIXED_STRIDE,
       {5000, 20001}},
      {"a last piece without a newline", "3\nAB\n4 CD", 0, {5, 7}},
      {"white space only", " \n\t\n  ", 0, {2}},
      {"white space after the records", "3 AB\n\n \n", 0, {5, 6}},
      {"a number of many digits",
       std::string(30000, '0') + "3\nHELLO WORLD\n",
       0,
       {29999, 30001}},
      {"a negative number of many digits",
       "-" + std::string(30000, '4') + "\nHELLO WORLD\n3 AB\n",
       0,
       {2, 20000}},
      {"a number begun, then more than the carry takes in the last piece",
       "1" + std::string(20000, '0') + "2\nHELLO WORLD\n7 AB\n",
       0,
       {1}},
      {"a sign, eleven digits and a line of 10,000 bytes, carried",
       "-12345678901\n" + line + "\n7 AB\n",
       0,
       {3}},
      {"empty lines, fixed", "\n\nA\n\n", STRIDECIPHER_FIXED_STRIDE, {1, 3}},
      {"CR LF records", "3\r\nAB\r\n1\r\nC\r\n", STRIDECIPHER_HEX, {2, 3}},
      {"a zero byte", "2\nA\0B\n1 C\n"s, 0, {4}},
      {"zero bytes, fixed",
       "A\0B C\n\0\nD \0\0E\n"s,
       STRIDECIPHER_FIXED_STRIDE,
       {2, 9}},
      {"short lines in bulk, fixed",
       lines,
       STRIDECIPHER_FIXED_STRIDE,
       {4095, 70001}},
      {"short lines in bulk, a zero byte and a long line among them",
       lines + "ab\0 c\n"s + lines + line + line + "zz\n" + lines,
       STRIDECIPHER_FIXED_STRIDE,
       {lines.size() + 3, 2 * lines.size() + 15000}},
      {"a block of lines that begins with an empty one and holds a zero "
       "byte, fixed",
       fullLines + "\nb\0c\n"s + lines,
       STRIDECIPHER_FIXED_STRIDE,
       {4097}},
      {"a zero byte as a long line's last stored byte, fixed",
       line.substr(1) + "\0tail\n"s,
       STRIDECIPHER_FIXED_STRIDE,
       {9999}},
  };
}

TEST(Api, StreamsWhatTheCommandWritesAtEveryEdge) {
  for (const EdgeCase& c : edgeCases()) {
    const std::string expected = recordsModel(c.input, optionsFor(c.flags, 5));
    EXPECT_TRUE(bytesEqual(
        expected, runStream(c.flags, 5, c.input, cutsAt(c.cuts), 1 << 16)))
        << c.name;
    // Output room of one byte, the input whole.
    EXPECT_TRUE(bytesEqual(expected,
                           runStream(c.flags, 5, c.input, fixed(SIZE_MAX), 1)))
        << c.name << ", one byte of room";
  }
  EXPECT_EQ("", runStream(0, 0, "", fixed(SIZE_MAX), 1));
}

// The size of the output, counted, against the model's output, for every
// combination of the flags.
TEST(Api, CountsTheOutputOfTheWholeInput) {
  for (const EdgeCase& c : edgeCases()) {
    for (unsigned flags = 0; flags < 4; ++flags) {
      const std::string expected = recordsModel(c.input, optionsFor(flags, 5));
      EXPECT_EQ(static_cast<std::int64_t>(expected.size()),
                stridecipher_output_size(c.input.data(), c.input.size(), flags))
          << c.name << ", flags " << flags;
    }
  }
  EXPECT_EQ(0, stridecipher_output_size(nullptr, 0, 0));
  EXPECT_EQ(STRIDECIPHER_ERROR_ARGUMENT,
            stridecipher_output_size(nullptr, 1, 0));
  EXPECT_EQ(STRIDECIPHER_ERROR_ARGUMENT, stridecipher_output_size("A\n", 2, 4));
}

// Feeds input in the given pieces, each given exactly the room that
// stridecipher_stream_output_size says its output takes: every piece must
// be taken whole and its output given whole, in one call. Returns the
// output.
// Feeds piece[0, size), last or not, with exactly the room that
// stridecipher_stream_output_size says, and appends what the feed gives to
// output; the feed must take it all and fill the room.
void feedPieceWithExactRoom(stridecipher_stream* stream, const char* piece,
                            std::size_t size, int last, std::string& output) {
  const std::int64_t room =
      stridecipher_stream_output_size(stream, piece, size, last);
  ASSERT_GE(room, 0);
  std::string out(static_cast<std::size_t>(room), '\0');
  std::size_t in_used = 0;
  std::size_t out_used = 0;
  const int done = stridecipher_stream_feed(
      stream, piece, size, &in_used, out.data(), out.size(), &out_used, last);
  EXPECT_TRUE(done == last && in_used == size && out_used == out.size())
      << "given room " << room << ": took " << in_used << " of " << size
      << ", gave " << out_used << ", returned " << done;
  output.append(out, 0, out_used);
}

// Feeds input in the given pieces, each given exactly the room that
// stridecipher_stream_output_size says its output takes: every piece must
// be taken whole and its output given whole, in one call. Returns the
// output.
std::string feedWithExactRoom(unsigned flags, const std::string& input,
                              const std::vector<std::size_t>& cuts) {
  stridecipher_stream* stream = stridecipher_stream_new(flags, 5);
  std::string output;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : input.size();
    feedPieceWithExactRoom(stream, input.data() + at, end - at,
                           i == cuts.size() ? 1 : 0, output);
    at = end;
  }
  EXPECT_EQ(0, stridecipher_stream_output_size(stream, nullptr, 0, 1));
  EXPECT_EQ(STRIDECIPHER_ERROR_ENDED,
            stridecipher_stream_output_size(stream, "1\n", 2, 1));
  stridecipher_stream_free(stream);
  return output;
}

// Random records: bytes of numbers, signs, blanks, newlines, letters and
// zero bytes, mostly short, one round in ten long, one in seven with runs of
// a letter long enough to make lines of more than 10,000 bytes.
std::string randomRecords(std::mt19937& random, int round) {
  const char alphabet[] = "0123456789+- \n\n\r\tabcxyz\0";
  std::string input;
  const std::size_t size = random() % (round % 10 == 0 ? 40000 : 3000);
  for (std::size_t i = 0; i < size; ++i) {
    input += round % 7 == 0 && i % 12000 < 10500
                 ? 'q'
                 : alphabet[random() % (sizeof alphabet - 1)];
  }
  return input;
}

// Streams and counts a record whose stride is the number given, between
// two others, cut just before the number's last digit, just after it and a
// byte later, against the model.
void expectNumberStreamedAndCounted(const std::string& number) {
  const std::string before = "3\nAB CD\n";
  const std::string input = before + number + "\nHELLO WORLD\n5\nXY\n";
  const std::size_t end = before.size() + number.size();
  const std::vector<std::size_t> cuts = {end - 1, end, end + 1};
  const std::string expected = recordsModel(input, optionsFor(0, 0));
  const std::string name = std::to_string(number.size()) + " bytes, from " +
                           number.substr(0, 2) + ", ending " +
                           number.substr(number.size() - 1);
  EXPECT_TRUE(
      bytesEqual(expected, runStream(0, 0, input, cutsAt(cuts), 1 << 16)))
      << name;
  EXPECT_TRUE(bytesEqual(expected, feedWithExactRoom(0, input, cuts)))
      << name << ", exact room";
  EXPECT_EQ(static_cast<std::int64_t>(expected.size()),
            stridecipher_output_size(input.data(), input.size(), 0))
      << name;
}

// Numbers of all zeros, or padded with leading zeros, as long as what the
// stream carries, a bulk count's block, a look-ahead or a chunk, and one
// byte either side; each cut just before its last digit, just after it and
// a byte later: the stream, fed those pieces with any room or with exactly
// the room it says, and the count of the whole, give what the model says.
TEST(Api, ReadsNumbersAsLongAsWhatIsReadAtOnce) {
  // What the stream carries at most from one feed to the next: a line and
  // its record's number, when short.
  constexpr std::size_t kCarry = STRIDECIPHER_LINE_MAX + 17;
  for (const std::size_t length :
       {kCarry - 1, kCarry, kCarry + 1, std::size_t{4096}, std::size_t{16384},
        std::size_t{65536}, std::size_t{131072}, std::size_t{131073}}) {
    expectNumberStreamedAndCounted(std::string(length, '0'));
    expectNumberStreamedAndCounted(std::string(length - 1, '0') + "7");
    expectNumberStreamedAndCounted("-" + std::string(length - 2, '0') + "7");
  }
}

TEST(Api, TellsTheRoomOfEachFeedExactly) {
  for (const EdgeCase& c : edgeCases()) {
    for (unsigned flags : {c.flags, c.flags ^ STRIDECIPHER_HEX}) {
      EXPECT_TRUE(bytesEqual(recordsModel(c.input, optionsFor(flags, 5)),
                             feedWithExactRoom(flags, c.input, c.cuts)))
          << c.name << ", flags " << flags;
    }
  }
  std::mt19937 random(23);  // NOLINT(cert-msc32-c,cert-msc51-cpp): repeatable
  for (int round = 0; round < 200; ++round) {
    const std::string input = randomRecords(random, round);
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0;
         !input.empty() && (at += random() % 5000) < input.size();)
      cuts.push_back(at);
    const auto flags = static_cast<unsigned>(random() % 4);
    ASSERT_TRUE(bytesEqual(recordsModel(input, optionsFor(flags, 5)),
                           feedWithExactRoom(flags, input, cuts)))
        << "round " << round << ", flags " << flags;
  }
  EXPECT_EQ(STRIDECIPHER_ERROR_ARGUMENT,
            stridecipher_stream_output_size(nullptr, nullptr, 0, 1));
}

// Random records, cut into random pieces, given random room.
TEST(Api, StreamsWhatTheCommandWritesHoweverItIsCut) {
  std::mt19937 random(18);  // NOLINT(cert-msc32-c,cert-msc51-cpp): repeatable
  const char alphabet[] = "0123456789+- \n\n\r\tabcxyz\0";
  for (int round = 0; round < 300; ++round) {
    std::string input;
    const std::size_t size =
        round % 10 == 0 ? random() % 40000 : random() % 600;
    for (std::size_t i = 0; i < size; ++i) {
      input += round % 7 == 0 && i % 3000 < 2000
                   ? 'q'
                   : alphabet[random() % (sizeof alphabet - 1)];
    }
    const unsigned flags = static_cast<unsigned>(random() % 4);
    const auto stride = static_cast<std::int32_t>(random() % 40) - 3;
    const std::size_t most_in = 1 + random() % (round % 3 == 0 ? 20 : 5000);
    const std::size_t out_size = 1 + random() % (round % 2 == 0 ? 7 : 20000);
    const std::string expected = recordsModel(input, optionsFor(flags, stride));
    auto pieces = [&random, most_in] { return 1 + random() % most_in; };
    ASSERT_EQ(static_cast<std::int64_t>(expected.size()),
              stridecipher_output_size(input.data(), input.size(), flags))
        << "round " << round << ", flags " << flags;
    ASSERT_TRUE(
        bytesEqual(expected, runStream(flags, stride, input, pieces, out_size)))
        << "round " << round << ", flags " << flags << ", stride " << stride
        << ", pieces of at most " << most_in << ", room " << out_size << "\n"
        << hexDump(input, 0, 256);
  }
}

TEST(Api, SaysItsVersion) {
  EXPECT_EQ(std::to_string(STRIDECIPHER_VERSION_MAJOR) + "." +
                std::to_string(STRIDECIPHER_VERSION_MINOR) + "." +
                std::to_string(STRIDECIPHER_VERSION_PATCH),
            stridecipher_version());
}

}  // namespace
}  // namespace stridecipher
