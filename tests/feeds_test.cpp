// Feeds between machines, end to end: real vesk processes on loopback, each driven by a
// test core over its pipes.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <signal.h>

#include <gtest/gtest.h>

#include "identity/key.h"
#include "json/json.h"
#include "sqlite3.h"
#include "store/record.h"
#include "support/loopback_ticket.h"
#include "support/silent_port.h"
#include "support/test_core.h"
#include "support/vesk_process.h"
#include "ticket/ticket.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using json::Value;
using quorvane::testing::loopback_ticket;
using quorvane::testing::VeskProcess;
using namespace std::chrono_literals;

// A machine under test on loopback, with relays off.
struct Machine : quorvane::testing::TestCore {
  // The home directory is the process's sole argument and holds its store, so a Machine built
  // again on the same home carries on with the same records.
  explicit Machine(const fs::path& home) : TestCore({home.string()}, {{"QUORVANE_VESK_RELAY", "0"}}) {}
  std::string ticket() const { return loopback_ticket(ready_ticket()); }
};

// Gives a test its own temporary directory, in which a machine's home is the subdirectory of its
// name. A test's machines are locals of its body, so they are gone before TearDown removes the
// directory under them.
class Feeds : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vesk-feeds-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Held by pointer so that a test can stop a machine with reset() and start it again under the
  // same name, which finds the same id and store.
  std::unique_ptr<Machine> machine(const std::string& name) { return std::make_unique<Machine>(dir_ / name); }

  // Returns the whole answer, with "result" still around the record's fields, so a caller can
  // print it when a check fails. Kind and node are fixed; the read test below relies on them being
  // "value" and "n".
  static Value append(Machine& m, const std::string& quorvane, const Value& body) {
    return m.op(Value{{"op", "feed.append"}, {"m", quorvane}, {"k", "value"}, {"node", "n"}, {"body", body}});
  }

  fs::path dir_;
};

TEST_F(Feeds, AFollowerReceivesTheRecordsAndThenEachNewOneAtOnce) {
  auto a = machine("a"), b = machine("b");
  for (int i = 1; i <= 3; ++i) {
    const Value appended = append(*b, "q", i);
    ASSERT_EQ(appended["result"]["seq"], i) << appended;
    EXPECT_EQ(appended["result"]["id"].get<std::string>().size(), 64u);
    EXPECT_TRUE(appended["result"]["at"].is_number_float());
  }
  EXPECT_EQ(a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}})["result"],
            (Value{{"peer", b->id()}}));

  // B's core is asked once whether A may read "q"; A then stores all three.
  const Value first = a->event("feed.new");
  // Comparing the written line pins down the complete event, so a field added to it or left out
  // fails here. All three records come as one event because they were on B before the follow
  // began.
  EXPECT_EQ(json::write(first), R"({"bad":0,"feeds":{")" + b->id() + R"(:q":3},"m":"q","op":"feed.new","took":3})");
  EXPECT_EQ(b->questions(), 1);

  // A new record on B reaches A while A's poll is held, well before the 25 s wait ends.
  const auto appended_at = std::chrono::steady_clock::now();
  append(*b, "q", 4);
  const Value second = a->event("feed.new", 10s);
  EXPECT_EQ(second["took"], 1);
  // Five seconds leaves room for a slow test machine and is still far below the 25 s hold, so an
  // answer sent when the hold runs out cannot pass.
  EXPECT_LT(std::chrono::steady_clock::now() - appended_at, 5s);

  // Heads are keyed by the writer's id alone, since the request names the quorvane; the "feeds" of
  // an event are keyed by id and quorvane, as in "<id>:q".
  EXPECT_EQ(a->op(Value{{"op", "feed.heads"}, {"m", "q"}})["result"], (Value{{"heads", {{b->id(), 4}}}}));
  const Value status = a->op(Value{{"op", "feed.status"}})["result"];
  EXPECT_EQ(status["key"], a->id());
  EXPECT_EQ(status["records"], 4);
  const Value& followed = status["following"]["q"];
  EXPECT_EQ(followed["peer"], b->id());
  EXPECT_EQ(followed["connected"], true);
  EXPECT_EQ(followed["error"], "");
  // Adds up over the events: 3 records from the first and 1 from the second.
  EXPECT_EQ(followed["got"], 4);
  EXPECT_TRUE(followed["last"].is_number_float());
}

