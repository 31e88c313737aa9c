// The decisions of the feed protocol, without sockets: polls and answers as they are
// read and written, the follower's pauses, held polls' wake-ups, the core's decisions.
#include <future>
#include <optional>
#include <tuple>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>

#include "feed/allow_cache.h"
#include "feed/answer_buffers.h"
#include "feed/change_counter.h"
#include "feed/follower.h"
#include "feed/messages.h"
#include "feed/poll_answers.h"
#include "feed/poll_server.h"
#include "feed/poll_turns.h"
#include "support/io_thread.h"

namespace quorvane {
namespace {

using json::Value;
using namespace std::chrono_literals;

TEST(PollReading, FollowsThePollsOwnRules) {
  const struct {
    const char* bytes;
    bool ok;
    const char* m;
    std::map<std::string, std::int64_t> have;
    double wait;
  } cases[] = {
      {R"({"m":"q"})", true, "q", {}, 0},
      {R"({"m":"q","have":{"a":3,"b":-1},"wait":2.5,"other":[1]})", true, "q", {{"a", 3}, {"b", -1}}, 2.5},
      {R"({"have":{},"m":"","wait":25})", true, "", {}, 25},
      {R"(["q"])", true, "q", {}, 0},
      {R"(["q",{},5])", true, "q", {}, 5},
      {R"(["q",{"a":9223372036854775807}])", true, "q", {{"a", 9223372036854775807}}, 0},
      {R"({"m":"q","m":"r"})", false, "", {}, 0},
      {R"({"m":"q","have":{"a":1.5}})", false, "", {}, 0},
      {R"({"m":"q","have":{"a":18446744073709551616}})", false, "", {}, 0},
      {R"({"m":"q","have":{"a":9223372036854775808}})", false, "", {}, 0},
      {R"({"m":5})", false, "", {}, 0},
      {R"({"have":{}})", false, "", {}, 0},
      {R"({"m":"q","wait":"25"})", false, "", {}, 0},
      {R"({"m":"q","have":[]})", false, "", {}, 0},
      {R"([])", false, "", {}, 0},
      {R"(["q",{},5,6])", false, "", {}, 0},
      {R"("q")", false, "", {}, 0},
      {R"({"m":"q"} x)", false, "", {}, 0},
  };
  for (const auto& c : cases) {
    auto poll = read_poll(c.bytes);
    ASSERT_EQ(poll.ok(), c.ok) << c.bytes;
    if (!poll) {
      EXPECT_EQ(poll.error().text, "a poll is {m, have, wait}");
      continue;
    }
    EXPECT_EQ(poll->m, c.m);
    EXPECT_EQ(poll->have, c.have);
    EXPECT_EQ(poll->wait, c.wait);
  }
}

TEST(PollReading, RefusesAQuorvaneIdLongerThanTheVeskKeeps) {
  // Another machine's quorvane ids key the core's permissions and the store's heads in
  // memory: one of a mebibyte is refused, with the reason, before the core is asked.
  const std::string at_most(1024, 'q');
  const std::string over(1025, 'q');
  const struct {
    std::string bytes;
    const char* error;  // empty: read
  } cases[] = {
      {R"({"m":")" + at_most + R"("})", ""},
      {R"([")" + at_most + R"(",{},5])", ""},
      {R"({"m":")" + over + R"("})", "a quorvane id is at most 1024 bytes"},
      {R"([")" + over + R"("])", "a quorvane id is at most 1024 bytes"},
      {R"({"m":")" + std::string(512 * 1024, 'q') + R"(","wait":25})", "a quorvane id is at most 1024 bytes"},
      {R"({"m":")" + over + R"(","have":[]})", "a poll is {m, have, wait}"},
  };
  for (const auto& c : cases) {
    auto poll = read_poll(c.bytes);
    EXPECT_EQ(poll.ok() ? "" : poll.error().text, c.error) << c.bytes.substr(0, 40);
    if (poll) {
      EXPECT_EQ(poll->m, at_most);
    }
  }
  EXPECT_EQ(write_failure(read_poll(R"({"m":")" + over + R"("})").error().text),
            R"({"ok":false,"text":"the vesk could not answer that poll: a quorvane id is at most 1024 bytes"})");
}

TEST(PollWriting, UsesTheOneJsonForm) {
  EXPECT_EQ(write_poll(Poll{"q", {{"b", 2}, {"a", 1}}, 25.0}), R"({"have":{"a":1,"b":2},"m":"q","wait":25.0})");
  EXPECT_EQ(write_records_answer({}, {}, false), R"({"heads":{},"more":false,"ok":true,"records":[]})");
  EXPECT_EQ(write_records_answer({{"{\"v\":1}", "ab"}}, {{"f", 3}}, true),
            R"({"heads":{"f":3},"more":true,"ok":true,"records":[{"s":"ab","t":"{\"v\":1}"}]})");
  EXPECT_EQ(write_refusal(), R"({"ok":false,"text":"this machine shares no such quorvane with you"})");
  EXPECT_EQ(write_failure("timeout"), R"({"ok":false,"text":"the vesk could not answer that poll: timeout"})");
  EXPECT_EQ(clamp_wait(-3, 25), 0);
  EXPECT_EQ(clamp_wait(600, 25), 25);
  EXPECT_EQ(clamp_wait(2.5, 25), 2.5);
}

