// stridecipher: reads a stride and a line from standard input, writes the
// line without its spaces, then the line's characters scattered over 100
// bytes in stride passes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console.h"
#include "input.h"
#include "output.h"

namespace {

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}

  ssize_t read(char* buffer, std::size_t size) override {
    ssize_t count;
    do count = ::read(fd_, buffer, size);
    while (count < 0 && errno == EINTR);
    return count;
  }

  // A regular file seeks back, so the next reader starts right after the
  // last byte consumed; a pipe or terminal cannot, and keeps what was read.
  void unread(std::size_t count) override {
    lseek(fd_, -static_cast<off_t>(count), SEEK_CUR);
  }

 private:
  int fd_;
};

class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}

  ssize_t write(const char* data, std::size_t size) override {
    ssize_t count;
    do count = ::write(fd_, data, size);
    while (count < 0 && errno == EINTR);
    return count;
  }

 private:
  int fd_;
};

// Writes "stridecipher: what: reason" to standard error as one line.
void reportFailure(const char* what, int error) {
  char message[256];
  const int length =
      std::snprintf(message, sizeof message, "stridecipher: %s: %s\n", what,
                    std::strerror(error));
  if (length <= 0) return;
  FdSink(STDERR_FILENO)
      .write(message,
             std::min(static_cast<std::size_t>(length), sizeof message - 1));
}

}  // namespace

int main() {
  static CipherBuffers buffers;  // static storage starts zero-filled
  FdSource source(STDIN_FILENO);
  FdSink sink(STDOUT_FILENO);
  Input in(source);
  Output out(sink);

  runCipher(in, out, buffers);

  if (in.error() != 0) reportFailure("read error", in.error());
  if (out.error() != 0) reportFailure("write error", out.error());
  return in.error() != 0 || out.error() != 0 ? 1 : 0;
}
