#include "cipher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "bytes.h"
#include "model.h"

namespace stridecipher {
namespace {

// A byte that no test text holds, marking buffer positions left alone.
constexpr char kUntouched = '.';

// Runs delSpaces on src into a buffer of kUntouched bytes; returns the buffer.
std::string compact(const std::string& src) {
  std::string dst(kTextCapacity, kUntouched);
  delSpaces(src.c_str(), dst.data());
  return dst;
}

TEST(DelSpaces, RemovesOnlyTheSpaceCharacter) {
  struct Case {
    std::string src;
    std::string compacted;
  };
  const Case cases[] = {
      {"HELLO WORLD", "HELLOWORLD"},
      {"  A  B  ", "AB"},
      {"   ", ""},
      {"", ""},
      {"A\tB", "A\tB"},
      {"\r\xA0\n\v\f", "\r\xA0\n\v\f"},
      {"a b\tc  d", "ab\tcd"},
  };
  for (const Case& c : cases) {
    // The compacted text, its zero, and the rest of the buffer untouched.
    std::string expected = c.compacted + '\0';
    expected.resize(kTextCapacity, kUntouched);
    EXPECT_TRUE(bytesEqual(expected, compact(c.src)))
        << "src: \"" << c.src << '"';
  }
}

TEST(DelSpaces, KeepsAFullBufferOfText) {
  const std::string src(kTextCapacity - 1, 'x');
  const std::string dst = compact(src);
  EXPECT_EQ(src, dst.substr(0, kTextCapacity - 1));
  EXPECT_EQ('\0', dst[kTextCapacity - 1]);
}

// Runs scatterText over a buffer of kUntouched bytes; returns the buffer.
std::string scatter(std::int32_t stride, const std::string& text) {
  std::string buffer(kTextCapacity, '\0');
  buffer.replace(0, text.size(), text);
  std::string output(kTextCapacity, kUntouched);
  scatterText(stride, buffer.c_str(), output.data());
  return output;
}

std::string letters(std::size_t length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i)
    text += static_cast<char>('A' + i % 58);
  return text;
}

TEST(ScatterText, PlacesCharactersPassByPass) {
  struct Case {
    std::int32_t stride;
    std::string text;
    std::string output;  // positions below the text's length; '.' unwritten
  };
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const Case cases[] = {
      {2, alphabet, "N.BOC.P.EQF.R.HSI.T.KUL.V."},
      {3, alphabet, "Q..BKRC.LDS.M..TN.G.UH..PV"},
      {1, "HELLOWORLD", "HELLOWORLD"},
      {3, "HELLOWORLD", "R..EWLL.OL"},
      {5, "HELLOWORLD", "L....ELWRD"},
      {3, "ABC", "C.."},
      {4, "ABC", std::string("\0..", 3)},
      {INT32_MAX, "ABC", std::string("\0..", 3)},
      {0, "ABC", "..."},
      {-1, "ABC", "..."},
      {INT32_MIN, "ABC", "..."},
      {1, "", ""},
      {INT32_MAX, "", ""},
  };
  for (const Case& c : cases) {
    std::string expected = c.output;
    expected.resize(kTextCapacity, kUntouched);
    EXPECT_TRUE(bytesEqual(expected, scatter(c.stride, c.text)))
        << "stride " << c.stride << ", text \"" << c.text << '"';
  }
}

TEST(ScatterText, MatchesTheLiteralPassesOnSmallTexts) {
  for (std::size_t length = 0; length <= 40; ++length) {
    const std::string text = letters(length);
    for (std::int32_t stride = -3; stride <= 45; ++stride) {
      const std::string expected =
          scatterModel(stride, text, std::string(kTextCapacity, kUntouched));
      ASSERT_TRUE(bytesEqual(expected, scatter(stride, text)))
          << "stride " << stride << ", length " << length;
    }
  }
}

TEST(ScatterText, MatchesTheLiteralPassesOnAFullTextAtAnyStride) {
  const std::string text = letters(kTextCapacity - 1);
  for (std::int32_t stride :
       {1, 3, 100, 9999, 10000, 10001, 10002, INT32_MAX}) {
    const std::string expected =
        scatterModel(stride, text, std::string(kTextCapacity, kUntouched));
    EXPECT_TRUE(bytesEqual(expected, scatter(stride, text)))
        << "stride " << stride;
  }
}

// scatterText reads text[next] without a bound check, relying on this: with
// 1 <= stride <= length, the passes take sum ceil(length / (stride + pass))
// characters, never more than length. Checked for every length a text can
// have, counting with g(length + 1) = g(length) + (number of the pass strides
// that divide length), from g(stride) = stride.
TEST(ScatterText, PassesNeverTakeMoreCharactersThanTheText) {
  constexpr std::size_t kMax = kTextCapacity - 1;
  std::vector<std::size_t> divisors(kMax + 1);
  for (std::size_t stride = 1; stride <= kMax; ++stride) {
    std::fill(divisors.begin(), divisors.end(), 0);
    for (std::size_t step = stride; step < 2 * stride; ++step) {
      for (std::size_t multiple = step; multiple <= kMax; multiple += step)
        ++divisors[multiple];
    }
    std::size_t taken = stride;
    for (std::size_t length = stride; length <= kMax; ++length) {
      ASSERT_LE(taken, length) << "stride " << stride;
      taken += divisors[length];
    }
  }
}

}  // namespace
}  // namespace stridecipher
