// The table of core ops: every op it serves is in the README's op table, and every op the
// README tells the core to send is served.
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core_ops.h"

namespace quorvane {
namespace {

// The ops of the README's rows that go from the core to the vesk.
std::set<std::string> readme_core_ops() {
  std::ifstream file(std::string(VESK_SOURCE_DIR) + "/README.md");
  std::stringstream text;
  text << file.rdbuf();
  std::set<std::string> ops;
  const std::regex row(R"re(\| core → vesk \| `\{[^`]*"op":"([a-z.]+)")re");
  const std::string all = text.str();
  for (std::sregex_iterator it(all.begin(), all.end(), row), end; it != end; ++it) ops.insert((*it)[1]);
  return ops;
}

TEST(CoreOps, TheTableAndTheReadmeNameTheSameOps) {
  const std::set<std::string> documented = readme_core_ops();
  ASSERT_FALSE(documented.empty()) << "the README's op table was not found";
  std::set<std::string> served;
  for (const CoreOp& op : core_ops()) {
    served.emplace(op.name);
    EXPECT_EQ(find_core_op(op.name), &op);
    const bool handled = op.runs_on == RunsOn::kReader     ? op.on_reader != nullptr
                         : op.runs_on == RunsOn::kGathered ? op.gather != nullptr
                                                           : op.as_task != nullptr;
    EXPECT_TRUE(handled) << op.name;
  }
  EXPECT_EQ(served, documented);
  EXPECT_EQ(find_core_op("feed.apend"), nullptr);
  EXPECT_EQ(find_core_op(""), nullptr);
}

}  // namespace
}  // namespace quorvane