// The answer written as the store hands records out: the same bytes whatever room was
// set aside, "more" put right after the records, and no more memory kept than the answer
// needs when the room was far too large (answers are kept for other polls).
TEST(PollWriting, AnAnswerWrittenRecordByRecordIsTheSameBytes) {
  const std::vector<SignedText> some{{"{\"v\":1}", "ab"}, {"{\"t\":\"a\\\"b\\n\"}", "cd"}, {"[]", ""}};
  const std::map<std::string, std::int64_t> heads{{"f", 3}, {"g\"", 1}};
  // Past the size where the room is taken.
  const std::vector<SignedText> many(600, SignedText{"\"" + std::string(200, 'x') + "\"", std::string(128, 'a')});
  const struct {
    std::vector<SignedText> records;
    bool more;
    std::size_t room;
  } cases[] = {
      {{}, false, 0},          {{}, true, 1 << 20},    {some, false, 0},
      {some, true, 0},         {some, true, 1 << 20},  {{some[0]}, true, 7},
      {many, true, 0},         {many, false, 1 << 22}, {many, true, 200'000},
  };
  for (const auto& c : cases) {
    RecordsAnswer answer(heads, c.room);
    for (const auto& r : c.records) answer.add(r.text, r.sig);
    const std::string bytes = std::move(answer).finish(c.more);
    EXPECT_EQ(bytes, write_records_answer(c.records, heads, c.more)) << c.records.size() << c.more << c.room;
    EXPECT_LE(bytes.capacity(), bytes.size() + bytes.size() / 4 + 4096);
    auto read = read_poll_reply(bytes);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read->served);
    EXPECT_EQ(read->more, c.more);
    ASSERT_EQ(read->records.size(), c.records.size());
    for (std::size_t i = 0; i < c.records.size(); ++i) {
      EXPECT_EQ(read->records[i].text, c.records[i].text);
      EXPECT_EQ(read->records[i].sig, c.records[i].sig);
    }
  }
}

