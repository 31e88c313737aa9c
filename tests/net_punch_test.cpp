// Direct paths: the mapped address an endpoint learns through STUN on its QUIC socket,
// its answers to other machines' binding requests, and the path status of connections.
// Loopback only.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "net/endpoint.h"
#include "net/punch.h"
#include "net/stun.h"
#include "support/io_thread.h"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using udp = asio::ip::udp;

constexpr const char* kAlpn = "quorvane/2";

SocketAddress loopback(std::uint16_t port) { return SocketAddress::ipv4({127, 0, 0, 1}, port); }

SocketAddress from_endpoint(const udp::endpoint& e) {
  auto b = e.address().to_v4().to_bytes();
  return SocketAddress::ipv4({b[0], b[1], b[2], b[3]}, e.port());
}

EndpointOptions options_for(std::vector<RelayUrl> relays = {}) {
  EndpointOptions o;
  randombytes_buf(o.secret_key.data(), o.secret_key.size());
  o.alpns = {kAlpn};
  o.ipv4_address = "127.0.0.1";
  o.ipv6_address = "";
  o.relay.relays = std::move(relays);
  return o;
}

// A stand-in for the relay host's STUN ports on loopback: each port tells every request
// the address it has been given for that port, as a NAT would have mapped it.
class FakeStunHost {
 public:
  // The first `lost` requests go unanswered, as if lost on the way.
  FakeStunHost(asio::io_context& io, std::vector<SocketAddress> answers, int lost = 0) : lost_(lost) {
    for (auto& a : answers) {
      auto& p = ports_.emplace_back(std::make_unique<Port>(io, a));
      receive(*p);
    }
  }
  std::vector<std::uint16_t> ports() const {
    std::vector<std::uint16_t> out;
    for (auto& p : ports_) out.push_back(p->socket.local_endpoint().port());
    return out;
  }
  int requests() const { return requests_; }

 private:
  struct Port {
    Port(asio::io_context& io, SocketAddress a)
        : socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), answer(a) {}
    udp::socket socket;
    SocketAddress answer;
    std::array<std::uint8_t, 1500> buffer{};
    udp::endpoint from;
  };
  void receive(Port& p) {
    p.socket.async_receive_from(
        asio::buffer(p.buffer), p.from, [this, &p](boost::system::error_code ec, std::size_t n) {
          if (ec) return;
          if (auto id = stun::read_binding_request(std::span<const std::uint8_t>(p.buffer.data(), n))) {
            if (++requests_ <= lost_) return receive(p);
            auto r = stun::binding_response(*id, p.answer);
            p.socket.send_to(asio::buffer(r), p.from);
          }
          receive(p);
        });
  }
  std::vector<std::unique_ptr<Port>> ports_;
  std::atomic<int> requests_{0};
  int lost_;
};

// Options whose mapped address is probed at `host`'s ports every `interval`, each round
// judged after 100 ms. No relay listens at the URL; only its host's STUN ports matter.
EndpointOptions probing(const FakeStunHost& host, std::chrono::milliseconds interval) {
  auto o = options_for({RelayUrl{"https://127.0.0.1:9/"}});
  o.relay.stun_ports = host.ports();
  o.relay.stun_interval = interval;
  o.relay.stun_answer_wait = 100ms;
  o.relay.shortest_retry = 1000ms;
  return o;
}

using detail::Candidates;
using detail::DirectLost;
using detail::PathAnswer;
using detail::PunchAt;
using detail::PunchMessage;

TEST(PunchMessages, RoundTrip) {
  Candidates many{7, {}};
  for (std::uint16_t i = 1; i <= detail::kMaxCandidates; ++i) many.addresses.push_back(loopback(i));
  const PunchMessage cases[] = {
      Candidates{0, {}},
      Candidates{0xFFFFFFFF,
                 {SocketAddress::ipv4({192, 0, 2, 1}, 4433),
                  SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 65535)}},
      many,
      PunchAt{3, 150},
      DirectLost{},
  };
  for (const auto& m : cases) {
    auto back = detail::decode(detail::encode(m));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == m);
  }
}

