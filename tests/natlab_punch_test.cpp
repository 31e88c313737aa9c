// Direct paths between machines behind emulated NATs: a machine in A dials one in B
// through the relay in R (its ticket's direct addresses are B's private ones, which A
// cannot reach), sends a stream of echoed chunks, and the connection moves to a direct
// path wherever the NATs allow one. The machines are punch_peer processes; skips where
// network namespaces cannot be built (not root).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/lab_test.h"
#include "support/nat_matrix.h"
#include "support/vesk_process.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using json::Value;
using quorvane::testing::NatLab;
using quorvane::testing::VeskProcess;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string& kRelayUrl = quorvane::testing::kLabRelayUrl;

std::string binary(const std::string& path) { return std::string(VESK_BINARY_DIR) + path; }

class PunchLab : public quorvane::testing::LabTest {
 protected:
  // A punch_peer in `host` with the lab's relay, its network layer's log on stderr.
  std::unique_ptr<VeskProcess> peer(const NatLab& lab, const std::string& host, std::vector<std::string> args) {
    std::vector<std::string> all{"--relay", kRelayUrl, "--ca", cert_.cert_file};
    all.insert(all.end(), args.begin(), args.end());
    auto c = lab.in(host, binary("/tests/programs/punch_peer"), all);
    return std::make_unique<VeskProcess>(
        c.args, std::map<std::string, std::string>{{"SPDLOG_LEVEL", "quorvane_net=debug"}}, "", c.program);
  }

