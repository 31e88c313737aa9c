// The log filter: the variable adds directives, the vesk's own target stays at info. Text from
// other machines is made printable before it is logged.
#include "base/logging.h"
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace quorvane {
namespace {

using spdlog::level::level_enum;
namespace level = spdlog::level;

// Runs two pure text functions over tables: one turns a directive list into levels per target plus
// a level for all others, the other makes text printable within a length. Malformed directives are
// dropped one by one, so b=error still counts after a=loud. A bare level sets the others, which
// are otherwise off.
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

namespace quorvane {
namespace {

TEST(PrintableText, KeepsCharactersAndEscapesEveryOtherByte) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"proof refused", 200, "proof refused"},
      {"née ✓ 𝄞", 200, "née ✓ 𝄞"},
      {"line\nforged log line\r\x1b[31m", 200, "line\\x0aforged log line\\x0d\\x1b[31m"},
      {"back\\slash \x7f", 200, "back\\\\slash \\x7f"},
      {"\xff\xc3 \xe2\x9c", 200, "\\xff\\xc3 \\xe2\\x9c"},
      {"abcdef", 4, "abcd…"},
      {"ab\ncd", 4, "ab…"},
  };
  // The limit applies to the escaped text, and the ellipsis comes on top of it. An escape is not
  // split: with a limit of 4, "ab" plus the four characters of \x0a would make 6, so the cut falls
  // after "ab".
  for (const Case& c : cases) EXPECT_EQ(printable_text(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace quorvane
