/*
 * Turns argv into a CommandLine in one pass of getopt_long, and decides on colour and supplies the
 * help and version texts. Option values go through small parsers that store a result only on
 * success, so a refused value leaves its option as it was. The first usage error, or a request for
 * help or the version, ends the pass, and options after it are not parsed. getopt_long keeps its
 * place in global variables, so two threads must not parse at once.
 */
#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

namespace {

// The long options without a short form.
constexpr int kVersionOption = 256;
// Like 256, above any unsigned char, so it cannot equal a short option's letter in the switch.
constexpr int kColorOption = 257;

// With a null flag pointer, getopt_long returns the last field, so a long option shares the case
// of its short form. The all-zero entry ends the table.
constexpr option kLongOptions[] = {
    {"all", no_argument, nullptr, 'a'},
    {"hex", no_argument, nullptr, 'x'},
    {"trace", no_argument, nullptr, 't'},
    {"color", optional_argument, nullptr, kColorOption},
    {"stride", required_argument, nullptr, 's'},
    {"jobs", required_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// Reads text as an optional sign and decimal digits, nothing else, within
// the int32 range. Returns what is wrong with it, or nullptr.
const char* parseStride(const char* text, std::int32_t& stride) {
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (*text == '\0') return "invalid stride";
  // Widened before negating, as -INT32_MIN does not fit in 32 bits: -2147483648 is accepted,
  // 2147483648 is not.
  const std::int64_t limit = negative ? -std::int64_t{INT32_MIN} : INT32_MAX;
  std::int64_t magnitude = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return "invalid stride";
    magnitude = magnitude * 10 + (*text - '0');
    // Checked after each digit, so magnitude is at most 2147483648 before the next multiplication
    // and no number of digits can overflow it.
    if (magnitude > limit) return "stride out of range";
  }
  stride = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return nullptr;
}

// Reads text as decimal digits, nothing else, from 1 to kMaxJobs.
bool parseJobs(const char* text, int& jobs) {
  int value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + (*c - '0');
    if (value > kMaxJobs) return false;
  }
  // Refuses empty text and zero, "00" too; jobs is then left unchanged.
  if (*text == '\0' || value < 1) return false;
  jobs = value;
  return true;
}

// Reads the WHEN of --color[=WHEN]; no WHEN is always. Returns false for
// anything else.
bool parseColorWhen(const char* text, ColorWhen& when) {
  // getopt_long leaves optarg null when no WHEN is attached, so null is tested before strcmp.
  // "--color=" gives an empty string, which is refused.
  if (text == nullptr || std::strcmp(text, "always") == 0) {
    when = ColorWhen::kAlways;
  } else if (std::strcmp(text, "never") == 0) {
    when = ColorWhen::kNever;
  } else if (std::strcmp(text, "auto") == 0) {
    when = ColorWhen::kAuto;
  } else {
    return false;
  }
  return true;
}

// Makes command a usage error, described by format with what and detail.
void setUsageError(CommandLine& command, const char* format, const char* what,
                   const char* detail) {
  // An overlong argument is cut to fit error, which stays zero-terminated.
  command.action = CommandLine::kUsageError;
  (void)std::snprintf(command.error, sizeof command.error, format, what,
                      detail);
}

}  // namespace

CommandLine parseCommandLine(int argc, char* argv[]) {
  CommandLine command;
  if (argc <= 1) return command;
  optind = 0;  // glibc: start afresh, also when called again
  opterr = 0;  // the messages are ours
  int option;
  // The leading ':' makes getopt_long return ':' for a missing argument, apart from '?' for its
  // other errors.
  while ((option = getopt_long(argc, argv, ":aj:s:txh", kLongOptions,
                               nullptr)) != -1) {
    // The argument in which getopt_long stopped, for long options.
    const char* const last = argv[optind - 1];
    switch (option) {
      case 'a':
        command.options.all = true;
        break;
      case 'x':
        command.options.hex = true;
        break;
      case 't':
        command.options.trace = true;
        break;
      case 'j':
        if (!parseJobs(optarg, command.options.jobs)) {
          setUsageError(command, "%s: '%s'", "invalid number of jobs", optarg);
          return command;
        }
        break;
      case kColorOption:
        if (!parseColorWhen(optarg, command.options.color_when)) {
          setUsageError(command, "%s: '%s'", "invalid color mode", optarg);
          return command;
        }
        break;
      case 's':
        if (const char* problem = parseStride(optarg, command.options.stride)) {
          setUsageError(command, "%s: '%s'", problem, optarg);
          return command;
        }
        // A flag of its own, since 0 is a valid stride and cannot mean that none was given.
        command.options.fixed_stride = true;
        break;
      case 'h':
        command.action = CommandLine::kHelp;
        return command;
      case kVersionOption:
        command.action = CommandLine::kVersion;
        return command;
      case ':': {
        // Names the short option alone: for "-as" without a value the message says "-s".
        const char option_text[] = {'-', static_cast<char>(optopt), '\0'};
        setUsageError(command, "%s: %s", "option requires an argument",
                      std::strncmp(last, "--", 2) == 0 ? last : option_text);
        return command;
      }
      default:
        // optopt names an unknown short option; it is 0 for an unknown or
        // ambiguous long one, and a known option's value when a long option
        // that takes no argument was given one.
        if (optopt == 0) {
          setUsageError(command, "%s: %s", "unknown option", last);
        } else if (std::strchr("atxh", optopt) != nullptr ||
                   optopt == kVersionOption) {
          // "--help=x" comes here with optopt 'h'. Zero was handled above; strchr would match it
          // to the string's terminator.
          setUsageError(command, "%s: %s", "option takes no argument", last);
        } else {
          const char option_text[] = {'-', static_cast<char>(optopt), '\0'};
          setUsageError(command, "%s: %s", "unknown option", option_text);
        }
        return command;
    }
  }
  command.operands = argv + optind;
  command.operand_count = argc - optind;
  return command;
}

bool useColor(ColorWhen when, bool terminal, const char* no_color,
              const char* term) {
  switch (when) {
    case ColorWhen::kAlways:
      return true;
    case ColorWhen::kNever:
      return false;
    case ColorWhen::kAuto:
      break;
  }
  // An empty no_color counts as unset, and a null term does not prevent colour.
  return terminal && (no_color == nullptr || *no_color == '\0') &&
         (term == nullptr || std::strcmp(term, "dumb") != 0);
}

std::string_view helpText() {
  return "usage: stridecipher [-atx] [-j jobs] [-s stride] [--color=when] "
         "[file ...]\n"
         "Reads a stride and a line of text from each file, or standard input\n"
         "for none or -, writes the line without its spaces, then 100 bytes:\n"
         "its characters scattered in stride passes.\n"
         "\n"
         "  -a, --all          encipher record after record until the input "
         "ends\n"
         "  -j, --jobs=N       encipher records on N threads (default: one per "
         "CPU)\n"
         "  -s, --stride=N     use the stride N; the input holds only lines of "
         "text\n"
         "  -x, --hex          write the 100 bytes as 200 hex digits and a "
         "newline\n"
         "  -t, --trace        draw the passes for people in place of the 100 "
         "bytes\n"
         "      --color[=WHEN] colour the drawing: auto (the default), always, "
         "never\n"
         "  -h, --help         show this help and exit\n"
         "      --version      show the version and exit\n";
}

std::string_view versionText() {
  // The macro must be a string literal, to be joined with its neighbours at compile time.
  return "stridecipher " STRIDECIPHER_VERSION "\n";
}
