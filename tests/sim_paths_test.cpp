// Direct paths on the simulated network: the real endpoints of two machines, their NATs,
// links and relay modelled, in virtual time. Each case runs minutes of network time in a
// fraction of a second, the same way every time for its seed; a failure names the seed.
#include <gtest/gtest.h>

#include <cstdio>

#include "sim/two_machines.h"

namespace quorvane::sim {
namespace {

std::string described(const Scenario& s) {
  char text[200];
  std::snprintf(text, sizeof text, "seed %llu, A %s, B %s, loss %.2f/%.2f", static_cast<unsigned long long>(s.seed),
                s.nat_a.c_str(), s.nat_b.c_str(), s.link_a.loss, s.link_b.loss);
  return text;
}

TEST(SimPaths, EachPairOfNatsEndsDirectOrRelayedAsExpected) {
  std::string report;
  for (const auto& cell : kNatMatrix) {
    const Scenario s{.nat_a = cell.nat_a, .nat_b = cell.nat_b};
    SCOPED_TRACE(described(s));
    TwoMachines m(s);
    ASSERT_TRUE(m.connect());
    const auto dialed = Simulation::now();
    const bool direct = m.run_until_direct(20s);
    EXPECT_EQ(direct, cell.direct);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Simulation::now() - dialed).count();
    const std::string outcome = direct ? "direct after " + std::to_string(ms) + " ms" : "relayed";
    char line[120];
    std::snprintf(line, sizeof line, "%-16s %-16s %s\n", cell.nat_a.c_str(), cell.nat_b.c_str(), outcome.c_str());
    report += line;
    EXPECT_TRUE(m.echo());
    if (!cell.direct) {
      // Relayed for good: still relayed much later, and it never stopped working.
      m.sim.run_for(60s);
      EXPECT_FALSE(m.direct());
      EXPECT_TRUE(m.echo());
    }
  }
  std::printf("%s", report.c_str());
}

TEST(SimPaths, ARunIsTheSameEachTimeForItsSeed) {
  auto run = [](std::uint64_t seed) {
    Scenario s{.seed = seed, .nat_a = "restricted", .nat_b = "port-restricted"};
    s.link_a = Link{.delay = 20ms, .jitter = 10ms, .loss = 0.05};
    s.link_b = s.link_a;
    TwoMachines m(s);
    EXPECT_TRUE(m.connect());
    const auto start = Simulation::now();
    EXPECT_TRUE(m.run_until_direct(30s));
    return std::make_pair(Simulation::now() - start, m.network.counters().lost);
  };
  const auto first = run(11);
  EXPECT_EQ(run(11), first);
}

TEST(SimPaths, ACutDirectPathFallsBackToTheRelayKeepsWorkingAndComesBack) {
  const Scenario s{.nat_a = "port-restricted", .nat_b = "port-restricted"};
  SCOPED_TRACE(described(s));
  TwoMachines m(s);
  ASSERT_TRUE(m.connect());
  ASSERT_TRUE(m.run_until_direct(20s));

  m.network.block(m.host_a, m.host_b, true);
  const auto cut = Simulation::now();
  // Silence is noticed after 3 s without anything from the other side.
  ASSERT_TRUE(m.run_until_relayed(10s));
  EXPECT_GE(Simulation::now() - cut, 3s);
  EXPECT_TRUE(m.echo());

  m.network.block(m.host_a, m.host_b, false);
  EXPECT_TRUE(m.run_until_direct(30s));
  EXPECT_TRUE(m.echo());
}

// While the direct path is cut for long, punches keep failing and back off; none of it
// disturbs the relayed connection.
TEST(SimPaths, ALongCutBacksOffAndTheConnectionKeepsWorkingThroughTheRelay) {
  TwoMachines m(Scenario{});
  ASSERT_TRUE(m.connect());
  ASSERT_TRUE(m.run_until_direct(20s));
  m.network.block(m.host_a, m.host_b, true);
  ASSERT_TRUE(m.run_until_relayed(10s));
  const auto sent_before = m.network.counters().sent;
  m.sim.run_for(120s);
  const auto sent = m.network.counters().sent - sent_before;
  EXPECT_FALSE(m.direct());
  auto p = m.path();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->last_punch_failure.empty());
  // Probes and keep-alives of two minutes: backed off, a few hundred datagrams at most.
  EXPECT_LT(sent, 1500u);
  EXPECT_TRUE(m.echo());
  m.network.block(m.host_a, m.host_b, false);
  EXPECT_TRUE(m.run_until_direct(90s));
}

struct LinkCase {
  const char* name;
  Link link;
};

