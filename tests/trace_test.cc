#include "trace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "model.h"

namespace {

std::string draw(std::int32_t stride, const std::string& text,
                 TraceStyle style = {}) {
  std::string drawing(kTraceRoom, '\0');
  drawing.resize(
      drawTrace(stride, text.data(), text.size(), style, drawing.data()));
  return drawing;
}

TEST(Trace, DrawsWhichPassPutWhichCharacterWhere) {
  struct Row {
    std::int32_t stride;
    const char* drawing;
  };
  const Row rows[] = {
      {3,
       "stride 3: 3 passes over 10 bytes \"HELLOWORLD\"\n"
       "                       0\n"
       "position               0123456789\n"
       "pass 0, step 3         H  E  L  L\n"
       "pass 1, step 4         O   W   O\n"
       "pass 2, step 5         R    L\n"
       "result                 R  EWLL OL\n"
       "won by                 2  0120 10\n"
       "positions 10 to 99: not written, zero bytes\n"
       "never taken: 1 byte \"D\"\n"
       "\n"},
      {1,
       "stride 1: 1 pass over 10 bytes \"HELLOWORLD\"\n"
       "                       0\n"
       "position               0123456789\n"
       "pass 0, step 1         HELLOWORLD\n"
       "result                 HELLOWORLD\n"
       "won by                 0000000000\n"
       "positions 10 to 99: not written, zero bytes\n"
       "never taken: none\n"
       "\n"},
      {0,
       "stride 0: no pass over 10 bytes \"HELLOWORLD\"\n"
       "no pass writes: the 100 bytes go out as zero bytes\n"
       "never taken: 10 bytes \"HELLOWORLD\"\n"
       "\n"},
      {-1,
       "stride -1: no pass over 10 bytes \"HELLOWORLD\"\n"
       "no pass writes: the 100 bytes go out as zero bytes\n"
       "never taken: 10 bytes \"HELLOWORLD\"\n"
       "\n"},
      // A stride of the text's length: the last pass takes the last
      // character; one more, and it takes the zero after it.
      {10,
       "stride 10: 10 passes over 10 bytes \"HELLOWORLD\"\n"
       "                       0\n"
       "position               0123456789\n"
       "* passes 0-9           D\n"
       "result                 D\n"
       "won by                 *\n"
       "positions 10 to 99: not written, zero bytes\n"
       "never taken: none\n"
       "\n"},
      {11,
       "stride 11: 11 passes over 10 bytes \"HELLOWORLD\"\n"
       "                       0\n"
       "position               0123456789\n"
       "* passes 0-10          .\n"
       "result                 .\n"
       "won by                 *\n"
       "positions 10 to 99: not written, zero bytes\n"
       "never taken: none\n"
       "\n"},
      {INT32_MAX,
       "stride 2147483647: 2147483647 passes over 10 bytes \"HELLOWORLD\"\n"
       "                       0\n"
       "position               0123456789\n"
       "* passes 0-2147483646  .\n"
       "result                 .\n"
       "won by                 *\n"
       "positions 10 to 99: not written, zero bytes\n"
       "never taken: none\n"
       "\n"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(row.drawing, draw(row.stride, "HELLOWORLD")) << row.stride;
  EXPECT_EQ(
      "stride 3: 3 passes over 0 bytes \"\"\n"
      "no pass writes: the 100 bytes go out as zero bytes\n"
      "never taken: none\n"
      "\n",
      draw(3, ""));
}

TEST(Trace, DrawsManyPassesOfALongLineInTwoBands) {
  std::string line;
  for (int i = 0; i < 10000; ++i) line += static_cast<char>('a' + i % 26);
  const std::string drawing = draw(30, line);
  // Passes 0 to 9 apart, 10 to 29 together, positions 0-49 then 50-99.
  EXPECT_NE(std::string::npos, drawing.find("\npass 9, step 39 "));
  EXPECT_NE(std::string::npos, drawing.find("\n+ passes 10-29 "));
  EXPECT_EQ(std::string::npos, drawing.find("pass 10,"));
  EXPECT_NE(std::string::npos,
            drawing.find("\n                       5         6         7"
                         "         8         9\n"));
  // Pass 0 writes 334 positions, 4 of them below 100.
  EXPECT_NE(std::string::npos,
            drawing.find("\npass 0, step 30                  c"
                         "                             d          +330\n"));
  EXPECT_NE(std::string::npos,
            drawing.find("\nnever taken: 2968 bytes \"mnopqrstuvwxyz"));
}

TEST(Trace, EscapesWhatIsNotPrintable) {
  const std::string text =
      "A\tB\x1b[31mC\xc3\xa9"
      "D\x01";
  EXPECT_EQ(
      "stride 2: 2 passes over 13 bytes "
      "\"A\\tB\\x1b[31mC\\xc3\\xa9D\\x01\"\n"
      "                       0         1\n"
      "position               0123456789012\n"
      "pass 0, step 2         A . B . [ 3 1\n"
      "pass 1, step 3         m  C  .  .  D\n"
      "result                 m .CB . [.3 D\n"
      "won by                 1 010 1 010 1\n"
      "positions 13 to 99: not written, zero bytes\n"
      "never taken: 1 byte \"\\x01\"\n"
      "\n",
      draw(2, text));
}

// The columns a line takes on a terminal, without its colour sequences.
std::string withoutColor(const std::string& drawing) {
  std::string plain;
  for (std::size_t i = 0; i < drawing.size(); ++i) {
    if (drawing[i] == '\x1b') {
      i = drawing.find('m', i);
      continue;
    }
    plain += drawing[i];
  }
  return plain;
}

// The 100 bytes that the hex lines at the drawing's end spell.
std::string hexOf(const std::string& drawing) {
  std::string hex;
  std::size_t at = 0;
  while ((at = drawing.find("\nhex ", at)) != std::string::npos) {
    ++at;
    const std::size_t end = drawing.find('\n', at);
    hex += drawing.substr(at + 23, end - at - 23);
  }
  return hex;
}

// Passes when every line of plain fits 80 columns of printable ASCII, and
// there are at most 42.
::testing::AssertionResult fitsTheBounds(const std::string& plain) {
  std::size_t lines = 0;
  std::size_t column = 0;
  for (char c : plain) {
    const auto byte = static_cast<unsigned char>(c);
    if (c != '\n' && (byte < 0x20 || byte >= 0x7f))
      return ::testing::AssertionFailure() << "raw byte " << int{byte};
    column = c == '\n' ? 0 : column + 1;
    lines += c == '\n' ? 1 : 0;
    if (column > 80) return ::testing::AssertionFailure() << "a long line";
  }
  if (lines > 42) return ::testing::AssertionFailure() << lines << " lines";
  return ::testing::AssertionSuccess();
}

// The 100 bytes that go out for text at stride.
std::string scattered(std::int32_t stride, const std::string& text) {
  std::string out = scatterModel(stride, text, std::string(text.size(), '\0'));
  out.resize(100, '\0');
  return out;
}

// A text for the given round: long one time in four; of any bytes but zero,
// spaces one time in three.
std::string randomText(std::mt19937& random, int round) {
  const std::size_t length = round % 4 == 0 ? random() % 10001 : random() % 130;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<char>(1 + random() % 255);
    text += round % 3 == 0 || byte != ' ' ? byte : 'x';
  }
  return text;
}

// A stride around the scatter's boundaries, or a small one.
std::int32_t randomStride(std::mt19937& random, int round) {
  const std::int32_t strides[] = {1,  2,  3,   7,    9,     10,    11,
                                  33, 49, 50,  51,   99,    100,   101,
                                  -5, 0,  999, 9999, 10000, 10001, INT32_MAX};
  return round % 2 == 0 ? strides[random() % std::size(strides)]
                        : static_cast<std::int32_t>(random() % 120);
}

TEST(Trace, StaysWithin80ColumnsAnd42LinesAndAgreesWithTheScatter) {
  std::mt19937 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): repeatable
  for (int round = 0; round < 400; ++round) {
    const std::string text = randomText(random, round);
    const std::int32_t stride = randomStride(random, round);
    const std::string plain = withoutColor(draw(stride, text, {true, true}));
    EXPECT_EQ(draw(stride, text, {false, true}), plain);
    EXPECT_TRUE(fitsTheBounds(plain)) << plain;
    EXPECT_EQ("\n\n", plain.substr(plain.size() - 2)) << "cut short";
    EXPECT_EQ(hexModel(scattered(stride, text)), hexOf(plain))
        << "stride " << stride << "\n"
        << plain;
  }
}

}  // namespace
