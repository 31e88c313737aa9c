// One QUIC connection (ngtcp2 + a GnuTLS session) and its streams: the state machine
// under the public Connection and stream handles.
//
// Threads: everything here is used on the endpoint's strand only, except the members
// marked "any thread", which are immutable after the handshake or guarded by a mutex.
// Ownership: the endpoint core owns every live connection; handles hold shared references
// so the state stays readable after the endpoint has let go of it.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include "net/clock.h"
#include <boost/asio/strand.hpp>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <atomic>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/address.h"
#include "net/close_reason.h"
#include "net/signal.h"
#include "net/strand.h"

namespace quorvane::net::detail {

class EndpointCore;

// The length of every connection id this endpoint issues.
inline constexpr std::size_t kCidLength = 16;
// The shortest stateless reset ngtcp2 writes: 5 random bytes (the first one made to look
// like a header) and the token.
inline constexpr std::size_t kMinReset = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;

// The bytes a stream has been given to send, kept until the other side acknowledges them
// (QUIC retransmits from them).
class SendBuffer {
 public:
  // Bytes copied in.
  void append(std::span<const std::uint8_t> data);
  // Bytes held where they are, by a share of `text`, until acknowledged: an answer of
  // megabytes kept for other polls too goes out without a copy of its own.
  void append(std::shared_ptr<const std::string> text);
  // Fills up to `max` vectors with bytes not yet handed to QUIC; returns how many, and
  // whether they reach the end of what was written.
  std::size_t unsent(ngtcp2_vec* out, std::size_t max, bool* to_end) const;
  void mark_sent(std::uint64_t n) { sent_ += n; }
  // QUIC acknowledges a stream in order, from its start.
  void acknowledge(std::uint64_t offset, std::uint64_t length);
  std::uint64_t total() const { return total_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t acked() const { return acked_; }

 private:
  struct Chunk {
    Chunk() = default;
    Chunk(Chunk&&) = default;  // `own`'s bytes stay where they are
    Chunk& operator=(Chunk&&) = default;
    Chunk(const Chunk&) = delete;  // a copy's `bytes` would point into the original
    Chunk& operator=(const Chunk&) = delete;
    std::vector<std::uint8_t> own;
    std::shared_ptr<const std::string> shared;
    std::span<const std::uint8_t> bytes;  // in `own` or in `shared`
  };
  void add(Chunk c);
  std::deque<Chunk> chunks_;
  std::uint64_t base_ = 0;  // stream offset of chunks_.front()
  std::uint64_t total_ = 0, sent_ = 0, acked_ = 0;
};

struct StreamState {
  StreamState(std::int64_t id, const Strand& strand) : id(id), signal(strand) {}
  const std::int64_t id;
  Signal signal;  // wakes the stream's reader and writer

  // Receive half.
  std::vector<std::uint8_t> rx;  // received, not yet taken by the reader
  std::uint64_t rx_total = 0;    // bytes received
  bool rx_fin = false;           // the other side finished the stream
  bool rx_taken = false;         // the reader has taken its result or given up
  bool rx_reading = false;       // a read_to_end is waiting
  std::size_t rx_limit = 0;
  std::optional<std::string> rx_error;
  // Frees what was received and its room (a reused buffer may hold megabytes), for a
  // stream whose bytes nobody will read.
  void drop_received() {
    rx.clear();
    rx.shrink_to_fit();
  }

  // Send half.
  SendBuffer tx;
  bool tx_fin = false;       // finish() was called
  bool tx_fin_sent = false;  // the FIN has gone into a packet
  bool tx_queued = false;    // in the connection's send queue
  std::optional<std::string> tx_error;

  bool closed = false;  // QUIC is done with the stream
};

class QuicConnection : public std::enable_shared_from_this<QuicConnection> {
  static std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }

 public:
  enum class Role { kClient, kServer };
  enum class State { kHandshaking, kOpen, kClosing, kDraining, kClosed };

