// The order in which a dial tries the paths to a machine, decided without I/O: the
// paths through relays first (all started at once), then the direct addresses of a family
// this machine has a socket for, in the address set's order.
//
// Plain values and a function; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "net/address.h"

namespace quorvane::net::detail {

// One path to try: from `local` (a bound socket, or the relays' local address) to `remote`.
struct DialTarget {
  SocketAddress local;
  SocketAddress remote;
  bool operator==(const DialTarget&) const = default;
};

struct DialOrder {
  std::vector<DialTarget> targets;
  std::size_t relayed = 0;  // the first `relayed` targets go through relays
};

// `relayed` are the relayed addresses of the relays the address set names, in its order,
// each reached from `relayed_local`. `known_direct` is a direct path another open
// connection with the machine already uses: the NATs between let it through, so it goes
// first among the direct ones (once, even when `addresses` names it too). A direct
// address of a family no socket in `locals` has is left out; each other one is reached
// from the first socket of its family.
DialOrder dial_order(std::span<const SocketAddress> relayed, const SocketAddress& relayed_local,
                     const std::optional<SocketAddress>& known_direct, const std::set<TransportAddress>& addresses,
                     std::span<const SocketAddress> locals);

}  // namespace quorvane::net::detail
