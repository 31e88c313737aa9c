// The decisions of the request protocol, without sockets: slots, frames, the away
// window, answer limits, and questions to the core.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "identity/key.h"
#include "peers/conn_cache.h"
#include "peers/peer_slots.h"
#include "peers/pending_asks.h"
#include "request/frame.h"
#include "request/send.h"
#include "support/io_thread.h"

namespace quorvane {
namespace {

using json::Value;
using namespace std::chrono_literals;

// A machine that holds a poll for each of many quorvanes takes only the polls' part of
// its slots: its requests still find the rest.
TEST(PeerSlots, PollsTakeOnlyTheirPartAndRequestsTheRest) {
  // Both limits count per machine: 32 slots in all, of which polls may hold 24. A poll also uses
  // up one of the 32, so 24 polls leave room for just 8 requests.
  PeerSlots slots(32, 24);
  for (int i = 0; i < 24; ++i) EXPECT_TRUE(slots.take_poll_slot("a"));
  EXPECT_FALSE(slots.take_poll_slot("a")) << "the 25th poll is refused";
  EXPECT_EQ(slots.polls("a"), 24u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(slots.take_slot("a")) << "request " << i;
  EXPECT_FALSE(slots.take_slot("a")) << "all 32 in flight";
  EXPECT_TRUE(slots.take_poll_slot("b")) << "another machine is not affected";
  // Giving back a poll lowers both counts, held from 32 to 31 and polls from 24 to 23. One more
  // poll fills both again.
  slots.release_poll_slot("a");
  EXPECT_EQ(slots.held("a"), 31u);
  EXPECT_EQ(slots.polls("a"), 23u);
  EXPECT_TRUE(slots.take_poll_slot("a"));
  EXPECT_FALSE(slots.take_poll_slot("a"));

  // Requests first: polls get no more than the slots left, and never more than their part.
  PeerSlots busy(32, 24);
  // 30 requests leave 2 of the 32 slots, so the third poll is refused although the polls' part of
  // 24 is nearly unused.
  for (int i = 0; i < 30; ++i) EXPECT_TRUE(busy.take_slot("c"));
  EXPECT_TRUE(busy.take_poll_slot("c"));
  EXPECT_TRUE(busy.take_poll_slot("c"));
  EXPECT_FALSE(busy.take_poll_slot("c"));
  // Requests and polls are given back separately: dropping the 30 requests must leave the 2 polls
  // counted. The machine's entry goes once both kinds are back to zero.
  for (int i = 0; i < 30; ++i) busy.release_slot("c");
  EXPECT_EQ(busy.polls("c"), 2u);
  busy.release_poll_slot("c");
  busy.release_poll_slot("c");
  EXPECT_EQ(busy.machines(), 0u) << "no entry is left behind";
}

TEST(PeerSlots, EachMachineHasItsOwnLimitAndLeavesNoEntryBehind) {
  PeerSlots slots(32);
  for (int i = 0; i < 32; ++i) EXPECT_TRUE(slots.take_slot("a"));
  EXPECT_FALSE(slots.take_slot("a"));
  EXPECT_EQ(slots.held("a"), 32u) << "a refused take leaves the count at the limit";
  EXPECT_TRUE(slots.take_slot("b")) << "another machine is not affected";
  slots.release_slot("a");
  EXPECT_TRUE(slots.take_slot("a"));
  for (int i = 0; i < 32; ++i) slots.release_slot("a");
  slots.release_slot("b");
  EXPECT_EQ(slots.machines(), 0u);
  // A release for a machine without an entry must not create one, or stray releases would make the
  // table grow.
  slots.release_slot("nobody");
  EXPECT_EQ(slots.machines(), 0u);
}

TEST(Frame, IsReadAsAnObjectOrAPair) {
  // Member order, extra members and trailing spaces do not matter, but a pair has exactly two
  // items, both fields are strings, and nothing else may follow the value.
  const struct {
    const char* bytes;
    bool ok;
  } cases[] = {
      {R"({"body":"b","sig":"00"})", true},
      {R"({"sig":"00","body":"b","extra":[1]})", true},
      {R"(["b","00"])", true},
      {R"({"body":"b","sig":"00"}   )", true},
      {R"({"body":"b"})", false},
      {R"({"body":1,"sig":"00"})", false},
      {R"(["b","00","x"])", false},
      {R"({"body":"b","sig":"00"} x)", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto frame = read_frame(c.bytes);
    EXPECT_EQ(frame.ok(), c.ok) << c.bytes;
    if (frame) {
      EXPECT_EQ(frame->body, "b");
      EXPECT_EQ(frame->sig, "00");
    } else {
      // Bytes that do not parse and JSON of the wrong shape give the same error text.
      EXPECT_EQ(frame.error().text, "JSON");
    }
  }
}

TEST(Frame, ItsSignatureMustBeTheSendersOverTheBody) {
  // Fixed seeds that differ in their first byte give two distinct keys, the same in every run.
  const std::array<std::uint8_t, 32> seed_a{1}, seed_b{2};
  const MachineKey a(seed_a), b(seed_b);
  // The body is written with its keys sorted, so "b" before "a" comes out as "a" before "b". The
  // signature covers exactly that text.
  auto frame = *read_frame(build_frame(a, Value{{"b", 1}, {"a", 2}}));
  EXPECT_EQ(frame.body, R"({"a":2,"b":1})");
  EXPECT_TRUE(check_frame(frame, a.public_key()).ok());

  std::string upper = frame.sig;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // An odd number of digits (127) or a character that is not hex fails as "Hex". An even number of
  // the wrong length, such as 126 digits or 63 bytes, decodes and then fails as "Signature".
  // Upper-case digits are accepted.
  const struct {
    std::string sig;
    const net::MachineId* key;
    const char* error;
  } cases[] = {
      {upper, &a.public_key(), nullptr},
      {frame.sig, &b.public_key(), "Signature"},
      {frame.sig.substr(0, 126), &a.public_key(), "Signature"},
      {frame.sig + "00", &a.public_key(), "Signature"},
      {frame.sig.substr(0, 127), &a.public_key(), "Hex"},
      {"zz" + frame.sig.substr(2), &a.public_key(), "Hex"},
  };
  for (const auto& c : cases) {
    Status checked = check_frame(Frame{frame.body, c.sig}, *c.key);
    if (c.error) {
      ASSERT_FALSE(checked.ok()) << c.sig;
      EXPECT_EQ(checked.error().text, c.error);
    } else {
      EXPECT_TRUE(checked.ok());
    }
  }
  // The added space leaves the JSON value unchanged, but the signature is over the bytes, so it no
  // longer matches.
  EXPECT_EQ(check_frame(Frame{frame.body + " ", frame.sig}, a.public_key()).error().text, "Signature");
}

TEST(AwayWindow, RefusesForTwentyWholeSeconds) {
  using Clock = std::chrono::steady_clock;
  // Each case is an offset from this one reading, so the boundary is tested to the millisecond
  // without sleeping.
  const Clock::time_point mark = Clock::now();
  const struct {
    Clock::duration since;
    bool away;
    std::int64_t seconds;
  } cases[] = {
      {0s, true, 0}, {19'999ms, true, 19}, {20s, false, 20}, {1h, false, 3600}, {-5s, true, 0},
  };
  for (const auto& c : cases) {
    // The window is open at its end: 19,999 ms is still away and reads as 19 whole seconds, while
    // exactly 20 s is not. A mark 5 s in the future counts as away with 0 seconds, not a negative
    // number.
    const AwayCheck check = check_away(mark, mark + c.since, 20s);
    EXPECT_EQ(check.away, c.away);
    EXPECT_EQ(check.seconds, c.seconds);
  }
}

TEST(AnswerLimit, IsHeldToARangeAndUnusableValuesGiveTheDefault) {
  // Finite seconds are held between 0 and the maximum, so 1e300 becomes 86,400 s. Infinity and NaN
  // take the default of 30 s instead; infinity does not mean the longest wait.
  const struct {
    double timeout;
    std::chrono::milliseconds limit;
  } cases[] = {
      {2.5, 2500ms},
      {0, 0ms},
      {-3, 0ms},
      {1e300, 86'400'000ms},
      {std::numeric_limits<double>::infinity(), 30'000ms},
      {std::numeric_limits<double>::quiet_NaN(), 30'000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_limit(c.timeout, 30, 86'400), c.limit) << c.timeout;
}

TEST(AskBudget, ASharePassingTheMachinesBytesTheTotalBytesOrTheCountIsRefused) {
  PendingAsks asks(AskBudget{.asks = 4, .bytes = 100, .bytes_per_machine = 60});
  std::vector<PendingAsks::Share> held;
  const struct {
    const char* machine;
    std::size_t bytes;
    bool granted;
  } takes[] = {
      // Refused in turn: past a's 60, past the total's 100, past four waiting.
      {"a", 50, true}, {"a", 11, false}, {"a", 10, true}, {"b", 41, false},
      {"b", 40, true}, {"c", 0, true},   {"c", 0, false},
  };
  // The limits are inclusive: a reaches 50 + 10 = 60 and the total 60 + 40 = 100. A share of 0
  // bytes still counts as one waiting, so c's first is the fourth and its second is refused.
  for (const auto& t : takes) {
    auto share = asks.take_share(t.machine, t.bytes);
    EXPECT_EQ(share.has_value(), t.granted) << t.machine << " " << t.bytes;
    if (share) held.push_back(std::move(*share));
  }
  // A share given back makes room again, for its machine and for all.
  held.erase(held.begin());  // a's 50
  // This share is a temporary, given back at the end of the statement. Only then can a take 50:
  // its own bytes go from 10 to 60, the total from 50 to 100, and the shares from three to four.
  EXPECT_TRUE(asks.take_share("d", 20).has_value());
  auto again = asks.take_share("a", 50);
  EXPECT_TRUE(again.has_value());
  EXPECT_FALSE(asks.take_share("e", 1).has_value()) << "four waiting, and the total full";
}

// The asks run as coroutines on the runtime's thread while the test's thread plays the core,
// taking lines from the queue and delivering answers.
class AskCore : public ::testing::Test {
 protected:
  AskCore() { io_.start(); }
  // Members are destroyed in reverse order, asks_ and out_ before io_, so the runtime is stopped
  // here while what its coroutines use still exists.
  ~AskCore() override { io_.stop(); }

  std::future<Result<Value>> ask(std::chrono::milliseconds limit) {
    // The coroutine shares ownership of the promise, because this function returns while the ask
    // is still waiting.
    auto promise = std::make_shared<std::promise<Result<Value>>>();
    auto future = promise->get_future();
    boost::asio::co_spawn(
        io_.context(),
        [this, limit, promise]() -> boost::asio::awaitable<void> {
          promise->set_value(co_await asks_.ask_core(out_, "from", "body", "sig", limit));
        },
        boost::asio::detached);
    return future;
  }

  // The next line put for the core.
  Value next_line() {
    // The whole queue is taken but only its first line is returned, so a test reads each ask's
    // line before it makes the next ask.
    std::string lines;
    if (!out_.take_all(lines)) return Value();
    return *json::read(lines.substr(0, lines.find('\n')));
  }

  quorvane::testing::IoThread io_;
  OutQueue out_;
  PendingAsks asks_;
};

TEST_F(AskCore, TheCoresResultComesBackAndIdsCountUp) {
  auto first = ask(10s);
  EXPECT_EQ(json::write(next_line()), R"({"body":"body","from":"from","id":"in-1","op":"request","sig":"sig"})");
  auto second = ask(10s);
  EXPECT_EQ(next_line()["id"], "in-2");
  // Answers are matched by id, not by order: the second ask is answered while the first still
  // waits.
  EXPECT_TRUE(asks_.deliver("in-2", Value{{"id", "in-2"}, {"error", "x"}}));
  EXPECT_TRUE(asks_.deliver("in-1", Value{{"id", "in-1"}, {"result", Value{{"b", 1}, {"a", 2}}}}));
  // The first delivery already removes the ask, whether or not its result has been collected.
  EXPECT_FALSE(asks_.deliver("in-1", Value{{"result", 3}})) << "a second answer finds nobody";
  EXPECT_EQ(json::write(*first.get()), R"({"a":2,"b":1})");
  EXPECT_EQ(*second.get(), Value()) << "no result reads as null";
  EXPECT_EQ(asks_.waiting(), 0u);
}

TEST_F(AskCore, ACoreThatDoesNotAnswerInTimeIsGivenUpOn) {
  auto asked = ask(100ms);
  EXPECT_EQ(next_line()["id"], "in-1");
  auto result = asked.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().text, "the core did not answer");
  // An ask that times out is removed before its result is seen here, so it no longer counts as
  // waiting and its id matches nothing.
  EXPECT_EQ(asks_.waiting(), 0u);
  EXPECT_FALSE(asks_.deliver("in-1", Value{{"result", 1}})) << "a late answer is dropped";
}

}  // namespace
}  // namespace quorvane
