/*
 * Moves datagrams through simulated links and NATs with one queue ordered by due time. send() puts
 * a datagram on its sender's link; deliver_due() later takes it off the queue, passes it through
 * at_edge() for translation and routing, queues it again on the receiver's link, and finally calls
 * the bound socket. Nothing moves unless the caller advances the clock and calls deliver_due();
 * next_event() tells how far to advance. Hosts and NATs are named by their index in vectors that
 * only grow. All random draws share one generator, so adding or reordering a draw changes what an
 * existing seed replays.
 */
#include "sim/sim_network.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

namespace quorvane::sim {

std::optional<Nat> Nat::named(const std::string& name) {
  if (name == "full") return full();
  if (name == "restricted") return restricted();
  if (name == "port-restricted") return port_restricted();
  if (name == "symmetric") return symmetric();
  return std::nullopt;
}

SocketAddress ip(const std::string& text) {
  const auto colon = text.find(':');
  const std::string host = text.substr(0, colon);
  std::array<std::uint8_t, 4> bytes{};
  if (inet_pton(AF_INET, host.c_str(), bytes.data()) != 1) {
    std::fprintf(stderr, "not an IPv4 address: %s\n", text.c_str());
    std::abort();
  }
  const int port = colon == std::string::npos ? 0 : std::atoi(text.c_str() + colon + 1);
  return SocketAddress::ipv4(bytes, static_cast<std::uint16_t>(port));
}

namespace {

// Hosts and NATs are stored with port 0, so an address must pass through here before it is
// compared with theirs.
SocketAddress without_port(SocketAddress a) {
  a.port = 0;
  return a;
}

std::string key_of(const SocketAddress& a) {
  return std::string(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size()) + ":" + std::to_string(a.port);
}

}  // namespace

Network::Network(std::uint64_t seed) : rng_(seed) {}

int Network::add_nat(const Nat& nat, const SocketAddress& public_ip) {
  nats_.push_back(NatInfo{nat, without_port(public_ip), {}, {}});
  return static_cast<int>(nats_.size()) - 1;
}

// `nat` must be -1 or a number add_nat() has returned. IPs must be unique over the whole network,
// even behind different NATs, because host_of() returns the first match.
int Network::add_host(const SocketAddress& ip, int nat, const Link& link) {
  hosts_.push_back(HostInfo{without_port(ip), nat, link});
  return static_cast<int>(hosts_.size()) - 1;
}

void Network::set_link(int host, const Link& link) { hosts_.at(host).link = link; }

void Network::bind(const SocketAddress& local, Receive receive) { sockets_[local] = std::move(receive); }

void Network::unbind(const SocketAddress& local) { sockets_.erase(local); }

void Network::block(int host_a, int host_b, bool blocked) {
  // Ordered, so that blocking (3, 1) and unblocking (1, 3) concern the same entry.
  const auto key = std::minmax(host_a, host_b);
  if (blocked) {
    blocked_.insert(key);
  } else {
    blocked_.erase(key);
  }
}

void Network::rebind(int nat) {
  auto& n = nats_.at(nat);
  n.mappings.clear();
  // Must be emptied along with the mappings: it holds exactly their ports, and a leftover would
  // stay reserved for nobody.
  n.ports_in_use.clear();
}

int Network::host_of(const SocketAddress& a) const {
  const auto bare = without_port(a);
  for (std::size_t i = 0; i < hosts_.size(); ++i) {
    if (hosts_[i].ip == bare) return static_cast<int>(i);
  }
  return -1;
}

bool Network::chance(double p) {
  // Returns without drawing, so a link feature left at 0 does not shift the random sequence.
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0, 1)(rng_) < p;
}

void Network::send(const SocketAddress& from, const SocketAddress& to, std::span<const std::uint8_t> data) {
  ++counters_.sent;
  const int h = host_of(from);
  if (h < 0) {
    ++counters_.unroutable;
    return;
  }
  InFlight d;
  d.from_host = h;
  d.from = from;
  d.to = to;
  d.data.assign(data.begin(), data.end());
  cross(hosts_[h], true, std::move(d), net::Clock::now());
}

