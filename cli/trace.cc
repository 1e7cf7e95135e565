#include "trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "cipher.h"
#include "kernels.h"
#include "output.h"

namespace stridecipher {
namespace {

constexpr std::size_t kLineWidth = 80;
constexpr std::size_t kLabelWidth = 23;
constexpr std::size_t kBand = 50;       // output positions drawn on a line
constexpr std::size_t kApartRows = 10;  // passes drawn in rows of their own
constexpr std::size_t kMaxRows = kApartRows + 2;

// A row's colour, by its index: the passes apart, then the passes drawn
// together, then those that write position 0 alone.
constexpr int kColors[kMaxRows] = {31, 32, 33, 34, 35, 36,
                                   91, 92, 93, 94, 95, 96};

// Appends to a buffer, keeping the column of the current line, and drops
// what does not fit.
class Canvas {
 public:
  Canvas(char* dst, std::size_t room, bool color)
      : dst_(dst), room_(room), color_(color) {}

  void put(char c) {
    raw(c);
    ++column_;
  }
  void put(const char* text) {
    while (*text != '\0') put(*text++);
  }
  template <typename... Args>
  void print(const char* format, Args... args) {
    char text[kLineWidth + 1];
    (void)std::snprintf(text, sizeof text, format, args...);
    put(text);
  }
  void padTo(std::size_t column) {
    while (column_ < column) put(' ');
  }
  void endLine() {
    setColor(0);
    raw('\n');
    column_ = 0;
  }
  // Switches to an SGR colour, 0 for the default, where colour is on.
  void setColor(int code) {
    if (!color_ || code == color_code_) return;
    color_code_ = code;
    char sequence[16];
    const int size = std::snprintf(sequence, sizeof sequence, "\033[%dm", code);
    for (int i = 0; i < size; ++i) raw(sequence[i]);
  }
  std::size_t column() const { return column_; }
  std::size_t used() const { return used_; }

 private:
  void raw(char c) {
    if (used_ < room_) dst_[used_++] = c;
  }

