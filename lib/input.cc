#include "input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace stridecipher {
namespace {

// The bytes before the newline in piece[0, size), or size.
std::size_t countBeforeNewline(const char* piece, std::size_t size) {
  const void* newline = std::memchr(piece, '\n', size);
  return newline != nullptr ? static_cast<std::size_t>(
                                  static_cast<const char*>(newline) - piece)
                            : size;
}

// The source of an Input over bytes in place: it is never read.
class NoSource final : public ByteSource {
 public:
  ssize_t read(char* /*buffer*/, std::size_t /*size*/) override { return 0; }
  bool unread(std::size_t /*count*/) override { return true; }
};

NoSource no_source;

}  // namespace

ssize_t PrefixedSource::read(char* buffer, std::size_t size) {
  if (size_ == 0) return rest_.read(buffer, size);
  const std::size_t count = std::min(size, size_);
  std::memcpy(buffer, prefix_, count);
  prefix_ += count;
  size_ -= count;
  return static_cast<ssize_t>(count);
}

Input::Input(const char* bytes, std::size_t size)
    : source_(no_source),
      block_(nullptr),
      size_(0),
      pos_(bytes),
      end_(bytes + size),
      at_end_(true) {}

bool Input::refill() {
  if (at_end_) return false;
  const ssize_t count = source_.read(block_, size_);
  if (count <= 0) {
    if (count < 0) error_ = errno;
    // End of input stays ended, so a terminal is not asked twice.
    at_end_ = true;
    return false;
  }
  pos_ = block_;
  end_ = block_ + count;
  got_bytes_ = true;
  return true;
}

bool Input::skipWhiteSpaceSlowly() {
  int c;
  while (isSpace(c = peek())) ++pos_;
  return c >= 0;
}

std::int32_t Input::readIntSlowly() {
  skipWhiteSpace();
  int c = peek();
  const bool negative = c == '-';
  if (c == '-' || c == '+') {
    ++pos_;
    c = peek();
  }
  // The magnitude stops growing just past the int32 range, so it cannot
  // overflow however many digits follow.
  std::int64_t magnitude = 0;
  while (isDigit(c)) {
    if (magnitude < kInt32Limit) magnitude = magnitude * 10 + (c - '0');
    ++pos_;
    c = peek();
  }
  if (negative)
    return static_cast<std::int32_t>(-std::min(magnitude, kInt32Limit));
  return static_cast<std::int32_t>(std::min(magnitude, kInt32Limit - 1));
}

template <typename TakePiece>
std::size_t Input::walkLine(std::size_t capacity, std::size_t stored,
                            TakePiece take_piece) {
  const std::size_t limit = capacity - 1;
  while (pos_ != end_ || refill()) {
    if (stored == limit) {
      if (*pos_ == '\n') ++pos_;
      break;
    }
    const auto available = static_cast<std::size_t>(end_ - pos_);
    const std::size_t size =
        available < limit - stored ? available : limit - stored;
    const std::size_t count = take_piece(pos_, size, stored);
    stored += count;
    pos_ += count;
    if (count < size) {
      ++pos_;  // the newline
      break;
    }
  }
  return stored;
}

std::size_t Input::readLine(char* line, std::size_t capacity) {
  const std::size_t stored = walkLine(
      capacity, 0, [line](const char* piece, std::size_t size, std::size_t at) {
        const std::size_t count = countBeforeNewline(piece, size);
        std::memcpy(line + at, piece, count);
        return count;
      });
  line[stored] = '\0';
  return stored;
}

std::size_t Input::finishCompactLine(CompactFunction compact, char* text,
                                     std::size_t capacity, std::size_t kept,
                                     std::size_t stop) {
  // Short of the block's end and the line's limit, a zero byte stopped the
  // compaction: the text has ended, and the line goes on to its newline.
  bool text_ended = pos_ + stop != end_ && stop < capacity - 1;
  pos_ += stop;
  walkLine(capacity, stop,
           [&](const char* piece, std::size_t size, std::size_t) {
             if (text_ended) return countBeforeNewline(piece, size);
             std::size_t end = size;
             kept += compact(piece, size, text + kept, end);
             if (end == size || piece[end] == '\n') return end;
             text_ended = true;
             return end + countBeforeNewline(piece + end, size - end);
           });
  return kept;
}

void Input::returnUnread() {
  if (!source_.unread(static_cast<std::size_t>(end_ - pos_)) && error_ == 0)
    error_ = errno;
  pos_ = end_ = block_;
}

}  // namespace stridecipher
