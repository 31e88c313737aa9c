// Endpoint addresses: what is needed to reach a machine over the peer-to-peer QUIC
// endpoint, its Ed25519 public key and a set of transport addresses. The ticket text
// is the serialised form of an EndpointAddress.
//
// Plain values; any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <variant>

namespace quorvane::net {

// A machine's 32-byte Ed25519 public key: its id.
using MachineId = std::array<std::uint8_t, 32>;

// A relay server, named by its absolute URL in serialised form.
struct RelayUrl {
  std::string url;
  auto operator<=>(const RelayUrl&) const = default;
};

// An IP socket address. IPv4 addresses use the first 4 bytes of `bytes`, the rest zero,
// so the defaulted order is: IPv4 before IPv6, then address bytes, then port.
struct SocketAddress {
  enum class Family : std::uint8_t { kIpv4 = 0, kIpv6 = 1 };
  Family family = Family::kIpv4;
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;

  static SocketAddress ipv4(const std::array<std::uint8_t, 4>& a, std::uint16_t port) {
    SocketAddress s{Family::kIpv4, {}, port};
    for (int i = 0; i < 4; ++i) s.bytes[i] = a[i];
    return s;
  }
  static SocketAddress ipv6(const std::array<std::uint8_t, 16>& a, std::uint16_t port) {
    return SocketAddress{Family::kIpv6, a, port};
  }
  auto operator<=>(const SocketAddress&) const = default;
};

// An address of a transport other than relays and IP, opaque to the vesk.
struct CustomAddress {
  std::uint64_t transport = 0;
  std::string data;
  auto operator<=>(const CustomAddress&) const = default;
};

// One transport address. The variant's own order (relay URLs, then IP socket
// addresses, then custom addresses, each by its fields) is the order of a ticket.
using TransportAddress = std::variant<RelayUrl, SocketAddress, CustomAddress>;

struct EndpointAddress {
  MachineId id{};
  std::set<TransportAddress> addresses;

  bool operator==(const EndpointAddress&) const = default;
};

}  // namespace quorvane::net
