// stridecipher: reads a stride and a line from standard input, writes the
// line without its spaces, then the line's characters scattered over 100
// bytes in stride passes.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "console.h"
#include "input.h"
#include "options.h"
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

// Writes "stridecipher: " and the formatted arguments to standard error.
template <typename... Args>
void report(const char* format, Args... args) {
  char message[320];
  const int length = std::snprintf(message, sizeof message, format, args...);
  if (length <= 0) return;
  FdSink sink(STDERR_FILENO);
  Output(sink).write(
      message, std::min(static_cast<std::size_t>(length), sizeof message - 1));
}

// Writes "stridecipher: what: reason" to standard error as one line.
void reportFailure(const char* what, int error) {
  report("stridecipher: %s: %s\n", what, std::strerror(error));
}

// Writes the usage error and where to find the usage to standard error.
void reportUsageError(const char* error) {
  report("stridecipher: %s\nTry 'stridecipher --help'.\n", error);
}

// Writes text to standard output; returns the exit status.
int writeText(std::string_view text) {
  FdSink sink(STDOUT_FILENO);
  Output out(sink);
  out.write(text.data(), text.size());
  if (out.error() == 0) return 0;
  reportFailure("write error", out.error());
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  const CommandLine command = parseCommandLine(argc, argv);
  switch (command.action) {
    case CommandLine::kRun:
      break;
    case CommandLine::kHelp:
      return writeText(helpText());
    case CommandLine::kVersion:
      return writeText(versionText());
    case CommandLine::kUsageError:
      reportUsageError(command.error);
      return 2;
  }
  static CipherBuffers buffers;  // too large for the stack
  FdSource source(STDIN_FILENO);
  FdSink sink(STDOUT_FILENO);
  const RunErrors errors = runFilter(command.options, source, sink, buffers);
  if (errors.read != 0) reportFailure("read error", errors.read);
  if (errors.write != 0) reportFailure("write error", errors.write);
  return errors.read != 0 || errors.write != 0 ? 1 : 0;
}
