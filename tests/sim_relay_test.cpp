// The modelled relay of the simulated network: its links on one io_context in virtual
// time, then two real endpoints that reach each other through it.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/clock.h"
#include "net/endpoint.h"
#include "base/task_end.h"
#include "sim/sim_relay.h"
#include "support/test_bytes.h"

namespace quorvane::sim {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::Clock;
using net::MachineId;
using net::RelayLink;
using quorvane::testing::Bytes;
using quorvane::testing::bytes_of;
using Strand = asio::strand<asio::any_io_executor>;

const net::RelayUrl kUrl{"https://10.99.0.1/"};

MachineId machine(std::uint8_t n) {
  MachineId id{};
  id.fill(n);
  return id;
}

// Everything a link told its owner, and when.
struct Heard {
  struct Datagram {
    MachineId source;
    Bytes bytes;
    Clock::time_point at;
  };
  std::vector<Datagram> received;
  int batches = 0;
  std::vector<MachineId> gone;
  std::vector<Clock::time_point> gone_at;
  std::vector<bool> online;
  std::vector<std::pair<MachineId, Bytes>> answers;

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& d : received) out.emplace_back(d.bytes.begin(), d.bytes.end());
    return out;
  }
};

RelayLink::Events events_to(const std::shared_ptr<Heard>& h) {
  RelayLink::Events e;
  e.receive = [h](const MachineId& source, std::span<const std::uint8_t> d) {
    h->received.push_back({source, Bytes(d.begin(), d.end()), Clock::now()});
  };
  e.batch_end = [h] { ++h->batches; };
  e.peer_gone = [h](const MachineId& id) {
    h->gone.push_back(id);
    h->gone_at.push_back(Clock::now());
  };
  e.online = [h](bool online) { h->online.push_back(online); };
  e.lookup_answer = [h](const MachineId& id, std::span<const std::uint8_t> record) {
    h->answers.emplace_back(id, Bytes(record.begin(), record.end()));
  };
  return e;
}

// Virtual time and one io_context that the test drives by polling.
class SimRelayTest : public ::testing::Test {
 protected:
  // Runs every handler that is ready, until none is.
  void settle() {
    io_.restart();
    io_.poll();
  }
  // Moves time on by `d` in steps of 1 ms, running whatever falls due at each.
  void pass(Clock::duration d) {
    settle();
    for (auto left = d; left > Clock::duration::zero(); left -= 1ms) {
      time_.advance(1ms);
      settle();
    }
  }

  // A started link of `m` to `relay` on a strand of its own; what it says goes to `heard`.
  std::shared_ptr<RelayLink> link(SimRelay& relay, const MachineId& m, const std::shared_ptr<Heard>& heard,
                                  const net::RelayUrl& url = kUrl) {
    auto l = relay.links_for(m)(asio::make_strand(io_.get_executor()), url, events_to(heard));
    l->start();
    return l;
  }

  net::ManualTime time_;
  asio::io_context io_;  // after the time: its timers go before time is given back
};

const MachineId kA = machine(1), kB = machine(2), kC = machine(3);
// The relay's defaults: a link is accepted this long after its start; each machine is
// this far from the relay.
const Clock::duration kConnect = SimRelay::Settings{}.connect_delay;
const Clock::duration kDelay = SimRelay::Settings{}.default_delay;