  // The next line of `p` whose event is `event`, or null once `limit` has passed.
  static Value next_event(VeskProcess& p, const std::string& event, std::chrono::milliseconds limit,
                          std::vector<Value>* seen = nullptr) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      auto line = p.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) break;
      auto v = json::read(*line);
      if (!v || !v->is_object()) continue;
      if (seen != nullptr) seen->push_back(*v);
      if ((*v)["event"] == event) return *v;
    }
    return Value();
  }

  // The listener in `host`; its id and the direct addresses A cannot reach (B's private ones).
  struct Listener {
    std::unique_ptr<VeskProcess> process;
    std::string id;
    std::vector<std::string> private_addresses;
  };
  Listener listen(const NatLab& lab, const std::string& host) {
    Listener l;
    l.process = peer(lab, host, {"--listen"});
    const Value ready = next_event(*l.process, "ready", 15s);
    EXPECT_TRUE(ready.is_object()) << l.process->stderr_text();
    if (!ready.is_object()) return l;
    l.id = ready["id"].get<std::string>();
    for (const auto& a : ready["addresses"]) {
      const auto text = a.get<std::string>();
      if (text.rfind("198.51.100.", 0) == 0) l.private_addresses.push_back(text);
    }
    return l;
  }

  std::vector<std::string> dial_args(const Listener& l, int seconds, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--dial", l.id, "--seconds", std::to_string(seconds)};
    for (const auto& a : l.private_addresses) args.insert(args.end(), {"--direct", a});
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

using quorvane::testing::kNatMatrix;

TEST_F(PunchLab, EachPairOfNatsEndsDirectOrRelayedAsExpectedAndTheTransferSucceeds) {
  constexpr int kSeconds = 5;  // a relayed cell is decided after this long
  std::string report;
  for (const auto& cell : kNatMatrix) {
    SCOPED_TRACE(cell.nat_a + " / " + cell.nat_b);
    const bool b_public = cell.nat_b == "public";
    NatLab lab({.nat_a = cell.nat_a, .nat_b = b_public ? "port-restricted" : cell.nat_b});
    ASSERT_TRUE(lab.ok());
    auto relay = start_relay(lab);
    auto b = listen(lab, b_public ? "R" : "B");
    ASSERT_FALSE(b.id.empty());
    auto a = peer(lab, "A", dial_args(b, kSeconds));
    std::vector<Value> events;
    const Value done = next_event(*a, "done", std::chrono::seconds(kSeconds + 25), &events);
    ASSERT_TRUE(done.is_object()) << a->stderr_text();
    long connected = -1, to_direct = -1;
    for (const auto& e : events) {
      if (e["event"] == "connected") connected = e["ms"].get<long>();
      if (e["event"] == "path" && e["direct"] == true && to_direct < 0) to_direct = e["ms"].get<long>();
    }
    EXPECT_EQ(done["direct"], cell.direct) << json::write(done) << "\nA:\n"
                                           << a->stderr_text() << "\nB:\n"
                                           << b.process->stderr_text();
    EXPECT_EQ(done["failed"], 0) << json::write(done);
    EXPECT_GT(done["ok"].get<int>(), 0) << json::write(done);
    char line[160];
    std::snprintf(line, sizeof line, "%-16s %-16s %-7s connected %5ld ms, direct after %5ld ms, %d chunks\n",
                  cell.nat_a.c_str(), cell.nat_b.c_str(), done["direct"] == true ? "direct" : "relay", connected,
                  to_direct, done["ok"].get<int>());
    report += line;
  }
  std::printf("%s", report.c_str());
}

bool cut_direct_path(const NatLab& lab) {
  // In A's NAT, before connection tracking: every packet to or from B's NAT is dropped,
  // while A's connection to the relay (and its STUN) carries on.
  return lab.run("NA",
                 "nft add table ip punchcut && "
                 "nft add chain ip punchcut c { type filter hook prerouting priority -300 \\; } && "
                 "nft add rule ip punchcut c ip saddr 198.18.0.2 drop && "
                 "nft add rule ip punchcut c ip daddr 198.18.0.2 drop");
}

bool restore_direct_path(const NatLab& lab) { return lab.run("NA", "nft delete table ip punchcut"); }

TEST_F(PunchLab, ACutDirectPathFallsBackToTheRelayWithoutAFailedRequestAndComesBack) {
  NatLab lab({});
  ASSERT_TRUE(lab.ok());
  auto relay = start_relay(lab);
  auto b = listen(lab, "B");
  ASSERT_FALSE(b.id.empty());
  auto a = peer(lab, "A", dial_args(b, 25, {"--longest-retry", "4000", "--chunk", "262144"}));
  const Value direct = next_event(*a, "path", 15s);
  ASSERT_TRUE(direct.is_object()) << a->stderr_text();
  Value now = direct;
  if (now["direct"] != true) now = next_event(*a, "path", 15s);
  ASSERT_EQ(now["direct"], true) << json::write(now) << a->stderr_text();

  std::this_thread::sleep_for(2s);  // traffic flows on the direct path
  ASSERT_TRUE(cut_direct_path(lab));
  const auto cut = Clock::now();
  const Value relayed = next_event(*a, "path", 15s);
  const auto fallback = Clock::now() - cut;
  ASSERT_TRUE(relayed.is_object()) << a->stderr_text();
  EXPECT_EQ(relayed["direct"], false) << json::write(relayed);
  EXPECT_EQ(relayed["address"], kRelayUrl);
  // Whichever side notices first: the dialer itself, or the other machine through the relay.
  EXPECT_TRUE(relayed["failure"] == "direct path went silent" ||
              relayed["failure"] == "the other machine lost the direct path")
      << json::write(relayed);
  EXPECT_LT(fallback, 7s) << std::chrono::duration_cast<std::chrono::milliseconds>(fallback).count() << " ms";

  std::this_thread::sleep_for(3s);  // traffic flows through the relay
  ASSERT_TRUE(restore_direct_path(lab));
  const auto restored = Clock::now();
  const Value back = next_event(*a, "path", 20s);
  const auto to_direct = Clock::now() - restored;
  EXPECT_EQ(back["direct"], true) << json::write(back) << a->stderr_text();

  const Value done = next_event(*a, "done", 60s);
  ASSERT_TRUE(done.is_object()) << a->stderr_text();
  EXPECT_EQ(done["failed"], 0) << json::write(done);
  EXPECT_GT(done["ok"].get<int>(), 0);
  std::printf("back on the relay %lld ms after the cut, direct again %lld ms after the repair\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(fallback).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(to_direct).count()));
}

TEST_F(PunchLab, WithLossAndDelayOnThePublicLinksTheUpgradeStillHappensAndTheTransferCompletes) {
  NatLab lab({.loss_percent = 5, .delay_ms = 50});
  ASSERT_TRUE(lab.ok());
  auto relay = start_relay(lab);
  auto b = listen(lab, "B");
  ASSERT_FALSE(b.id.empty());
  auto a = peer(lab, "A", dial_args(b, 12, {"--chunk", "16384"}));
  std::vector<Value> events;
  const Value done = next_event(*a, "done", 60s, &events);
  ASSERT_TRUE(done.is_object()) << a->stderr_text();
  bool went_direct = false;
  for (const auto& e : events) went_direct = went_direct || (e["event"] == "path" && e["direct"] == true);
  EXPECT_TRUE(went_direct) << a->stderr_text();
  EXPECT_EQ(done["failed"], 0) << json::write(done);
  EXPECT_GT(done["ok"].get<int>(), 0);
}

}  // namespace
}  // namespace quorvane
