// Byte sources and sinks in memory, for tests and the fuzzer.
#ifndef STRIDECIPHER_TESTS_MEMORY_STREAM_H_
#define STRIDECIPHER_TESTS_MEMORY_STREAM_H_

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "input.h"
#include "offset_source.h"
#include "output.h"

namespace stridecipher {

// Serves bytes at most `chunk` at a time, as a pipe may; after `fail_at`
// bytes a read fails with `error` instead of serving more. Takes unread bytes
// back as a regular file does.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data, std::size_t chunk = 1 << 20,
                        std::size_t fail_at = std::string::npos,
                        int error = EIO)
      : data_(std::move(data)),
        chunk_(chunk),
        fail_at_(fail_at),
        error_(error) {}

  ssize_t read(char* buffer, std::size_t size) override {
    if (pos_ >= fail_at_) {
      errno = error_;
      return -1;
    }
    const std::size_t count =
        std::min({size, chunk_, data_.size() - pos_, fail_at_ - pos_});
    std::memcpy(buffer, data_.data() + pos_, count);
    pos_ += count;
    return static_cast<ssize_t>(count);
  }

  bool unread(std::size_t count) override {
    pos_ -= count;
    return true;
  }

  // The bytes not yet read.
  std::string rest() const { return data_.substr(pos_); }

 private:
  std::string data_;
  std::size_t chunk_;
  std::size_t fail_at_;
  int error_;
  std::size_t pos_ = 0;
};

// A regular file in memory: read in turn from `start` as a ByteSource, and
// at offsets as an OffsetSource by any thread. It says its size is `size`
// (its data's by default: a larger size is a file that shrank since, a
// smaller one a file that grew). The byte at `bad_at` cannot be read, as on
// a bad block: a read of it fails with EIO, and one that begins before it
// stops short of it. The failing read waits, where `hold_until` is given,
// until a read has gone that far, or for a few seconds at most: so the
// chunks after it are read first. A read of fewer than `one_byte_below`
// bytes gives one byte, as a read may come short.
class MemoryFile final : public ByteSource, public OffsetSource {
 public:
  explicit MemoryFile(std::string data, std::size_t start = 0,
                      std::size_t size = std::string::npos,
                      std::size_t bad_at = std::string::npos,
                      std::size_t hold_until = 0,
                      std::size_t one_byte_below = 0)
      : data_(std::move(data)),
        size_(size == std::string::npos ? data_.size() : size),
        bad_at_(bad_at),
        hold_until_(hold_until),
        one_byte_below_(one_byte_below),
        pos_(start) {}

  ssize_t read(char* buffer, std::size_t size) override {
    const ssize_t count = readAt(buffer, size, static_cast<std::int64_t>(pos_));
    if (count > 0) pos_ += static_cast<std::size_t>(count);
    return count;
  }

  bool unread(std::size_t count) override {
    pos_ -= count;
    return true;
  }

  ssize_t readAt(char* buffer, std::size_t size, std::int64_t offset) override {
    const auto at = static_cast<std::size_t>(offset);
    if (at == bad_at_) {
      std::unique_lock<std::mutex> lock(mutex_);
      read_on_.wait_for(lock, std::chrono::seconds(5),
                        [&] { return furthest_ >= hold_until_; });
      errno = EIO;
      return -1;
    }
    if (at >= data_.size()) return 0;
    std::size_t count = std::min(size, data_.size() - at);
    if (at < bad_at_) count = std::min(count, bad_at_ - at);
    if (size < one_byte_below_) count = std::min<std::size_t>(count, 1);
    std::memcpy(buffer, data_.data() + at, count);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      furthest_ = std::max(furthest_, at + count);
    }
    read_on_.notify_all();
    return static_cast<ssize_t>(count);
  }

  bool locate(std::int64_t& offset, std::int64_t& size) override {
    offset = static_cast<std::int64_t>(pos_);
    size = static_cast<std::int64_t>(size_);
    return true;
  }

  bool seekTo(std::int64_t offset) override {
    pos_ = static_cast<std::size_t>(offset);
    return true;
  }

  // Where its reads in turn stand.
  std::size_t offset() const { return pos_; }

 private:
  const std::string data_;
  const std::size_t size_;
  const std::size_t bad_at_;
  const std::size_t hold_until_;
  const std::size_t one_byte_below_;
  std::size_t pos_;
  std::mutex mutex_;
  std::condition_variable read_on_;
  std::size_t furthest_ = 0;  // the end of the furthest read
};

// Keeps what is written, at most `chunk` bytes a call, up to `capacity`
// bytes; a write beyond that fails with ENOSPC, as on a full disk.
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(std::size_t capacity = std::string::npos,
                      std::size_t chunk = std::string::npos)
      : capacity_(capacity), chunk_(chunk) {}

  ssize_t write(const char* data, std::size_t size) override {
    if (bytes_.size() >= capacity_) {
      errno = ENOSPC;
      return -1;
    }
    const std::size_t count =
        std::min({size, chunk_, capacity_ - bytes_.size()});
    bytes_.append(data, count);
    return static_cast<ssize_t>(count);
  }

  const std::string& bytes() const { return bytes_; }

 private:
  std::size_t capacity_;
  std::size_t chunk_;
  std::string bytes_;
};

}  // namespace stridecipher

#endif  // STRIDECIPHER_TESTS_MEMORY_STREAM_H_