TEST_F(SimRelayTest, DatagramsTakeBothMachinesDelaysAndArriveInOrder) {
  struct Case {
    std::chrono::milliseconds a, b;
  };
  for (const Case& c : {Case{10ms, 30ms}, Case{0ms, 0ms}, Case{25ms, 5ms}}) {
    SCOPED_TRACE(::testing::Message() << "delays " << c.a.count() << " and " << c.b.count() << " ms");
    SimRelay relay(kUrl, SimRelay::Settings{.connect_delay = 40ms});
    relay.set_delay(kA, c.a);
    relay.set_delay(kB, c.b);
    auto heard_a = std::make_shared<Heard>(), heard_b = std::make_shared<Heard>();
    auto a = link(relay, kA, heard_a);
    auto b = link(relay, kB, heard_b);

    pass(39ms);
    EXPECT_FALSE(a->online());
    EXPECT_TRUE(heard_a->online.empty());
    pass(1ms);
    ASSERT_TRUE(a->online() && b->online());
    EXPECT_EQ(heard_a->online, std::vector<bool>{true});
    EXPECT_TRUE(relay.has_link(kA) && relay.has_link(kB));

    for (const char* d : {"one", "two", "three"}) a->send(kB, bytes_of(d));
    const auto sent = Clock::now();
    if (c.a + c.b > 0ms) {
      pass(c.a + c.b - 1ms);
      EXPECT_TRUE(heard_b->received.empty()) << "nothing arrives before both delays have passed";
      pass(1ms);
    } else {
      settle();
    }
    EXPECT_EQ(heard_b->texts(), (std::vector<std::string>{"one", "two", "three"}));
    for (const auto& d : heard_b->received) {
      EXPECT_EQ(d.source, kA);
      EXPECT_EQ(d.at - sent, c.a + c.b);
    }
    EXPECT_EQ(heard_b->batches, 1) << "one run, one batch end";

    b->send(kA, bytes_of("back"));
    pass(c.a + c.b);
    EXPECT_EQ(heard_a->texts(), std::vector<std::string>{"back"});
    EXPECT_EQ(relay.carried(), 4u);
    a->close();
    b->close();
  }
}

// A link stands for a TCP connection: a later datagram never overtakes an earlier one,
// even when the machine's delay shrinks between them.
TEST_F(SimRelayTest, NothingOvertakesOnOneLink) {
  SimRelay relay(kUrl);
  auto heard_a = std::make_shared<Heard>(), heard_b = std::make_shared<Heard>();
  auto a = link(relay, kA, heard_a);
  auto b = link(relay, kB, heard_b);
  pass(kConnect);
  ASSERT_TRUE(a->online() && b->online());

  relay.set_delay(kA, 80ms);
  a->send(kB, bytes_of("slow"));
  relay.set_delay(kA, 0ms);
  a->send(kB, bytes_of("fast"));
  pass(80ms + kDelay);
  EXPECT_EQ(heard_b->texts(), (std::vector<std::string>{"slow", "fast"}));
  ASSERT_EQ(heard_b->received.size(), 2u);
  EXPECT_EQ(heard_b->received[0].at, heard_b->received[1].at);
}

// What goes to a machine the relay has no link from comes back as peer_gone, a round
// trip to the relay after it was sent; nothing is delivered to anyone.
TEST_F(SimRelayTest, ADatagramForAMachineWithoutALinkComesBackAsPeerGone) {
  enum class Other { kNeverConnected, kStillConnecting, kClosed, kOtherRelay };
  struct Case {
    const char* name;
    Other other;
  };
  for (const Case& c :
       {Case{"never connected", Other::kNeverConnected}, Case{"still connecting", Other::kStillConnecting},
        Case{"closed", Other::kClosed}, Case{"at another relay", Other::kOtherRelay}}) {
    SCOPED_TRACE(c.name);
    SimRelay relay(kUrl);
    relay.set_delay(kA, 7ms);
    auto heard_a = std::make_shared<Heard>(), heard_c = std::make_shared<Heard>();
    auto a = link(relay, kA, heard_a);
    pass(kConnect);
    std::shared_ptr<RelayLink> other;
    if (c.other == Other::kStillConnecting) other = link(relay, kC, heard_c);
    if (c.other == Other::kOtherRelay) other = link(relay, kC, heard_c, net::RelayUrl{"https://10.99.0.2/"});
    if (c.other == Other::kClosed) {
      other = link(relay, kC, heard_c);
      pass(kConnect);
      ASSERT_TRUE(relay.has_link(kC));
      other->close();
    }
    EXPECT_FALSE(relay.has_link(kC));

    a->send(kC, bytes_of("anyone?"));
    const auto sent = Clock::now();
    pass(13ms);
    EXPECT_TRUE(heard_a->gone.empty());
    pass(1ms);
    EXPECT_EQ(heard_a->gone, std::vector<MachineId>{kC});
    pass(200ms);
    EXPECT_EQ(heard_a->gone.size(), 1u);
    EXPECT_EQ(heard_a->gone_at.at(0) - sent, 14ms);
    EXPECT_TRUE(heard_c->received.empty());
    EXPECT_EQ(relay.carried(), 0u);
    a->close();
    if (other) other->close();
  }
}

