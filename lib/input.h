// Standard input as the console flow reads it: a formatted number, one byte,
// one line, each read starting exactly where the previous one stopped.
#ifndef STRIDECIPHER_INPUT_H_
#define STRIDECIPHER_INPUT_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "grammar.h"
#include "kernels.h"

namespace stridecipher {

// Where input bytes come from: a file descriptor, or memory in tests.
class ByteSource {
 public:
  // Reads up to size bytes into buffer. Returns how many (at least 1), 0 at
  // end of input, or -1 with errno set.
  virtual ssize_t read(char* buffer, std::size_t size) = 0;

  // Takes back the last count bytes that read returned, so that the next
  // reader of the source meets them again, where the source can do so. It
  // may write over the buffer of the last read. Returns false, with errno
  // set, where the source could have and failed.
  virtual bool unread(std::size_t count) = 0;

  // Whether a read would return at once, rather than wait for input.
  virtual bool ready() { return true; }

 protected:
  ~ByteSource() = default;
};

// Serves bytes of the caller's first, then those of another source.
class PrefixedSource final : public ByteSource {
 public:
  PrefixedSource(const char* prefix, std::size_t size, ByteSource& rest)
      : prefix_(prefix), size_(size), rest_(rest) {}

  ssize_t read(char* buffer, std::size_t size) override;
  // Takes back nothing: the records mode, its only user, reads to the end.
  bool unread(std::size_t /*count*/) override { return true; }
  bool ready() override { return size_ > 0 || rest_.ready(); }

 private:
  const char* prefix_;
  std::size_t size_;
  ByteSource& rest_;
};

// Reads a ByteSource in blocks of the caller's. A failed read ends the input
// as end of input does and is kept in error().
class Input {
 public:
  // Reads up to size bytes at a time into block.
  Input(ByteSource& source, char* block, std::size_t size)
      : source_(source), block_(block), size_(size) {}
  // Reads bytes[0, size) of the caller's in place, and nothing after them.
  Input(const char* bytes, std::size_t size);
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Reads a decimal integer as scanf's "%d" does: skips white space, takes an
  // optional sign and then digits, and stops before the first byte that
  // cannot continue the number. A sign is consumed even without digits after
  // it. Returns 0 when no digit was read; a value beyond the int32 range
  // saturates to INT32_MIN or INT32_MAX, all its digits consumed.
  std::int32_t readInt() {
    // Most numbers are short and lie within the block: read without a check
    // per byte for its end. The number's rule is grammar.h's, restated.
    const char* at = pos_;
    if (end_ - at < kShortNumber + 2 || isSpace(*at)) return readIntSlowly();
    const bool negative = *at == '-';
    if (*at == '-' || *at == '+') ++at;
    std::int64_t magnitude = 0;
    for (const char* end = at + kShortNumber; at < end && isDigit(*at); ++at)
      magnitude = magnitude * 10 + (*at - '0');
    if (isDigit(*at)) return readIntSlowly();
    pos_ = at;
    if (negative)
      return magnitude > kInt32Limit ? INT32_MIN
                                     : static_cast<std::int32_t>(-magnitude);
    return magnitude > INT32_MAX ? INT32_MAX
                                 : static_cast<std::int32_t>(magnitude);
  }

  // Consumes the white space that readInt skips (space, \t, \n, \v, \f,
  // \r). Returns whether a byte is left after it.
  bool skipWhiteSpace() {
    if (pos_ != end_ && !isSpace(*pos_)) return true;
    return skipWhiteSpaceSlowly();
  }

  // Whether a byte is left to read; may wait for input to arrive.
  bool hasByte() { return peek() >= 0; }

  // Consumes one byte, whatever it is; nothing at end of input.
  void skipByte() {
    if (peek() >= 0) ++pos_;
  }

