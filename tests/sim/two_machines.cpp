/*
 * Builds a simulated network from one scenario, puts two endpoints on it and drives them in
 * virtual time. The constructor adds NATs and hosts before it binds the endpoints' sockets, then
 * starts B's echo server, which advances while a later call runs the simulation. One of the
 * connect calls must succeed first: it fills `a_to_b`, which `echo` and `path` then use. All waits
 * share one clock, so asking for a path can itself move time on.
 */
#include "sim/two_machines.h"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "base/task_end.h"
#include "support/net_serving.h"

namespace quorvane::sim {

namespace asio = boost::asio;

namespace {

constexpr const char* kAlpn = "sim/paths";
constexpr const char* kRelayUrl = "https://198.51.100.10/";

Nat nat_named(const std::string& name, Duration timeout) {
  auto n = Nat::named(name);
  if (!n) {
    std::fprintf(stderr, "no NAT kind %s\n", name.c_str());
    std::abort();
  }
  n->mapping_timeout = timeout;
  return *n;
}

// A machine's options, its key drawn from `rng` so that a seed names the same machines.
net::EndpointOptions options(std::mt19937_64& rng) {
  net::EndpointOptions o;
  // Each byte takes the low 8 bits of one draw, so a second call on the same generator continues
  // where the first stopped and draws fresh bytes.
  for (auto& b : o.secret_key) b = static_cast<std::uint8_t>(rng());
  o.alpns = {kAlpn};
  o.relay.relays = {net::RelayUrl{kRelayUrl}};
  return o;
}

}  // namespace

Scenario swept_scenario(std::uint64_t seed, double max_loss) {
  // The XOR starts this generator in another state than the one TwoMachines seeds with the plain
  // seed for its keys. The draws below run in a fixed order (A's link, B's link, the relay's
  // delay), so an added or moved draw changes what existing seeds stand for.
  std::mt19937_64 rng(seed ^ 0x5eedULL);
  const auto& pair = kNatMatrix[seed % std::size(kNatMatrix)];
  Scenario s;
  s.seed = seed;
  s.nat_a = pair.nat_a;
  s.nat_b = pair.nat_b;
  auto link = [&] {
    Link l;
    l.loss = std::uniform_real_distribution<double>(0, max_loss)(rng);
    l.delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 80)(rng));
    l.jitter = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 20)(rng));
    return l;
  };
  s.link_a = link();
  s.link_b = link();
  s.relay_delay = std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 60)(rng));
  return s;
}

TwoMachines::TwoMachines(const Scenario& s)
    : sim(s.seed), network(sim.network()), relay(net::RelayUrl{kRelayUrl}) {
  if (sodium_init() < 0) std::abort();
  host_relay = network.add_host(ip("198.51.100.10"), -1);
  serve_stun(network, ip("198.51.100.10:3478"));
  serve_stun(network, ip("198.51.100.10:3479"));

  nat_a = network.add_nat(nat_named(s.nat_a, s.nat_timeout), ip("203.0.113.1"));
  host_a = network.add_host(ip("192.168.1.2"), nat_a, s.link_a);
  SocketAddress b_socket;
  if (s.nat_b == "public") {
    host_b = network.add_host(ip("198.51.100.2"), -1, s.link_b);
    b_socket = ip("198.51.100.2:4000");
  } else {
    nat_b = network.add_nat(nat_named(s.nat_b, s.nat_timeout), ip("203.0.113.2"));
    host_b = network.add_host(ip("192.168.2.2"), nat_b, s.link_b);
    b_socket = ip("192.168.2.2:4000");
  }

  std::mt19937_64 keys(s.seed);
  auto bind = [&](const SocketAddress& at) {
    auto o = options(keys);
    const auto id = SimRelay::machine_of(o.secret_key);
    relay.set_delay(id, std::chrono::duration_cast<std::chrono::milliseconds>(s.relay_delay));
    auto e = net::Endpoint::bind(sim.executor(), std::move(o), sim_socket(network, at), relay.links_for(id));
    if (!e) {
      std::fprintf(stderr, "cannot bind a simulated endpoint: %s\n", e.error().text.c_str());
      std::abort();
    }
    return *e;
  };
  a = bind(ip("192.168.1.2:4000"));
  b = bind(b_socket);
  asio::co_spawn(sim.io(), testing::serve_endpoint(*b, testing::echo_stream), task_end("the echo server"));
}