  // A dialing connection towards `remote`, expecting the key `expected` and offering `alpn`.
  static Result<std::shared_ptr<QuicConnection>> dial(EndpointCore& ep, const SocketAddress& local,
                                                      const SocketAddress& remote, const MachineId& expected,
                                                      const std::string& alpn);
  // A connection for an Initial packet whose header `hd` ngtcp2_accept has checked.
  // `retried_from`: the connection id the client first chose, when `hd` carries the token
  // of our Retry (checked by the caller).
  static Result<std::shared_ptr<QuicConnection>> accept(EndpointCore& ep, const SocketAddress& local,
                                                        const SocketAddress& remote, const ngtcp2_pkt_hd& hd,
                                                        const ngtcp2_cid* retried_from = nullptr);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // Any thread, valid once the handshake has finished.
  const MachineId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  Role role() const { return role_; }
  const SocketAddress& remote_address() const { return remote_; }
  // Any thread.
  std::optional<CloseReason> close_reason() const;

  // Strand only, from here on.
  State state() const { return state_; }
  // Why a handshake failed, in the dialer's terms; empty when not known.
  const std::string& failure() const { return failure_; }
  // Whether the handshake failed because the machine reached had another key than the
  // one dialed.
  bool reached_another_key() const { return reached_another_key_; }
  Signal& signal() { return signal_; }  // wakes accept_stream, open_stream, closed
  // The dial waiting on this connection's handshake, woken when it ends; null: none.
  void set_dial_observer(Signal* s) { observer_ = s; }
  bool has_dial_observer() const { return observer_ != nullptr; }

  // The endpoint's bookkeeping. An accepted connection holds one of the endpoint's
  // incoming-connection slots and one of its incoming-handshake slots until it gives them
  // back; each give_back_ call says whether it still held that slot.
  void take_incoming_slots() { holds_incoming_slot_ = holds_handshake_slot_ = true; }
  bool give_back_handshake_slot() { return std::exchange(holds_handshake_slot_, false); }
  bool give_back_incoming_slot() { return std::exchange(holds_incoming_slot_, false); }
  bool holds_incoming_slot() const { return holds_incoming_slot_; }
  bool holds_handshake_slot() const { return holds_handshake_slot_; }
  Clock::time_point created() const { return created_; }
  // Connections are numbered in the order they were made, process-wide: tables of them
  // iterate in that order, so what the endpoint does for each comes in the same order
  // every run (a simulated network replays a run from its seed).
  std::uint64_t serial() const { return serial_; }
  struct BySerial {
    bool operator()(const QuicConnection* a, const QuicConnection* b) const { return a->serial_ < b->serial_; }
  };
  // When a stream last opened or carried data, either way; its creation before that.
  Clock::time_point last_activity() const { return last_activity_; }
  // Whether a stream is in flight (opened by either side and not yet closed by QUIC).
  bool has_streams() const { return !streams_.empty(); }
  // Whether it has received packets since it last wrote: true from mark_dirty() when it
  // was not yet marked (the endpoint then queues it for a write at the batch's end).
  bool mark_dirty() { return !std::exchange(dirty_, true); }
  void clear_dirty() { dirty_ = false; }
  // Its connection ids in the endpoint's table, as keys.
  void add_cid_key(std::string key) { cid_keys_.push_back(std::move(key)); }
  void remove_cid_key(const std::string& key) { std::erase(cid_keys_, key); }
  std::vector<std::string> take_cid_keys() { return std::exchange(cid_keys_, {}); }

  // The other machine's address on the path QUIC uses now (it changes on migration).
  SocketAddress current_remote() const;
  // QUIC's smoothed round-trip time, in milliseconds.
  double rtt_ms() const;