TEST(SimPaths, PunchesSucceedUnderLossDelayReorderingAndDuplication) {
  const LinkCase cases[] = {
      {"5% loss", Link{.loss = 0.05}},
      {"50 ms and 5% loss", Link{.delay = 50ms, .loss = 0.05}},
      {"jitter", Link{.delay = 30ms, .jitter = 40ms}},
      {"reordering and duplication", Link{.delay = 10ms, .reorder = 0.2, .reorder_delay = 15ms, .duplicate = 0.05}},
      {"a slow link", Link{.delay = 40ms, .bytes_per_second = 64'000}},
  };
  for (const auto& c : cases) {
    for (std::uint64_t seed : {1, 2, 3}) {
      const Scenario s{.seed = seed, .link_a = c.link, .link_b = c.link};
      SCOPED_TRACE(std::string(c.name) + ", " + described(s));
      TwoMachines m(s);
      ASSERT_TRUE(m.connect());
      EXPECT_TRUE(m.run_until_direct(30s));
      EXPECT_TRUE(m.echo());
    }
  }
}

// A's NAT forgets its mappings while the connection is direct: A's packets come from a
// new port. Where B's NAT filters by port, that port is refused: the path goes silent,
// falls back to the relay and is punched again; where it does not, it stays direct.
TEST(SimPaths, ANatThatRebindsMidConnectionIsFollowedOrPunchedAgain) {
  struct Case {
    const char* nat_b;
    bool stays_direct;
  };
  for (const Case& c : {Case{"full", true}, Case{"port-restricted", false}}) {
    const Scenario s{.nat_a = "port-restricted", .nat_b = c.nat_b};
    SCOPED_TRACE(described(s));
    TwoMachines m(s);
    ASSERT_TRUE(m.connect());
    ASSERT_TRUE(m.run_until_direct(20s));
    m.network.rebind(m.nat_a);
    if (c.stays_direct) {
      EXPECT_TRUE(m.echo());
      m.sim.run_for(10s);
      EXPECT_TRUE(m.direct());
    } else {
      EXPECT_TRUE(m.run_until_relayed(10s));
      EXPECT_TRUE(m.echo());
      EXPECT_TRUE(m.run_until_direct(30s));
    }
    EXPECT_TRUE(m.echo());
  }
}

// A transfer that fills a slow direct link keeps the path: its congestion window is full
// much of the time, but acknowledgements keep coming, so the path is never taken for one
// that takes nothing more.
TEST(SimPaths, ABulkTransferOverASlowDirectLinkStaysDirect) {
  const Scenario s{.link_a = Link{.delay = 40ms, .bytes_per_second = 64'000}, .link_b = Link{.delay = 40ms}};
  SCOPED_TRACE(described(s));
  TwoMachines m(s);
  ASSERT_TRUE(m.connect());
  ASSERT_TRUE(m.run_until_direct(20s));
  // 1 MiB up and back down A's 64 kB/s link: more than 30 s.
  const auto start = Simulation::now();
  EXPECT_TRUE(m.echo(120s, 1 << 20));
  EXPECT_GT(Simulation::now() - start, 30s);
  auto p = m.path();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->direct);
  EXPECT_EQ(p->last_punch_failure, "");
}

TEST(SimPaths, LosingTheRelayWhileDirectLeavesTheDirectPathWorking) {
  TwoMachines m(Scenario{});
  ASSERT_TRUE(m.connect());
  ASSERT_TRUE(m.run_until_direct(20s));
  m.relay.set_down(true);
  m.sim.run_for(30s);
  EXPECT_TRUE(m.direct());
  EXPECT_TRUE(m.echo());
  m.relay.set_down(false);
  m.sim.run_for(10s);
  EXPECT_TRUE(m.direct());
  EXPECT_TRUE(m.echo());
}

TEST(SimPaths, BothMachinesDialingAtOnceEachGetADirectPath) {
  TwoMachines m(Scenario{.nat_a = "restricted", .nat_b = "port-restricted"});
  ASSERT_TRUE(m.connect_both_ways());
  EXPECT_TRUE(m.run_until_direct(20s));
  EXPECT_TRUE(m.run_until_path(m.b_to_a, true, 20s));
  EXPECT_TRUE(m.echo());
}

}  // namespace
}  // namespace quorvane::sim

namespace quorvane::sim {
namespace {

// Seeds of the sweep (bench_sim_sweep) whose connection went direct and then carried
// nothing more: a stream opened right after the move never reached the other machine.
// The dialer's QUIC connection stayed at its congestion window (2,400 bytes in flight)
// with no packet left to be acknowledged or declared lost, after one of its answers to
// the other machine's validation of its new address was lost; it sent nothing but
// acknowledgements until it closed. Such a path now counts as failed after the silence
// limit, and the connection goes back to the relay, which starts the window afresh.
TEST(SimPaths, AStreamRightAfterAMoveToTheDirectPathGetsThrough) {
  for (std::uint64_t seed : {5433, 2373}) {
    const Scenario s = swept_scenario(seed, 0.05);
    SCOPED_TRACE(described(s));
    TwoMachines m(s);
    ASSERT_TRUE(m.connect());
    ASSERT_TRUE(m.run_until_direct(30s));
    EXPECT_TRUE(m.echo(20s));
    auto p = m.path();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->last_punch_failure, "direct path stopped taking what this machine sends");
  }
}

}  // namespace
}  // namespace quorvane::sim