// Drops the connections, then gives each endpoint up to 10 s of virtual time to close, while the
// simulation and the network are still alive.
TwoMachines::~TwoMachines() {
  a_to_b.reset();
  b_to_a.reset();
  if (a) sim.run(a->close(), 10s);
  if (b) sim.run(b->close(), 10s);
}

bool TwoMachines::connect(Duration limit) {
  // One deadline covers all steps: if coming online takes 2 s of a 30 s limit, the dial has 28 s
  // left.
  const Time end = Simulation::now() + limit;
  if (!sim.run(a->wait_online(), limit) || !sim.run(b->wait_online(), end - Simulation::now())) return false;
  auto dialed = sim.run(a->connect(b->address(), kAlpn), end - Simulation::now());
  if (!dialed || !*dialed) return false;
  a_to_b = std::move(**dialed);
  return true;
}

bool TwoMachines::connect_both_ways(Duration limit) {
  const Time end = Simulation::now() + limit;
  if (!sim.run(a->wait_online(), limit) || !sim.run(b->wait_online(), end - Simulation::now())) return false;
  using Dialed = std::optional<net::Connection>;
  // Shared, since a dial that misses the limit is still suspended when this call returns and may
  // write its result later. The outer optional tells that the dial has ended, the inner one that
  // it gave a connection.
  auto from_a = std::make_shared<std::optional<Dialed>>();
  auto from_b = std::make_shared<std::optional<Dialed>>();
  auto dial = [](net::Endpoint e, net::EndpointAddress to,
                 std::shared_ptr<std::optional<Dialed>> out) -> asio::awaitable<void> {
    auto r = co_await e.connect(std::move(to), kAlpn);
    *out = r ? Dialed(std::move(*r)) : Dialed();
  };
  asio::co_spawn(sim.io(), dial(*a, b->address(), from_a), task_end("A's dial"));
  asio::co_spawn(sim.io(), dial(*b, a->address(), from_b), task_end("B's dial"));
  sim.run_until([&] { return from_a->has_value() && from_b->has_value(); }, end - Simulation::now());
  if (!from_a->has_value() || !from_b->has_value() || !**from_a || !**from_b) return false;
  a_to_b = std::move(***from_a);
  b_to_a = std::move(***from_b);
  return true;
}

std::optional<net::PathStatus> TwoMachines::path_of(const std::optional<net::Connection>& c) {
  if (!c) return std::nullopt;
  auto status = sim.run(c->path_status(), 1s);
  if (!status || !*status) return std::nullopt;
  return **status;
}

std::optional<net::PathStatus> TwoMachines::path() { return path_of(a_to_b); }

bool TwoMachines::run_until_path(const std::optional<net::Connection>& c, bool direct, Duration limit) {
  const Time end = Simulation::now() + limit;
  for (;;) {
    auto p = path_of(c);
    // A missing status matches neither state, so a lost connection runs to the limit and gives
    // false even when a relayed path is asked for. The check precedes the limit, which gives one
    // last look at the end: with 50 ms and instant answers, at 0, 20, 40 and 50 ms.
    if (p && p->direct == direct) return true;
    if (Simulation::now() >= end) return false;
    sim.run_for(std::min<Duration>(20ms, end - Simulation::now()));
  }
}

bool TwoMachines::echo(Duration limit, std::size_t bytes) {
  if (!a_to_b) return false;
  std::vector<std::uint8_t> sent(bytes);
  // Starts 1, 8, 15, 22 and repeats after 256 bytes, as the cast keeps the low 8 bits.
  for (std::size_t i = 0; i < bytes; ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto exchange = [](net::Connection c, std::vector<std::uint8_t> data) -> asio::awaitable<bool> {
    auto s = co_await c.open_stream();
    if (!s) co_return false;
    auto written = co_await s->send.write_all_and_finish(data);
    if (!written) co_return false;
    auto r = co_await s->recv.read_to_end(data.size() + 1);
    co_return r && *r == data;
  };
  auto answer = sim.run(exchange(*a_to_b, std::move(sent)), limit);
  return answer && *answer;
}

}  // namespace quorvane::sim
