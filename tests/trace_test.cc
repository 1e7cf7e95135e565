#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "model.h"

namespace stridecipher {
namespace {

using namespace std::string_literals;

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

// The text as -t shows it in place of the echo: as in the header, without
// quotes, and cut to 80 columns with its length.
TEST(Trace, ShowsTheTextAsALineSafeToPrint) {
  std::string escapes;
  for (int i = 0; i < 16; ++i) escapes += "\\x1b";
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"HELLOWORLD", "HELLOWORLD"},
      {"", ""},
      {"A\tB\x1b[2J\r\0\xff\\\"~"s, "A\\tB\\x1b[2J\\r\\0\\xff\\\\\\\"~"},
      {std::string(80, 'a'), std::string(80, 'a')},
      {std::string(81, 'a'), std::string(66, 'a') + "... (81 bytes)"},
      {std::string(20, '\x1b'), escapes + escapes.substr(0, 16)},
      {std::string(21, '\x1b'), escapes + "... (21 bytes)"},
      {std::string(9999, 'a') + "\x01",
       std::string(63, 'a') + "... (10000 bytes)"},
  };
  for (const Case& c : cases) {
    std::string line(kTextLineRoom, '\0');
    line.resize(drawText(c.text.data(), c.text.size(), line.data()));
    EXPECT_EQ(c.line, line) << c.text.substr(0, 90);
  }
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

// The drawing's rows, worked out from the scatter read literally: passes 0
// to 9 in rows of their own, the later passes that write positions other
// than 0 below the drawn width in a '+' row, and the passes that write only
// position 0 there in a '*' row.
struct RowModel {
  char tag;
  std::string label;
  std::string cells = std::string(100, ' ');  // as drawn; ' ' if unwritten
  std::size_t past = 0;  // positions of 100 and beyond that it writes
};

struct DrawingModel {
  std::size_t width = 0;  // the positions drawn
  std::vector<RowModel> rows;
  int winner[100];  // the row that wrote each position last, or -1
  char result[100];
  std::size_t taken = 0;  // characters taken from the text
};

// How a byte stands in a cell: itself where printable, else '.'.
char cellModel(char c) { return c > ' ' && c < 0x7f ? c : '.'; }

DrawingModel drawingModel(std::int64_t stride, const std::string& text) {
  DrawingModel model;
  std::fill(std::begin(model.winner), std::end(model.winner), -1);
  const auto length = static_cast<std::int64_t>(text.size());
  if (stride <= 0 || length == 0) return model;
  const std::int64_t width = std::min<std::int64_t>(length, 100);
  model.width = static_cast<std::size_t>(width);
  // The passes whose step is below the width.
  const std::int64_t drawn =
      std::clamp<std::int64_t>(width - stride, 0, stride);
  const auto rowOf = [&](std::int64_t pass) -> std::size_t {
    if (pass < drawn && pass < 10) {
      model.rows.push_back({static_cast<char>('0' + pass),
                            "pass " + std::to_string(pass) + ", step " +
                                std::to_string(stride + pass)});
    } else if (pass == 10 && pass < drawn) {
      const std::string last = std::to_string(drawn - 1);
      model.rows.push_back(
          {'+', drawn == 11 ? "+ pass 10" : "+ passes 10-" + last});
    } else if (pass == drawn) {
      const std::string last = std::to_string(stride - 1);
      model.rows.push_back(
          {'*', pass == stride - 1
                    ? "* pass " + last
                    : "* passes " + std::to_string(pass) + "-" + last});
    }
    return model.rows.size() - 1;
  };
  std::int64_t next = 0;
  const auto take = [&] {
    const char c = next < length ? text[static_cast<std::size_t>(next)] : '\0';
    ++next;
    return c;
  };
  // Past the text's end every further pass writes only position 0, with a
  // zero byte: the last of them is run for all.
  const std::int64_t run = std::min(stride, length + 2);
  for (std::int64_t pass = 0; pass < stride; ++pass) {
    if (pass == run) pass = stride - 1;
    const std::size_t row = rowOf(pass);
    for (std::int64_t pos = 0; pos < length; pos += stride + pass) {
      const char c = take();
      if (pos >= 100) {
        ++model.rows[row].past;
        continue;
      }
      const auto at = static_cast<std::size_t>(pos);
      model.rows[row].cells[at] = cellModel(c);
      model.winner[at] = static_cast<int>(row);
      model.result[at] = c;
    }
  }
  model.taken = static_cast<std::size_t>(std::min(next, length));
  return model;
}

// The name of a row's colour, by the row's index.
char colorName(std::size_t row) { return "0123456789ab"[row]; }

// A line of a drawing as a terminal shows it: its text, and for each
// column the name of the colour it has, '-' for the default colour or ' '
// for a space, in any colour.
struct ShownLine {
  std::string text;
  std::string colors;
};

std::vector<ShownLine> showLines(const std::string& drawing) {
  // The colour of each row of a drawing, by its index.
  const int palette[] = {31, 32, 33, 34, 35, 36, 91, 92, 93, 94, 95, 96};
  std::vector<ShownLine> lines(1);
  char color = '-';
  for (std::size_t i = 0; i < drawing.size(); ++i) {
    if (drawing[i] == '\x1b') {
      const std::size_t end = drawing.find('m', i);
      const int code = std::stoi(drawing.substr(i + 2, end - i - 2));
      const int* found =
          std::find(std::begin(palette), std::end(palette), code);
      color = code == 0                    ? '-'
              : found == std::end(palette) ? '?'
                                           : colorName(static_cast<std::size_t>(
                                                 found - std::begin(palette)));
      i = end;
    } else if (drawing[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back().text += drawing[i];
      lines.back().colors += drawing[i] == ' ' ? ' ' : color;
    }
  }
  return lines;
}

std::string padded(std::string text, std::size_t width) {
  text.resize(std::max(text.size(), width), ' ');
  return text;
}

// The line and the colours of its cells that a row of the model, the
// result (kResult) or the winners (kWinners) must have over the band of
// positions [begin, end), the last band or not.
constexpr int kResult = -1;
constexpr int kWinners = -2;
ShownLine expectedLine(const DrawingModel& model, int row, std::size_t begin,
                       std::size_t end, bool last_band) {
  ShownLine line;
  line.text = row == kResult ? "result"
              : row == kWinners
                  ? "won by"
                  : model.rows[static_cast<std::size_t>(row)].label;
  line.text = padded(line.text, 23);
  std::string cells;
  for (std::size_t pos = begin; pos < end; ++pos) {
    const int winner = model.winner[pos];
    const int owner = row < 0 ? winner : row;
    const bool written =
        row < 0 ? winner >= 0
                : model.rows[static_cast<std::size_t>(row)].cells[pos] != ' ';
    char cell = ' ';
    if (written && row == kResult) cell = cellModel(model.result[pos]);
    if (written && row == kWinners)
      cell = model.rows[static_cast<std::size_t>(winner)].tag;
    if (written && row >= 0)
      cell = model.rows[static_cast<std::size_t>(row)].cells[pos];
    cells += cell;
    line.colors += written ? colorName(static_cast<std::size_t>(owner)) : ' ';
  }
  const std::size_t stop = cells.find_last_not_of(' ') + 1;
  line.text += cells.substr(0, stop);
  line.colors.resize(stop);
  if (row >= 0 && last_band &&
      model.rows[static_cast<std::size_t>(row)].past > 0) {
    line.text = padded(line.text, 23 + end - begin) + " +" +
                std::to_string(model.rows[static_cast<std::size_t>(row)].past);
  }
  return line;
}

// Passes when the drawing shows, band by band, each row's cells in its
// colour, the result and the winner of each position in the winner's
// colour, and the counts: positions past 100, and characters never taken.
::testing::AssertionResult showsTheModel(const std::string& drawing,
                                         const DrawingModel& model,
                                         std::size_t length) {
  const std::vector<ShownLine> lines = showLines(drawing);
  std::size_t at = 1;  // after the header
  bool past = false;
  for (std::size_t begin = 0; begin < model.width; begin += 50) {
    const std::size_t end = std::min(begin + 50, model.width);
    at += 2;  // the ruler
    std::vector<int> rows;
    for (std::size_t row = 0; row < model.rows.size(); ++row) {
      rows.push_back(static_cast<int>(row));
      past = past || model.rows[row].past > 0;
    }
    rows.push_back(kResult);
    rows.push_back(kWinners);
    for (int row : rows) {
      const ShownLine expected =
          expectedLine(model, row, begin, end, end == model.width);
      const ShownLine& shown = lines.at(at++);
      const std::string colors =
          shown.colors.substr(std::min<std::size_t>(23, shown.colors.size()),
                              expected.colors.size());
      if (shown.text != expected.text || colors != expected.colors) {
        return ::testing::AssertionFailure()
               << "line " << at << "\nexpected " << expected.text << "\n"
               << "colours  " << padded("", 23) << expected.colors
               << "\nshown    " << shown.text << "\ncolours  " << padded("", 23)
               << colors;
      }
    }
  }
  const std::string untaken = std::to_string(length - model.taken);
  const std::string never = model.taken == length ? "never taken: none"
                            : model.taken + 1 == length
                                ? "never taken: 1 byte \""
                                : "never taken: " + untaken + " bytes \"";
  const auto has = [&](const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const ShownLine& line) {
      return line.text.rfind(start, 0) == 0;
    });
  };
  if (!has(never)) return ::testing::AssertionFailure() << "no " << never;
  if (past != has("+N: positions of 100 and beyond"))
    return ::testing::AssertionFailure() << "the +N note, or its want";
  return ::testing::AssertionSuccess();
}

