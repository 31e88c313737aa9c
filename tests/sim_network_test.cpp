// The simulated network itself: what each kind of NAT lets through, how links delay, lose
// and duplicate, that a seed replays a run, and that real endpoints talk across it in
// virtual time.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>

#include "net/sockaddr.h"
#include "base/task_end.h"
#include "sim/simulation.h"
#include "support/net_serving.h"

namespace quorvane::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Two hosts: A behind a NAT of the kind under test at 203.0.113.1, P public at 198.51.100.1.
struct TwoHosts {
  // P's second port and the second public host `q` let a test vary the port alone or the address
  // too, which is what tells the filtering kinds apart. No link is given, so a datagram sent here
  // arrives at the next flush without time moving.
  explicit TwoHosts(const Nat& nat, std::uint64_t seed = 1) : net(seed) {
    const int n = net.add_nat(nat, ip("203.0.113.1"));
    a = net.add_host(ip("192.168.1.2"), n);
    p = net.add_host(ip("198.51.100.1"), -1);
    q = net.add_host(ip("198.51.100.2"), -1);
    for (const auto& s : {"192.168.1.2:5000"}) net.bind(ip(s), record(s));
    for (const auto& s : {"198.51.100.1:7000", "198.51.100.1:7001", "198.51.100.2:7000"}) net.bind(ip(s), record(s));
  }
  Network::Receive record(const std::string& at) {
    return [this, at](const SocketAddress&, const SocketAddress& from, std::span<const std::uint8_t>) {
      got.push_back(at + " <- " + net::detail::to_string(from));
    };
  }
  // Delivers what is due at the present time and does not move the clock; a test with delays sets
  // `time` first.
  void flush() { net.deliver_due(); }

  // Declared before `net`, so manual time is in force before the network exists and until it is
  // gone.
  net::ManualTime time;
  Network net;
  int a = -1, p = -1, q = -1;
  std::vector<std::string> got;
};

const Bytes kHello{1, 2, 3};

struct FilterCase {
  const char* nat;
  const char* from;  // a public socket answering A, which first sent to 198.51.100.1:7000
  bool passes;
};