TEST(PunchMessages, MalformedOnesAreRefused) {
  auto valid = detail::encode(Candidates{1, {loopback(9)}});  // 1+4+1 + 1+4+2 = 13 bytes
  auto with = [&](std::size_t at, std::uint8_t v) {
    auto b = valid;
    b[at] = v;
    return b;
  };
  auto cut = [&](std::size_t n) { return std::vector<std::uint8_t>(valid.begin(), valid.begin() + n); };
  auto longer = valid;
  longer.push_back(0);
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"unknown kind", with(0, 9)},
      {"count beyond the list", with(5, 2)},
      {"count over the limit", with(5, detail::kMaxCandidates + 1)},
      {"unknown family", with(6, 5)},
      {"port 0",
       [&] {
         auto b = with(11, 0);
         b[12] = 0;
         return b;
       }()},
      {"cut in the header", cut(3)},
      {"cut in an address", cut(9)},
      {"trailing byte", longer},
      {"punch cut short", {2, 0, 0, 0, 1, 0, 0}},
      {"lost with a body", {3, 0}},
  };
  for (const auto& c : cases) EXPECT_FALSE(detail::decode(c.bytes)) << c.name;
  // A reader never trusts the count: a list claiming 16 addresses in a 7-byte message.
  EXPECT_FALSE(detail::decode(std::vector<std::uint8_t>{1, 0, 0, 0, 0, 16, 4}));
}

TEST(PathChoice, FastestAnswerWinsAndTiesBreakTheSameWayOnBothSides) {
  const auto local = loopback(1000);
  const auto v4 = SocketAddress::ipv4({198, 51, 100, 2}, 5000);
  const auto v4b = SocketAddress::ipv4({198, 51, 100, 3}, 5000);
  const auto v6 = SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 5000);
  EXPECT_FALSE(detail::choose_path({}));
  const struct {
    std::vector<PathAnswer> answers;
    SocketAddress expected;
  } cases[] = {
      {{{local, v4, 30ms}, {local, v4b, 10ms}}, v4b},
      {{{local, v6, 10ms}, {local, v4, 10ms}}, v4},
      {{{local, v4b, 10ms}, {local, v4, 10ms}}, v4},
      {{{local, v6, 5ms}, {local, v4, 10ms}}, v6},
  };
  for (const auto& c : cases) {
    auto chosen = detail::choose_path(c.answers);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->remote, c.expected);
  }
}

// The table of probes awaiting answers: an answer counts only with its transaction id and
// from the address the probe went to; it counts once; old and dropped owners' probes go.
TEST(PunchTransactions, AnAnswerFindsItsProbeOnlyFromWhereTheProbeWent) {
  using Clock = std::chrono::steady_clock;
  detail::PunchTransactions t(3);
  const auto t0 = Clock::now();
  const auto peer = SocketAddress::ipv4({198, 51, 100, 2}, 5000);
  stun::TransactionId a{}, b{}, c{}, d{};
  a[0] = 1, b[0] = 2, c[0] = 3, d[0] = 4;
  EXPECT_TRUE(t.add(a, {7, 1, peer, t0}));
  EXPECT_FALSE(t.add(a, {7, 1, peer, t0})) << "an id taken";
  EXPECT_TRUE(t.add(b, {7, 1, peer, t0 + 1s}));
  EXPECT_TRUE(t.add(c, {8, 2, peer, t0 + 2s}));
  EXPECT_FALSE(t.add(d, {8, 2, peer, t0})) << "the table is full";

  auto elsewhere = peer;
  elsewhere.port = 5001;
  EXPECT_FALSE(t.take(a, elsewhere));
  EXPECT_FALSE(t.take(d, peer));
  auto found = t.take(a, peer);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->owner, 7u);
  EXPECT_EQ(found->attempt, 1u);
  EXPECT_FALSE(t.take(a, peer)) << "an answer counts once";

  t.expire(t0 + 1500ms);
  EXPECT_FALSE(t.take(b, peer));
  t.forget(8);
  EXPECT_EQ(t.size(), 0u);
}

