// Machines behind NATs reach each other through a relay: real vesk processes in a
// nat-lab (network namespaces), the relay program on the public segment, and a test
// core on each vesk. Skips where namespaces cannot be built (not root).
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/lab_test.h"
#include "support/test_core.h"
#include "support/vesk_process.h"
#include "ticket/ticket.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using json::Value;
using quorvane::testing::NatLab;
using quorvane::testing::TestCore;
using quorvane::testing::VeskProcess;
using namespace std::chrono_literals;

// Drives whole vesk processes by writing JSON lines to one core and waiting for matching lines on
// that core or the other. Each test builds its own lab and starts the relay before the machines,
// whose environment names it. `send` plays both ends of a request, while `watch_path` writes only
// for A and relies on B's core answering by itself. Answers are matched by id, so an id must not
// be reused while an earlier answer may still come. Slow results, such as feed heads or a change
// of path, are polled until a deadline and the last sample is judged.
const std::string& kRelayUrl = quorvane::testing::kLabRelayUrl;

class RelayLab : public quorvane::testing::LabTest {
 protected:
  // A vesk in `host` with its home `name`, the lab's relay as its home relay.
  std::unique_ptr<TestCore> machine(const NatLab& lab, const std::string& host, const std::string& name) {
    // The home is `name` under the fixture's directory, so a second call with the same name starts
    // on what the first left there. The tests restart B this way and get the same id back.
    auto c = lab.in(host, quorvane::testing::vesk_binary(), {(dir_ / name).string()});
    return std::make_unique<TestCore>(c.args, quorvane::testing::lab_relay_env(cert_), c.program, 30s);
  }

  // A "send" from `a` to the machine of `ticket`, answered by `b`'s core; the answer `a` got.
  static Value send(TestCore& a, TestCore& b, const std::string& ticket, const std::string& id) {
    a.process.write_line(json::write(Value{{"body", {{"q", id}}}, {"id", id}, {"op", "send"}, {"ticket", ticket}}));
    // This takes the next request of B whatever it carries, so only one send may be under way at a
    // time.
    const Value request = b.next([&](const Value& l) { return l.contains("op") && l["op"] == "request"; }, 40s);
    // With no request within 40 s nothing is written for B, yet A's line is still awaited, since
    // it may carry the error. One call can thus take up to 80 s.
    if (request.is_object()) {
      // The answer goes back under the id in B's own request line, not under the sender's `id`.
      b.process.write_line(json::write(Value{{"id", request["id"]}, {"result", {{"seen", request["body"]}}}}));
    }
    // Only the id is matched, so the line may be a failure; callers look for "result" to tell the
    // two apart.
    return a.next([&](const Value& l) { return l.contains("id") && l["id"] == id; }, 40s);
  }

  // Sends until one comes back answered, for at most `limit`.
  static bool send_until_answered(TestCore& a, TestCore& b, const std::string& ticket, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The deadline is checked between attempts only, so a send begun just before it still runs to
    // its own end. Each attempt has a new id (retry-0, retry-1, ...), so a late answer to one is
    // not taken for the next.
    for (int n = 0; std::chrono::steady_clock::now() < deadline; ++n) {
      if (send(a, b, ticket, "retry-" + std::to_string(n)).contains("result")) return true;
      std::this_thread::sleep_for(500ms);
    }
    return false;
  }
};

bool names_relay(const std::string& ticket_text, const std::string& url) {
  const auto ticket = read_ticket(ticket_text);
  // A text that cannot be read as a ticket counts as not naming the relay.
  return ticket && ticket->addresses.count(net::TransportAddress(net::RelayUrl{url})) == 1;
}

