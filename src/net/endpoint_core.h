// The endpoint's state on its strand: the transport, the connection table (by connection
// id), the accept queue and the limits on incoming connections, stateless resets and
// version negotiation. It dispatches what arrives on the socket: QUIC packets to their
// connections, STUN to the reflexive probe and to direct paths, a relayed loss report to
// direct paths.
//
// Threads: strand only, except the members marked "any thread". Public handles reach it
// by running coroutines on `strand`.
// Ownership: it owns the transport, every live connection, the reflexive probe and the
// direct paths; connections reach it through the services below.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include "net/clock.h"
#include <boost/asio/strand.hpp>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "net/address_lookup.h"
#include "net/connection.h"
#include "net/datagram_transport.h"
#include "net/dial_result.h"
#include "net/dial_order.h"
#include "net/direct_paths.h"
#include "net/endpoint_options.h"
#include "net/quic_connection.h"
#include "net/reflexive_probe.h"
#include "net/signal.h"
#include "net/strand.h"
#include "net/tls_identity.h"

namespace quorvane::net::detail {

class RelayTransport;

class EndpointCore : public std::enable_shared_from_this<EndpointCore>, private DatagramSink {
 public:
  EndpointCore(const Strand& strand, EndpointOptions options, const MachineId& id, std::unique_ptr<TlsIdentity> tls,
               const std::array<std::uint8_t, 32>& reset_secret);
  ~EndpointCore() override;

  // `relay` is the relayed path when `transport` is one (it owns it), else null.
  void start(std::unique_ptr<DatagramTransport> transport, RelayTransport* relay = nullptr);

  // Any thread.
  const Strand& strand() const { return strand_; }
  const EndpointOptions& options() const { return options_; }
  const MachineId& id() const { return id_; }
  std::vector<SocketAddress> local_addresses() const { return local_addresses_; }
  // This machine's address as its NAT maps it, learnt from the home relay host's STUN
  // ports, when the mapping is the same for every destination; none before the first
  // answers, when it depends on the destination, or without relays.
  std::optional<SocketAddress> reflexive_address() const { return reflexive_->address(); }
  // Whether the last probe round found the mapping to depend on the destination.
  bool mapping_varies() const { return reflexive_->mapping_varies(); }
  // The home relay once it has accepted this machine (and from then on: a ticket keeps
  // naming it while it reconnects); none before, or without relays.
  std::optional<RelayUrl> home_relay() const;
  // The machine id and its addresses as of now: see Endpoint::address. Any thread.
  EndpointAddress current_address() const;

  // Strand only, from here on.
  bool closed() const { return closed_; }
  const TlsIdentity& tls() const { return *tls_; }
  ngtcp2_settings settings() const;
  ngtcp2_transport_params transport_params() const;
  static ngtcp2_tstamp now();

  boost::asio::awaitable<std::shared_ptr<QuicConnection>> accept();  // null once closed
  boost::asio::awaitable<DialResult<std::shared_ptr<QuicConnection>>> connect(EndpointAddress address,
                                                                              std::string alpn);
  void close();
  // The path of one connection, and of every open one.
  PathStatus path_status(const QuicConnection& c) const;
  std::vector<PathStatus> status() const;
  // Returns once the home relay has accepted this machine, at once without relays, or
  // once the endpoint is closed. Cancelled: returns.
  boost::asio::awaitable<int> wait_online();

  // Services for connections.
  DatagramTransport::SendResult send(const SocketAddress& remote, std::span<const std::uint8_t> data);
  DatagramTransport::SendResult send_segments(const SocketAddress& remote, std::span<const std::uint8_t> data,
                                              std::size_t segment);
  void wait_writable(const std::shared_ptr<QuicConnection>& c);
  void add_cid(const ngtcp2_cid& cid, QuicConnection* c);
  void remove_cid(const ngtcp2_cid& cid);
  void stateless_reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const;
  void on_handshake_done(QuicConnection& c);  // server: into the accept queue
  void on_closed(QuicConnection& c);          // no longer open: frees its incoming slot
  void retire(QuicConnection& c);             // forgets it altogether
  void mark_dirty(QuicConnection& c);
  DirectPaths& direct_paths() { return *direct_; }
  std::uint8_t* packet_buffer() { return packet_buffer_.data(); }
  std::size_t packet_buffer_size() const { return packet_buffer_.size(); }

