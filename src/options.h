// The command line: -a, -s, -x, --help and --version, parsed in one place.
#ifndef STRIDECIPHER_OPTIONS_H_
#define STRIDECIPHER_OPTIONS_H_

#include <cstdint>
#include <string_view>

// How to run the filter.
struct Options {
  bool all = false;           // -a: record after record until the input ends
  bool hex = false;           // -x: the 100 bytes as hex digits and a newline
  bool fixed_stride = false;  // -s: the stride is `stride`; input is only text
  std::int32_t stride = 0;
};

// What the command line asks for.
struct CommandLine {
  enum Action { kRun, kHelp, kVersion, kUsageError };
  Action action = kRun;
  Options options;
  // For kUsageError, and only then set: what is wrong, as one line without
  // the program's name or a newline.
  char error[160];
};

// Parses argv with getopt_long. Stops at the first usage error: an unknown
// option, a missing or invalid stride, an argument to an option that takes
// none, or any operand.
CommandLine parseCommandLine(int argc, char* argv[]);

// The --help text: usage, what the filter does, every option.
std::string_view helpText();

// The --version text: "stridecipher X.Y.Z" and a newline.
std::string_view versionText();

#endif  // STRIDECIPHER_OPTIONS_H_