// A core that follows many quorvanes of one machine, one per room: every one is followed
// and complete, each new record arrives, and "send"s to that machine are answered all the
// while (its followers never take all the slots the machine gives this one).
TEST_F(Feeds, FortyQuorvanesOfOneMachineAreAllFollowedAndSendsStillPass) {
  auto a = machine("a"), b = machine("b");
  // Set before the first "send", as the loop below expects each one to come back with {"ok":true}.
  b->answer_requests = true;
  constexpr int kRooms = 40;
  auto room = [](int i) { return "room-" + std::to_string(i); };
  for (int i = 0; i < kRooms; ++i) {
    // Sequence numbers count per quorvane and not per machine: each room starts again at 1
    // although B writes them all.
    for (int n = 1; n <= 2; ++n) ASSERT_EQ(append(*b, room(i), n)["result"]["seq"], n);
  }
  for (int i = 0; i < kRooms; ++i) {
    ASSERT_EQ(a->op(Value{{"op", "feed.follow"}, {"m", room(i)}, {"ticket", b->ticket()}})["result"]["peer"], b->id());
  }
  // Until every room holds `seq` records on A, a "send" to B now and then must be answered.
  int sent = 0;
  // ASSERT_* leaves a function with a plain return, so this lambda must return nothing. Each call
  // has its own 60 s, and sends before it looks at the rooms, so at least one "send" is tried per
  // call.
  auto until_all_hold = [&](int seq) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const Value send = a->op(Value{{"body", "ping"}, {"op", "send"}, {"ticket", b->ticket()}});
      ASSERT_EQ(send["result"], (Value{{"ok", true}})) << "send " << sent << ": " << send;
      ++sent;
      int complete = 0;
      for (int i = 0; i < kRooms; ++i) {
        const Value heads = a->op(Value{{"op", "feed.heads"}, {"m", room(i)}})["result"]["heads"];
        // A room with no head of B's yet counts as 0, which is why contains() comes first. The
        // match is exact: a room already past `seq` would not count, so the third records may be
        // appended only after the wait for 2 has ended.
        complete += heads.contains(b->id()) && heads[b->id()] == seq;
      }
      if (complete == kRooms) return;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << complete << " of " << kRooms << " rooms hold " << seq;
      std::this_thread::sleep_for(200ms);
    }
  };
  until_all_hold(2);
  // The third records are written while all forty follows are running, so they have to arrive
  // through polls already under way and not through a first catch-up.
  for (int i = 0; i < kRooms; ++i) ASSERT_EQ(append(*b, room(i), 3)["result"]["seq"], 3);
  until_all_hold(3);

  const Value status = a->op(Value{{"op", "feed.status"}})["result"];
  for (int i = 0; i < kRooms; ++i) {
    EXPECT_EQ(status["following"][room(i)]["error"], "") << room(i);
    EXPECT_EQ(status["following"][room(i)]["got"], 3) << room(i);
  }
}

TEST_F(Feeds, AMachineWhoseCoreRefusesIsShownInTheStatus) {
  auto a = machine("a"), b = machine("b");
  // Must come before the follow, because B's core is asked at the first poll and the question is
  // expected once.
  b->allow = false;
  append(*b, "q", 1);
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  // Time for the first poll to be refused. A refusal is followed by a pause of 10 s, so no second
  // poll falls within this second and the count of questions stays at 1.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(b->questions(), 1);
  const Value status = a->op(Value{{"op", "feed.status"}})["result"]["following"]["q"];
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["error"], "this machine shares no such quorvane with you");
  EXPECT_EQ(status["got"], 0);
  // "last" is null until an answer has been served; a refusal does not set it.
  EXPECT_EQ(status["last"], Value());
  EXPECT_EQ(a->op(Value{{"op", "feed.heads"}, {"m", "q"}})["result"], (Value{{"heads", Value::object()}}));
}