TEST(AnswerReading, CountsOnlyOkTrueAsServed) {
  const struct {
    const char* bytes;
    bool served;
    const char* text;
    bool more;
    std::size_t records;
  } cases[] = {
      {R"({"ok":true,"records":[{"t":"x","s":"y"},["t2","s2"]],"more":true,"heads":{}})", true, "", true, 2},
      {R"({"ok":true})", true, "", false, 0},
      {R"({"ok":true,"more":"yes","records":[{"t":"x"}]})", true, "", false, 0},
      {R"({"ok":true,"records":{"t":"x","s":"y"}})", true, "", false, 0},
      {R"({"ok":false,"text":"no"})", false, "no", false, 0},
      {R"({"ok":"yes"})", false, "refused", false, 0},
      {R"({"ok":false,"text":5})", false, "refused", false, 0},
      {R"([true])", false, "refused", false, 0},
      {"null", false, "refused", false, 0},
      // Served answers read straight from their bytes, and the odd ones left to the tree.
      {R"( { "heads" : {"a":3} , "more" : true , "ok" : true , "records" : [ {"s":"y","t":"x"} ] } )", true, "", true,
       1},
      {R"({"heads":{"a":[1,{"b":null}]},"ok":true,"records":[],"x":-1.5e3})", true, "", false, 0},
      {R"({"ok":true,"records":[{"t":"x","s":"y","x":1}]})", true, "", false, 1},
      {R"({"ok":true,"records":[{"t":"x","t":"z","s":"y"}]})", true, "", false, 1},
      {R"({"ok":true,"records":[["x","y","z"]]})", true, "", false, 0},
      {R"({"ok":true,"records":[{"t":"x","s":1}]})", true, "", false, 0},
      {R"({"ok":true,"ok":false,"text":"later"})", false, "later", false, 0},
      {R"({"ok":true,"more":true,"more":false})", true, "", false, 0},
      {R"({"ok":true,"records":[{"t":"x","s":"y"}],"records":[]})", true, "", false, 0},
      {R"({"ok":true,"more":1})", true, "", false, 0},
      {R"({"ok":true,"records":[{"t":"\"\u00e9\ud83d\ude00\\","s":"y"}]})", true, "", false, 1},
  };
  for (const auto& c : cases) {
    auto reply = read_poll_reply(c.bytes);
    ASSERT_TRUE(reply.ok()) << c.bytes;
    EXPECT_EQ(reply->served, c.served) << c.bytes;
    EXPECT_EQ(reply->text, c.text) << c.bytes;
    EXPECT_EQ(reply->more, c.more) << c.bytes;
    EXPECT_EQ(reply->records.size(), c.records) << c.bytes;
    auto tree = read_poll_reply_as_tree(c.bytes);
    ASSERT_TRUE(tree.ok()) << c.bytes;
    ASSERT_EQ(tree->records.size(), reply->records.size()) << c.bytes;
    for (std::size_t i = 0; i < reply->records.size(); ++i) {
      EXPECT_EQ(reply->records[i].text, tree->records[i].text) << c.bytes;
      EXPECT_EQ(reply->records[i].sig, tree->records[i].sig) << c.bytes;
    }
  }
  const char* not_json[] = {
      "not json",
      R"({"ok":true,"records":[]}x)",
      R"({"ok":truex})",
      R"({"ok":true,"records":[["\ud800","s"]]})",
      "{\"ok\":true,\"records\":[[\"\xff\",\"s\"]]}",
      R"({"ok":true,"records":[["x","y"],]})",
  };
  for (const char* bytes : not_json) EXPECT_FALSE(read_poll_reply(bytes).ok()) << bytes;
}

TEST(FollowerPauses, BackOffOnFailuresAndResetOnAnswers) {
  const FeedSettings s;
  Backoff backoff(s.backoff_start, s.backoff_max);
  std::vector<std::int64_t> pauses;
  for (int i = 0; i < 7; ++i) pauses.push_back(pause_after(CycleEnd::kExchangeFailed, backoff, false, s).count());
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{2000, 4000, 8000, 16000, 30000, 30000, 30000}));

  // A backoff of the follower's settings that has reached `pause`.
  const auto at = [&s](std::chrono::milliseconds pause) {
    Backoff b(s.backoff_start, s.backoff_max);
    while (b.peek() < pause) b.next();
    return b;
  };
  // A not-JSON answer pauses for the backoff and keeps it; a refusal pauses 10 s.
  Backoff b = at(8s);
  EXPECT_EQ(pause_after(CycleEnd::kNotJson, b, false, s), 8000ms);
  EXPECT_EQ(b.peek(), 8s);
  b = at(16s);
  EXPECT_EQ(pause_after(CycleEnd::kRefused, b, false, s), 10s);
  EXPECT_EQ(b.peek(), 16s);
  // A served answer resets the backoff; "more" means no pause at all.
  b = at(30s);
  EXPECT_EQ(pause_after(CycleEnd::kServed, b, false, s), 200ms);
  EXPECT_EQ(b.peek(), 2s);
  b = at(30s);
  EXPECT_EQ(pause_after(CycleEnd::kServed, b, true, s), 0ms);
  // An answer that stored new records is followed by the next poll at once: that poll is
  // held until the other machine has something new, so a writer appending ten records a
  // second is not slowed to one answer per pause.
  b = at(30s);
  EXPECT_EQ(pause_after(CycleEnd::kServedNew, b, false, s), 0ms);
  EXPECT_EQ(b.peek(), 2s);
}

