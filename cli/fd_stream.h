// Standard input and output as file descriptors.
#ifndef STRIDECIPHER_FD_STREAM_H_
#define STRIDECIPHER_FD_STREAM_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "input.h"
#include "offset_source.h"
#include "output.h"

namespace stridecipher {

// Reads a file descriptor. Made exact, it leaves every byte that its reader
// takes back for the next reader of the descriptor: a regular file seeks
// back; a pipe or FIFO is looked into with tee(2) through a pipe of its own,
// and a stream socket with recv(2) and MSG_PEEK, and only the bytes used are
// then consumed. Anything else, or where the look-ahead cannot be set up, is
// read as it comes, and what was read stays read.
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, bool exact);
  FdSource(const FdSource&) = delete;
  FdSource& operator=(const FdSource&) = delete;
  ~FdSource();

  ssize_t read(char* buffer, std::size_t size) override;
  bool unread(std::size_t count) override;
  bool ready() override;

 private:
  enum class Mode { kRead, kSeek, kTee, kPeek };

  // Looks at up to size bytes without consuming them, as read returns.
  ssize_t lookAhead(char* buffer, std::size_t size);
  // Consumes count bytes that were looked at, through buffer.
  bool consume(std::size_t count, char* buffer, std::size_t size) const;

  int fd_;
  Mode mode_ = Mode::kRead;
  int tee_pipe_[2] = {-1, -1};  // the copy of a pipe's bytes, for kTee
  std::size_t looked_ = 0;      // bytes the last read looked at, unconsumed
  char* buffer_ = nullptr;      // the last read's buffer
  std::size_t size_ = 0;
  int regular_ = -1;  // whether fd_ is a regular file, once ready asks
};

// A file descriptor read at offsets (pread), where it is a regular file;
// shared, its offset is moved at the end to where the input taken ends, for
// whoever reads it after us; else it is left as it is.
class FdFile final : public OffsetSource {
 public:
  FdFile(int fd, bool shared) : fd_(fd), shared_(shared) {}

  ssize_t readAt(char* buffer, std::size_t size, std::int64_t offset) override;
  bool locate(std::int64_t& offset, std::int64_t& size) override;
  bool seekTo(std::int64_t offset) override;
  bool passesOn() const override { return shared_; }

 private:
  int fd_;
  bool shared_;
};

// Writes a file descriptor.
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  ssize_t write(const char* data, std::size_t size) override;

 private:
  int fd_;
};

}  // namespace stridecipher

#endif  // STRIDECIPHER_FD_STREAM_H_
