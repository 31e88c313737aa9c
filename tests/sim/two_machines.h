// Two machines on the simulated network, as the NAT lab builds them: A behind its NAT, B
// behind another (or on the public network), a relay host between them whose STUN ports
// answer, and a modelled relay. B answers every stream with what it carried; A dials B
// through the relay with B's address as B states it, and the direct-path logic of both
// takes it from there.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/connection.h"
#include "net/endpoint.h"
#include "sim/sim_network.h"
#include "sim/sim_relay.h"
#include "sim/simulation.h"
#include "support/nat_matrix.h"

namespace quorvane::sim {

struct Scenario {
  std::uint64_t seed = 1;
  std::string nat_a = "port-restricted";  // a NAT kind by its lab name
  std::string nat_b = "port-restricted";  // ... or "public": B on the relay's public segment
  Link link_a, link_b;                    // each machine's access link
  Duration relay_delay = 10ms;            // one way, each machine to the relay
  Duration nat_timeout = 120s;            // both NATs' idle mapping timeout
};

using testing::kNatMatrix;

// The run of one seed in the sweep: the pair of NAT kinds kNatMatrix[seed % its size],
// each machine's link with a random loss up to `max_loss`, a delay of 1 to 80 ms and a
// jitter up to 20 ms, and a delay of 5 to 60 ms to the relay.
Scenario swept_scenario(std::uint64_t seed, double max_loss);

class TwoMachines {
 public:
  explicit TwoMachines(const Scenario& s);
  ~TwoMachines();

  // Both machines come online at the relay, then A dials B; true when the dial succeeded
  // within `limit` of virtual time.
  bool connect(Duration limit = 30s);
  // Both machines dial each other at the same moment; true when both dials succeeded.
  bool connect_both_ways(Duration limit = 30s);

  // The path of A's connection to B now; none once it is gone.
  std::optional<net::PathStatus> path();
  bool direct() {
    auto p = path();
    return p && p->direct;
  }
  // Runs until connection `c` is direct (or relayed, as `direct` says): true, or false
  // when it is not after `limit`.
  bool run_until_path(const std::optional<net::Connection>& c, bool direct, Duration limit);
  // ... A's connection to B, direct or back on the relay.
  bool run_until_direct(Duration limit) { return run_until_path(a_to_b, true, limit); }
  bool run_until_relayed(Duration limit) { return run_until_path(a_to_b, false, limit); }
  // One stream of `bytes` over A's connection: true when B's echo came back whole within
  // `limit`.
  bool echo(Duration limit = 10s, std::size_t bytes = 4);

  Simulation sim;
  Network& network;
  SimRelay relay;
  int nat_a = -1, nat_b = -1;  // -1: public
  int host_a = -1, host_b = -1, host_relay = -1;
  std::optional<net::Endpoint> a, b;
  std::optional<net::Connection> a_to_b, b_to_a;

 private:
  std::optional<net::PathStatus> path_of(const std::optional<net::Connection>& c);
};

}  // namespace quorvane::sim