TEST_F(RelayLab, MachinesBehindSymmetricNatsSendAndFollowThroughTheRelay) {
  // A symmetric NAT picks a new mapping for each destination, so the mapping one machine shows the
  // relay does not serve the other machine. That is why the path is expected to stay "relay" here.
  NatLab lab({.nat_a = "symmetric", .nat_b = "symmetric"});
  ASSERT_TRUE(lab.ok());
  auto relay = start_relay(lab);
  auto a = machine(lab, "A", "a"), b = machine(lab, "B", "b");
  ASSERT_TRUE(names_relay(b->ready_ticket(), kRelayUrl)) << b->ready;

  const Value answer = send(*a, *b, b->ready_ticket(), "s1");
  // The body reaches B's core as JSON text, not as an object, hence the quoted string in the
  // expected value.
  EXPECT_EQ(answer["result"], (Value{{"seen", R"({"q":"s1"})"}})) << answer;
  const Value path = a->op(Value{{"op", "net.status"}})["result"]["machines"][b->id()];
  EXPECT_EQ(path["path"], "relay") << path;
  EXPECT_EQ(path["address"], kRelayUrl) << path;

  constexpr int kRecords = 300;
  // The records are written before A follows, so A has to catch up on a backlog. Sequence numbers
  // start at 1 without gaps, so the last is 300 and equals the head awaited below.
  for (int i = 1; i <= kRecords; ++i) {
    const Value appended = b->op(Value{{"op", "feed.append"},
                                       {"m", "q"},
                                       {"k", "value"},
                                       {"node", "n"},
                                       {"body", "record text " + std::to_string(i)}});
    ASSERT_TRUE(appended.contains("result") && appended["result"].is_object()) << appended;
    ASSERT_EQ(appended["result"]["seq"], i) << appended;
  }
  EXPECT_TRUE(a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", b->ready_ticket()}}).contains("result"));
  Value heads;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    heads = a->op(Value{{"op", "feed.heads"}, {"m", "q"}})["result"]["heads"];
    if (heads.contains(b->id()) && heads[b->id()] == kRecords) break;
    std::this_thread::sleep_for(200ms);
  }
  // Comparing the whole object also shows that A knows no head but B's.
  EXPECT_EQ(heads, (Value{{b->id(), kRecords}}));
}

TEST_F(RelayLab, ARestartedRelayOrMachineIsReachedAgainWithoutRestartingTheOthers) {
  NatLab lab({});
  ASSERT_TRUE(lab.ok());
  auto relay = start_relay(lab);
  auto a = machine(lab, "A", "a"), b = machine(lab, "B", "b");
  const std::string ticket = b->ready_ticket();
  ASSERT_TRUE(send(*a, *b, ticket, "before").contains("result"));

  // The old relay must be gone first: a plain assignment would start the new one while the old one
  // still ran.
  relay.reset();  // killed
  relay = start_relay(lab);
  EXPECT_TRUE(send_until_answered(*a, *b, ticket, 45s)) << "after the relay restarted";

  b.reset();
  b = machine(lab, "B", "b");  // the same key from the same home
  ASSERT_TRUE(names_relay(b->ready_ticket(), kRelayUrl));
  // The ticket is the one taken before B restarted; it still names the right machine because the
  // key in the home is unchanged.
  EXPECT_TRUE(send_until_answered(*a, *b, ticket, 45s)) << "after B restarted";
}

// The ticket text of `ticket`'s machine with only its direct addresses, as a machine that
// moved leaves behind.
std::string direct_only(const std::string& ticket) {
  auto t = read_ticket(ticket);
  // An unreadable ticket gives an empty text.
  if (!t) return "";
  // A transport address is either a socket address or something else, such as a relay's URL; only
  // the socket addresses are kept.
  std::erase_if(t->addresses, [](const net::TransportAddress& a) { return !std::holds_alternative<net::SocketAddress>(a); });
  return write_ticket(*t);
}