TEST(FollowerPauses, AnAnswerThatStoresNothingBacksOffLikeAFailure) {
  // Records that were all bad or held already, or could not be stored: a machine that
  // serves junk, or a full disk, must not keep the follower polling every 200 ms.
  const FeedSettings s;
  Backoff backoff(s.backoff_start, s.backoff_max);
  std::vector<std::int64_t> pauses;
  for (int i = 0; i < 3; ++i) pauses.push_back(pause_after(CycleEnd::kServedNothing, backoff, true, s).count());
  EXPECT_EQ(pauses, (std::vector<std::int64_t>{2000, 4000, 8000}));
  EXPECT_EQ(pause_after(CycleEnd::kServed, backoff, false, s), 200ms);
  EXPECT_EQ(pause_after(CycleEnd::kServedNothing, backoff, false, s), 2s) << "a stored answer started it again";
}

// The heads a follower sends its next poll after while a batch is stored: exactly what
// the store's transaction will leave when it starts from the heads the batch was asked
// after. Records are named by feed, seq and what their "prev" names.
TEST(PollAhead, ForeseesTheHeadsTheStoreWillLeave) {
  struct Case {
    const char* what;
    Heads have;
    std::vector<std::tuple<std::string, std::int64_t, std::string, std::string>> records;  // by, seq, id, prev
    Heads foreseen;
  };
  const std::vector<Case> cases = {
      {"a chain from the start", {}, {{"z", 1, "z1", ""}, {"z", 2, "z2", "z1"}, {"z", 3, "z3", "z2"}}, {{"z", 3}}},
      {"a chain past the end held", {{"z", 2}}, {{"z", 3, "z3", "z2"}, {"z", 4, "z4", "z3"}}, {{"z", 4}}},
      {"records held already are passed over", {{"z", 2}}, {{"z", 1, "z1", ""}, {"z", 2, "z2", "z1"}, {"z", 3, "z3", "z2"}}, {{"z", 3}}},
      {"a gap ends what is foreseen of the feed", {{"z", 2}}, {{"z", 3, "z3", "z2"}, {"z", 5, "z5", "z4"}}, {{"z", 3}}},
      {"a record naming another one before it", {}, {{"z", 1, "z1", ""}, {"z", 2, "z2", "other"}}, {{"z", 1}}},
      {"a second record at one seq, the first extending", {}, {{"z", 1, "z1", ""}, {"z", 1, "z1b", ""}, {"z", 2, "z2", "z1"}}, {{"z", 2}}},
      {"a feed that starts past 1 is not foreseen", {}, {{"z", 2, "z2", "z1"}}, {}},
      {"each feed on its own", {{"x", 1}}, {{"x", 2, "x2", "x1"}, {"y", 1, "y1", ""}, {"z", 3, "z3", "z2"}}, {{"x", 2}, {"y", 1}}},
  };
  for (const Case& c : cases) {
    std::vector<Record> records;
    for (const auto& [by, seq, id, prev] : c.records) {
      Record r;
      r.by = by;
      r.m = "q";
      r.seq = seq;
      r.id = id;
      r.prev = prev;
      records.push_back(r);
    }
    Record elsewhere = records.front();
    elsewhere.m = "another quorvane";
    elsewhere.seq = c.have.contains(elsewhere.by) ? c.have.at(elsewhere.by) + 1 : 1;
    std::vector<const Record*> checked;
    for (const Record& r : records) checked.push_back(&r);
    checked.push_back(&elsewhere);
    EXPECT_EQ(heads_after(c.have, checked, "q"), c.foreseen) << c.what;
  }
}