 private:
  void on_datagram(const SocketAddress& local, const SocketAddress& remote,
                   std::span<const std::uint8_t> data) override;
  void on_batch_end() override;
  void on_writable() override;
  void on_unreachable(const SocketAddress& remote, const std::string& reason) override;
  // STUN on the QUIC socket: binding requests and answers, to the probe and direct paths.
  void on_stun(const SocketAddress& local, const SocketAddress& remote, std::span<const std::uint8_t> data);
  void on_unknown_packet(const SocketAddress& local, const SocketAddress& remote, std::span<const std::uint8_t> data,
                         const ngtcp2_version_cid& vc);
  void send_stateless_reset(const SocketAddress& remote, std::span<const std::uint8_t> dcid, std::size_t incoming_size);
  void send_version_negotiation(const SocketAddress& remote, const ngtcp2_version_cid& vc, std::size_t incoming_size);
  // Answers an Initial packet (header `hd`) with a Retry whose token proves the address.
  void send_retry(const SocketAddress& remote, const ngtcp2_pkt_hd& hd, std::size_t incoming_size);
  // Ends the oldest incoming handshake; false when there is none.
  bool end_oldest_handshake();
  // Incoming handshakes under way from the IP address of `remote`.
  std::size_t handshakes_from(const SocketAddress& remote) const;
  // Closes one open incoming connection to make room for a new one (see
  // max_incoming_connections); false when every one is busy.
  bool make_room();
  // Keeps `machine` within its share of incoming connections.
  void enforce_machine_share(const MachineId& machine);
  // Closes connections that carried nothing for `idle_close`, and looks again later.
  void arm_idle_sweep();
  void close_idle();
  // Into the connection table (and direct paths), on its first path (local, remote).
  void adopt(const std::shared_ptr<QuicConnection>& c, const SocketAddress& local, const SocketAddress& remote);

  // Publishes this machine's address record to the relays: at once when `force`, else
  // when publish_due says so (addresses changed, or renewal due, and not too soon).
  void publish_record(bool force);
  void arm_publish();
  // The dial order for `address`: its relays (when in use, a few at most) and its direct
  // addresses.
  DialOrder dial_order_for(const EndpointAddress& address);

  // A direct path that another open connection with `machine` uses; none when all are relayed.
  std::optional<SocketAddress> known_direct_path(const MachineId& machine) const;
  // How the reflexive probe and direct paths send on the socket: while the endpoint lives.
  DirectPaths::Send datagram_sender();

  Strand strand_;
  const EndpointOptions options_;
  const MachineId id_;
  std::unique_ptr<TlsIdentity> tls_;
  std::array<std::uint8_t, 32> reset_secret_;
  std::array<std::uint8_t, 32> token_secret_{};  // keys Retry tokens; random per run
  std::unique_ptr<DatagramTransport> transport_;
  std::vector<SocketAddress> local_addresses_;
  bool closed_ = false;
  RelayTransport* relay_ = nullptr;  // inside transport_, when relays are in use
  std::atomic<bool> home_online_{false};
  std::atomic<bool> home_known_{false};  // the home relay has accepted this machine once
  Signal online_signal_;                 // wakes wait_online()

  std::unordered_map<std::string, QuicConnection*> by_cid_;
  std::map<QuicConnection*, std::shared_ptr<QuicConnection>, QuicConnection::BySerial> connections_;  // owns them
  std::deque<std::shared_ptr<QuicConnection>> accept_queue_;
  Signal accept_signal_;
  std::size_t incoming_handshakes_ = 0;
  std::size_t incoming_connections_ = 0;
  std::vector<std::shared_ptr<QuicConnection>> dirty_;
  std::vector<std::shared_ptr<QuicConnection>> blocked_;
  std::vector<std::uint8_t> packet_buffer_ = std::vector<std::uint8_t>(65536);

  std::shared_ptr<ReflexiveProbe> reflexive_;  // from construction, for the any-thread readers
  std::shared_ptr<DirectPaths> direct_;        // from start()

  std::unique_ptr<Timer> idle_timer_;  // from start(), on the strand

  // Finding other machines by id, and this machine's own record: with relays only.
  std::unique_ptr<AddressLookups> lookups_;
  std::unique_ptr<Timer> publish_timer_;
  std::set<TransportAddress> published_addresses_;
  std::uint64_t published_seq_ = 0;
  Clock::time_point published_at_{};
  // Machines whose last successful dial used addresses from a lookup: the record's
  // sequence number (its time of making, in microseconds). At most kMaxLookupSources.
  std::map<MachineId, std::uint64_t> lookup_sources_;

  Clock::time_point reset_window_start_{};
  std::uint32_t resets_in_window_ = 0;
};

std::string cid_key(const std::uint8_t* data, std::size_t len);

}  // namespace quorvane::net::detail
