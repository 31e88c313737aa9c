// The address record: a machine's own signed statement of where it can be reached now
// (its home relay and its direct addresses), which relays keep so that others can find
// the machine by its id alone. Signed with the machine key, so no relay or other machine
// can forge or alter one; a higher sequence number replaces a lower one.
//
// Bytes, in order (fixed; big-endian integers):
//
//   version       1 byte, kAddressRecordVersion
//   machine id    32 bytes, the Ed25519 public key that signs the record
//   sequence      8 bytes: grows with every new record of the machine (microseconds
//                 of wall time when it was made)
//   expiry        8 bytes: unix seconds after which the record is worthless
//   home relay    1 byte length (0: none, at most kMaxRecordRelayUrl), then UTF-8 URL
//   addresses     1 byte count (at most kMaxRecordAddresses), then each IP socket address
//                 as a ticket writes it: kind 1, family 0 (IPv4) or 1 (IPv6), the
//                 address bytes, the port as a shortest-form varint
//   signature     64 bytes: Ed25519 over kAddressRecordDomain | every byte above
//
// Plain functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/address.h"

namespace quorvane::net {

inline constexpr std::uint8_t kAddressRecordVersion = 1;
inline constexpr std::string_view kAddressRecordDomain = "quorvane/address-record/1";
inline constexpr std::size_t kMaxAddressRecordSize = 1024;
inline constexpr std::size_t kMaxRecordRelayUrl = 255;
inline constexpr std::size_t kMaxRecordAddresses = 16;

struct AddressRecord {
  MachineId id{};
  std::uint64_t seq = 0;
  std::uint64_t expiry = 0;      // unix seconds
  std::string home_relay;        // serialised URL; empty: none
  std::vector<SocketAddress> direct;

  bool operator==(const AddressRecord&) const = default;
  // Whether the record is worthless at `now_unix` (seconds).
  bool expired(std::uint64_t now_unix) const { return expiry <= now_unix; }
  // The record as an address to dial: its id, home relay and direct addresses.
  EndpointAddress endpoint_address() const;
};

// The record's bytes, signed with `secret` (libsodium's 64-byte Ed25519 secret key: seed
// then public key). Fails when the key is not the record's id, the URL is longer than
// kMaxRecordRelayUrl or not UTF-8, or there are more than kMaxRecordAddresses addresses.
Result<std::vector<std::uint8_t>> write_address_record(const AddressRecord& record,
                                                       std::span<const std::uint8_t, 64> secret);

// Reads and checks a record: every field within its bounds, no byte after the signature,
// at most kMaxAddressRecordSize bytes, and the signature valid for the record's id. It
// does not look at the expiry (see AddressRecord::expired). Fails with
// "not a valid address record" and a cause naming the problem.
Result<AddressRecord> read_address_record(std::span<const std::uint8_t> bytes);

}  // namespace quorvane::net
