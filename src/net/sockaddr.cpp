/*
 * Formats a socket address as text with its port, bracketing IPv6 so the port's colon stands
 * apart.
 */
#include "net/sockaddr.h"

#include <cstdio>

namespace quorvane::net::detail {

std::string to_string(const SocketAddress& a) {
  char buf[64];
  if (a.family == SocketAddress::Family::kIpv4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3], a.port);
    return buf;
  }
  std::string s = "[";
  for (int i = 0; i < 16; i += 2) {
    // Bytes 0x01, 0x00 print as "100"; zero groups are written out, never shortened to "::".
    std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", (a.bytes[i] << 8) | a.bytes[i + 1]);
    s += buf;
  }
  return s + "]:" + std::to_string(a.port);
}

}  // namespace quorvane::net::detail
