// Standard output as the console flow writes it: straight through, so every
// write has reached the sink, or failed, when it returns; or gathered in a
// block and written out a block at a time.
#ifndef STRIDECIPHER_OUTPUT_H_
#define STRIDECIPHER_OUTPUT_H_

#include <sys/types.h>

#include <cstddef>

namespace stridecipher {

// Where output bytes go: a file descriptor, or memory in tests.
class ByteSink {
 public:
  // Writes up to size bytes (size >= 1) from data. Returns how many (at
  // least 1), or -1 with errno set.
  virtual ssize_t write(const char* data, std::size_t size) = 0;

 protected:
  ~ByteSink() = default;
};

// Writes whole byte ranges to a ByteSink: straight through, or gathered in a
// block of the caller's and written out when it has no room left and when
// flushed. After a failed write it writes nothing more and keeps the failure
// in error().
class Output {
 public:
  // Writes straight through to sink.
  explicit Output(ByteSink& sink) : sink_(sink) {}
  // Gathers output in block, size bytes.
  Output(ByteSink& sink, char* block, std::size_t size)
      : sink_(sink), block_(block), size_(size) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes all size bytes of data, unless a write fails.
  void write(const char* data, std::size_t size);

  // With a block: returns room for size bytes (at most the block's size),
  // after writing out what the block holds and starting it afresh if it has
  // less room left.
  char* reserve(std::size_t size) {
    if (size_ - used_ < size) restart();
    return block_ + used_;
  }

  // With a block: adds the first size bytes of the room that reserve
  // returned.
  void commit(std::size_t size) { used_ += size; }

  // With a block: writes out what it gathered since the last flush. Room that
  // reserve returned stays where it is.
  void flush();

  // With a block: the bytes gathered since the last flush, count set to how
  // many.
  const char* gathered(std::size_t& count) const {
    count = used_ - flushed_;
    return block_ + flushed_;
  }

  // The errno of the failed write, or 0.
  int error() const { return error_; }

 private:
  // Writes out what the block holds and starts it afresh.
  void restart();

  // Writes data to the sink, unless a write has failed.
  void writeThrough(const char* data, std::size_t size);

  ByteSink& sink_;
  char* const block_ = nullptr;
  const std::size_t size_ = 0;
  std::size_t used_ = 0;     // the end of what the block holds
  std::size_t flushed_ = 0;  // the end of what has been written out
  int error_ = 0;
};

// Writes bytes as lowercase hexadecimal digits, two per byte, high digit
// first: 2 * count digits into hex, without a zero.
void formatHex(const char* bytes, std::size_t count, char* hex);

}  // namespace stridecipher

#endif  // STRIDECIPHER_OUTPUT_H_