TEST(SimNat, EachKindLetsInWhatItsFilteringAllows) {
  const FilterCase cases[] = {
      {"full", "198.51.100.1:7000", true},           {"full", "198.51.100.1:7001", true},
      {"full", "198.51.100.2:7000", true},           {"restricted", "198.51.100.1:7000", true},
      {"restricted", "198.51.100.1:7001", true},     {"restricted", "198.51.100.2:7000", false},
      {"port-restricted", "198.51.100.1:7000", true}, {"port-restricted", "198.51.100.1:7001", false},
      {"port-restricted", "198.51.100.2:7000", false}, {"symmetric", "198.51.100.1:7000", true},
      {"symmetric", "198.51.100.1:7001", false},     {"symmetric", "198.51.100.2:7000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.nat) + " answered from " + c.from);
    TwoHosts h(*Nat::named(c.nat));
    h.net.send(ip("192.168.1.2:5000"), ip("198.51.100.1:7000"), kHello);
    h.flush();
    ASSERT_EQ(h.got.size(), 1u);
    auto mapped = h.net.mapped(ip("192.168.1.2:5000"), ip("198.51.100.1:7000"));
    ASSERT_TRUE(mapped);
    EXPECT_EQ(h.got[0], "198.51.100.1:7000 <- " + net::detail::to_string(*mapped));
    // The answer goes to the mapped address, since A's private one cannot be reached from outside.
    // `got` already holds the outgoing datagram, so a second entry means that the NAT let the
    // answer in.
    h.net.send(ip(c.from), *mapped, kHello);
    h.flush();
    EXPECT_EQ(h.got.size() == 2, c.passes);
    if (c.passes) EXPECT_EQ(h.got[1], "192.168.1.2:5000 <- " + std::string(c.from));
  }
}

TEST(SimNat, OnlyASymmetricNatMapsEachDestinationToItsOwnPort) {
  for (const char* kind : {"full", "restricted", "port-restricted", "symmetric"}) {
    SCOPED_TRACE(kind);
    TwoHosts h(*Nat::named(kind));
    for (const char* to : {"198.51.100.1:7000", "198.51.100.1:7001", "198.51.100.2:7000"}) {
      h.net.send(ip("192.168.1.2:5000"), ip(to), kHello);
    }
    h.flush();
    ASSERT_EQ(h.got.size(), 3u);
    // The text before "<-" names the receiver and differs in each entry, so just the source after
    // it is compared. Entry 0 against 1 and 2 covers the whole set in whatever order they arrived.
    const bool varies = h.got[0].substr(h.got[0].find("<-")) != h.got[1].substr(h.got[1].find("<-")) ||
                        h.got[0].substr(h.got[0].find("<-")) != h.got[2].substr(h.got[2].find("<-"));
    EXPECT_EQ(varies, std::string(kind) == "symmetric");
  }
}

TEST(SimNat, AMappingEndsAfterItsIdleTimeoutOrARebind) {
  TwoHosts h(Nat::port_restricted());
  h.net.send(ip("192.168.1.2:5000"), ip("198.51.100.1:7000"), kHello);
  h.flush();
  const auto first = *h.net.mapped(ip("192.168.1.2:5000"), ip("198.51.100.1:7000"));
  // Traffic in keeps it alive; a long silence ends it and the answer is refused.
  h.time.advance(100s);
  // The 100 s must lie below the NAT's idle timeout and the 121 s that follow, counted from this
  // datagram, above it; another default timeout would need both changed.
  h.net.send(ip("198.51.100.1:7000"), first, kHello);
  h.flush();
  EXPECT_EQ(h.got.size(), 2u);
  h.time.advance(121s);
  h.net.send(ip("198.51.100.1:7000"), first, kHello);
  h.flush();
  EXPECT_EQ(h.got.size(), 2u);
  EXPECT_EQ(h.net.counters().filtered, 1u);

  // After a rebind the same flow leaves from a new port, and the old one lets nothing in.
  h.net.send(ip("192.168.1.2:5000"), ip("198.51.100.1:7000"), kHello);
  h.flush();
  const auto second = *h.net.mapped(ip("192.168.1.2:5000"), ip("198.51.100.1:7000"));
  // 0 is the one NAT that TwoHosts adds. The mapping was made anew just above because the old one
  // had expired, and only a live one can show that the rebind drops it.
  h.net.rebind(0);
  h.net.send(ip("192.168.1.2:5000"), ip("198.51.100.1:7000"), kHello);
  h.flush();
  const auto third = *h.net.mapped(ip("192.168.1.2:5000"), ip("198.51.100.1:7000"));
  EXPECT_NE(second, third);
  const auto before = h.got.size();
  h.net.send(ip("198.51.100.1:7000"), second, kHello);
  h.flush();
  EXPECT_EQ(h.got.size(), before);
}

TEST(SimNat, HostsBehindANatAreReachableOnlyThroughIt) {
  TwoHosts h(Nat::full());
  h.net.send(ip("198.51.100.1:7000"), ip("192.168.1.2:5000"), kHello);  // a private address, from outside
  h.net.send(ip("198.51.100.1:7000"), ip("203.0.113.1:5000"), kHello);  // a port nothing mapped
  h.flush();
  EXPECT_TRUE(h.got.empty());
  // The sum checks that both were dropped and leaves open which counter took each.
  EXPECT_EQ(h.net.counters().unroutable + h.net.counters().filtered, 2u);
}

TEST(SimLink, DelayJitterAndACapSetWhenADatagramArrives) {
  TwoHosts h(Nat::full());
  h.net.set_link(h.p, Link{.delay = 20ms});
  h.net.set_link(h.q, Link{.delay = 5ms, .jitter = 10ms});
  const auto start = net::Clock::now();
  h.net.send(ip("198.51.100.2:7000"), ip("198.51.100.1:7000"), kHello);
  h.flush();
  EXPECT_TRUE(h.got.empty());
  ASSERT_TRUE(h.net.next_event());
  // A datagram crosses the sender's link and then the receiver's, each crossing an event of its
  // own. With 3 ms of jitter drawn, it leaves q's link at 8 ms and reaches P at 28 ms.
  const auto edge = *h.net.next_event() - start;  // across q's link
  EXPECT_GE(edge, 5ms);
  EXPECT_LE(edge, 15ms);
  h.time.set(*h.net.next_event());
  h.flush();
  EXPECT_EQ(*h.net.next_event() - start, edge + 20ms);  // then across p's link
  h.time.set(*h.net.next_event());
  h.flush();
  EXPECT_EQ(h.got.size(), 1u);

  // 10 kB/s: ten datagrams of 1000 bytes leave 100 ms apart.
  h.net.set_link(h.q, Link{.bytes_per_second = 10'000});
  h.net.set_link(h.p, Link{});
  const Bytes kilo(1000, 7);
  const auto t0 = net::Clock::now();
  for (int i = 0; i < 10; ++i) h.net.send(ip("198.51.100.2:7000"), ip("198.51.100.1:7000"), kilo);
  std::vector<Duration> arrivals;
  // Steps from event to event until none is pending. Crossing a link is an event too, so a time is
  // noted just when `got` has grown.
  while (auto next = h.net.next_event()) {
    h.time.set(*next);
    const auto before = h.got.size();
    h.flush();
    if (h.got.size() > before) arrivals.push_back(net::Clock::now() - t0);
  }
  ASSERT_EQ(arrivals.size(), 10u);
  // Each datagram occupies the link for 1000 / 10'000 s, the first included, so number n arrives
  // at n times 100 ms, with no headers counted.
  EXPECT_EQ(arrivals.front(), 100ms);
  EXPECT_EQ(arrivals.back(), 1000ms);
}

TEST(SimLink, LossAndDuplicationFollowTheirRatesAndASeedReplaysThem) {
  auto run = [](std::uint64_t seed) {
    TwoHosts h(Nat::full(), seed);
    h.net.set_link(h.q, Link{.loss = 0.1, .reorder = 0.1, .reorder_delay = 1ms, .duplicate = 0.05});
    for (int i = 0; i < 10'000; ++i) h.net.send(ip("198.51.100.2:7000"), ip("198.51.100.1:7000"), kHello);
    while (auto next = h.net.next_event()) {
      h.time.set(*next);
      h.flush();
    }
    return h.net.counters();
  };
  const auto one = run(7);
  // A tenth of 10,000 is 1000 lost; 5% of the 9000 left is 450 duplicated. The margins are about
  // five standard deviations (30 and 21), wide enough for other seeds.
  EXPECT_NEAR(static_cast<double>(one.lost), 1000, 150);
  EXPECT_NEAR(static_cast<double>(one.duplicated), 450, 100);
  EXPECT_EQ(one.delivered, one.sent - one.lost + one.duplicated);
  const auto again = run(7);
  EXPECT_EQ(again.lost, one.lost);
  EXPECT_EQ(again.duplicated, one.duplicated);
  // Two seeds may by chance lose the same number, so a new pair of seeds here has to be tried.
  EXPECT_NE(run(8).lost, one.lost);
}

// Real endpoints: A behind a port-restricted NAT dials B on the public network and gets
// an echo back, in virtual time, with the links' delay showing in the round trip.
TEST(SimEndpoints, ADialThroughANatAnswersInVirtualTime) {
  ASSERT_GE(sodium_init(), 0);
  Simulation sim(1);
  auto& network = sim.network();
  const int nat = network.add_nat(Nat::port_restricted(), ip("203.0.113.1"));
  network.add_host(ip("192.168.1.2"), nat, Link{.delay = 15ms});
  network.add_host(ip("198.51.100.1"), -1, Link{.delay = 10ms});

  auto options = [] {
    net::EndpointOptions o;
    randombytes_buf(o.secret_key.data(), o.secret_key.size());
    o.alpns = {"sim/test"};
    // With no relay, the address in `to` is A's sole way to B, so the exchange has to go through
    // the NAT.
    o.relay.enabled = false;
    return o;
  };
  auto a = net::Endpoint::bind(sim.executor(), options(), sim_socket(network, ip("192.168.1.2:4000")));
  auto b = net::Endpoint::bind(sim.executor(), options(), sim_socket(network, ip("198.51.100.1:4000")));
  ASSERT_TRUE(a.ok() && b.ok());
  boost::asio::co_spawn(sim.io(), testing::serve_endpoint(*b, testing::echo_stream), task_end("the echo server"));

  const net::EndpointAddress to{b->id(), {net::TransportAddress(ip("198.51.100.1:4000"))}};
  const auto start = Simulation::now();
  // Each failure gives empty bytes, which never equal kHello, so the comparison below catches it.
  auto exchange = [](net::Endpoint from, net::EndpointAddress to) -> boost::asio::awaitable<Bytes> {
    auto c = co_await from.connect(std::move(to), "sim/test");
    if (!c) co_return Bytes{};
    auto s = co_await c->open_stream();
    if (!s) co_return Bytes{};
    auto written = co_await s->send.write_all_and_finish(kHello);
    if (!written) co_return Bytes{};
    auto r = co_await s->recv.read_to_end(1024);
    co_return r ? *r : Bytes{};
  };
  auto answer = sim.run(exchange(*a, to));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, kHello);
  // Two round trips of 50 ms at least (handshake, then the stream), and not much more.
  const auto took = Simulation::now() - start;
  // One way is 15 + 10 = 25 ms across both links, hence 50 ms a round trip.
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 400ms);
  sim.run(a->close());
  sim.run(b->close());
}

}  // namespace
}  // namespace quorvane::sim