TEST(Trace, ShowsWhoWonEachPositionInItsColour) {
  // Rows of their own, a '+' row, a '*' row, two bands and positions past
  // them.
  std::string text;
  for (int i = 0; i < 200; ++i) text += static_cast<char>('A' + i % 58);
  const DrawingModel model = drawingModel(60, text);
  ASSERT_EQ(12U, model.rows.size());
  const std::string drawing = draw(60, text, {true, false});
  EXPECT_TRUE(showsTheModel(drawing, model, text.size())) << drawing;
}

// Holds the drawing of text at stride to its bounds and to the model.
void expectDrawingOf(std::int32_t stride, const std::string& text) {
  const std::string plain = withoutColor(draw(stride, text, {true, true}));
  EXPECT_EQ(draw(stride, text, {false, true}), plain);
  EXPECT_TRUE(fitsTheBounds(plain)) << plain;
  EXPECT_EQ("\n\n", plain.substr(plain.size() - 2)) << "cut short";
  EXPECT_EQ(hexModel(scattered(stride, text)), hexOf(plain))
      << "stride " << stride << "\n"
      << plain;
  EXPECT_TRUE(showsTheModel(draw(stride, text, {true, false}),
                            drawingModel(stride, text), text.size()))
      << "stride " << stride << "\n"
      << plain;
}

TEST(Trace, StaysWithin80ColumnsAnd42LinesAndAgreesWithTheModel) {
  std::mt19937 random(7);  // NOLINT(cert-msc32-c,cert-msc51-cpp): repeatable
  for (int round = 0; round < 400; ++round) {
    const std::string text = randomText(random, round);
    expectDrawingOf(randomStride(random, round), text);
  }
}

}  // namespace
}  // namespace stridecipher