  char* const dst_;
  const std::size_t room_;
  const bool color_;
  std::size_t used_ = 0;
  std::size_t column_ = 0;
  int color_code_ = 0;
};

bool isPrintable(unsigned char c) { return c > 0x20 && c < 0x7f; }

// How a byte stands in a row: itself, or '.' outside printable ASCII.
char cellOf(char c) {
  return isPrintable(static_cast<unsigned char>(c)) ? c : '.';
}

// Writes the escaped form of c into out (at most 4 bytes and a zero).
void escape(char c, char (&out)[5]) {
  static constexpr char kNamed[] = {'\0', '\t', '\n', '\r', '"', '\\'};
  static constexpr char kNames[] = {'0', 't', 'n', 'r', '"', '\\'};
  for (std::size_t i = 0; i < sizeof kNamed; ++i) {
    if (c == kNamed[i]) {
      (void)std::snprintf(out, sizeof out, "\\%c", kNames[i]);
      return;
    }
  }
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) {
    (void)std::snprintf(out, sizeof out, "%c", c);
  } else {
    (void)std::snprintf(out, sizeof out, "\\x%02x", byte);
  }
}

// Writes bytes quoted and escaped, cut short with "..." after the closing
// quote where the whole would pass the line's width.
void putQuoted(Canvas& canvas, const char* bytes, std::size_t size) {
  canvas.put('"');
  for (std::size_t i = 0; i < size; ++i) {
    char escaped[5];
    escape(bytes[i], escaped);
    // Room for this byte, the quote and, unless it is the last, "...".
    const std::size_t after = i + 1 < size ? 4 : 1;
    if (canvas.column() + std::strlen(escaped) + after > kLineWidth) {
      canvas.put("\"...");
      return;
    }
    canvas.put(escaped);
  }
  canvas.put('"');
}

// A row of the drawing: one pass, or passes drawn together.
struct Row {
  char label[32];
  char tag;  // what the "won by" line shows for it
  char cells[kOutputLength];
  bool written[kOutputLength];
  std::size_t past;  // positions of 100 and beyond written, not drawn
};

// The scatter as drawn.
struct Scatter {
  std::size_t width;  // positions drawn: those below the text's length
  Row rows[kMaxRows];
  std::size_t row_count;
  char result[kOutputLength];
  int owner[kOutputLength];  // the row that won each position, or -1
  std::size_t taken;         // how many characters the passes took
};

Row& addRow(Scatter& scatter, char tag) {
  Row& row = scatter.rows[scatter.row_count++];
  row = Row{};
  row.tag = tag;
  return row;
}

// Labels the row of passes first to last: the passes apart name their step.
void labelPasses(Row& row, std::uint64_t first, std::uint64_t last,
                 std::uint64_t step) {
  if (row.tag != '+' && row.tag != '*') {
    (void)std::snprintf(row.label, sizeof row.label, "pass %llu, step %llu",
                        static_cast<unsigned long long>(first),
                        static_cast<unsigned long long>(step));
  } else if (first == last) {
    (void)std::snprintf(row.label, sizeof row.label, "%c pass %llu", row.tag,
                        static_cast<unsigned long long>(first));
  } else {
    (void)std::snprintf(row.label, sizeof row.label, "%c passes %llu-%llu",
                        row.tag, static_cast<unsigned long long>(first),
                        static_cast<unsigned long long>(last));
  }
}

// Runs the scatter of a positive stride over a text of at least one byte,
// as scatterHead does, keeping what each row writes below 100.
void traceScatter(std::size_t passes, const char* text, std::size_t length,
                  Scatter& scatter) {
  scatter.width = std::min(length, kOutputLength);
  std::fill(std::begin(scatter.owner), std::end(scatter.owner), -1);
  const std::size_t width = scatter.width;
  // The passes whose step is below the width write positions other than 0.
  const std::size_t drawn =
      passes < width ? std::min(passes, width - passes) : 0;
  std::size_t next = 0;
  // A character taken at or past the text's end is a zero byte.
  const auto take = [&] {
    const char c = next < length ? text[next] : '\0';
    ++next;
    return c;
  };
  for (std::size_t pass = 0; pass < drawn; ++pass) {
    const std::size_t step = passes + pass;
    if (pass < kApartRows) {
      labelPasses(addRow(scatter, static_cast<char>('0' + pass)), pass, pass,
                  step);
    } else if (pass == kApartRows) {
      labelPasses(addRow(scatter, '+'), pass, drawn - 1, step);
    }
    const std::size_t index = scatter.row_count - 1;
    Row& row = scatter.rows[index];
    for (std::size_t pos = 0; pos < width; pos += step) {
      const char c = take();
      row.cells[pos] = scatter.result[pos] = c;
      row.written[pos] = true;
      scatter.owner[pos] = static_cast<int>(index);
    }
    const std::size_t past =
        length > width ? (length - 1) / step - (width - 1) / step : 0;
    row.past += past;
    next += past;
  }
  if (drawn < passes) {
    // The other passes write position 0 alone below the width: the last
    // decides it, with the character after all that those before it took.
    Row& row = addRow(scatter, '*');
    labelPasses(row, drawn, passes - 1, 0);
    const std::size_t first = passes + drawn;
    const std::size_t last = 2 * passes - 1;
    const std::size_t all = countTaken(first, last, length);
    next += countTaken(first, last - 1, length);
    row.cells[0] = scatter.result[0] = take();
    row.written[0] = true;
    scatter.owner[0] = static_cast<int>(scatter.row_count - 1);
    row.past = all - (passes - drawn);
    next += (length - 1) / last;
  }
  scatter.taken = next;
}

void drawRuler(Canvas& canvas, std::size_t begin, std::size_t end) {
  canvas.padTo(kLabelWidth);
  for (std::size_t pos = begin; pos < end; pos += 10) {
    canvas.padTo(kLabelWidth + pos - begin);
    canvas.put(static_cast<char>('0' + pos / 10 % 10));
  }
  canvas.endLine();
  canvas.put("position");
  canvas.padTo(kLabelWidth);
  for (std::size_t pos = begin; pos < end; ++pos)
    canvas.put(static_cast<char>('0' + pos % 10));
  canvas.endLine();
}

// Draws a row's cells from begin to end; its count of positions past 100
// after them, on the last band.
void drawRow(Canvas& canvas, const Row& row, int color, std::size_t begin,
             std::size_t end, bool last_band) {
  canvas.put(row.label);
  canvas.padTo(kLabelWidth);
  std::size_t stop = end;
  while (stop > begin && !row.written[stop - 1]) --stop;
  for (std::size_t pos = begin; pos < stop; ++pos) {
    if (!row.written[pos]) {
      canvas.put(' ');
      continue;
    }
    canvas.setColor(color);
    canvas.put(cellOf(row.cells[pos]));
  }
  if (last_band && row.past > 0) {
    canvas.padTo(kLabelWidth + end - begin);
    canvas.print(" +%zu", row.past);
  }
  canvas.endLine();
}

// Draws the result, or the tag of the row that won each position.
void drawOutcome(Canvas& canvas, const Scatter& scatter, bool tags,
                 std::size_t begin, std::size_t end) {
  canvas.put(tags ? "won by" : "result");
  canvas.padTo(kLabelWidth);
  std::size_t stop = end;
  while (stop > begin && scatter.owner[stop - 1] < 0) --stop;
  for (std::size_t pos = begin; pos < stop; ++pos) {
    const int owner = scatter.owner[pos];
    if (owner < 0) {
      canvas.setColor(0);
      canvas.put(' ');
      continue;
    }
    const Row& row = scatter.rows[owner];
    canvas.setColor(kColors[owner]);
    canvas.put(tags ? row.tag : cellOf(scatter.result[pos]));
  }
  canvas.endLine();
}

void drawScatter(Canvas& canvas, const Scatter& scatter) {
  bool past = false;
  for (std::size_t begin = 0; begin < scatter.width; begin += kBand) {
    const std::size_t end = std::min(begin + kBand, scatter.width);
    const bool last_band = end == scatter.width;
    drawRuler(canvas, begin, end);
    for (std::size_t i = 0; i < scatter.row_count; ++i) {
      drawRow(canvas, scatter.rows[i], kColors[i], begin, end, last_band);
      past = past || scatter.rows[i].past > 0;
    }
    drawOutcome(canvas, scatter, false, begin, end);
    drawOutcome(canvas, scatter, true, begin, end);
  }
  if (scatter.width < kOutputLength) {
    if (scatter.width + 1 < kOutputLength) {
      canvas.print("positions %zu to 99", scatter.width);
    } else {
      canvas.put("position 99");
    }
    canvas.put(": not written, zero bytes");
    canvas.endLine();
  }
  if (past) {
    canvas.put("+N: positions of 100 and beyond written too, not drawn");
    canvas.endLine();
  }
}

void drawHeader(Canvas& canvas, std::int32_t stride, const char* text,
                std::size_t length) {
  if (stride <= 0) {
    canvas.print("stride %d: no pass", stride);
  } else {
    canvas.print("stride %d: %d %s", stride, stride,
                 stride == 1 ? "pass" : "passes");
  }
  canvas.print(" over %zu %s ", length, length == 1 ? "byte" : "bytes");
  putQuoted(canvas, text, length);
  canvas.endLine();
}

void drawUntaken(Canvas& canvas, const char* bytes, std::size_t size) {
  canvas.put("never taken: ");
  if (size == 0) {
    canvas.put("none");
  } else {
    canvas.print("%zu %s ", size, size == 1 ? "byte" : "bytes");
    putQuoted(canvas, bytes, size);
  }
  canvas.endLine();
}

void drawHex(Canvas& canvas, const char* result) {
  constexpr std::size_t kPerLine = 25;
  char hex[2 * kPerLine + 1];
  for (std::size_t begin = 0; begin < kOutputLength; begin += kPerLine) {
    formatHex(result + begin, kPerLine, hex);
    hex[2 * kPerLine] = '\0';
    canvas.print("hex %zu", begin);
    canvas.padTo(kLabelWidth);
    canvas.put(hex);
    canvas.endLine();
  }
}

}  // namespace

