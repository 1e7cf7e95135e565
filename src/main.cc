// stridecipher: reads a stride and a line from standard input, writes the
// line without its spaces, then the line's characters scattered over 100
// bytes in stride passes.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "console.h"
#include "fd_stream.h"
#include "options.h"
#include "output.h"

namespace {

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
  // A run of one record leaves the rest of the input to the next reader; -a
  // reads it all.
  FdSource source(STDIN_FILENO, !command.options.all);
  FdSink sink(STDOUT_FILENO);
  const RunErrors errors = runFilter(command.options, source, sink, buffers);
  if (errors.read != 0) reportFailure("read error", errors.read);
  if (errors.write != 0) reportFailure("write error", errors.write);
  return errors.read != 0 || errors.write != 0 ? 1 : 0;
}
