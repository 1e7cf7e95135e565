// What a record is. Every reader of records in the library follows this
// one statement: the console flow (input.h), the records loop and the cut
// of input between records (records.cc), and the count of the output
// (output_counter.cc). A fast path that restates a rule says so and names
// this file; doc/records.md says the same for people.
//
// A record is, where the stride is read from the input:
//   1. white space (isSpace), skipped; with -a, where only white space is
//      left, there is no record;
//   2. the stride, as scanf's "%d" reads it: an optional sign and decimal
//      digits (isSign, isDigit). A sign is consumed without digits after
//      it; no digits give 0; a number beyond the int32 range saturates, all
//      its digits consumed;
//   3. one byte after the number, whatever it is (a newline, a space, a
//      letter), consumed and discarded;
//   4. the line: the bytes before the next newline, the newline consumed,
//      or before the end of the input. Of a longer line, the first kLineMax
//      bytes are the record's (with the newline right after them, if there
//      is one), and the rest is left to be read next.
// With a fixed stride (-s) a record is its line alone: every line is one,
// an empty line too, and only the end of the input ends the records.
//
// The text is the line before its first zero byte, without its spaces (the
// byte ' ' only). A record's output is the text, a newline and the
// kOutputLength bytes of its area, raw, or as hex digits and a newline.
#ifndef STRIDECIPHER_GRAMMAR_H_
#define STRIDECIPHER_GRAMMAR_H_

#include <cstddef>

namespace stridecipher {

// The most bytes of a line that one record takes.
constexpr std::size_t kLineMax = 10000;

// Size of every text buffer: a text of at most kLineMax bytes and its zero.
constexpr std::size_t kTextCapacity = kLineMax + 1;

// Number of output-area bytes that a record writes out.
constexpr std::size_t kOutputLength = 100;

// Whether c is white space before a record and its number: space, \t, \n,
// \v, \f, \r, as isspace has it in the C locale.
inline bool isSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether c is the sign that may begin a number.
inline bool isSign(int c) { return c == '+' || c == '-'; }

// Whether c is a decimal digit.
inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

}  // namespace stridecipher

#endif  // STRIDECIPHER_GRAMMAR_H_