  // Direct paths.
  // When a packet last came over a direct path; none yet: the epoch.
  Clock::time_point last_direct_rx() const { return last_direct_rx_; }
  // Since when QUIC has been unable to send: its congestion window full, with nothing
  // moving (the same bytes in flight, the same window, no new round-trip sample, so no
  // packet of ours acknowledged); none while it can send. Each call samples the state
  // anew (the direct paths' tick calls it), so the answer depends on those samples.
  std::optional<Clock::time_point> send_stalled_since() const;
  // The local address of the path QUIC uses now.
  SocketAddress current_local() const;
  // Whether both sides agreed on DATAGRAM frames, so punch messages can travel.
  bool carries_punch() const;
  // Queues a punch message for the other machine in a DATAGRAM frame; its id, so a lost
  // one can be noticed when the endpoint hears of its loss.
  std::uint64_t send_punch(std::vector<std::uint8_t> message);
  // Moves the connection to the path (local, remote): after QUIC has validated it, or at
  // once with `immediate` (validation still follows). Dialing side only. Fails with the
  // reason (no spare connection id, same local address, not confirmed yet).
  Status migrate(const SocketAddress& local, const SocketAddress& remote, bool immediate);
  // Sends a PING after `idle` without traffic (zero: never).
  void set_keep_alive(std::chrono::milliseconds idle);

  // Feeds one received packet; the endpoint then calls write().
  void on_packet(const SocketAddress& local, const SocketAddress& remote, std::span<const std::uint8_t> data);
  // If `data` ends with a stateless reset token the other machine gave us, the connection
  // is over (kStatelessReset) and this returns true.
  bool accept_stateless_reset(std::span<const std::uint8_t> data);
  // Writes what QUIC has to send and re-arms the timer.
  void write();
  // Retries the packet the socket refused.
  void on_writable();
  bool blocked() const { return blocked_packet_.has_value(); }

  // Closes with an application code and reason: sends CONNECTION_CLOSE, then lingers
  // briefly to repeat it. Nothing happens if already closed.
  void close(std::uint64_t code, std::string_view reason);
  // Drops the connection at once, sending nothing more (endpoint shut down).
  void abandon();
  // Ends a handshake that cannot succeed (its path is known to be dead), with `reason`
  // as its failure; sends nothing. Nothing happens once the handshake is over.
  void fail(std::string reason);

  // Streams.
  Result<std::shared_ptr<StreamState>> open_stream();  // fails with "blocked" when at the limit
  bool stream_limit_reached() const;
  std::shared_ptr<StreamState> next_incoming_stream();
  void enqueue(StreamState& s);
  // The reader has taken `n` bytes: give the other side credit for as many.
  void consumed(StreamState& s, std::uint64_t n);
  void stop_reading(StreamState& s, std::uint64_t code);
  void reset_stream(StreamState& s, std::uint64_t code);

  // ngtcp2 callbacks land here.
  int on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_extend_max_stream_data(std::int64_t id);
  int on_handshake_completed();
  int on_handshake_confirmed();
  // A path QUIC validated, for a migration or because the other machine moved; logs the change.
  int on_path_validation(const ngtcp2_path* path, const ngtcp2_path* old_path, bool ok);
  int on_stateless_reset() {
    stateless_reset_ = true;
    return 0;
  }
  int on_datagram(std::span<const std::uint8_t> data);
  int on_datagram_lost(std::uint64_t id);
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_verify_peer(gnutls_session_t session);
  ngtcp2_conn* native() { return conn_; }

