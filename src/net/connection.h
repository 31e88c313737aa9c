// An authenticated QUIC connection to another machine, carrying one application
// protocol (its ALPN) and any number of bidirectional streams.
//
// Threads: a Connection is a cheap shared handle; copies may be used from any thread or
// strand of the io_context the endpoint was bound on. remote_id(), alpn() and
// close_reason() do not wait. The awaitable operations run on the endpoint's strand.
// When the last handle of a connection (and of its streams) is dropped, the connection
// is closed with code 0 and an empty reason.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/address.h"
#include "net/close_reason.h"
#include "net/stream.h"

namespace quorvane::net {

namespace detail {
struct ConnectionHandle;
}

// Which path a connection's packets take right now, for the vesk's status report.
struct PathStatus {
  MachineId remote{};
  std::string alpn;
  bool direct = false;  // false: through a relay
  // "ip:port" of the other machine on a direct path, the relay's URL on a relayed one.
  std::string address;
  double rtt_ms = 0;  // QUIC's smoothed round-trip time on the current path
  // Why the last attempt at a direct path failed; empty when none has failed.
  std::string last_punch_failure;
  // Where this machine's addresses came from for the last successful dial to it: false
  // for the ticket (or an incoming connection), true for a lookup, with the found
  // record's age in seconds at the time of this status.
  bool by_lookup = false;
  double record_age_s = 0;
};

class Connection {
 public:
  // The key the handshake proved the other machine holds.
  const MachineId& remote_id() const;
  // The ALPN both sides agreed on, byte for byte.
  const std::string& alpn() const;
  // None while open; present once closed for any reason.
  std::optional<CloseReason> close_reason() const;

  // Closes with an application code and reason bytes, which the other machine sees in its
  // close reason. Does not wait; does nothing if already closed.
  void close(std::uint64_t code, std::string_view reason);

  // The path the connection uses now. Fails once the connection is closed.
  boost::asio::awaitable<Result<PathStatus>> path_status() const;

  // Waits until the connection is closed, for whatever reason, and returns the reason.
  // Cancelled: returns a kLocal reason with code 0 (the connection itself stays open).
  boost::asio::awaitable<CloseReason> closed() const;

  // Opens a bidirectional stream, waiting while the other machine's stream limit is
  // reached. The other machine learns of the stream with its first bytes.
  // Fails once the connection is closed. Cancelled: fails with "cancelled".
  boost::asio::awaitable<Result<Stream>> open_stream();

  // The next stream the other machine opened. Fails once the connection is closed or lost.
  // Cancelled: fails with "cancelled".
  boost::asio::awaitable<Result<Stream>> accept_stream();

 private:
  friend class Endpoint;
  explicit Connection(std::shared_ptr<detail::ConnectionHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::ConnectionHandle> h_;
};

}  // namespace quorvane::net