TEST_F(SimRelayTest, ALookupIsAnsweredWithTheLastPublishedRecord) {
  SimRelay relay(kUrl);
  auto heard_a = std::make_shared<Heard>(), heard_b = std::make_shared<Heard>();
  auto a = relay.links_for(kA)(asio::make_strand(io_.get_executor()), kUrl, events_to(heard_a));
  a->publish(bytes_of("record 1"));  // before the start: goes once the relay accepts the link
  a->start();
  auto b = link(relay, kB, heard_b);
  EXPECT_FALSE(b->lookup(kA)) << "offline: nothing is asked";
  pass(kConnect + kDelay);
  EXPECT_EQ(relay.record(kA), bytes_of("record 1"));

  ASSERT_TRUE(b->lookup(kA));
  ASSERT_TRUE(b->lookup(kC));
  pass(2 * kDelay);
  ASSERT_EQ(heard_b->answers.size(), 2u);
  EXPECT_EQ(heard_b->answers[0], std::make_pair(kA, bytes_of("record 1")));
  EXPECT_EQ(heard_b->answers[1], std::make_pair(kC, Bytes{})) << "no record: an empty answer";

  a->publish(bytes_of("record 2"));
  pass(kDelay);
  ASSERT_TRUE(b->lookup(kA));
  pass(2 * kDelay);
  ASSERT_EQ(heard_b->answers.size(), 3u);
  EXPECT_EQ(heard_b->answers[2].second, bytes_of("record 2"));
  a->close();
  b->close();
}