TEST(DirectPathSilence, SilentOnlyAfterTheLimitWithoutAPacketSinceTheMove) {
  using Clock = std::chrono::steady_clock;
  const auto moved = Clock::now();
  const struct {
    const char* name;
    Clock::time_point last_heard, now;
    bool silent;
  } cases[] = {
      {"nothing heard yet, just moved", {}, moved + 1s, false},
      {"nothing heard since the move", {}, moved + 3s, true},
      {"heard lately", moved + 2s, moved + 4s, false},
      {"heard long ago", moved + 2s, moved + 5s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::direct_path_silent(moved, c.last_heard, c.now, 3s), c.silent) << c.name;
}

TEST(PunchTargets, OnlyAddressesWorthAProbeOnceEach) {
  const auto v4 = SocketAddress::ipv4({198, 18, 0, 2}, 4000);
  const auto v6 = SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 4000);
  std::array<std::uint8_t, 16> relayed{0x01};
  relayed[15] = 1;
  std::array<std::uint8_t, 16> link_local{0xfe, 0x80};
  link_local[15] = 1;
  Candidates peer{
      1,
      {v4, v4, loopback(4000), SocketAddress::ipv4({0, 0, 0, 0}, 4000), SocketAddress::ipv4({169, 254, 1, 1}, 4000),
       SocketAddress::ipv6(relayed, 4000), SocketAddress::ipv6(link_local, 4000), v6}};
  EXPECT_EQ(detail::punch_targets(peer, {SocketAddress::ipv4({0, 0, 0, 0}, 1)}), (std::vector<SocketAddress>{v4}));
  EXPECT_EQ(detail::punch_targets(peer, {SocketAddress::ipv4({0, 0, 0, 0}, 1), SocketAddress::ipv6({}, 1)}),
            (std::vector<SocketAddress>{v4, v6}));
}

TEST(PunchBackoff, DoublesToTheLongestAndStartsAgainAfterReset) {
  Backoff b(5s, 60s);
  std::vector<std::chrono::milliseconds> seen;
  for (int i = 0; i < 6; ++i) seen.push_back(b.next());
  EXPECT_EQ(seen, (std::vector<std::chrono::milliseconds>{5s, 10s, 20s, 40s, 60s, 60s}));
  b.reset();
  EXPECT_EQ(b.next(), 5s);
}

// A hostile machine names 16 candidates on our network and asks for a punch every 50 ms for
// 10 s: what its connection may make us send is a burst and then the refill rate, whatever it
// asks. An honest punch (16 candidates, 8 rounds, 8 triggered checks) goes out whole.
TEST(ProbeBudget, BoundsWhatAPeersPunchesSendPerSecond) {
  const DirectPathSettings s;
  using detail::ProbeBudget;
  using Clock = ProbeBudget::Clock;
  const auto t0 = Clock::now();
  struct Case {
    std::string name;
    double per_second, burst;
    std::chrono::milliseconds every;  // a punch asked this often
    int punches;
    std::size_t at_most;
  };
  for (const auto& c : std::vector<Case>{
           {"one connection", s.peer_probes_per_second, s.peer_probe_burst, 50ms, 200,
            static_cast<std::size_t>(s.peer_probe_burst + s.peer_probes_per_second * 10)},
           {"the whole endpoint", s.probes_per_second, s.probes_per_second, 5ms, 2'000,
            static_cast<std::size_t>(s.probes_per_second * 11)}}) {
    ProbeBudget budget(c.per_second, c.burst);
    std::size_t sent = 0;
    for (int punch = 0; punch < c.punches; ++punch) {
      for (int probe = 0; probe < 16 * 8 + 8; ++probe) sent += budget.take(t0 + punch * c.every) ? 1 : 0;
    }
    EXPECT_LE(sent, c.at_most) << c.name;
    EXPECT_GT(sent, c.at_most / 2) << c.name << ": probes still go out";
  }
  ProbeBudget honest(s.peer_probes_per_second, s.peer_probe_burst);
  for (int probe = 0; probe < 16 * 8 + 8; ++probe) ASSERT_TRUE(honest.take(t0 + probe * 3ms)) << probe;
}

