// Tickets for tests on loopback.
#pragma once

#include <string>

#include "ticket/ticket.h"

namespace quorvane::testing {

// The same ticket with only its loopback IPv4 address, so that dials in tests do not
// wander over the machine's other interfaces.
inline std::string loopback_ticket(const std::string& ticket) {
  auto address = read_ticket(ticket);
  net::EndpointAddress only{address->id, {}};
  for (const auto& a : address->addresses) {
    const auto* ip = std::get_if<net::SocketAddress>(&a);
    if (ip && ip->family == net::SocketAddress::Family::kIpv4 && ip->bytes[0] == 127) only.addresses.insert(a);
  }
  return write_ticket(only);
}

}  // namespace quorvane::testing