std::size_t drawText(const char* text, std::size_t length, char* dst) {
  Canvas canvas(dst, kTextLineRoom, false);
  std::size_t width = 0;
  for (std::size_t i = 0; i < length && width <= kLineWidth; ++i) {
    char escaped[5];
    escape(text[i], escaped);
    width += std::strlen(escaped);
  }
  char cut[32];
  const int cut_size =
      width <= kLineWidth
          ? 0
          : std::snprintf(cut, sizeof cut, "... (%zu bytes)", length);
  const std::size_t room = kLineWidth - static_cast<std::size_t>(cut_size);
  for (std::size_t i = 0; i < length; ++i) {
    char escaped[5];
    escape(text[i], escaped);
    if (canvas.column() + std::strlen(escaped) > room) break;
    canvas.put(escaped);
  }
  if (cut_size > 0) canvas.put(cut);
  return canvas.used();
}

std::size_t drawTrace(std::int32_t stride, const char* text, std::size_t length,
                      TraceStyle style, char* dst) {
  Canvas canvas(dst, kTraceRoom, style.color);
  drawHeader(canvas, stride, text, length);
  Scatter scatter{};
  if (stride <= 0 || length == 0) {
    canvas.put("no pass writes: the 100 bytes go out as zero bytes");
    canvas.endLine();
  } else {
    traceScatter(static_cast<std::size_t>(stride), text, length, scatter);
    drawScatter(canvas, scatter);
  }
  const std::size_t taken = std::min(scatter.taken, length);
  drawUntaken(canvas, text + taken, length - taken);
  if (style.hex) drawHex(canvas, scatter.result);
  canvas.endLine();
  return canvas.used();
}

}  // namespace stridecipher
