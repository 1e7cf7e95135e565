// stridecipher: reads a stride and a line from each file or standard input,
// writes the line without its spaces, then the line's characters scattered
// over 100 bytes in stride passes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "console.h"
#include "fd_stream.h"
#include "kernels.h"
#include "options.h"
#include "output.h"

namespace stridecipher {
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

// What is wrong with the kernel set that STRIDECIPHER_KERNELS names, or
// nullptr where this processor runs it.
const char* checkKernelsName(const char* name) {
  const Kernels* kernels = nullptr;
  switch (findKernels(name, kernels)) {
    case KernelsFound::kFound:
      return nullptr;
    case KernelsFound::kUnknown:
      return "no kernel set is named";
    case KernelsFound::kUnsupported:
      return "this processor does not run the kernel set";
  }
  return nullptr;
}

// Closes standard output, where a filesystem may report a write error that
// it held back (NFS), and reports one as a write error; returns the exit
// status, status unless the close failed. A descriptor that was never open
// lost nothing. Linux's close releases the descriptor even when it fails, so
// it is never retried. EINTR comes only of a signal that a handler catches,
// and the program has none: only a tracer's doing can bring it, and it is
// let pass.
int closeStandardOutput(int status) {
  if (close(STDOUT_FILENO) == 0 || errno == EBADF || errno == EINTR)
    return status;
  reportFailure("write error", errno);
  return 1;
}

// Writes text to standard output; returns the exit status.
int writeText(std::string_view text) {
  FdSink sink(STDOUT_FILENO);
  Output out(sink);
  out.write(text.data(), text.size());
  if (out.error() == 0) return closeStandardOutput(0);
  reportFailure("write error", out.error());
  return 1;
}

// What became of an input.
enum class Outcome { kDone, kFailed, kWriteFailed };

// Reports the failures of a run over an input, a read or open failure as
// what failed; returns what became of the input.
Outcome reportRun(const char* what, int read_error, int write_error) {
  if (read_error != 0) reportFailure(what, read_error);
  if (write_error != 0) {
    reportFailure("write error", write_error);
    return Outcome::kWriteFailed;
  }
  return read_error != 0 ? Outcome::kFailed : Outcome::kDone;
}

// Runs the filter over standard input, and reports a failure, a failed read
// as what failed.
Outcome encipherStandardInput(const Options& options, const char* what,
                              ByteSink& sink, CipherBuffers& buffers) {
  // A run of one record leaves the rest of the input to the next reader; -a
  // reads it all.
  FdSource source(STDIN_FILENO, !options.all);
  FdFile file(STDIN_FILENO, true);
  const RunReport report = runFilter(options, source, sink, buffers, {}, &file);
  return reportRun(what, report.read, report.write);
}

// Runs the filter over the named file, or standard input for "-", and
// reports a failure, naming the file.
Outcome encipherOperand(const Options& options, const char* name,
                        ByteSink& sink, CipherBuffers& buffers) {
  if (std::strcmp(name, "-") == 0)
    return encipherStandardInput(options, name, sink, buffers);
  int fd;
  do fd = open(name, O_RDONLY | O_CLOEXEC);  // a FIFO's open waits
  while (fd < 0 && errno == EINTR);
  struct stat status {};
  int error = fd < 0 ? errno : 0;
  if (error == 0 && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))
    error = EISDIR;
  RunReport report;
  if (error == 0) {
    FdSource source(fd, false);
    FdFile file(fd, false);
    report = runFilter(options, source, sink, buffers, {}, &file);
    error = report.read;
  }
  if (fd >= 0) close(fd);
  return reportRun(name, error, report.write);
}

// The whole command: the options, then each input in turn; returns the exit
// status.
int runCommand(int argc, char* argv[]) {
  CommandLine command = parseCommandLine(argc, argv);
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
  if (const char* kernels = std::getenv(kKernelsVariable);
      kernels != nullptr && *kernels != '\0') {
    if (const char* problem = checkKernelsName(kernels)) {
      report("stridecipher: %s: %s '%s'\n", kKernelsVariable, problem, kernels);
      return 2;
    }
  }
  Options& options = command.options;
  if (options.all && options.jobs == 0) options.jobs = countProcessors();
  if (options.trace) {
    options.color = useColor(options.color_when, isatty(STDOUT_FILENO) == 1,
                             std::getenv("NO_COLOR"), std::getenv("TERM"));
  }
  static CipherBuffers buffers;  // too large for the stack
  FdSink sink(STDOUT_FILENO);
  if (command.operand_count == 0) {
    const Outcome outcome =
        encipherStandardInput(options, "read error", sink, buffers);
    if (outcome == Outcome::kWriteFailed) return 1;
    return closeStandardOutput(outcome == Outcome::kDone ? 0 : 1);
  }
  options.named_input = true;
  int status = 0;
  for (int i = 0; i < command.operand_count; ++i) {
    const Outcome outcome =
        encipherOperand(options, command.operands[i], sink, buffers);
    if (outcome == Outcome::kWriteFailed) return 1;
    if (outcome == Outcome::kFailed) status = 1;
  }
  return closeStandardOutput(status);
}

}  // namespace
}  // namespace stridecipher

int main(int argc, char* argv[]) {
  return stridecipher::runCommand(argc, argv);
}
