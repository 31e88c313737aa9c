// A UDP port on loopback that takes datagrams and never answers: a machine that cannot
// be reached, for tests of dials that go nowhere.
#pragma once

#include <cstdint>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ticket/ticket.h"

namespace quorvane::testing {

class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  // `ticket`'s machine id at this port only.
  std::string ticket_for(const std::string& ticket) const {
    auto address = read_ticket(ticket);
    address->addresses = {net::SocketAddress::ipv4({127, 0, 0, 1}, port_)};
    return write_ticket(*address);
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvane::testing
