// The seam under QUIC: something that carries datagrams to and from socket addresses.
// The UDP sockets are one implementation; the fuzz harness feeds datagrams through
// another, and the relay path wraps the UDP one.
//
// Threads: a transport is created for one endpoint and used only on that endpoint's
// strand; it delivers to its sink on that strand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/address.h"

namespace quorvane::net {

// Receives what a transport delivers.
class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // One datagram from `remote`, received on the local address `local`.
  virtual void on_datagram(const SocketAddress& local, const SocketAddress& remote,
                           std::span<const std::uint8_t> data) = 0;
  // A run of datagrams has been delivered: the time to write answers, so ACKs batch.
  virtual void on_batch_end() = 0;
  // A send that returned kBlocked may now be retried.
  virtual void on_writable() = 0;
  // Nothing sent to `remote` can arrive for now (a relay has no connection from that
  // machine); `reason` says why, in the dialer's terms. A dial towards it may give up.
  virtual void on_unreachable(const SocketAddress& remote, const std::string& reason) {}
};

class DatagramTransport {
 public:
  enum class SendResult { kSent, kBlocked, kFailed };

  virtual ~DatagramTransport() = default;

  // Starts delivering datagrams to `sink`, which must outlive close().
  virtual void start(DatagramSink& sink) = 0;
  // Sends one datagram. kBlocked: nothing was sent and the sink's on_writable follows
  // once sending may succeed; kFailed: the datagram is lost (QUIC recovers).
  virtual SendResult send(const SocketAddress& remote, std::span<const std::uint8_t> data) = 0;
  // Sends `data` as datagrams of `segment` bytes each (the last may be shorter), in one
  // system call where the transport can. The default sends them one by one; kBlocked may
  // then come after some were sent (QUIC discards the duplicates of a retry).
  virtual SendResult send_segments(const SocketAddress& remote, std::span<const std::uint8_t> data,
                                   std::size_t segment) {
    for (std::size_t off = 0; off < data.size(); off += segment) {
      auto r = send(remote, data.subspan(off, std::min(segment, data.size() - off)));
      if (r != SendResult::kSent) return r;
    }
    return SendResult::kSent;
  }
  // The local addresses datagrams are received on (a wildcard address when bound to all).
  virtual std::vector<SocketAddress> local_addresses() const = 0;
  // Stops receiving and releases the sockets; nothing is delivered afterwards.
  virtual void close() = 0;
};

}  // namespace quorvane::net