TEST_F(Feeds, FollowRefollowAndUnfollowChangeOnlyWhatTheySay) {
  auto a = machine("a"), b = machine("b"), c = machine("c");
  EXPECT_EQ(a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", "nope"}})["error"], "that is not a ticket");
  // The refused follow left no entry behind, not even one with an error.
  EXPECT_EQ(a->op(Value{{"op", "feed.status"}})["result"]["following"], Value::object());

  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  append(*b, "q", 1);
  a->event("feed.new");
  // The same ticket again keeps the follower and its status.
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  // Had the follower been started anew, "got" would be back at 0, as it is after the move to the
  // third machine below.
  EXPECT_EQ(a->op(Value{{"op", "feed.status"}})["result"]["following"]["q"]["got"], 1);
  // Not a ticket: the follow stays as it was.
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", ""}});
  EXPECT_EQ(a->op(Value{{"op", "feed.status"}})["result"]["following"]["q"]["peer"], b->id());
  // Another ticket moves the quorvane to that machine, starting afresh.
  EXPECT_EQ(a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", c->ticket()}})["result"]["peer"], c->id());
  const Value moved = a->op(Value{{"op", "feed.status"}})["result"]["following"]["q"];
  EXPECT_EQ(moved["peer"], c->id());
  EXPECT_EQ(moved["ticket"], c->ticket());
  // The count belongs to the follow and not to the quorvane: the record taken from B is not
  // counted for C, which has written nothing in "q".
  EXPECT_EQ(moved["got"], 0);

  EXPECT_EQ(a->op(Value{{"op", "feed.unfollow"}, {"m", "q"}})["result"], (Value{{"ok", true}}));
  // Unfollowing what was never followed is answered like any other unfollow, so a core need not
  // keep track before asking.
  EXPECT_EQ(a->op(Value{{"op", "feed.unfollow"}, {"m", "never"}})["result"], (Value{{"ok", true}}));
  EXPECT_EQ(a->op(Value{{"op", "feed.status"}})["result"]["following"], Value::object());
}

TEST_F(Feeds, AChainRelayedThroughAThirdMachineArrivesWithItsWritersSignatures) {
  auto a = machine("a"), b = machine("b"), c = machine("c");
  for (int i = 1; i <= 5; ++i) append(*b, "q", i);
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  a->event("feed.new");
  // C is given A's ticket and never B's, so whatever it learns of B's feed has passed through A's
  // store.
  c->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", a->ticket()}});
  const Value got = c->event("feed.new");
  // The feed is named after B, who wrote it, and not after A, who handed it on.
  EXPECT_EQ(got["feeds"], (Value{{b->id() + ":q", 5}}));
  EXPECT_EQ(c->op(Value{{"op", "feed.heads"}, {"m", "q"}})["result"]["heads"], (Value{{b->id(), 5}}));
}

// Puts rows straight into a stopped machine's store, as a store edited behind the
// vesk's back would hold them.
void insert_rows(const fs::path& home, const std::vector<std::pair<Record, std::string>>& rows) {
  // The text is passed beside the record so that a row can hold a text that differs from the one
  // its fields were read from. The home's machine must have run before, since the table is
  // expected to exist, and must be stopped now.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((home / "feeds.sqlite").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO records (id, feed, m, seq, k, node, at, text, sig, got) "
                               "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,0)",
                               -1, &insert, nullptr),
            SQLITE_OK);
  for (const auto& [r, text] : rows) {
    // The id is computed from the text being stored, so an altered text still gets an id that fits
    // it. SQLITE_TRANSIENT makes SQLite take its own copy, which is needed here because the
    // temporary string is gone when this statement ends.
    sqlite3_bind_text(insert, 1, record_id(text).c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, r.by.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, r.m.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 4, r.seq);
    sqlite3_bind_text(insert, 5, r.k.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 6, r.node.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 7, r.at);
    sqlite3_bind_text(insert, 8, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 9, r.sig.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    // A statement that has been stepped must be reset before it can take new values; the next row
    // then overwrites all nine.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// A record of `key`'s feed in "q", signed, read back into its fields.
Record signed_record(const MachineKey& key, std::int64_t seq, const std::string& prev, const Value& body) {
  // The time is derived from the sequence number, 1,700,000,002 for seq 2, so the same arguments
  // give the same text and later records carry later times. `prev` is the id of the record before,
  // or empty for the first.
  auto written = write_record(key, key.id_text(), "q", "value", "n", body, seq, prev, 1'700'000'000.0 + seq);
  return *read_record(written->text, written->sig);
}

TEST_F(Feeds, ForgedRecordsInTheOtherStoreAreRefusedAndTheGoodOnesStored) {
  auto b = machine("b");
  append(*b, "q", "own");
  b.reset();  // stop B to edit its store

  // Fixed seeds that differ in their first byte give two distinct writers, the same in every run.
  const std::array<std::uint8_t, 32> seed_x{7}, seed_y{8};
  const MachineKey x(seed_x), y(seed_y);
  const Record x1 = signed_record(x, 1, "", 1);
  Record x2 = signed_record(x, 2, x1.id, 2);
  // Sequence number and predecessor are the same in both records, so x2 is a well-formed next link
  // of its chain and fails on its signature alone.
  x2.sig = signed_record(x, 2, x1.id, "something else").sig;  // a signature of another text
  const Record y1 = signed_record(y, 1, "", 1);
  const Record y2 = signed_record(y, 2, y1.id, 2);
  std::string y2_changed = y2.text;
  // The pattern is eight characters long and so is its replacement: the text keeps its length and
  // form, and the signature still belongs to the body 2.
  y2_changed.replace(y2_changed.find("\"body\":2"), 8, "\"body\":3");  // changed after signing
  insert_rows(dir_ / "b", {{x1, x1.text}, {x2, x2.text}, {y1, y1.text}, {y2, y2_changed}});

  b = machine("b");
  auto a = machine("a");
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  const Value got = a->event("feed.new");
  // Taken are B's own record, x1 and y1; bad are x2 and y2. A bad record costs neither the good
  // one before it in its feed nor the other feeds in the answer.
  EXPECT_EQ(got["took"], 3);
  EXPECT_EQ(got["bad"], 2);
  EXPECT_EQ(got["feeds"], (Value{{b->id() + ":q", 1}, {x.id_text() + ":q", 1}, {y.id_text() + ":q", 1}}));
  EXPECT_EQ(a->op(Value{{"op", "feed.heads"}, {"m", "q"}})["result"]["heads"],
            (Value{{b->id(), 1}, {x.id_text(), 1}, {y.id_text(), 1}}));
  // A's status counts only what it stored.
  EXPECT_EQ(a->op(Value{{"op", "feed.status"}})["result"]["following"]["q"]["got"], 3);

  // One warning on the vesk's own target, coloured; nothing of the network layer's.
  const std::string log = a->process.stderr_text();
  EXPECT_NE(log.find("quorvane_vesk: 2 record(s) of q from " + b->ticket() + " were bad"), std::string::npos) << log;
  EXPECT_NE(log.find("\x1b["), std::string::npos) << "coloured without NO_COLOR";
  EXPECT_EQ(log.find("quorvane_net"), std::string::npos) << log;
  // Two bad records make a single line in the log, as they are counted per answer and not reported
  // one by one.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST_F(Feeds, TheFilterVariableOpensOtherTargetsAndNoColorTakesTheColourAway) {
  auto b = machine("b");
  // Driven as a bare process because the environment differs from a Machine's. The line read first
  // is the one written at start; the follow's answer comes after it.
  VeskProcess a({(dir_ / "a").string()},
                {{"QUORVANE_VESK_RELAY", "0"}, {"SPDLOG_LEVEL", "quorvane_net=debug"}, {"NO_COLOR", "1"}});
  a.read_line();
  a.write_line(json::write(Value{{"id", 1}, {"m", "q"}, {"op", "feed.follow"}, {"ticket", b->ticket()}}));
  a.read_line();
  std::this_thread::sleep_for(500ms);
  const std::string log = a.stderr_text();
  EXPECT_NE(log.find(" quorvane_net: "), std::string::npos) << log;
  EXPECT_EQ(log.find("\x1b["), std::string::npos) << log;
  for (std::size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    // A log line begins with its date, hence with "20". An event whose message held a line break
    // would leave a line that begins otherwise.
    EXPECT_TRUE(log.compare(start, 2, "20") == 0) << "one event per line: " << log.substr(start, end - start);
  }
}

TEST_F(Feeds, AFollowerRestartedInTheMiddleResumesFromItsHeads) {
  auto b = machine("b");
  // Records of about 100 KB each: one answer carries at most 1,500,000 bytes of them.
  const std::string big(100'000, 'x');
  // Forty such records are over 4,000,000 bytes. Fifteen of them already pass 1,500,000, so an
  // answer holds at most 14 and the feed needs three answers or more.
  for (int i = 1; i <= 40; ++i) append(*b, "q", big + std::to_string(i));
  auto a = machine("a");
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  const Value first = a->event("feed.new");
  EXPECT_LT(first["took"].get<int>(), 40) << "the budget splits the feed over several answers";
  a.reset();

  a = machine("a");
  // Asked of the store and not taken from the first event, since A may have stored a further
  // answer before it was stopped. It is read before the new follow so that no fresh record is
  // mixed in.
  const auto held = a->op(Value{{"op", "feed.heads"}, {"m", "q"}})["result"]["heads"][b->id()].get<int>();
  EXPECT_GT(held, 0);
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  int total = held;
  // If A already held all 40 the loop is skipped, as no further event would come to wait for.
  while (total < 40) {
    const Value more = a->event("feed.new");
    ASSERT_TRUE(more.is_object()) << "stalled at " << total;
    // The feed's head stands for the number of records held, because its sequence runs from 1
    // without gaps.
    total = more["feeds"][b->id() + ":q"].get<int>();
  }
  // Exactly 40 shows that nothing was stored twice across the restart.
  EXPECT_EQ(a->op(Value{{"op", "feed.status"}})["result"]["records"], 40);
}

TEST_F(Feeds, ReadGivesTheRecordsPageByPageAndSaysWhatIsWrongWithARequest) {
  auto a = machine("a"), b = machine("b");
  for (int i = 1; i <= 5; ++i) append(*b, "q", Value{{"n", i}});
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  a->event("feed.new");

  // A reads B's feed as it copied it, two records a page.
  std::vector<Value> records;
  Value after;
  int pages = 0;
  do {
    Value request{{"op", "feed.read"}, {"m", "q"}, {"limit", 2}};
    // The first request carries no "after"; later ones pass on the "next" of the page before,
    // unchanged.
    if (!after.is_null()) request["after"] = after;
    const Value page = a->op(request);
    ASSERT_TRUE(page.contains("result")) << page;
    for (const Value& r : page["result"]["records"]) records.push_back(r);
    after = page["result"]["next"];
    // Stops the loop should "next" never become null. Five records at two a page come as 2, 2 and
    // 1, so three pages are expected.
    ASSERT_LT(++pages, 10);
  } while (!after.is_null());
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(records.size(), 5u);
  std::string prev;
  for (int i = 1; i <= 5; ++i) {
    const Value& r = records[i - 1];
    // The fields of the answer are compared with what the signed text itself says, so a page that
    // misreported a record would be noticed.
    auto checked = check_record(r["text"].get<std::string>(), r["sig"].get<std::string>());
    ASSERT_TRUE(checked.ok()) << checked.error().text;
    EXPECT_EQ(r["id"], checked->id);
    EXPECT_EQ(r["by"], b->id());
    EXPECT_EQ(r["seq"], i);
    EXPECT_EQ(r["k"], "value");
    EXPECT_EQ(r["node"], "n");
    // Each record names the id of the one before it, and the first names the empty string, which
    // is what `prev` starts as.
    EXPECT_EQ(r["prev"], prev);
    EXPECT_EQ(r["body"], (Value{{"n", i}}));
    EXPECT_EQ(r["at"], checked->at);
    prev = checked->id;
  }
  // Narrowed to a feed, a kind and a node that hold nothing.
  EXPECT_EQ(a->op(Value{{"op", "feed.read"}, {"m", "q"}, {"feed", a->id()}})["result"],
            (Value{{"next", nullptr}, {"records", Value::array()}}));
  EXPECT_EQ(a->op(Value{{"op", "feed.read"}, {"m", "q"}, {"k", "type"}, {"node", "n"}})["result"]["records"],
            Value::array());

  const std::string kind_error = R"("k" is not a record kind ("layout", "value" or "type"))";
  const std::string limit_error = R"("limit" is not a whole number from 1 to 1000)";
  // Each entry is merged into a request that is otherwise valid, so the error can come from
  // nothing else. That is why the numeric "node" travels with a good "k": without it the missing
  // kind would be reported instead. The limits 0 and 1001 lie just outside the allowed range.
  const std::pair<Value, std::string> refused[] = {
      {{{"k", "values"}}, kind_error},
      {{{"k", 1}}, kind_error},
      {{{"node", "n"}}, R"("node" is read only together with "k")"},
      {{{"k", "value"}, {"node", 1}}, R"("node" is not a string)"},
      {{{"feed", 5}}, R"("feed" is not a machine id)"},
      {{{"after", "somewhere"}}, R"("after" is not the "next" of a page)"},
      {{{"after", b->id() + ":-1"}}, R"("after" is not the "next" of a page)"},
      {{{"limit", 0}}, limit_error},
      {{{"limit", 1001}}, limit_error},
      {{{"limit", 2.5}}, limit_error},
      {{{"limit", "5"}}, limit_error},
  };
  for (const auto& [extra, error] : refused) {
    Value request{{"op", "feed.read"}, {"m", "q"}};
    request.update(extra);
    EXPECT_EQ(a->op(request)["error"], error) << extra;
  }
}

TEST_F(Feeds, AFollowedMachineThatDiesIsShownDisconnectedWithinSeconds) {
  auto a = machine("a"), b = machine("b");
  append(*b, "q", 1);
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  a->event("feed.new");
  std::this_thread::sleep_for(500ms);  // A's next poll is held at B
  ASSERT_EQ(a->op(Value{{"op", "feed.status"}})["result"]["following"]["q"]["connected"], true);

  ::kill(b->process.pid(), SIGKILL);
  // SIGKILL cannot be caught, so B had no chance to end its connections in order, and A has to
  // conclude from silence that it is gone.
  const auto killed_at = std::chrono::steady_clock::now();
  Value status;
  // Watches for longer than the 10 s allowed below, so a late notice is reported with the status
  // it finally reached.
  while (std::chrono::steady_clock::now() - killed_at < 20s) {
    status = a->op(Value{{"op", "feed.status"}})["result"]["following"]["q"];
    if (status["connected"] == false) break;
    std::this_thread::sleep_for(100ms);
  }
  const auto noticed = std::chrono::steady_clock::now() - killed_at;
  EXPECT_EQ(status["connected"], false) << status;
  EXPECT_LT(noticed, 10s) << "a held poll must not hide a dead machine until its wait ends";
  EXPECT_NE(status["error"].get<std::string>().find("stopped answering"), std::string::npos) << status;
}

TEST_F(Feeds, FollowingAndUnfollowingTogetherAgainAndAgainNeverEndsTheVesk) {
  auto a = machine("a"), b = machine("b");
  // Tickets whose machine never answers: B's id at a UDP port that takes datagrams and
  // says nothing, and at a relay URL on a closed port.
  quorvane::testing::SilentPort silent;
  const std::string silent_ticket = silent.ticket_for(b->ticket());
  auto address = read_ticket(b->ticket());
  // Replaces all addresses of B's ticket, so the id stays B's while the closed relay port is the
  // one way left to reach it.
  address->addresses = {net::RelayUrl{"https://127.0.0.1:9/"}};
  const std::string relay_ticket = write_ticket(*address);

  // Even rounds use the silent port and odd ones the closed relay, thirty of each.
  for (int round = 0; round < 60; ++round) {
    const std::string& ticket = round % 2 ? relay_ticket : silent_ticket;
    // Both lines in one write: the unfollow comes while the follow's work is under way.
    a->process.write(json::write(Value{{"id", "f"}, {"m", "q"}, {"op", "feed.follow"}, {"ticket", ticket}}) + "\n" +
                     json::write(Value{{"id", "u"}, {"m", "q"}, {"op", "feed.unfollow"}}) + "\n");
    // The two answers may come in either order, so they are picked out by id. The unfollow's
    // answer is required; the follow's is waited for but not insisted on.
    ASSERT_TRUE(a->next([](const Value& l) { return l.contains("id") && l["id"] == "u"; }, 10s).is_object())
        << "round " << round;
    a->next([](const Value& l) { return l.contains("id") && l["id"] == "f"; }, 10s);
    // A pause after every tenth round lets abandoned work run to its end, so that both quick
    // succession and late endings are exercised.
    if (round % 10 == 9) std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(1s);
  // The process must be alive and also still answer, with no follow left over from any round.
  EXPECT_TRUE(a->process.running());
  EXPECT_EQ(a->op(Value{{"op", "feed.status"}})["result"]["following"], Value::object());
}

TEST_F(Feeds, AppendsInFlightAreAnsweredInOrderAndAnOpAfterThemSeesThemAll) {
  auto b = machine("b");
  std::string lines;
  for (int i = 1; i <= 64; ++i) {
    lines +=
        json::write(Value{{"body", i}, {"id", i}, {"k", "value"}, {"m", "q"}, {"node", "n"}, {"op", "feed.append"}}) +
        "\n";
  }
  lines += R"({"id":"heads","m":"q","op":"feed.heads"})"
           "\n";
  // Everything goes out in a single write without waiting for answers, so that many appends are
  // under way at once when the request for the heads arrives.
  b->process.write(lines);
  for (int i = 1; i <= 64; ++i) {
    // Accepts any line with an id instead of looking for a particular one, so an answer out of
    // turn fails the next check.
    const Value answer = b->next([](const Value& l) { return l.contains("id"); }, 10s);
    ASSERT_EQ(answer["id"], i) << answer;
    EXPECT_EQ(answer["result"]["seq"], i);
  }
  const Value heads = b->next([](const Value& l) { return l.contains("id"); }, 10s);
  // The heads were asked for before the appends had been answered, and still show 64: the request
  // is not served from a state that lacks the appends ahead of it.
  EXPECT_EQ(heads, (Value{{"id", "heads"}, {"result", {{"heads", {{b->id(), 64}}}}}}));
}

}  // namespace
}  // namespace quorvane
