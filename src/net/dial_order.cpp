/*
 * Builds one flat list of local and remote pairs in which a single index splits the relayed paths
 * from the direct ones.
 */
#include "net/dial_order.h"

#include <variant>

namespace quorvane::net::detail {

DialOrder dial_order(std::span<const SocketAddress> relayed, const SocketAddress& relayed_local,
                     const std::optional<SocketAddress>& known_direct, const std::set<TransportAddress>& addresses,
                     std::span<const SocketAddress> locals) {
  DialOrder out;
  for (const auto& remote : relayed) out.targets.push_back({relayed_local, remote});
  // Counted before any direct target is added: with two relayed remotes it is 2, and the direct
  // ones start at index 2.
  out.relayed = out.targets.size();
  auto add_direct = [&](const SocketAddress& remote) {
    for (const auto& local : locals) {
      if (local.family == remote.family) {
        out.targets.push_back({local, remote});
        // Stopping at the first match keeps a second socket of the same family from adding the
        // same remote twice.
        return;
      }
    }
  };
  if (known_direct) add_direct(*known_direct);
  for (const auto& t : addresses) {
    const auto* sa = std::get_if<SocketAddress>(&t);
    if (sa != nullptr && (!known_direct || *sa != *known_direct)) add_direct(*sa);
  }
  return out;
}

}  // namespace quorvane::net::detail
