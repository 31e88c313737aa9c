// A simulated network in virtual time: hosts with UDP sockets, NATs in front of some of
// them, and access links that delay, jitter, lose, reorder, duplicate and rate-limit what
// crosses them. Every random choice comes from one seed, so a seed replays a run exactly.
//
// A datagram leaves its host over the host's link, is translated by the host's NAT (when
// it has one) at the moment it reaches it, is routed by its destination address, passes
// the destination NAT's filter at that same moment, and crosses the destination host's
// link. Routing: a public host's address, or a NAT's public address, is reachable from
// everywhere; a host behind a NAT is reachable directly only from hosts behind the same
// NAT; anything else is dropped.
//
// Time is net::Clock's: the network holds each datagram until the clock reaches its moment,
// and deliver_due() hands out those whose moment has come. Threads: one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/clock.h"

namespace quorvane::sim {

using net::SocketAddress;
using Time = net::Clock::time_point;
using Duration = net::Clock::duration;
using namespace std::chrono_literals;

// One host's access link; the same model applies to each direction.
struct Link {
  Duration delay{};   // one way
  Duration jitter{};  // each datagram waits up to this much longer, uniformly at random
  double loss = 0;    // chance that a datagram is dropped
  double reorder = 0;  // chance that a datagram is held back by `reorder_delay`, so later ones pass it
  Duration reorder_delay = 10ms;
  double duplicate = 0;                 // chance that a datagram arrives twice
  std::uint64_t bytes_per_second = 0;   // 0: no cap
  std::size_t queue_bytes = 256 * 1024;  // under a cap: beyond this much waiting, datagrams are dropped
};

// How a NAT picks the public port of an outgoing flow (mapping), and which incoming
// datagrams it lets through to a mapping (filtering): the same for every destination
// (endpoint-independent), per destination address, or per destination address and port.
enum class NatRule { kEndpointIndependent, kAddressDependent, kAddressAndPortDependent };

struct Nat {
  NatRule mapping = NatRule::kEndpointIndependent;
  NatRule filtering = NatRule::kAddressAndPortDependent;
  Duration mapping_timeout = 120s;  // an idle mapping is forgotten after this long

  // The kinds the NAT lab builds, by its names.
  static Nat full() { return {NatRule::kEndpointIndependent, NatRule::kEndpointIndependent}; }
  static Nat restricted() { return {NatRule::kEndpointIndependent, NatRule::kAddressDependent}; }
  static Nat port_restricted() { return {NatRule::kEndpointIndependent, NatRule::kAddressAndPortDependent}; }
  static Nat symmetric() { return {NatRule::kAddressAndPortDependent, NatRule::kAddressAndPortDependent}; }
  // "full", "restricted", "port-restricted" or "symmetric"; none for another name.
  static std::optional<Nat> named(const std::string& name);
};

class Network {
 public:
  // Called with each datagram that reaches a bound socket: the socket's address, the
  // sender's address as seen from here, the bytes.
  using Receive =
      std::function<void(const SocketAddress& local, const SocketAddress& remote, std::span<const std::uint8_t> data)>;

  struct Counters {
    std::uint64_t sent = 0;
    std::uint64_t delivered = 0;
    std::uint64_t lost = 0;        // by a link's loss, or over a link's queue
    std::uint64_t filtered = 0;    // refused by a NAT, or blocked
    std::uint64_t unroutable = 0;  // no host or socket at the destination
    std::uint64_t duplicated = 0;
  };

  explicit Network(std::uint64_t seed);

  // A NAT whose public address is `public_ip` (the port is ignored); returns its number.
  int add_nat(const Nat& nat, const SocketAddress& public_ip);
  // A host at `ip` (port ignored), behind NAT `nat` or public when -1; returns its number.
  int add_host(const SocketAddress& ip, int nat, const Link& link = {});
  void set_link(int host, const Link& link);

  // A socket at `local`, whose host must exist. Datagrams to an unbound socket are dropped.
  void bind(const SocketAddress& local, Receive receive);
  void unbind(const SocketAddress& local);

  // Sends one datagram now, from the socket `from` of its host.
  void send(const SocketAddress& from, const SocketAddress& to, std::span<const std::uint8_t> data);
  // Moves along and hands out every datagram whose moment has come, in time order (those
  // of the same moment in the order they were sent).
  void deliver_due();
  // The moment of the next datagram to move, if any.
  std::optional<Time> next_event() const;

  // Faults.
  // Drops every datagram between the two hosts, both ways, while `blocked`.
  void block(int host_a, int host_b, bool blocked);
  // The NAT forgets every mapping: each flow gets a new public port with its next datagram.
  void rebind(int nat);

  const Counters& counters() const { return counters_; }
  // The public address a NAT maps the flow (`local`, `to`) to now; none without one.
  std::optional<SocketAddress> mapped(const SocketAddress& local, const SocketAddress& to) const;

 private:
  struct HostInfo {
    SocketAddress ip;
    int nat = -1;
    Link link;
    Time up_free{}, down_free{};  // when each direction's queue under a cap empties
  };
  struct Mapping {
    SocketAddress inside;  // the private socket
    std::uint16_t port = 0;
    Time last_used{};
    std::set<SocketAddress> contacted;  // the destinations it sent to (address and port)
  };
  struct NatInfo {
    Nat model;
    SocketAddress ip;
    std::map<std::string, Mapping> mappings;  // by the mapping rule's key
    std::set<std::uint16_t> ports_in_use;
  };
  enum class Stage { kToEdge, kToHost };
  struct InFlight {
    Time at;
    std::uint64_t order = 0;
    Stage stage = Stage::kToEdge;
    int from_host = -1;
    int to_host = -1;  // once routed
    SocketAddress from, to;
    std::vector<std::uint8_t> data;
    bool operator>(const InFlight& o) const { return at != o.at ? at > o.at : order > o.order; }
  };

  int host_of(const SocketAddress& a) const;  // by IP; -1 when none
  // Crosses one direction of a host's link from `now`: schedules the datagram (and a
  // duplicate) at the far end, or drops it.
  void cross(HostInfo& h, bool up, InFlight d, Time now);
  void at_edge(InFlight d, Time now);
  std::optional<SocketAddress> translate_out(NatInfo& n, const SocketAddress& inside, const SocketAddress& to,
                                             Time now);
  std::optional<SocketAddress> translate_in(NatInfo& n, const SocketAddress& from, std::uint16_t port, Time now);
  std::string mapping_key(const NatInfo& n, const SocketAddress& inside, const SocketAddress& to) const;
  bool chance(double p);

  std::mt19937_64 rng_;
  std::vector<HostInfo> hosts_;
  std::vector<NatInfo> nats_;
  std::map<SocketAddress, Receive> sockets_;
  std::set<std::pair<int, int>> blocked_;
  std::priority_queue<InFlight, std::vector<InFlight>, std::greater<>> queue_;
  std::uint64_t next_order_ = 0;
  Counters counters_;
};

// An IPv4 socket address from its text, "a.b.c.d:port" (port optional); aborts the test
// program on a typo, as a fixture's constant should.
SocketAddress ip(const std::string& text);

}  // namespace quorvane::sim