// A poll sent ahead is kept only when the store took at least what it was sent after.
TEST(PollAhead, IsKeptOnlyWhenTheStoreTookWhatWasForeseen) {
  const Heads have{{"x", 1}, {"z", 2}};
  const Heads foreseen{{"x", 1}, {"z", 4}, {"y", 1}};
  const auto report = [](std::map<std::string, std::int64_t> feeds) {
    IngestReport r;
    for (const auto& [feed, seq] : feeds) r.feeds[feed_label(feed, "q")] = seq;
    return r;
  };
  EXPECT_TRUE(came_as_foreseen(report({{"z", 4}, {"y", 1}}), have, foreseen, "q"));
  EXPECT_TRUE(came_as_foreseen(report({{"z", 5}, {"y", 2}}), have, foreseen, "q")) << "more came than foreseen";
  EXPECT_FALSE(came_as_foreseen(report({{"z", 3}, {"y", 1}}), have, foreseen, "q")) << "z stopped short";
  EXPECT_FALSE(came_as_foreseen(report({{"z", 4}}), have, foreseen, "q")) << "y was not started";
  EXPECT_FALSE(came_as_foreseen(report({}), have, foreseen, "q"));
}

// Buffers kept for the next answers: emptied but with their room, never more than the
// cap however many follows give theirs back, and none once let go of.
TEST(AnswerBuffers, KeepAtMostTheCapAndNoneOnceLetGoOf) {
  AnswerBuffers buffers(2);
  EXPECT_EQ(buffers.take().capacity(), 0u);
  for (int i = 0; i < 5; ++i) buffers.give_back(std::vector<std::uint8_t>(1000, 7));
  EXPECT_EQ(buffers.kept(), 2u);
  auto b = buffers.take();
  EXPECT_TRUE(b.empty());
  EXPECT_GE(b.capacity(), 1000u);
  buffers.give_back(std::move(b));
  buffers.let_go();
  EXPECT_EQ(buffers.kept(), 0u);
  EXPECT_EQ(buffers.take().capacity(), 0u);
}

// Answers shared by polls that ask the same: served only at the counter's version they
// were kept with, only the newest version's kept, within entries and bytes.
TEST(PollAnswers, ServeOnlyWhileTheStoreIsUnchangedAndStayWithinTheirBounds) {
  const auto answer = [](std::size_t size) {
    return PollAnswers::Answer{std::make_shared<const std::string>(size, 'x'), false};
  };
  PollAnswers kept(3, 8 * 1000);
  kept.keep("a", 5, answer(10));
  ASSERT_TRUE(kept.find("a", 5));
  EXPECT_EQ(kept.find("a", 5)->text->size(), 10u);
  EXPECT_FALSE(kept.find("b", 5));
  EXPECT_FALSE(kept.find("a", 6)) << "the store changed since";
  EXPECT_EQ(kept.size(), 0u) << "and what no longer serves is let go";

  kept.keep("a", 7, answer(10));
  kept.keep("b", 6, answer(10));
  EXPECT_FALSE(kept.find("b", 6)) << "older than the newest kept: it would never serve";
  kept.keep("b", 7, answer(10));
  kept.keep("c", 8, answer(10));
  EXPECT_EQ(kept.size(), 1u) << "a newer version retires the older ones";

  kept.keep("a", 8, answer(10));
  kept.keep("b", 8, answer(10));
  EXPECT_TRUE(kept.find("c", 8));  // now the most recently used
  kept.keep("d", 8, answer(10));
  EXPECT_EQ(kept.size(), 3u);
  EXPECT_FALSE(kept.find("a", 8)) << "the least recently used went first";
  EXPECT_TRUE(kept.find("c", 8));

  kept.keep("e", 8, answer(1001));
  EXPECT_FALSE(kept.find("e", 8)) << "larger than an eighth of the bytes";
  PollAnswers small(100, 8 * 100);
  for (const char* key : {"a", "b", "c", "d", "e", "f", "g", "h", "i"}) small.keep(key, 1, answer(90));
  EXPECT_LE(small.bytes(), 800u);
  EXPECT_EQ(small.size(), 8u);
}