TEST_F(SimRelayTest, ADownRelayDropsEveryLinkAndTheyComeBackAfterTheConnectDelay) {
  SimRelay relay(kUrl, SimRelay::Settings{.connect_delay = 30ms, .default_delay = 20ms});
  auto heard_a = std::make_shared<Heard>(), heard_b = std::make_shared<Heard>();
  auto a = link(relay, kA, heard_a);
  auto b = link(relay, kB, heard_b);
  pass(30ms);
  ASSERT_TRUE(a->online() && b->online());

  a->send(kB, bytes_of("lost 1"));
  a->send(kB, bytes_of("lost 2"));
  pass(25ms);  // past the relay, on the way to B
  relay.set_down(true);
  settle();
  EXPECT_FALSE(a->online());
  EXPECT_FALSE(b->online());
  EXPECT_EQ(heard_a->online, (std::vector<bool>{true, false}));
  EXPECT_EQ(heard_b->online, (std::vector<bool>{true, false}));
  EXPECT_FALSE(relay.has_link(kA));
  EXPECT_EQ(relay.dropped_while_down(), 2u);

  a->send(kB, bytes_of("kept"));  // offline: waits in the link
  EXPECT_FALSE(a->lookup(kB));
  pass(1s);
  EXPECT_TRUE(heard_b->received.empty());
  EXPECT_EQ(heard_a->online, (std::vector<bool>{true, false})) << "no link is accepted while the relay is down";
  EXPECT_GT(a->queued_bytes(), 0u);

  relay.set_down(false);
  pass(29ms);
  EXPECT_FALSE(a->online());
  pass(1ms);
  EXPECT_TRUE(a->online() && b->online());
  EXPECT_EQ(heard_a->online, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(a->queued_bytes(), 0u);
  pass(40ms);
  EXPECT_EQ(heard_b->texts(), std::vector<std::string>{"kept"});
  EXPECT_EQ(relay.carried(), 1u);
  EXPECT_EQ(relay.dropped_while_down(), 2u);
  a->close();
  b->close();
}

// A machine that connects again (a restarted endpoint with the same key) takes the older
// link's place: the older goes offline and stays so, even across the relay's return, and
// what is sent to the machine goes to the newer one.
TEST_F(SimRelayTest, ANewerLinkOfAMachineTakesTheOldersPlace) {
  SimRelay relay(kUrl);
  auto heard_a = std::make_shared<Heard>(), heard_old = std::make_shared<Heard>(),
       heard_new = std::make_shared<Heard>();
  auto a = link(relay, kA, heard_a);
  auto older = link(relay, kB, heard_old);
  pass(kConnect);
  auto newer = link(relay, kB, heard_new);
  pass(kConnect);
  EXPECT_EQ(heard_old->online, (std::vector<bool>{true, false}));
  EXPECT_EQ(heard_new->online, std::vector<bool>{true});
  EXPECT_TRUE(relay.has_link(kB));

  a->send(kB, bytes_of("to the newer"));
  pass(2 * kDelay);
  EXPECT_EQ(heard_new->texts(), std::vector<std::string>{"to the newer"});
  EXPECT_TRUE(heard_old->received.empty());

  relay.set_down(true);
  pass(kConnect);
  relay.set_down(false);
  pass(kConnect);
  EXPECT_EQ(heard_new->online, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(heard_old->online, (std::vector<bool>{true, false})) << "the replaced link does not come back";
  a->close();
  older->close();
  newer->close();
}

// An endpoint that closes while datagrams are on their way. A closed receiver hears
// nothing more: what the relay had sent on is lost with its connection, and what reaches
// the relay afterwards comes back to the sender as peer_gone. A closed sender's datagrams
// that were past the relay still arrive. Handlers that outlive a released link find it
// gone.
TEST_F(SimRelayTest, AClosedLinkGetsNothingOfWhatWasOnItsWay) {
  enum class Closing { kReceiver, kReceiverReleased, kSenderReleased };
  struct Case {
    const char* name;
    Closing closing;
    std::vector<std::string> b_gets;
    std::vector<MachineId> a_told_gone;
  };
  const std::vector<Case> cases = {
      {"receiver closed", Closing::kReceiver, {}, {kB}},
      {"receiver closed and released", Closing::kReceiverReleased, {}, {kB}},
      {"sender closed and released", Closing::kSenderReleased, {"early"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimRelay relay(kUrl, SimRelay::Settings{.default_delay = 20ms});
    auto heard_a = std::make_shared<Heard>(), heard_b = std::make_shared<Heard>();
    auto a = link(relay, kA, heard_a);
    auto b = link(relay, kB, heard_b);
    pass(kConnect);

    a->send(kB, bytes_of("early"));
    pass(25ms);  // "early" is past the relay, due at B 15 ms from now
    a->send(kB, bytes_of("late"));
    pass(5ms);  // "late" is on the way to the relay
    if (c.closing == Closing::kSenderReleased) {
      a->close();
      a.reset();
    } else {
      b->close();
      if (c.closing == Closing::kReceiverReleased) b.reset();
    }
    pass(200ms);
    EXPECT_EQ(heard_b->texts(), c.b_gets);
    EXPECT_EQ(heard_a->gone, c.a_told_gone);
    EXPECT_EQ(relay.carried(), c.b_gets.size());
    EXPECT_EQ(relay.has_link(kA), c.closing != Closing::kSenderReleased);
    EXPECT_EQ(relay.has_link(kB), c.closing == Closing::kSenderReleased);
    if (a) a->close();
    if (b) b->close();
  }
}

// Takes every datagram and sends none anywhere: endpoints over it reach each other only
// through the relay.
class Silent final : public net::DatagramTransport {
 public:
  explicit Silent(net::SocketAddress local) : local_(local) {}
  void start(net::DatagramSink&) override {}
  SendResult send(const net::SocketAddress&, std::span<const std::uint8_t>) override { return SendResult::kSent; }
  std::vector<net::SocketAddress> local_addresses() const override { return {local_}; }
  void close() override {}

 private:
  net::SocketAddress local_;
};

// Two real endpoints, relays on and only the modelled relay to reach: one dials the other
// through it and a stream goes there and back, all in virtual time, each leg taking at
// least the machines' delays to the relay.
TEST_F(SimRelayTest, TwoEndpointsTalkThroughTheModelledRelay) {
  constexpr const char* kAlpn = "quorvane/sim";
  SimRelay relay(kUrl);
  std::array<std::uint8_t, 32> seed_a{}, seed_b{};
  seed_a.fill(0xa1);
  seed_b.fill(0xb2);
  relay.set_delay(SimRelay::machine_of(seed_a), 10ms);
  relay.set_delay(SimRelay::machine_of(seed_b), 20ms);
  const auto round_trip = 2 * (10ms + 20ms);

  auto bind = [&](const std::array<std::uint8_t, 32>& seed, std::uint8_t host) {
    net::EndpointOptions o;
    o.secret_key = seed;
    o.alpns = {kAlpn};
    o.relay.relays = {kUrl};
    o.relay.stun_ports = {};
    const auto local = net::SocketAddress::ipv4({10, 0, 0, host}, 1000);
    auto e = net::Endpoint::bind(
        io_.get_executor(), o,
        [local](const Strand&) -> Result<std::unique_ptr<net::DatagramTransport>> {
          return std::unique_ptr<net::DatagramTransport>(std::make_unique<Silent>(local));
        },
        relay.links_for(SimRelay::machine_of(seed)));
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text);
    return *e;
  };
  net::Endpoint a = bind(seed_a, 1);
  net::Endpoint b = bind(seed_b, 2);
  EXPECT_EQ(a.id(), SimRelay::machine_of(seed_a));

  struct Outcome {
    std::optional<Clock::time_point> online, connected, answered;
    Bytes answer;
    std::optional<net::PathStatus> path;
    std::string error;
    bool done = false;
    bool server_done = false;
  };
  auto out = std::make_shared<Outcome>();

  auto echo = [](net::Endpoint b, std::shared_ptr<Outcome> out) -> asio::awaitable<void> {
    if (auto conn = co_await b.accept()) {
      if (auto s = co_await conn->accept_stream()) {
        auto req = co_await s->recv.read_to_end(1 << 16);
        if (req) {
          auto w = co_await s->send.write_all_and_finish(*req);
          (void)w;
        }
      }
      co_await conn->closed();
    }
    out->server_done = true;
  };
  auto dial = [](net::Endpoint a, net::Endpoint b, std::shared_ptr<Outcome> out) -> asio::awaitable<void> {
    co_await a.wait_online();
    co_await b.wait_online();
    out->online = Clock::now();
    auto conn = co_await a.connect(b.address(), "quorvane/sim");
    if (!conn) {
      out->error = conn.error().text;
      out->done = true;
      co_return;
    }
    out->connected = Clock::now();
    auto s = co_await conn->open_stream();
    if (s) {
      auto w = co_await s->send.write_all_and_finish(bytes_of("over the relay"));
      auto r = co_await s->recv.read_to_end(1 << 16);
      if (w && r) {
        out->answered = Clock::now();
        out->answer = *r;
      }
    }
    if (auto p = co_await conn->path_status()) out->path = *p;
    out->done = true;
  };
  asio::co_spawn(io_, echo(b, out), task_end("the echo"));
  asio::co_spawn(io_, dial(a, b, out), task_end("the dial"));

  const auto start = Clock::now();
  while (!out->done && Clock::now() - start < 30s) pass(1ms);
  ASSERT_TRUE(out->done) << "no outcome within 30 s of virtual time";
  ASSERT_TRUE(out->error.empty()) << out->error;
  ASSERT_TRUE(out->online && out->connected && out->answered);
  EXPECT_GE(*out->online - start, kConnect) << "online once the relay accepted both";
  EXPECT_GE(*out->connected - *out->online, round_trip) << "the handshake crossed the relay";
  EXPECT_GE(*out->answered - *out->connected, round_trip) << "the stream went there and back through the relay";
  EXPECT_EQ(out->answer, bytes_of("over the relay"));
  ASSERT_TRUE(out->path);
  EXPECT_FALSE(out->path->direct);
  EXPECT_EQ(out->path->address, kUrl.url);
  EXPECT_GT(relay.carried(), 0u);

  bool closed = false;
  asio::co_spawn(
      io_,
      [](net::Endpoint a, net::Endpoint b, bool& closed) -> asio::awaitable<void> {
        co_await a.close();
        co_await b.close();
        closed = true;
      }(a, b, closed),
      task_end("the close"));
  for (int i = 0; i < 1000 && !(closed && out->server_done); ++i) pass(1ms);
  EXPECT_TRUE(closed && out->server_done);
}

}  // namespace
}  // namespace quorvane::sim
