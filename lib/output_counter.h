// The size of the records mode's output, counted from its input without
// enciphering it: each record writes its text, a newline and the area, so
// the size depends on the texts' lengths and never on a stride's value.
#ifndef STRIDECIPHER_OUTPUT_COUNTER_H_
#define STRIDECIPHER_OUTPUT_COUNTER_H_

#include <cstddef>
#include <cstdint>

#include "records.h"

namespace stridecipher {

// Counts what encipherRecords writes for input given a piece at a time,
// its records cut where the records mode cuts them (a line of more than
// kTextCapacity - 1 bytes makes several; a zero byte ends a text).
class OutputCounter {
 public:
  explicit OutputCounter(const RecordFormat& format);

  // Takes the next piece of input.
  void add(const char* bytes, std::size_t size);

  // The output of the records that the input so far completes.
  std::uint64_t complete() const { return total_; }

  // The output of every record, the input having ended.
  std::uint64_t ended() const;

 private:
  // Where the input so far ends, within a record.
  enum class Step : std::uint8_t {
    kRecord,    // before the next record, or white space before it
    kNumber,    // in the record's number
    kDiscard,   // before the byte discarded after the number
    kLine,      // in the line, before its kTextCapacity - 1 bytes
    kLineFull,  // after them, before the newline that may end it
  };

  // Takes the next piece of lines at a fixed stride, or of records that
  // carry theirs.
  void addLines(const char* bytes, std::size_t size);
  void addRecords(const char* bytes, std::size_t size);
  // Takes a step of the record from bytes[at], as far as size allows, and
  // returns where it stopped; steps through the line to its end or size.
  std::size_t walk(const char* bytes, std::size_t size, std::size_t at);
  std::size_t walkLine(const char* bytes, std::size_t size, std::size_t at);
  void endRecord();

  bool fixed_stride_;
  std::uint64_t per_record_;  // the newline after the text and the area
  Step step_ = Step::kRecord;
  std::size_t stored_ = 0;   // bytes of the line so far
  std::size_t text_ = 0;     // bytes of its text so far
  bool text_ended_ = false;  // by a zero byte
  std::uint64_t total_ = 0;
};

// The bytes that `stridecipher -a` writes, as format says, for the whole
// input bytes[0, size).
std::uint64_t countOutput(const RecordFormat& format, const char* bytes,
                          std::size_t size);

}  // namespace stridecipher

#endif  // STRIDECIPHER_OUTPUT_COUNTER_H_