 private:
  QuicConnection(EndpointCore& ep, Role role, const SocketAddress& local, const SocketAddress& remote);
  void assert_on_strand() const;  // at the entry of the strand-only calls from outside
  Status init_tls(const std::string& client_alpn);
  ngtcp2_path path();
  void handle_error(int rv);
  void set_closed(CloseReason reason);  // records the first reason, fails waiting streams
  // Enters the closing period with `ccerr`, sending CONNECTION_CLOSE.
  void close_with(const ngtcp2_ccerr& ccerr, CloseReason reason);
  void enter_draining(CloseReason reason);
  void linger();  // keeps the connection ids for three PTOs, then finish_closing()
  void arm_timer(ngtcp2_tstamp expiry);
  void on_timer();
  // Sends packets of `segment` bytes each (the last may be shorter); false when the socket
  // is full and they wait in blocked_packet_.
  bool send_packets(const SocketAddress& to, std::span<const std::uint8_t> data, std::size_t segment);
  // write() in parts: the next punch message in a packet of its own (`tried` once it
  // found no room), the next packet of stream data and control frames from the streams
  // waiting to send, and the timer for what is left. Each writes at most one packet into
  // `out`: its size, 0 for nothing to write, ngtcp2's error, or none to go round again.
  class PacketBatch;
  std::optional<ngtcp2_ssize> write_datagram_packet(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::uint8_t* out,
                                                    std::size_t max_size, ngtcp2_tstamp ts, bool& tried);
  std::optional<ngtcp2_ssize> write_stream_packet(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi, std::uint8_t* out,
                                                  std::size_t max_size, ngtcp2_tstamp ts);
  // The first stream in the send queue with bytes or a FIN to send, its vectors and write
  // flags; streams with nothing to send leave the queue. Null when none is left.
  StreamState* next_stream_to_send(ngtcp2_vec* vec, std::size_t* vcnt, std::uint32_t* flags);
  void arm_timer_after_write(ngtcp2_tstamp ts);
  void after_callbacks();  // work that may not run inside ngtcp2's callbacks
  void finish_closing();   // forgets the connection: ids retired, native state freed
  void release();
  void unblock_streams();
  std::shared_ptr<StreamState> find(std::int64_t id);

  EndpointCore& ep_;
  const Role role_;
  Signal* observer_ = nullptr;
  bool holds_incoming_slot_ = false;
  bool holds_handshake_slot_ = false;
  bool dirty_ = false;
  std::vector<std::string> cid_keys_;
  Clock::time_point last_direct_rx_{};
  struct Stall {
    Clock::time_point since;
    std::uint64_t in_flight = 0;
    std::uint64_t window = 0;
    std::uint64_t latest_rtt = 0;
  };
  mutable std::optional<Stall> stall_;  // what send_stalled_since() saw last
  const Clock::time_point created_ = Clock::now();
  const std::uint64_t serial_ = next_serial();
  Clock::time_point last_activity_ = created_;
  sockaddr_storage local_sa_{}, remote_sa_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  SocketAddress remote_;

  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  State state_ = State::kHandshaking;
  MachineId expected_{};  // client: the key dialed
  MachineId remote_id_{};
  std::string alpn_;
  std::string failure_;
  bool reached_another_key_ = false;
  bool stateless_reset_ = false;

  mutable std::mutex reason_mutex_;
  std::optional<CloseReason> close_reason_;

  Timer timer_;
  bool timer_armed_ = false;
  ngtcp2_tstamp armed_expiry_ = 0;
  Signal signal_;
  std::vector<std::uint8_t> close_packet_;  // repeated to packets arriving while closing

  std::map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::int64_t> send_queue_;
  std::vector<std::int64_t> blocked_streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_streams_;
  std::vector<std::int64_t> closed_streams_;
  std::vector<std::int64_t> over_limit_;
  std::uint64_t closed_remote_streams_ = 0;  // not yet given back to the other machine

  struct BlockedPackets {
    std::vector<std::uint8_t> data;
    std::size_t segment = 0;  // the size of each packet but the last
    SocketAddress to;
  };
  std::optional<BlockedPackets> blocked_packet_;

  // Punch messages: received ones wait for the endpoint outside ngtcp2's callbacks; sent
  // ones wait for a packet.
  struct OutgoingDatagram {
    std::uint64_t id = 0;
    std::vector<std::uint8_t> data;
  };
  std::vector<std::vector<std::uint8_t>> punch_in_;
  std::deque<OutgoingDatagram> punch_out_;
  std::uint64_t next_dgram_id_ = 1;
};

}  // namespace quorvane::net::detail
