// The drawing of a record's scatter for people: which pass put which
// character where, what went out and what no pass took.
#ifndef STRIDECIPHER_TRACE_H_
#define STRIDECIPHER_TRACE_H_

#include <cstddef>
#include <cstdint>

namespace stridecipher {

// The most bytes that drawTrace writes.
constexpr std::size_t kTraceRoom = 8192;

// The most bytes that drawText writes.
constexpr std::size_t kTextLineRoom = 80;

// How a drawing looks.
struct TraceStyle {
  bool color = false;  // ANSI colours: a colour for each pass row
  bool hex = false;    // the 100 bytes in hex under the drawing
};

// Draws in plain text, at most 80 columns and about 40 lines, what the
// scatter of text (length bytes, at most 10000; need not be zero-terminated)
// in `stride` passes does: the stride and the text; a row for each pass that
// writes output positions other than 0 below 100, the first ten of them
// apart and the rest together; a row for the passes that write position 0
// alone there; the positions as they go out and the pass that won each;
// what no pass took. Bytes outside printable ASCII are drawn as '.' in the
// rows and escaped in the text, so the drawing is safe on any terminal.
// Ends with an empty line. Writes at most kTraceRoom bytes into dst and
// returns how many.
std::size_t drawTrace(std::int32_t stride, const char* text, std::size_t length,
                      TraceStyle style, char* dst);

// Writes text (length bytes; need not be zero-terminated) as --trace shows
// it in place of the echo, safe to print as the drawing is: printable ASCII
// as it is, other bytes escaped as in the drawing's header, within 80
// columns; a text too long for them is cut, and "... (N bytes)" ends it.
// No newline. Writes at most kTextLineRoom bytes into dst and returns how
// many.
std::size_t drawText(const char* text, std::size_t length, char* dst);

}  // namespace stridecipher

#endif  // STRIDECIPHER_TRACE_H_