  // Reads the bytes before the next newline into line, at most capacity - 1
  // of them, and zero-terminates it; capacity must be at least 1. The newline
  // is consumed, not stored, also when it follows capacity - 1 stored bytes;
  // any other byte after those is left unread. Zero bytes are stored as is.
  // Returns how many bytes were stored.
  std::size_t readLine(char* line, std::size_t capacity);

  // Reads a line as readLine does, and keeps only its compaction: its bytes
  // before the first zero byte, without spaces, put into text by compact a
  // block's worth at a time; returns how many. text must have room for
  // capacity - 1 + kCompactSlack bytes.
  std::size_t readCompactLine(CompactFunction compact, char* text,
                              std::size_t capacity) {
    // Most lines end within the block, and take one compaction up to their
    // newline; the others go on a piece at a time.
    const auto available = static_cast<std::size_t>(end_ - pos_);
    const std::size_t size =
        available < capacity - 1 ? available : capacity - 1;
    std::size_t stop = size;
    const std::size_t kept = size > 0 ? compact(pos_, size, text, stop) : 0;
    if (stop < size && pos_[stop] == '\n') {
      pos_ += stop + 1;
      return kept;
    }
    return finishCompactLine(compact, text, capacity, kept, stop);
  }

  // Hands the bytes read ahead but not consumed back to the source, none
  // perhaps: a source that looks ahead then consumes what was used. A
  // failure to do so is kept in error(), as a failed read is.
  void returnUnread();

  // The errno of the first failed read, or 0.
  int error() const { return error_; }

  // Whether a read failed before any read gave a byte.
  bool failedAtStart() const { return error_ != 0 && !got_bytes_; }

  // The bytes that the last read of the source gave, size set to how many;
  // none at end of input.
  const char* lastRead(std::size_t& size) const {
    size = at_end_ ? 0 : static_cast<std::size_t>(end_ - block_);
    return block_;
  }

  // How many bytes were read ahead and not yet consumed.
  std::size_t readAhead() const {
    return static_cast<std::size_t>(end_ - pos_);
  }

  // Consumes the bytes read ahead and not yet consumed; returns where they
  // are, count set to how many. They stay there until the next read.
  const char* takeReadAhead(std::size_t& count) {
    const char* const ahead = pos_;
    count = static_cast<std::size_t>(end_ - pos_);
    pos_ = end_;
    return ahead;
  }

 private:
  // Returns the next byte without consuming it, or -1 at end of input.
  int peek() {
    if (pos_ == end_ && !refill()) return -1;
    return static_cast<unsigned char>(*pos_);
  }
  // The most digits that readInt reads where they lie, and the magnitude
  // just past the int32 range.
  static constexpr std::ptrdiff_t kShortNumber = 10;
  static constexpr std::int64_t kInt32Limit = std::int64_t{INT32_MAX} + 1;

  std::int32_t readIntSlowly();
  bool skipWhiteSpaceSlowly();
  // Goes on with a line whose first stop bytes, which hold no newline,
  // readCompactLine compacted into kept bytes of text: they are the rest of
  // the block or the line's limit, or a zero byte follows them.
  std::size_t finishCompactLine(CompactFunction compact, char* text,
                                std::size_t capacity, std::size_t kept,
                                std::size_t stop);
  // Reads the next block; false at end of input.
  bool refill();
  // Walks the bytes of a line as readLine takes them, a piece of the block at
  // a time, the first stored of them taken already: take_piece(piece, size,
  // stored) says how many bytes of piece[0, size) come before the newline,
  // size if all of them, given the bytes stored so far. Returns how many
  // bytes the line had.
  template <typename TakePiece>
  std::size_t walkLine(std::size_t capacity, std::size_t stored,
                       TakePiece take_piece);

  ByteSource& source_;
  char* const block_;
  const std::size_t size_;
  const char* pos_ = block_;
  const char* end_ = block_;
  bool at_end_ = false;
  bool got_bytes_ = false;  // from a read of the source
  int error_ = 0;
};

}  // namespace stridecipher

#endif  // STRIDECIPHER_INPUT_H_