void Network::cross(HostInfo& h, bool up, InFlight d, Time now) {
  const Link& l = h.link;
  // Loss is decided before the queue, so a lost datagram uses none of the link's capacity.
  if (chance(l.loss)) {
    ++counters_.lost;
    return;
  }
  Time leaves = now;
  if (l.bytes_per_second > 0) {
    // A queue in front of the cap: its backlog in bytes, then this datagram's own time on the wire.
    Time& free = up ? h.up_free : h.down_free;
    // An idle link's time lies in the past; pulling it up to now keeps unused time from counting
    // as credit for a later burst.
    if (free < now) free = now;
    // Waiting time turned back into bytes: 50 ms at 100000 bytes per second is 5000 bytes. The
    // datagram at hand is not counted, so one that finds exactly `queue_bytes` waiting still gets
    // in.
    const auto backlog = std::chrono::duration<double>(free - now).count() * static_cast<double>(l.bytes_per_second);
    if (backlog > static_cast<double>(l.queue_bytes)) {
      ++counters_.lost;
      return;
    }
    // At 100000 bytes per second, three 1000-byte datagrams sent together on an idle link leave
    // after 10, 20 and 30 ms; delay and jitter come on top.
    free += std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(static_cast<double>(d.data.size()) / static_cast<double>(l.bytes_per_second)));
    leaves = free;
  }
  // Both copies share one passage through the queue above, but each draws its own jitter and
  // reordering, so they can arrive apart.
  const int copies = chance(l.duplicate) ? 2 : 1;
  if (copies == 2) ++counters_.duplicated;
  d.stage = up ? Stage::kToEdge : Stage::kToHost;
  for (int i = 0; i < copies; ++i) {
    Duration wait = l.delay;
    if (l.jitter > Duration::zero()) {
      wait += Duration(std::uniform_int_distribution<Duration::rep>(0, l.jitter.count())(rng_));
    }
    if (chance(l.reorder)) wait += l.reorder_delay;
    InFlight copy = i + 1 == copies ? std::move(d) : d;
    copy.at = leaves + wait;
    // Breaks ties between equal moments, which the priority queue alone would leave in no
    // particular order.
    copy.order = next_order_++;
    queue_.push(std::move(copy));
  }
}

std::optional<Time> Network::next_event() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.top().at;
}

void Network::deliver_due() {
  const Time now = net::Clock::now();
  while (!queue_.empty() && queue_.top().at <= now) {
    // The queue holds it const; it is taken out whole before it moves on.
    InFlight d = std::move(const_cast<InFlight&>(queue_.top()));
    queue_.pop();
    if (d.stage == Stage::kToEdge) {
      // The datagram goes on from its own due moment, not from now, so a late call adds no delay.
      // Due at 10 ms with 5 ms still to go, it is stamped 15 ms; a call at 25 ms delivers it in
      // this same loop.
      const Time at = d.at;
      at_edge(std::move(d), at);
      continue;
    }
    auto s = sockets_.find(d.to);
    if (s == sockets_.end()) {
      ++counters_.unroutable;
      continue;
    }
    ++counters_.delivered;
    // A copy of the receiver: it may unbind itself (or bind others) while it runs.
    auto receive = s->second;
    receive(d.to, d.from, d.data);
  }
}

// At the edge of the sender's link: out through its NAT, across to the destination's
// edge, in through that NAT, then onto the destination host's link.
void Network::at_edge(InFlight d, Time now) {
  const auto& sender = hosts_[d.from_host];
  const int sender_nat = sender.nat;
  int to_host = host_of(d.to);
  const bool same_lan = to_host >= 0 && sender_nat >= 0 && hosts_[to_host].nat == sender_nat;
  if (sender_nat >= 0 && !same_lan) {
    // Done before any routing, so a datagram dropped further on has still opened or refreshed the
    // sender's mapping, as hole punching needs.
    auto out = translate_out(nats_[sender_nat], d.from, d.to, now);
    if (!out) {
      ++counters_.filtered;
      return;
    }
    d.from = *out;
  }
  if (!same_lan) {
    // Addressed to a NAT's public side?
    const auto bare = without_port(d.to);
    to_host = -1;
    // The sender's own NAT is included: a host can reach a neighbour through their shared public
    // address, going out and back in.
    for (auto& n : nats_) {
      if (n.ip != bare) continue;
      auto inside = translate_in(n, d.from, d.to.port, now);
      if (!inside) {
        ++counters_.filtered;
        return;
      }
      d.to = *inside;
      to_host = host_of(d.to);
      break;
    }
    if (to_host < 0) {
      const int h = host_of(d.to);
      if (h >= 0 && hosts_[h].nat < 0) to_host = h;  // a public host
    }
  }
  if (to_host < 0) {
    ++counters_.unroutable;
    return;
  }
  // Checked by host number after both NATs, so blocked traffic still keeps mappings alive.
  // Datagrams already on the receiver's link arrive regardless.
  if (blocked_.count(std::minmax(d.from_host, to_host)) != 0) {
    ++counters_.filtered;
    return;
  }
  d.to_host = to_host;
  cross(hosts_[to_host], false, std::move(d), now);
}

