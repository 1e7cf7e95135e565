// The command line: options and file operands, parsed in one place.
#ifndef STRIDECIPHER_OPTIONS_H_
#define STRIDECIPHER_OPTIONS_H_

#include <cstdint>
#include <string_view>

namespace stridecipher {

// The most threads -j may ask for.
constexpr int kMaxJobs = 256;

// When --trace draws in colour.
enum class ColorWhen { kAuto, kAlways, kNever };

// How to run the filter.
struct Options {
  bool all = false;           // -a: record after record until the input ends
  bool hex = false;           // -x: the 100 bytes as hex digits and a newline
  bool trace = false;         // -t: a drawing of the passes for the 100 bytes
  bool fixed_stride = false;  // -s: the stride is `stride`; input is only text
  std::int32_t stride = 0;
  int jobs = 0;  // -j: threads for the records, 0 until decided
  ColorWhen color_when = ColorWhen::kAuto;  // --color
  bool color = false;  // whether the drawing is in colour, as decided
  // Whether the input was named, a file operand or "-": then a read that
  // fails before the first byte ends the run with no record. Without
  // operands a run always writes its record.
  bool named_input = false;
};

// What the command line asks for.
struct CommandLine {
  enum Action { kRun, kHelp, kVersion, kUsageError };
  Action action = kRun;
  Options options;
  // The file operands, in order; none means standard input.
  char** operands = nullptr;
  int operand_count = 0;
  // For kUsageError, and only then set: what is wrong, as one line without
  // the program's name or a newline.
  char error[160];
};

// Parses argv with getopt_long. Stops at the first usage error: an unknown
// option, a missing or invalid stride, number of jobs or colour mode, or an
// argument to an option that takes none.
CommandLine parseCommandLine(int argc, char* argv[]);

// Whether --trace draws in colour: always, never, or, for auto, when
// standard output is a terminal, NO_COLOR is unset or empty and TERM is not
// "dumb". no_color and term are the variables' values, or nullptr.
bool useColor(ColorWhen when, bool terminal, const char* no_color,
              const char* term);

// The --help text: usage, what the filter does, every option.
std::string_view helpText();

// The --version text: "stridecipher X.Y.Z" and a newline.
std::string_view versionText();

}  // namespace stridecipher

#endif  // STRIDECIPHER_OPTIONS_H_
