// The core channel's framing limits: a line from the core too long to hold is skipped to
// its LF, and lines for a core that does not read them wait up to a bound.
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "channel/core_channel.h"
#include "json/json.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// The "op" of each line that `read_lines` served, for input written to a pipe in
// `pieces` (each a write of its own, a little apart, so a line may span reads).
std::vector<std::string> served_ops(const std::vector<std::string>& pieces, std::size_t max_line) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    for (const std::string& piece : pieces) {
      EXPECT_EQ(::write(fds[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      std::this_thread::sleep_for(20ms);
    }
    ::close(fds[1]);
  });
  std::vector<std::string> ops;
  read_lines(
      fds[0], [&](const std::string& op, const json::Value&, json::Value) { ops.push_back(op); }, {}, max_line);
  writer.join();
  ::close(fds[0]);
  return ops;
}

TEST(CoreChannel, ALineOverTheLimitIsSkippedToItsEndAndTheNextIsServed) {
  const std::string a = R"({"op":"a"})", b = R"({"op":"b"})";
  const std::string too_long = R"({"op":"long","pad":")" + std::string(40, 'x') + R"("})";
  const std::string exactly = R"({"op":"exactly16"})";  // 18 bytes
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::size_t max_line;
    std::vector<std::string> ops;
  } cases[] = {
      {"in one read", {a + "\n" + too_long + "\n" + b + "\n"}, 16, {"a", "b"}},
      {"across reads", {a + "\n" + too_long.substr(0, 10), too_long.substr(10, 20), too_long.substr(30) + "\n" + b + "\n"},
       16, {"a", "b"}},
      {"as the last line without LF", {a + "\n" + too_long}, 16, {"a"}},
      {"at the limit (a CR before the LF counts)", {exactly + "\r\n" + exactly + "\n" + b + "\n"}, 18,
       {"exactly16", "b"}},
      {"its start held over from an earlier read", {a + "\n" + "{\"op\":\"c\",", "\"pad\":\"xxxxxxxxxxxx\"}\n" + b + "\n"},
       16, {"a", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(served_ops(c.pieces, c.max_line), c.ops) << c.name;
  }
}

TEST(CoreChannel, LinesForACoreThatDoesNotReadAreDroppedBeyondTheBoundUntilItReads) {
  const json::Value line{{"op", "feed.new"}, {"pad", std::string(30, 'x')}};
  const std::size_t size = json::write(line).size() + 1;
  OutQueue queue(2 * size + size / 2);
  EXPECT_TRUE(queue.put(line));
  EXPECT_TRUE(queue.put(line));
  EXPECT_FALSE(queue.put(line)) << "a third would pass the bound";
  EXPECT_FALSE(queue.put(line));

  std::string out;
  ASSERT_TRUE(queue.take_all(out));
  EXPECT_EQ(out.size(), 2 * size);
  EXPECT_TRUE(queue.put(line)) << "the core read: there is room again";

  // One line longer than the bound still goes to an empty queue: an answer is never too
  // big to be written at all.
  ASSERT_TRUE(queue.take_all(out));
  EXPECT_TRUE(queue.put(json::Value{{"pad", std::string(10 * size, 'y')}}));
}

}  // namespace
}  // namespace quorvane
