// Conversion between the layer's SocketAddress and the system's socket addresses. Plain
// functions, any thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <string>

#include "net/address.h"

namespace quorvane::net::detail {

// Fills `out` with `a`; returns the length to pass to the socket calls.
inline socklen_t to_sockaddr(const SocketAddress& a, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (a.family == SocketAddress::Family::kIpv4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.port);
    std::memcpy(&s->sin_addr, a.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&out);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.port);
  std::memcpy(&s->sin6_addr, a.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// The SocketAddress of a system address; none for families other than IPv4 and IPv6.
inline std::optional<SocketAddress> from_sockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &s->sin_addr, 4);
    return SocketAddress::ipv4(b, ntohs(s->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &s->sin6_addr, 16);
    return SocketAddress::ipv6(b, ntohs(s->sin6_port));
  }
  return std::nullopt;
}

// "127.0.0.1:4433" or "[::1]:4433", for log events and error texts.
std::string to_string(const SocketAddress& a);

}  // namespace quorvane::net::detail
