// Records as the records mode reads them: a stride and a line each, or a
// line each where the stride is fixed. One record's flow (read, compact,
// echo, scatter, write) over the caller's input and output blocks, and
// where a block of input may be cut so that its records read as they would
// in the whole input. The command and the library share it.
#ifndef STRIDECIPHER_RECORDS_H_
#define STRIDECIPHER_RECORDS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "cipher.h"
#include "input.h"
#include "kernels.h"
#include "output.h"

namespace stridecipher {

// How records are read and written.
struct RecordFormat {
  bool fixed_stride = false;  // every line a record with `stride`
  std::int32_t stride = 0;
  bool hex = false;  // the 100 bytes as hex digits and a newline
};

// The most that formatArea writes.
constexpr std::size_t kAreaRoom = 2 * kOutputLength + 1;

// The most room a record's output takes in an output block: the compacted
// line, with what the compaction may write past it, or with the newline and
// the area.
constexpr std::size_t kRecordRoom =
    kTextCapacity - 1 + std::max(kCompactSlack, 1 + kAreaRoom);
static_assert(std::max(kCompactSlack, 1 + kAreaRoom) >= kScatterSlack,
              "the scatter reads a record's room only");

// The least input that holds a whole record whose number is short (a sign,
// eleven digits, the discarded byte, a line and the byte after it).
constexpr std::size_t kMinChunkInput = kTextCapacity + 16;

// Reads the stride of the next record and discards the byte after it; the
// fixed stride, reading nothing, where there is one.
std::int32_t readStride(const RecordFormat& format, Input& in);

// Puts the kOutputLength bytes of area into dst, raw or as hex digits and a
// newline; returns how many bytes that is.
std::size_t formatArea(const char* area, bool hex, char* dst);

// Whether a record follows: without a fixed stride, anything but white
// space, which it consumes; with one, any byte.
bool hasRecord(const RecordFormat& format, Input& in);

// Enciphers the next record of in straight into out's block, kRecordRoom
// reserved: the line is compacted from the input block as it is read, and
// only the positions of the output area that go out are scattered. Writes
// the compacted text, a newline, and the area raw or in hex.
void encipherRecordInBlock(const RecordFormat& format, const Kernels& kernels,
                           Input& in, Output& out);

// Enciphers the records of in into out's block until in ends or a write
// fails.
void encipherRecords(const RecordFormat& format, const Kernels& kernels,
                     Input& in, Output& out);

// Finds the end of the last whole record in bytes[0, size), which begin
// where a record begins: a place from which reading records gives what
// reading them on from bytes[0] gives, whatever follows. White space before
// a record counts as ending it, where no stride is fixed. Returns 0 where
// there is none: bytes[0, size) is part of one record.
std::size_t findRecordsEnd(const char* bytes, std::size_t size,
                           bool fixed_stride);

// Finds, in bytes[1, size), the first newline after which a record or the
// white space before one begins whatever came before it, bytes[0] being the
// byte before bytes[1]: with a fixed stride any newline, else one that
// follows neither a digit nor a sign, as findRecordsEnd reasons. Returns the
// index just after it, or 0 where there is none. So a reader that starts
// anywhere in a file can find where a chunk of records begins.
std::size_t findChunkStart(const char* bytes, std::size_t size,
                           bool fixed_stride);

// Walks records a piece at a time from where one begins, as a reader of
// them would, to find where a chunk may begin: at a record's start or in the
// white space before one.
class RecordWalker {
 public:
  explicit RecordWalker(bool fixed_stride) : fixed_stride_(fixed_stride) {}

  // Walks on over bytes[0, size), the bytes that follow those it walked
  // before, and returns the first index from `from` on where a chunk may
  // begin; size where one begins just after them, or kNone where none does
  // within them, in which case the next call goes on from their end.
  std::size_t walk(const char* bytes, std::size_t size, std::size_t from);

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

 private:
  enum class Phase { kBetween, kNumber, kLine };

  // Takes bytes[at], in the white space before a record or its first byte;
  // returns where the walk goes on.
  std::size_t enterRecord(const char* bytes, std::size_t at);
  // Walks on from at in the record's number or line, as far as size; false
  // where the bytes end within it.
  bool walkRecord(const char* bytes, std::size_t size, std::size_t& at);

  bool fixed_stride_;
  Phase phase_ = Phase::kBetween;
  std::size_t line_ = 0;  // bytes of the line walked so far
};

// Makes the number that starts bytes[0, size), a record without a fixed
// stride, short, as a reader of records takes it: its leading zeros go, and
// one beyond the int32 range becomes eleven nines, which is as far beyond
// it. Returns the bytes it saves, moving what follows the number down.
// Where kMinChunkInput bytes hold no whole record, this makes room for one.
std::size_t shortenNumber(char* bytes, std::size_t size);

}  // namespace stridecipher

#endif  // STRIDECIPHER_RECORDS_H_
