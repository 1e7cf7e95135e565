// Straightforward models of what a run must produce, written apart from the
// program: one byte at a time, no blocks, no shortcuts. The differential
// tests and the fuzzer hold the program to them.
#ifndef STRIDECIPHER_TESTS_MODEL_H_
#define STRIDECIPHER_TESTS_MODEL_H_

#include <cstdint>
#include <string>
#include <vector>

#include "options.h"

namespace stridecipher {

// The scatter read literally: every pass from 0 to stride - 1, positions
// stepping by stride + pass below the text's length, the read cursor running
// on and taking a zero at or past the end of the text. Once the cursor has
// passed the end with strides longer than the text, each further pass only
// writes a zero to position 0 again, so the loop stops there.
inline std::string scatterModel(std::int64_t stride, const std::string& text,
                                std::string output) {
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t next = 0;
  for (std::int64_t pass = 0; pass < stride && pass <= length + 1; ++pass) {
    for (std::int64_t pos = 0; pos < length; pos += stride + pass) {
      output[static_cast<std::size_t>(pos)] =
          next < length ? text[static_cast<std::size_t>(next)] : '\0';
      ++next;
    }
  }
  return output;
}

// Two lowercase hex digits for each byte.
inline std::string hexModel(const std::string& bytes) {
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (char c : bytes) {
    hex += "0123456789abcdef"[static_cast<unsigned char>(c) >> 4];
    hex += "0123456789abcdef"[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

inline bool isSpaceModel(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// Reads a number from input at pos as "%d" does: white space, a sign,
// digits; saturating at the int32 bounds.
inline std::int64_t readIntModel(const std::string& input, std::size_t& pos) {
  auto at = [&](std::size_t i) {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  while (pos < input.size() && isSpaceModel(input[pos])) ++pos;
  const bool negative = at(pos) == '-';
  if (at(pos) == '-' || at(pos) == '+') ++pos;
  std::string digits;
  while (at(pos) >= '0' && at(pos) <= '9') digits += input[pos++];
  digits.erase(0, digits.find_first_not_of('0'));
  std::int64_t value = digits.size() > 10 ? INT64_C(1) << 40
                       : digits.empty()   ? 0
                                          : std::stoll(digits);
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return value;
}

// The text of a line: its bytes before the first zero byte, without
// spaces.
inline std::string compactModel(const std::string& line) {
  std::string text;
  for (char c : line) {
    if (c == '\0') break;
    if (c != ' ') text += c;
  }
  return text;
}

// One run over input from offset start: what it writes, the offset of the
// first byte it leaves unread, and the stride and text it enciphered.
struct RunModel {
  std::string out;
  std::size_t end;
  std::int64_t stride;
  std::string text;
};

inline RunModel runModel(const std::string& input, std::size_t start,
                         const Options& options = {}) {
  std::size_t pos = start;
  std::int64_t stride = options.stride;
  if (!options.fixed_stride) {
    stride = readIntModel(input, pos);
    // One byte discarded.
    if (pos < input.size()) ++pos;
  }
  // A line of at most 10000 bytes.
  std::string line;
  while (pos < input.size() && input[pos] != '\n' && line.size() < 10000)
    line += input[pos++];
  if (pos < input.size() && input[pos] == '\n') ++pos;
  const std::string text = compactModel(line);
  const std::string output =
      scatterModel(stride, text, std::string(text.size(), '\0'));
  std::string written = output.substr(0, 100);
  written.resize(100, '\0');
  if (options.hex) written = hexModel(written) + "\n";
  return {text + "\n" + written, pos, stride, text};
}

// The records of a run with -a: a run after another until only white space
// is left, or, with a fixed stride, no byte.
inline std::vector<RunModel> recordRunsModel(const std::string& input,
                                             const Options& options) {
  std::vector<RunModel> runs;
  std::size_t pos = 0;
  for (;;) {
    if (!options.fixed_stride) {
      while (pos < input.size() && isSpaceModel(input[pos])) ++pos;
    }
    if (pos == input.size()) return runs;
    runs.push_back(runModel(input, pos, options));
    pos = runs.back().end;
  }
}

// What a run with -a writes.
inline std::string recordsModel(const std::string& input,
                                const Options& options) {
  std::string out;
  for (const RunModel& run : recordRunsModel(input, options)) out += run.out;
  return out;
}

}  // namespace stridecipher

#endif  // STRIDECIPHER_TESTS_MODEL_H_
