// The log filter: the variable adds directives, the vesk's own target stays at info.
#include "base/logging.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using spdlog::level::level_enum;
namespace level = spdlog::level;

TEST(LogFilter, TheVariableAddsDirectivesButNeverMovesTheVesksOwnTarget) {
  const struct {
    const char* directives;
    std::map<std::string, level_enum> targets;
    level_enum others;
  } cases[] = {
      {"", {{kLogTarget, level::info}}, level::off},
      {"debug", {{kLogTarget, level::info}}, level::debug},
      {"quorvane_net=trace", {{kLogTarget, level::info}, {"quorvane_net", level::trace}}, level::off},
      {"quorvane_vesk=off,warn", {{kLogTarget, level::info}}, level::warn},
      {"quorvane_vesk=trace", {{kLogTarget, level::info}}, level::off},
      {"nonsense,=debug,a=loud,b=error,,", {{kLogTarget, level::info}, {"b", level::err}}, level::off},
  };
  for (const auto& c : cases) {
    const LogFilter f = parse_log_filter(c.directives);
    EXPECT_EQ(f.targets, c.targets) << c.directives;
    EXPECT_EQ(f.others, c.others) << c.directives;
  }
}

}  // namespace
}  // namespace quorvane