TEST(FollowQuota, HoldsAFollowToItsBytesPerWindow) {
  // A machine that writes without end into a followed quorvane is taken from no faster
  // than the quota: once a window's bytes reach it, the follower waits out the window.
  FollowQuota quota(100, 60s);
  const auto t0 = FollowQuota::Clock::now();
  const struct {
    std::chrono::seconds at;
    std::size_t bytes;
    std::chrono::seconds owed;
  } takes[] = {
      {0s, 40, 0s},     {1s, 59, 0s}, {10s, 1, 50s},  // 100 within the window: wait to 60 s
      {60s, 99, 0s},    {70s, 0, 0s},                 // a new window from 60 s
      {119s, 5, 1s},                                  // past the quota at 119 s: wait 1 s
      {300s, 250, 60s},                               // one answer alone past it
  };
  for (const auto& t : takes) {
    EXPECT_EQ(quota.take(t.bytes, t0 + t.at), t.owed) << "at " << t.at.count() << " s";
  }
  EXPECT_EQ(quota_text(64 * 1024 * 1024, 60s),
            "this follow took its quota of 64 MiB of records in 60 s: the next poll waits for the rest of that time");
}

TEST(AllowCache, RemembersBothDecisionsForItsTime) {
  AllowCache cache(60s, 64, 4096);
  const auto t0 = AllowCache::Clock::now();
  EXPECT_EQ(cache.lookup("a", "q", t0), std::nullopt);
  cache.remember("a", "q", false, t0);
  cache.remember("a", "r", true, t0);
  EXPECT_EQ(cache.lookup("a", "q", t0 + 59s), false);
  EXPECT_EQ(cache.lookup("a", "r", t0 + 59s), true);
  EXPECT_EQ(cache.lookup("b", "q", t0), std::nullopt);
  EXPECT_EQ(cache.lookup("a", "q", t0 + 60s), std::nullopt);
  cache.remember("a", "q", true, t0 + 60s);
  EXPECT_EQ(cache.lookup("a", "q", t0 + 61s), true);
}

