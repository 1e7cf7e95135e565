// Standard output as the console flow writes it: unbuffered, so every write
// has reached the sink, or failed, when it returns.
#ifndef STRIDECIPHER_OUTPUT_H_
#define STRIDECIPHER_OUTPUT_H_

#include <sys/types.h>

#include <cstddef>

// Where output bytes go: a file descriptor, or memory in tests.
class ByteSink {
 public:
  // Writes up to size bytes (size >= 1) from data. Returns how many (at
  // least 1), or -1 with errno set.
  virtual ssize_t write(const char* data, std::size_t size) = 0;

 protected:
  ~ByteSink() = default;
};

// Writes whole byte ranges to a ByteSink. After a failed write it writes
// nothing more and keeps the failure in error().
class Output {
 public:
  explicit Output(ByteSink& sink) : sink_(sink) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Writes all size bytes of data, unless a write fails.
  void write(const char* data, std::size_t size);

  // The errno of the failed write, or 0.
  int error() const { return error_; }

 private:
  ByteSink& sink_;
  int error_ = 0;
};

#endif  // STRIDECIPHER_OUTPUT_H_
