// Feeds between machines, end to end: real vesk processes on loopback, each driven by a
// test core over its pipes.
#include <filesystem>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "endpoint/ticket.h"
#include "json/json.h"
#include "vesk_process.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using json::Value;
using quorvane::testing::VeskProcess;
using namespace std::chrono_literals;

// Only the loopback IPv4 address of a ticket, so dials do not wander over other interfaces.
std::string loopback_ticket(const std::string& ticket) {
  auto address = read_ticket(ticket);
  net::EndpointAddress only{address->id, {}};
  for (const auto& a : address->addresses) {
    const auto* ip = std::get_if<net::SocketAddress>(&a);
    if (ip && ip->family == net::SocketAddress::Family::kIpv4 && ip->bytes[0] == 127) only.addresses.insert(a);
  }
  return write_ticket(only);
}

// A machine under test. Its test core answers "feed.allow" questions at once by
// `allow`, on a thread of its own, and keeps every other line for the test.
struct Machine {
  explicit Machine(const fs::path& home)
      : process(std::vector<std::string>{home.string()}, {{"QUORVANE_VESK_RELAY", "0"}}), ready(process.read_json()) {
    reader = std::thread([this] { read_lines(); });
  }
  ~Machine() {
    process.close_stdin();
    process.wait_exit();
    reader.join();
  }

  std::string id() const { return ready["id"].get<std::string>(); }
  std::string ticket() const { return loopback_ticket(ready["ticket"].get<std::string>()); }

  // Sends an op and returns its answer.
  Value op(Value request) {
    const int id = ++next_id;
    request["id"] = id;
    process.write_line(json::write(request));
    return next([id](const Value& line) { return line.contains("id") && line["id"] == id; });
  }

  // The next kept line that `want` accepts, waiting up to `limit`; null when none came.
  Value next(const std::function<bool(const Value&)>& want, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    Value found;
    changed.wait_for(lock, limit, [&] {
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (want(*it)) {
          found = std::move(*it);
          kept.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  Value event(const char* op, std::chrono::milliseconds limit = 20s) {
    return next([op](const Value& line) { return line["op"] == op; }, limit);
  }

  int questions() {
    std::lock_guard lock(mu);
    return asked;
  }

  void read_lines() {
    while (auto text = process.read_line(std::chrono::hours(1))) {
      Value line = *json::read(*text);
      if (line["op"] == "request") {
        auto body = json::read(line["body"].get<std::string>());
        if (body && (*body)["op"] == "feed.allow") {
          {
            std::lock_guard lock(mu);
            ++asked;
          }
          process.write_line(json::write(Value{{"id", line["id"]}, {"result", {{"ok", allow.load()}}}}));
          continue;
        }
      }
      std::lock_guard lock(mu);
      kept.push_back(std::move(line));
      changed.notify_all();
    }
  }

  VeskProcess process;
  Value ready;
  int next_id = 0;
  std::atomic<bool> allow = true;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Value> kept;
  int asked = 0;
  std::thread reader;
};

class Feeds : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vesk-feeds-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<Machine> machine(const std::string& name) { return std::make_unique<Machine>(dir_ / name); }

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
  EXPECT_EQ(json::write(first), R"({"bad":0,"feeds":{")" + b->id() + R"(:q":3},"m":"q","op":"feed.new","took":3})");
  EXPECT_EQ(b->questions(), 1);

  // A new record on B reaches A while A's poll is held, well before the 25 s wait ends.
  const auto appended_at = std::chrono::steady_clock::now();
  append(*b, "q", 4);
  const Value second = a->event("feed.new", 10s);
  EXPECT_EQ(second["took"], 1);
  EXPECT_LT(std::chrono::steady_clock::now() - appended_at, 5s);

  EXPECT_EQ(a->op(Value{{"op", "feed.heads"}, {"m", "q"}})["result"], (Value{{"heads", {{b->id(), 4}}}}));
  const Value status = a->op(Value{{"op", "feed.status"}})["result"];
  EXPECT_EQ(status["key"], a->id());
  EXPECT_EQ(status["records"], 4);
  const Value& followed = status["following"]["q"];
  EXPECT_EQ(followed["peer"], b->id());
  EXPECT_EQ(followed["connected"], true);
  EXPECT_EQ(followed["error"], "");
  EXPECT_EQ(followed["got"], 4);
  EXPECT_TRUE(followed["last"].is_number_float());
}

TEST_F(Feeds, AMachineWhoseCoreRefusesIsShownInTheStatus) {
  auto a = machine("a"), b = machine("b");
  b->allow = false;
  append(*b, "q", 1);
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(b->questions(), 1);
  const Value status = a->op(Value{{"op", "feed.status"}})["result"]["following"]["q"];
  EXPECT_EQ(status["connected"], false);
  EXPECT_EQ(status["error"], "this machine shares no such quorvane with you");
  EXPECT_EQ(status["got"], 0);
  EXPECT_EQ(status["last"], Value());
  EXPECT_EQ(a->op(Value{{"op", "feed.heads"}, {"m", "q"}})["result"], (Value{{"heads", Value::object()}}));
}

TEST_F(Feeds, FollowRefollowAndUnfollowChangeOnlyWhatTheySay) {
  auto a = machine("a"), b = machine("b"), c = machine("c");
  EXPECT_EQ(a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", "nope"}})["error"], "that is not a ticket");
  EXPECT_EQ(a->op(Value{{"op", "feed.status"}})["result"]["following"], Value::object());

  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  append(*b, "q", 1);
  a->event("feed.new");
  // The same ticket again keeps the follower and its status.
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  EXPECT_EQ(a->op(Value{{"op", "feed.status"}})["result"]["following"]["q"]["got"], 1);
  // Not a ticket: the follow stays as it was.
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", ""}});
  EXPECT_EQ(a->op(Value{{"op", "feed.status"}})["result"]["following"]["q"]["peer"], b->id());
  // Another ticket moves the quorvane to that machine, starting afresh.
  EXPECT_EQ(a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", c->ticket()}})["result"]["peer"], c->id());
  const Value moved = a->op(Value{{"op", "feed.status"}})["result"]["following"]["q"];
  EXPECT_EQ(moved["peer"], c->id());
  EXPECT_EQ(moved["ticket"], c->ticket());
  EXPECT_EQ(moved["got"], 0);

  EXPECT_EQ(a->op(Value{{"op", "feed.unfollow"}, {"m", "q"}})["result"], (Value{{"ok", true}}));
  EXPECT_EQ(a->op(Value{{"op", "feed.unfollow"}, {"m", "never"}})["result"], (Value{{"ok", true}}));
  EXPECT_EQ(a->op(Value{{"op", "feed.status"}})["result"]["following"], Value::object());
}

TEST_F(Feeds, AChainRelayedThroughAThirdMachineArrivesWithItsWritersSignatures) {
  auto a = machine("a"), b = machine("b"), c = machine("c");
  for (int i = 1; i <= 5; ++i) append(*b, "q", i);
  a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ticket()}});
  a->event("feed.new");
  c->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", a->ticket()}});
  const Value got = c->event("feed.new");
  EXPECT_EQ(got["feeds"], (Value{{b->id() + ":q", 5}}));
  EXPECT_EQ(c->op(Value{{"op", "feed.heads"}, {"m", "q"}})["result"]["heads"], (Value{{b->id(), 5}}));
}

}  // namespace
}  // namespace quorvane
