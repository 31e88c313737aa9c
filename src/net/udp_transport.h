// The direct path: one UDP socket per address family (IPv4, IPv6), non-blocking, read in
// runs until the kernel has no more datagrams queued.
//
// Threads: strand only, as every DatagramTransport.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "net/datagram_transport.h"

namespace quorvane::net {

struct UdpBindOptions {
  std::string ipv4_address = "0.0.0.0";  // empty: no IPv4 socket
  std::string ipv6_address = "::";       // empty: no IPv6 socket
  std::uint16_t port = 0;                // 0: a port chosen by the system, per family
  int socket_buffer_bytes = 4 << 20;     // asked of the kernel for send and receive
};

class UdpTransport final : public DatagramTransport {
 public:
  // Binds the sockets. A family that the machine lacks is skipped; fails when no socket
  // could be bound, with the system's reason.
  static Result<std::unique_ptr<UdpTransport>> bind(const boost::asio::strand<boost::asio::any_io_executor>& strand,
                                                    const UdpBindOptions& options);
  ~UdpTransport() override;

  void start(DatagramSink& sink) override;
  SendResult send(const SocketAddress& remote, std::span<const std::uint8_t> data) override;
  // One sendmsg with UDP generic segmentation offload where the kernel has it.
  SendResult send_segments(const SocketAddress& remote, std::span<const std::uint8_t> data,
                           std::size_t segment) override;
  std::vector<SocketAddress> local_addresses() const override;
  void close() override;

  struct State;  // shared with pending socket operations, so they may finish after close

 private:
  explicit UdpTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::net