TEST_F(RelayLab, AMachineThatMovedIsReachedWithItsOldTicketThroughItsAddressRecord) {
  struct Case {
    const char* name;
    const char* new_host;  // where B starts again
    const char* homes;     // the suffix of the two machines' homes
  };
  // In the second case B comes back in A's own host, so its old addresses behind the other NAT
  // lead nowhere. Both cases share the fixture's directory, and the suffixes keep their homes
  // apart (a1 and b1, then a2 and b2).
  for (const auto& c : {Case{"a new port behind the same NAT", "B", "1"},
                        Case{"a new address behind another NAT", "A", "2"}}) {
    SCOPED_TRACE(c.name);
    NatLab lab({});
    ASSERT_TRUE(lab.ok());
    auto relay = start_relay(lab);
    const std::string a_home = std::string("a") + c.homes, b_home = std::string("b") + c.homes;
    auto a = machine(lab, "A", a_home), b = machine(lab, "B", b_home);
    // B's ticket without its relay: only addresses behind its NAT, and its NAT's mapping.
    const std::string old_ticket = direct_only(b->ready_ticket());
    ASSERT_TRUE(a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", old_ticket}}).contains("result"));
    ASSERT_TRUE(b->op(Value{{"op", "feed.append"}, {"m", "q"}, {"k", "value"}, {"node", "n"}, {"body", "one"}})
                    .contains("result"));
    ASSERT_TRUE(a->event("feed.new", 60s).is_object()) << "followed through the record at the relay";

    // Saved now because `b` is destroyed before the id is next needed.
    const std::string b_id = b->id();
    b.reset();
    b = machine(lab, c.new_host, b_home);  // the same key from the same home
    ASSERT_EQ(b->id(), b_id);
    // If the direct addresses had stayed the same, the old ticket would still work by itself and
    // the case would show nothing.
    ASSERT_NE(direct_only(b->ready_ticket()), old_ticket);
    ASSERT_TRUE(b->op(Value{{"op", "feed.append"}, {"m", "q"}, {"k", "value"}, {"node", "n"}, {"body", "two"}})
                    .contains("result"));
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_TRUE(send_until_answered(*a, *b, old_ticket, 45s)) << "a send with the old ticket";
    const double sent = std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count();
    Value heads;
    // The 60 s count from `restarted`, not from here, so time spent on the sends above is taken
    // off: 20 s of sending leaves 40 s.
    for (auto deadline = restarted + 60s; std::chrono::steady_clock::now() < deadline;) {
      heads = a->op(Value{{"op", "feed.heads"}, {"m", "q"}})["result"]["heads"];
      // One record from before the move and one from after it make 2, so the follower resumed
      // rather than kept its old head.
      if (heads.contains(b_id) && heads[b_id] == 2) break;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(heads, (Value{{b_id, 2}}));
    const Value status = a->op(Value{{"op", "net.status"}})["result"]["machines"][b_id];
    // "lookup" shows that the address in use did not come from the ticket A was given.
    EXPECT_EQ(status["source"], "lookup") << status;
    std::printf("%s: old ticket answered %.1f s, following resumed %.1f s after B came back\n", c.name, sent,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
  }
}

// Until `want` accepts A's path to B, or `limit` passes, sending "send"s and sampling the
// follower meanwhile; the path's name, and whether every send was answered and the
// follower never reported an error.
struct Watch {
  // The last sample, or empty while A lists no entry for B.
  std::string path;
  // Once false, this and `follower_ok` stay false for the rest of the watch, even if later samples
  // are good.
  bool sends_ok = true;
  bool follower_ok = true;
  // Holds the latest failure of either sort; a later one overwrites it.
  std::string trouble;
};
// B's core must be answering requests by itself, as nothing here writes for B. `sent` is carried
// from call to call, so ids go on (w1, w2, ...) and a new watch never reuses one.
Watch watch_path(TestCore& a, const std::string& b_id, const std::string& ticket, const std::string& want,
                 std::chrono::seconds limit, int& sent) {
  Watch w;
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    const std::string id = "w" + std::to_string(++sent);
    a.process.write_line(json::write(Value{{"body", "ping"}, {"id", id}, {"op", "send"}, {"ticket", ticket}}));
    const Value answer = a.next([&](const Value& l) { return l.contains("id") && l["id"] == id; }, 40s);
    if (!answer.contains("result")) {
      w.sends_ok = false;
      w.trouble = json::write(answer);
    }
    const Value status = a.op(Value{{"op", "feed.status"}});
    // This refers into `status`, which therefore has to be a named value that lives as long as the
    // reference.
    const Value& following = status["result"]["following"];
    // Before A follows "q" there is no entry and the check is skipped, so the first watch of a
    // test can run without a follower.
    if (following.contains("q") && (following["q"]["error"] != "" || following["q"]["connected"] != true)) {
      w.follower_ok = false;
      w.trouble = json::write(following);
    }
    const Value machines = a.op(Value{{"op", "net.status"}})["result"]["machines"];
    w.path = machines.contains(b_id) ? machines[b_id]["path"].get<std::string>() : "";
    // The path is judged after a send and a follower sample, so even a watch that succeeds at once
    // has tested both.
    if (w.path == want) break;
    std::this_thread::sleep_for(200ms);
  }
  return w;
}

TEST_F(RelayLab, ACutDirectPathFallsBackToTheRelayAndReturnsWithoutAFailedSendOrPoll) {
  NatLab lab({});  // port-restricted on both sides: the punch gets through
  ASSERT_TRUE(lab.ok());
  auto relay = start_relay(lab);
  auto a = machine(lab, "A", "a"), b = machine(lab, "B", "b");
  b->answer_requests = true;
  const std::string ticket = b->ready_ticket();
  int sent = 0;
  Watch w = watch_path(*a, b->id(), ticket, "direct", 20s, sent);
  ASSERT_EQ(w.path, "direct") << "no direct path: " << a->op(Value{{"op", "net.status"}});
  ASSERT_TRUE(a->op(Value{{"op", "feed.follow"}, {"m", "q"}, {"ticket", ticket}}).contains("result"));

  // B writes all along, so A's polls keep going while the path changes under them.
  std::atomic<bool> writing = true;
  // Counts only appends that were acknowledged; the writer thread raises it and the test thread
  // reads it.
  std::atomic<int> appended = 0;
  // Stops and joins the writer on every way out, including a failed ASSERT. Destroying a thread
  // that is still joinable would end the process.
  struct Join {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Join() {
      flag = false;
      if (t.joinable()) t.join();
    }
  };
  std::thread writer;
  // Declared after `writer` so that it is destroyed first, and before the thread starts so that no
  // early return can miss it.
  Join join{writing, writer};
  writer = std::thread([&] {
    while (writing) {
      const Value r = b->op(Value{{"op", "feed.append"}, {"m", "q"}, {"k", "value"}, {"node", "n"}, {"body", "entry"}});
      if (r.contains("result")) ++appended;
      std::this_thread::sleep_for(20ms);
    }
  });
  std::this_thread::sleep_for(2s);

  // Drop every UDP packet between A and B's NAT in A's NAT; the relay (TCP) still passes.
  const std::string cut = R"(nft -f - <<EOT
table ip cut {
  chain forward {
    type filter hook forward priority -10; policy accept;
    ip daddr 198.18.0.2 meta l4proto udp drop
    ip saddr 198.18.0.2 meta l4proto udp drop
  }
}
EOT)";
  ASSERT_TRUE(lab.run("NA", cut));
  const auto cut_at = std::chrono::steady_clock::now();
  // Each watch returns a fresh result, so the checks below cover this phase alone.
  w = watch_path(*a, b->id(), ticket, "relay", 20s, sent);
  const auto fell_back = std::chrono::steady_clock::now() - cut_at;
  EXPECT_EQ(w.path, "relay");
  EXPECT_LT(fell_back, 10s);
  EXPECT_TRUE(w.sends_ok) << w.trouble;
  EXPECT_TRUE(w.follower_ok) << w.trouble;

  ASSERT_TRUE(lab.run("NA", "nft delete table ip cut"));
  const auto restored_at = std::chrono::steady_clock::now();
  w = watch_path(*a, b->id(), ticket, "direct", 90s, sent);
  std::printf("back on the relay %.1f s after the cut; direct again %.1f s after it ended; %d sends\n",
              std::chrono::duration<double>(fell_back).count(),
              std::chrono::duration<double>(std::chrono::steady_clock::now() - restored_at).count(), sent);
  EXPECT_EQ(w.path, "direct");
  EXPECT_TRUE(w.sends_ok) << w.trouble;
  EXPECT_TRUE(w.follower_ok) << w.trouble;

  writing = false;
  // The writer must have ended before the heads are compared, or `appended` would keep moving away
  // from them.
  writer.join();
  Value heads;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
    heads = a->op(Value{{"op", "feed.heads"}, {"m", "q"}})["result"]["heads"];
    if (heads.contains(b->id()) && heads[b->id()] == appended.load()) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(heads, (Value{{b->id(), appended.load()}}));
}

}  // namespace
}  // namespace quorvane
