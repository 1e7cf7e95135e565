#include "options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kVersionOption = 256;  // --version has no short form

constexpr option kLongOptions[] = {
    {"all", no_argument, nullptr, 'a'},
    {"hex", no_argument, nullptr, 'x'},
    {"stride", required_argument, nullptr, 's'},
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
  const std::int64_t limit = negative ? -std::int64_t{INT32_MIN} : INT32_MAX;
  std::int64_t magnitude = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return "invalid stride";
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > limit) return "stride out of range";
  }
  stride = static_cast<std::int32_t>(negative ? -magnitude : magnitude);
  return nullptr;
}

// Makes command a usage error, described by format with what and detail.
void setUsageError(CommandLine& command, const char* format, const char* what,
                   const char* detail) {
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
  while ((option = getopt_long(argc, argv, ":as:xh", kLongOptions, nullptr)) !=
         -1) {
    // The argument in which getopt_long stopped, for long options.
    const char* const last = argv[optind - 1];
    switch (option) {
      case 'a':
        command.options.all = true;
        break;
      case 'x':
        command.options.hex = true;
        break;
      case 's':
        if (const char* problem = parseStride(optarg, command.options.stride)) {
          setUsageError(command, "%s: '%s'", problem, optarg);
          return command;
        }
        command.options.fixed_stride = true;
        break;
      case 'h':
        command.action = CommandLine::kHelp;
        return command;
      case kVersionOption:
        command.action = CommandLine::kVersion;
        return command;
      case ':':
        setUsageError(command, "%s: %s", "option requires an argument",
                      std::strncmp(last, "--", 2) == 0 ? last : "-s");
        return command;
      default:
        // optopt names an unknown short option; it is 0 for an unknown or
        // ambiguous long one, and a known option's value when a long option
        // that takes no argument was given one.
        if (optopt == 0) {
          setUsageError(command, "%s: %s", "unknown option", last);
        } else if (std::strchr("axh", optopt) != nullptr ||
                   optopt == kVersionOption) {
          setUsageError(command, "%s: %s", "option takes no argument", last);
        } else {
          const char option_text[] = {'-', static_cast<char>(optopt), '\0'};
          setUsageError(command, "%s: %s", "unknown option", option_text);
        }
        return command;
    }
  }
  if (optind < argc)
    setUsageError(command, "%s: '%s'", "unexpected operand", argv[optind]);
  return command;
}

std::string_view helpText() {
  return "usage: stridecipher [-ax] [-s stride]\n"
         "Reads a stride and a line of text from standard input, writes the\n"
         "line without its spaces, then 100 bytes: its characters scattered\n"
         "in stride passes.\n"
         "\n"
         "  -a, --all          encipher record after record until the input "
         "ends\n"
         "  -s, --stride=N     use the stride N; the input holds only lines of "
         "text\n"
         "  -x, --hex          write the 100 bytes as 200 hex digits and a "
         "newline\n"
         "  -h, --help         show this help and exit\n"
         "      --version      show the version and exit\n";
}

std::string_view versionText() {
  return "stridecipher " STRIDECIPHER_VERSION "\n";
}