TEST(AllowCache, KeepsEachMachineToItsShareAndAllToTheTotalDroppingTheLeastRecentlyUsed) {
  // Another machine chooses the quorvanes it polls: the decisions kept for it, and for
  // all machines together, are bounded, and the least recently used one makes room.
  AllowCache cache(60s, 2, 3);
  const auto t0 = AllowCache::Clock::now();
  cache.remember("a", "q1", true, t0);
  cache.remember("a", "q2", false, t0);
  cache.remember("a", "q3", true, t0);            // beyond a's share: q1 goes
  EXPECT_EQ(cache.lookup("a", "q2", t0), false);  // q2 is now used more recently than q3
  cache.remember("b", "r1", true, t0);
  cache.remember("b", "r2", true, t0);  // beyond the total: q3, the least recently used, goes
  const struct {
    const char* machine;
    const char* m;
    std::optional<bool> decision;
  } cases[] = {
      {"a", "q1", std::nullopt}, {"a", "q3", std::nullopt}, {"a", "q2", false}, {"b", "r1", true}, {"b", "r2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cache.lookup(c.machine, c.m, t0 + 1s), c.decision) << c.machine << c.m;
  EXPECT_EQ(cache.size(), 3u);

  // Thousands of quorvanes from many machines keep the table at its total.
  for (int i = 0; i < 5000; ++i) cache.remember("m" + std::to_string(i % 50), std::to_string(i), true, t0);
  EXPECT_EQ(cache.size(), 3u);
  // A decision asked for again replaces the old one in place.
  cache.remember("z", "q", true, t0);
  cache.remember("z", "q", false, t0);
  EXPECT_EQ(cache.lookup("z", "q", t0), false);
  EXPECT_EQ(cache.size(), 3u);
}

class Counter : public ::testing::Test {
 protected:
  Counter() { io_.start(); }
  ~Counter() override { io_.finish(); }

  // Waits on `sub` until `deadline` on the runtime; whether it saw a change.
  std::future<bool> wait(ChangeCounter::Subscription& sub, std::chrono::milliseconds within) {
    auto promise = std::make_shared<std::promise<bool>>();
    auto future = promise->get_future();
    const auto deadline = std::chrono::steady_clock::now() + within;
    boost::asio::co_spawn(
        io_.context(),
        [&sub, deadline, promise]() -> boost::asio::awaitable<void> {
          promise->set_value(co_await sub.changed(deadline));
        },
        boost::asio::detached);
    return future;
  }

  quorvane::testing::IoThread io_;
  ChangeCounter counter_;
};

TEST_F(Counter, ABumpBetweenSubscribingAndWaitingIsNotLost) {
  auto sub = counter_.subscribe();
  counter_.bump();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait(sub, 10s).get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(Counter, AWaiterWakesAtABumpOrItsDeadline) {
  auto sub = counter_.subscribe();
  auto waiting = wait(sub, 10s);
  std::this_thread::sleep_for(50ms);
  counter_.bump();
  EXPECT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  auto quiet = wait(sub, 100ms);
  EXPECT_FALSE(quiet.get()) << "nothing changed since the last wake";
}

// The followers of one machine: a few held turns, then brief turns, then a line that is
// served first come first served as brief turns come back; a follower aborted in line
// leaves it, and nothing is left behind.
class Turns : public ::testing::Test {
 protected:
  Turns() { io_.start(); }
  ~Turns() override { io_.finish(); }

  // A follower that takes a turn at "b" on the runtime and keeps it until `done` is set.
  struct Taker {
    std::promise<bool> got;  // the turn's kind: held or brief
    std::promise<void> done;
    boost::asio::cancellation_signal cancel;
  };
  std::future<bool> take(Taker& t) {
    auto got = t.got.get_future();
    auto done = std::make_shared<std::shared_future<void>>(t.done.get_future().share());
    boost::asio::co_spawn(
        io_.context(),
        [this, &t, done]() -> boost::asio::awaitable<void> {
          PollTurns::Turn turn = co_await turns_.take("b");
          t.got.set_value(turn.held());
          while (done->wait_for(0s) != std::future_status::ready) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
          }
        },
        boost::asio::bind_cancellation_slot(t.cancel.slot(), boost::asio::detached));
    return got;
  }
  void abort(Taker& t) {
    boost::asio::post(io_.context(), [&t] { t.cancel.emit(boost::asio::cancellation_type::terminal); });
  }

  quorvane::testing::IoThread io_;
  PollTurns turns_{2, 1};
};

TEST_F(Turns, HeldTurnsFirstThenBriefOnesInLine) {
  std::vector<std::unique_ptr<Taker>> takers;
  std::vector<std::future<bool>> got;
  for (int i = 0; i < 6; ++i) {
    takers.push_back(std::make_unique<Taker>());
    got.push_back(take(*takers.back()));
    if (i < 3) {
      ASSERT_EQ(got[i].wait_for(2s), std::future_status::ready) << i;
      EXPECT_EQ(got[i].get(), i < 2) << "two held turns, then a brief one";
    } else {
      while (turns_.waiting("b") < static_cast<std::size_t>(i - 2)) std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_EQ(turns_.held("b"), 2u);
  EXPECT_EQ(turns_.brief("b"), 1u);
  EXPECT_EQ(turns_.waiting("b"), 3u);

  // Follower 4 leaves the line; a held turn given back goes to nobody in line (they wait
  // for brief turns), and the brief turn given back goes to the first in line.
  abort(*takers[4]);
  while (turns_.waiting("b") != 2u) std::this_thread::sleep_for(1ms);
  takers[0]->done.set_value();
  while (turns_.held("b") != 1u) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(got[3].wait_for(50ms), std::future_status::timeout);
  takers[2]->done.set_value();
  ASSERT_EQ(got[3].wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(got[3].get());
  EXPECT_EQ(got[5].wait_for(50ms), std::future_status::timeout) << "one brief turn at a time";
  takers[3]->done.set_value();
  ASSERT_EQ(got[5].wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(got[5].get());

  // A new follower takes the free held turn before those in line.
  auto late = std::make_unique<Taker>();
  auto late_got = take(*late);
  ASSERT_EQ(late_got.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(late_got.get());

  for (int i : {1, 5}) takers[i]->done.set_value();
  late->done.set_value();
  while (turns_.held("b") + turns_.brief("b") + turns_.waiting("b") != 0) std::this_thread::sleep_for(1ms);
}

}  // namespace
}  // namespace quorvane
