#include "options.h"

#include <gtest/gtest.h>

namespace {

TEST(UseColor, FollowsWhenThenTheTerminalNoColorAndTerm) {
  struct Row {
    ColorWhen when;
    bool terminal;
    const char* no_color;
    const char* term;
    bool color;
  };
  const Row rows[] = {
      {ColorWhen::kAuto, true, nullptr, "xterm", true},
      {ColorWhen::kAuto, true, "", "xterm", true},
      {ColorWhen::kAuto, true, nullptr, nullptr, true},
      {ColorWhen::kAuto, false, nullptr, "xterm", false},
      {ColorWhen::kAuto, true, "1", "xterm", false},
      {ColorWhen::kAuto, true, nullptr, "dumb", false},
      {ColorWhen::kAlways, false, "1", "dumb", true},
      {ColorWhen::kNever, true, nullptr, "xterm", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.color,
              useColor(row.when, row.terminal, row.no_color, row.term))
        << static_cast<int>(row.when) << " " << row.terminal << " "
        << (row.no_color ? row.no_color : "(unset)") << " "
        << (row.term ? row.term : "(unset)");
  }
}

}  // namespace
