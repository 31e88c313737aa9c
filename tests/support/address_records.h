// Signed address records for the tests: a machine's record with the fields a test needs.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "net/address_record.h"

namespace quorvane::testing {

// The record of the machine whose libsodium secret key is `secret` (seed | public key).
inline std::vector<std::uint8_t> signed_record(std::span<const std::uint8_t, 64> secret, std::uint64_t seq,
                                               std::uint64_t expiry, std::string home_relay = "",
                                               std::vector<net::SocketAddress> direct = {}) {
  net::AddressRecord r;
  std::copy(secret.begin() + 32, secret.end(), r.id.begin());
  r.seq = seq;
  r.expiry = expiry;
  r.home_relay = std::move(home_relay);
  r.direct = std::move(direct);
  auto b = net::write_address_record(r, secret);
  if (!b) std::abort();
  return *b;
}

}  // namespace quorvane::testing