TEST(PaddedBindingRequest, IsAtLeastTheAskedSizeAndStaysReadable) {
  stun::TransactionId id{};
  id[0] = 7;
  for (std::size_t min : {0u, 28u, 29u, 40u, 52u, 53u, 1200u}) {
    auto r = stun::padded_binding_request(id, min);
    EXPECT_GE(r.size(), min);
    EXPECT_EQ(r.size() % 4, 0u);
    EXPECT_LE(r.size(), std::max<std::size_t>(min + 4, 28)) << min;
    auto back = stun::read_binding_request(r);
    ASSERT_TRUE(back) << min;
    EXPECT_EQ(*back, id);
  }
}

// Given what the relay host's two STUN ports report, the endpoint's own address names
// the mapped address only when both agree.
TEST(MappedAddress, OnlyAMappingTheSameForEveryDestinationGoesIntoTheAddress) {
  const auto mapped = SocketAddress::ipv4({203, 0, 113, 7}, 40000);
  const auto other = SocketAddress::ipv4({203, 0, 113, 7}, 40001);
  struct Case {
    const char* name;
    std::vector<SocketAddress> answers;
    bool named;
  };
  for (const Case& c : {Case{"same mapping", {mapped, mapped}, true}, Case{"per destination", {mapped, other}, false},
                        Case{"one port", {mapped}, true}}) {
    SCOPED_TRACE(c.name);
    testing::IoThread r;
    r.start();
    FakeStunHost host(r.context(), c.answers);
    auto ep = Endpoint::bind(r.get_executor(), probing(host, 200ms));
    ASSERT_TRUE(ep) << ep.error().text;
    // A few rounds, so a verdict that flips would show.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (host.requests() < 3 * static_cast<int>(c.answers.size()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(ep->address().addresses.contains(TransportAddress(mapped)), c.named);
    EXPECT_FALSE(ep->address().addresses.contains(TransportAddress(other)));
    r.run(ep->close());
  }
}

