/*
 * Runs a table of color settings, terminal states and variable values through useColor, passing
 * each as an argument and comparing the answer.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace stridecipher {
namespace {

TEST(UseColor, FollowsWhenThenTheTerminalNoColorAndTerm) {
  struct Row {
    // Null stands for an unset variable; the failure message prints it as "(unset)".
    const char* no_color;
    const char* term;
    ColorWhen when;
    bool terminal;
    bool color;
  };
  // Each kAuto row that expects no color differs from the first row in one value, so that value
  // alone must decide.
  const Row rows[] = {
      {nullptr, "xterm", ColorWhen::kAuto, true, true},
      {"", "xterm", ColorWhen::kAuto, true, true},
      {nullptr, nullptr, ColorWhen::kAuto, true, true},
      {nullptr, "xterm", ColorWhen::kAuto, false, false},
      {"1", "xterm", ColorWhen::kAuto, true, false},
      {nullptr, "dumb", ColorWhen::kAuto, true, false},
      {"1", "dumb", ColorWhen::kAlways, false, true},
      {nullptr, "xterm", ColorWhen::kNever, true, false},
  };
  for (const Row& row : rows) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(row.color,
              useColor(row.when, row.terminal, row.no_color, row.term))
        << static_cast<int>(row.when) << " " << row.terminal << " "
        << (row.no_color != nullptr ? row.no_color : "(unset)") << " "
        << (row.term != nullptr ? row.term : "(unset)");
  }
}

}  // namespace
}  // namespace stridecipher
