// The relay server: carries the QUIC packets of machines that cannot reach each other
// directly over TLS/TCP connections, addressed by machine id.
//
// A client connects with TLS, upgrades with HTTP/1.1 to the relay protocol, proves that
// it holds its machine key by signing the relay's challenge bound to this TLS connection,
// and from then on is reachable by its id: its kSend frames reach the client of the
// destination id as kReceive frames carrying the sender's id. The relay never looks
// inside the packets. A second connection proving the same id replaces the first.
//
// Threads: the server runs on a strand of the executor given to `start`; `port` and
// `stop` may be called from any thread. The RelayServer object may be dropped at any
// time; it stops the server.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "relay/address_directory.h"

namespace quorvane::relay {

struct RelayServerOptions {
  // The server's certificate chain and private key, PEM files.
  std::string cert_file, key_file;
  // The address to listen on ("0.0.0.0", "::" or a specific one) and the TCP port; 0
  // lets the system choose (see RelayServer::port).
  std::string listen = "0.0.0.0";
  std::uint16_t port = 443;

  // Connections open at once, authenticated or not; more are closed at accept.
  std::size_t max_connections = 20'000;
  // Connections open at once from one IPv4 address or IPv6 /64 prefix.
  std::size_t max_connections_per_ip = 64;
  // From TCP accept to kAccepted: a client not authenticated by then is closed.
  std::chrono::milliseconds auth_deadline = std::chrono::seconds(10);
  // Bytes a client may send (after TLS) before it is authenticated.
  std::size_t max_unauthenticated_bytes = 16 * 1024;

  // Each client's reads: a token bucket of this many bytes a second and this burst. A
  // client over its rate is not read until the bucket refills; nothing read is dropped.
  double read_bytes_per_second = 8.0 * 1024 * 1024;
  double read_burst_bytes = 2.0 * 1024 * 1024;

  // Frames waiting to be written to one client; when either bound is reached, the
  // oldest frames are dropped for new ones.
  std::size_t queue_bytes = 1024 * 1024;
  std::size_t queue_frames = 1024;
  // Bytes waiting in all clients' queues together. Beyond it, a frame for a client makes
  // that client's own oldest frames give way (a client always has room for one frame).
  std::size_t total_queue_bytes = 256 * 1024 * 1024;
  // A client whose pending frames make no write progress for this long is closed.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(10);

  // The relay pings a client after this long without hearing from it, and closes a
  // client silent for idle_timeout.
  std::chrono::milliseconds keep_alive = std::chrono::seconds(15);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  // A frame whose first bytes have come must be whole within this long, or the client is
  // closed: a client that trickles a frame a byte at a time cannot keep its read buffer
  // (up to a frame's 64 KiB) for ever. An honest client writes each frame at once.
  std::chrono::milliseconds frame_deadline = std::chrono::seconds(10);
  // Bytes of incomplete frames held for all clients together; a client whose incomplete
  // frame finds the total over it is closed.
  std::size_t max_incomplete_bytes = 32 * 1024 * 1024;

  // kPeerGone answers to one client: at most one per destination per interval, and at
  // most this many in any second.
  std::chrono::milliseconds peer_gone_interval = std::chrono::milliseconds(250);
  std::size_t peer_gone_per_second = 20;

  // The directory of address records (kPublish, kLookup): its bounds, and how often
  // expired records are swept out (a lookup never returns one in any case).
  DirectoryLimits directory;
  std::chrono::milliseconds directory_sweep = std::chrono::seconds(60);
  // Records one client may publish: a burst of this many, refilled at the rate. Beyond it,
  // publishes are refused. An honest client publishes once per connection, on an address
  // change and every twenty minutes.
  double publish_burst = 6;
  double publishes_per_minute = 6;
  // Lookups one client may make: a burst, refilled at the rate. Beyond it, lookups are
  // not answered.
  double lookup_burst = 60;
  double lookups_per_second = 10;
  // The wall clock in unix seconds, for the records' expiry; empty: the system's. Tests
  // move it.
  std::function<std::uint64_t()> unix_now;

  // After a refusal or a 400 answer has been written, how long the relay waits for the
  // client to close before it closes the connection itself.
  std::chrono::milliseconds close_linger = std::chrono::seconds(2);

  // Sees each packet the relay forwards, on the server's strand, before it is queued.
  // Empty in the program; tests use it to look at what a relay can see.
  std::function<void(std::span<const std::uint8_t> packet)> on_forward;
};

class RelayServer {
 public:
  // Loads the certificate and key, binds and listens, and starts accepting on a strand of
  // `executor`. Fails with one line of text if the files cannot be loaded or the address
  // cannot be bound.
  static Result<std::shared_ptr<RelayServer>> start(const boost::asio::any_io_executor& executor,
                                                    RelayServerOptions options);

  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // The bound TCP port.
  std::uint16_t port() const { return port_; }
  // Stops accepting and closes every connection; handlers still queued end soon after
  // on the executor. Any thread; more than once is harmless.
  void stop();

  struct Hub;  // the server's state, shared with its connections

 private:
  RelayServer(std::shared_ptr<Hub> hub, std::uint16_t port) : hub_(std::move(hub)), port_(port) {}
  std::shared_ptr<Hub> hub_;
  std::uint16_t port_;
};

}  // namespace quorvane::relay