// Flows with equal keys share a public port. One socket sending to two ports of one server has one
// key under the first two rules and two under the last.
std::string Network::mapping_key(const NatInfo& n, const SocketAddress& inside, const SocketAddress& to) const {
  switch (n.model.mapping) {
    case NatRule::kEndpointIndependent:
      return key_of(inside);
    case NatRule::kAddressDependent:
      return key_of(inside) + "/" + key_of(without_port(to));
    case NatRule::kAddressAndPortDependent:
      break;
  }
  return key_of(inside) + "/" + key_of(to);
}

std::optional<SocketAddress> Network::translate_out(NatInfo& n, const SocketAddress& inside, const SocketAddress& to,
                                                    Time now) {
  const auto key = mapping_key(n, inside, to);
  auto it = n.mappings.find(key);
  // Expiry is noticed only when the same flow sends again; until then the stale mapping keeps its
  // port reserved.
  if (it != n.mappings.end() && now - it->second.last_used > n.model.mapping_timeout) {
    n.ports_in_use.erase(it->second.port);
    n.mappings.erase(it);
    it = n.mappings.end();
  }
  if (it == n.mappings.end()) {
    // The range below has 64512 ports; stopping here leaves over 4000 free, so the random search
    // ends soon.
    if (n.ports_in_use.size() > 60000) return std::nullopt;
    std::uint16_t port = 0;
    do {
      port = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(1024, 65535)(rng_));
    } while (n.ports_in_use.count(port) != 0);
    n.ports_in_use.insert(port);
    it = n.mappings.emplace(key, Mapping{inside, port, now, {}}).first;
  }
  it->second.last_used = now;
  it->second.contacted.insert(to);
  SocketAddress out = n.ip;
  out.port = it->second.port;
  return out;
}

std::optional<SocketAddress> Network::translate_in(NatInfo& n, const SocketAddress& from, std::uint16_t port,
                                                   Time now) {
  // Ports are unique within a NAT, so the first match is the only one. A refused datagram leaves
  // `last_used` alone and cannot keep the mapping alive.
  for (auto& [key, m] : n.mappings) {
    if (m.port != port) continue;
    if (now - m.last_used > n.model.mapping_timeout) return std::nullopt;
    bool allowed = false;
    switch (n.model.filtering) {
      case NatRule::kEndpointIndependent:
        allowed = true;
        break;
      case NatRule::kAddressDependent:
        // Having sent to port 9 of an address lets in datagrams from its other ports too.
        for (const auto& c : m.contacted) allowed = allowed || without_port(c) == without_port(from);
        break;
      case NatRule::kAddressAndPortDependent:
        allowed = m.contacted.count(from) != 0;
        break;
    }
    if (!allowed) return std::nullopt;
    m.last_used = now;  // traffic either way keeps a mapping alive
    return m.inside;
  }
  return std::nullopt;
}

// Only looks, neither creating nor refreshing a mapping. With endpoint-independent mapping the
// answer is the same for whatever `to` is given.
std::optional<SocketAddress> Network::mapped(const SocketAddress& local, const SocketAddress& to) const {
  const int h = host_of(local);
  if (h < 0 || hosts_[h].nat < 0) return std::nullopt;
  const auto& n = nats_[hosts_[h].nat];
  auto it = n.mappings.find(mapping_key(n, local, to));
  if (it == n.mappings.end()) return std::nullopt;
  SocketAddress out = n.ip;
  out.port = it->second.port;
  return out;
}

}  // namespace quorvane::sim
