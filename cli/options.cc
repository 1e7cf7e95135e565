#include "options.h"

#include <getopt.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace stridecipher {
namespace {

// The long options without a short form.
constexpr int kVersionOption = 256;
constexpr int kColorOption = 257;

constexpr option kLongOptions[] = {
    {"all", no_argument, nullptr, 'a'},
    {"hex", no_argument, nullptr, 'x'},
    {"trace", no_argument, nullptr, 't'},
    {"color", optional_argument, nullptr, kColorOption},
    {"colour", optional_argument, nullptr, kColorOption},  // as GNU's tools
    {"stride", required_argument, nullptr, 's'},
    {"jobs", required_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// A number that an option takes: an optional sign and decimal digits,
// nothing else, from min to max; and what is wrong with one that is not.
struct NumberRule {
  std::int64_t min;
  std::int64_t max;
  const char* invalid;
  const char* out_of_range;
};

constexpr NumberRule kStrideRule{INT32_MIN, INT32_MAX, "invalid stride",
                                 "stride out of range"};
static_assert(kMaxJobs == 256, "the range of -j in its usage error");
constexpr NumberRule kJobsRule{1, kMaxJobs, "invalid number of jobs",
                               "number of jobs out of range (1 to 256)"};

// Reads text into value as rule says. Returns what is wrong with it, or
// nullptr.
template <typename Number>
const char* parseNumber(const char* text, const NumberRule& rule,
                        Number& value) {
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (*text == '\0') return rule.invalid;
  // A magnitude held at 2^40 is beyond any int32, and cannot overflow.
  constexpr std::int64_t kBeyond = std::int64_t{1} << 40;
  std::int64_t magnitude = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return rule.invalid;
    magnitude = std::min(magnitude * 10 + (*text - '0'), kBeyond);
  }
  const std::int64_t number = negative ? -magnitude : magnitude;
  if (magnitude == kBeyond || number < rule.min || number > rule.max)
    return rule.out_of_range;
  value = static_cast<Number>(number);
  return nullptr;
}

// Reads the WHEN of --color[=WHEN]; no WHEN is always. Returns false for
// anything else.
bool parseColorWhen(const char* text, ColorWhen& when) {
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

// The long options that name abbreviates, as getopt_long matches them, if
// they are more than one option (--color and --colour are one), each as
// '--name' after a space; empty otherwise, and for an empty name (--=x),
// which abbreviates nothing.
void listAmbiguous(const char* name, std::size_t length, char* list,
                   std::size_t size) {
  int first = 0;
  bool more = false;
  list[0] = '\0';
  if (length == 0) return;
  std::size_t used = 0;
  for (const option* o = kLongOptions; o->name != nullptr; ++o) {
    if (std::strncmp(o->name, name, length) != 0) continue;
    if (first == 0) first = o->val;
    more = more || o->val != first;
    const int written =
        std::snprintf(list + used, size - used, " '--%s'", o->name);
    if (written > 0)
      used = std::min(size - 1, used + static_cast<std::size_t>(written));
  }
  if (!more) list[0] = '\0';
}

// Makes command a usage error, described by format with what and detail.
void setUsageError(CommandLine& command, const char* format, const char* what,
                   const char* detail) {
  command.action = CommandLine::kUsageError;
  (void)std::snprintf(command.error, sizeof command.error, format, what,
                      detail);
}

// Makes command the usage error of the option that getopt_long refused,
// last the argument in which it stopped. optopt names an unknown short
// option; it is 0 for an unknown or ambiguous long one, and a known
// option's value when a long option that takes no argument was given one.
void setBadOptionError(CommandLine& command, const char* last) {
  if (optopt != 0) {
    if (std::strchr("atxh", optopt) != nullptr || optopt == kVersionOption) {
      setUsageError(command, "%s: %s", "option takes no argument", last);
    } else {
      const char option_text[] = {'-', static_cast<char>(optopt), '\0'};
      setUsageError(command, "%s: %s", "unknown option", option_text);
    }
    return;
  }
  char list[96];
  const char* const name = std::strncmp(last, "--", 2) == 0 ? last + 2 : last;
  const std::size_t length = std::strcspn(name, "=");
  listAmbiguous(name, length, list, sizeof list);
  if (list[0] == '\0') {
    setUsageError(command, "%s: %s", "unknown option", last);
    return;
  }
  command.action = CommandLine::kUsageError;
  (void)std::snprintf(command.error, sizeof command.error,
                      "option '--%.*s' is ambiguous; possibilities:%s",
                      static_cast<int>(length), name, list);
}

}  // namespace

CommandLine parseCommandLine(int argc, char* argv[]) {
  CommandLine command;
  if (argc <= 1) return command;
  optind = 0;  // glibc: start afresh, also when called again
  opterr = 0;  // the messages are ours
  int option;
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
        if (const char* problem =
                parseNumber(optarg, kJobsRule, command.options.jobs)) {
          setUsageError(command, "%s: '%s'", problem, optarg);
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
        if (const char* problem =
                parseNumber(optarg, kStrideRule, command.options.stride)) {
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
      case ':': {
        const char option_text[] = {'-', static_cast<char>(optopt), '\0'};
        setUsageError(command, "%s: %s", "option requires an argument",
                      std::strncmp(last, "--", 2) == 0 ? last : option_text);
        return command;
      }
      default:
        setBadOptionError(command, last);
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
  return terminal && (no_color == nullptr || *no_color == '\0') &&
         (term == nullptr || std::strcmp(term, "dumb") != 0);
}

std::string_view helpText() {
  return "usage: stridecipher [-atx] [-j jobs] [-s stride] [--color[=when]] "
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
         "  -t, --trace        draw the passes for people, the text safe to "
         "print;\n"
         "                     with -x, the 100 bytes in hex rows at its end\n"
         "      --color[=when] colour the drawing: auto (the default), always, "
         "never\n"
         "  -h, --help         show this help and exit\n"
         "      --version      show the version and exit\n";
}

std::string_view versionText() {
  return "stridecipher " STRIDECIPHER_VERSION "\n";
}

}  // namespace stridecipher