// A round whose probes all go unanswered is tried again within seconds, not a whole
// interval later: until one answers, the machine has no mapped address to punch with.
TEST(MappedAddress, ARoundWithNoAnswerIsTriedAgainSoon) {
  const auto mapped = SocketAddress::ipv4({203, 0, 113, 7}, 40000);
  testing::IoThread r;
  r.start();
  FakeStunHost host(r.context(), {mapped, mapped}, 2);
  auto ep = Endpoint::bind(r.get_executor(), probing(host, 60s));
  ASSERT_TRUE(ep) << ep.error().text;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!ep->address().addresses.contains(TransportAddress(mapped)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(ep->address().addresses.contains(TransportAddress(mapped)));
  EXPECT_EQ(host.requests(), 4);
  r.run(ep->close());
}

// Other machines probe us with binding requests: each is answered with its source
// address, but never with more bytes than it had, and at most so many a second.
TEST(BindingAnswers, NoLargerThanTheRequestAndRateLimited) {
  testing::IoThread r;
  r.start();
  auto o = options_for();
  o.stun_answers_per_second = 5;
  auto ep = Endpoint::bind(r.get_executor(), o);
  ASSERT_TRUE(ep) << ep.error().text;
  SocketAddress target;
  for (const auto& a : ep->address().addresses) {
    if (auto s = std::get_if<SocketAddress>(&a)) target = *s;
  }
  udp::socket probe(r.context(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::endpoint to(asio::ip::make_address("127.0.0.1"), target.port);
  probe.non_blocking(true);

  auto answers_to = [&](const std::vector<std::uint8_t>& request, int count) {
    for (int i = 0; i < count; ++i) probe.send_to(asio::buffer(request), to);
    std::this_thread::sleep_for(200ms);
    int got = 0;
    std::array<std::uint8_t, 1500> buf;
    udp::endpoint from;
    boost::system::error_code ec;
    for (;;) {
      auto n = probe.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      auto resp = stun::read_binding_response(std::span<const std::uint8_t>(buf.data(), n));
      EXPECT_TRUE(resp);
      if (resp) {
        EXPECT_EQ(resp->second, from_endpoint(probe.local_endpoint()));
      }
      EXPECT_LE(n, request.size());
      ++got;
    }
    return got;
  };
  stun::TransactionId id{};
  EXPECT_EQ(answers_to(stun::binding_request(id), 1), 0);  // 28 bytes cannot carry the answer
  EXPECT_EQ(answers_to(stun::padded_binding_request(id, stun::kMaxResponseSize), 1), 1);
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(answers_to(stun::padded_binding_request(id, stun::kMaxResponseSize), 20), 5);
  // Garbage that looks like STUN is neither answered nor fed to QUIC.
  auto bad = stun::padded_binding_request(id, 64);
  bad.back() ^= 1;  // the FINGERPRINT no longer matches
  EXPECT_EQ(answers_to(bad, 1), 0);
  r.run(ep->close());
}

// A connection over loopback is direct, and both ends report it so with the other's
// address; a closed endpoint reports nothing.
asio::awaitable<void> check_direct_status(Endpoint a, Endpoint b) {
  auto accepting = asio::co_spawn(co_await asio::this_coro::executor, b.accept(), asio::use_awaitable);
  auto dial = a.connect(b.address(), kAlpn);
  auto c = co_await std::move(dial);
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  auto in = co_await std::move(accepting);
  EXPECT_TRUE(in);
  if (!c || !in) co_return;
  // Put a round trip on the path so the RTT is measured.
  auto open = c->open_stream();
  auto s = co_await std::move(open);
  if (s) {
    const std::vector<std::uint8_t> body{1, 2, 3};
    auto write = s->send.write_all_and_finish(body);
    co_await std::move(write);
  }
  auto ask = a.status();
  auto mine = co_await std::move(ask);
  EXPECT_EQ(mine.size(), 1u);
  if (mine.size() == 1) {
    EXPECT_TRUE(mine[0].direct);
    EXPECT_TRUE(mine[0].remote == b.id());
    EXPECT_EQ(mine[0].alpn, kAlpn);
    EXPECT_TRUE(mine[0].address.starts_with("127.0.0.1:")) << mine[0].address;
    EXPECT_GT(mine[0].rtt_ms, 0);
    EXPECT_EQ(mine[0].last_punch_failure, "");
  }
  auto ask_in = in->path_status();
  auto theirs = co_await std::move(ask_in);
  EXPECT_TRUE(theirs);
  if (theirs) {
    EXPECT_TRUE(theirs->direct);
    EXPECT_TRUE(theirs->remote == a.id());
  }
  auto closing = a.close();
  co_await std::move(closing);
  auto ask_again = a.status();
  auto none = co_await std::move(ask_again);
  EXPECT_TRUE(none.empty());
  auto ask_gone = c->path_status();
  auto gone = co_await std::move(ask_gone);
  EXPECT_FALSE(gone);
  auto closing_b = b.close();
  co_await std::move(closing_b);
}

TEST(PathStatus, DirectConnectionsReportTheirAddress) {
  testing::IoThread r;
  r.start();
  auto a = Endpoint::bind(r.get_executor(), options_for());
  auto b = Endpoint::bind(r.get_executor(), options_for());
  ASSERT_TRUE(a && b);
  r.run(check_direct_status(*a, *b));
}

}  // namespace
}  // namespace quorvane::net
