#include "relay/relay_server.h"

#include <gnutls/gnutls.h>
#include <sodium.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <optional>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "net/relay_frames.h"
#include "relay/log.h"
#include "relay/relay_limits.h"

namespace quorvane::relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using net::MachineId;
using net::relay::FrameType;
using Bytes = std::vector<std::uint8_t>;

namespace {

// One TLS record's worth of plaintext: the most a client gets read per turn, and the
// size the relay fills a record to when several frames wait for one client.
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kWriteChunk = 16 * 1024;
// The most written to one client per turn before the others get theirs.
constexpr std::size_t kWriteTurn = 64 * 1024;
// The largest TLS handshake message a client may send.
constexpr std::size_t kMaxHandshakeMessage = 16 * 1024;
// The kPing payload the relay sends, and the largest kPing it echoes.
constexpr std::size_t kPingPayload = 8;
// How often the relay checks every connection's deadlines, at most; shorter when the
// settings are shorter, so each deadline is kept within a quarter of its length.
constexpr auto kMaxSweepInterval = std::chrono::milliseconds(1000);
constexpr auto kMinSweepInterval = std::chrono::milliseconds(5);
// After accept failed for lack of descriptors or memory, the relay waits this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// TLS 1.3 first; 1.2 for older client libraries (the proof's exporter works with both).
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
constexpr std::string_view kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Machine ids are chosen by clients, so the id table hashes them with a secret key.
struct IdHash {
  std::array<unsigned char, crypto_shorthash_KEYBYTES> key;
  IdHash() { randombytes_buf(key.data(), key.size()); }
  std::size_t operator()(const MachineId& id) const {
    std::uint64_t h = 0;
    crypto_shorthash(reinterpret_cast<unsigned char*>(&h), id.data(), id.size(), key.data());
    return static_cast<std::size_t>(h);
  }
};

Bytes encode(FrameType type, std::span<const std::uint8_t> payload) {
  Bytes f;
  f.reserve(net::relay::kFrameHeaderSize + payload.size());
  net::relay::append_frame(f, type, payload);
  return f;
}

Bytes encode(FrameType type, const MachineId& id, std::span<const std::uint8_t> data) {
  Bytes f;
  f.reserve(net::relay::kFrameHeaderSize + id.size() + data.size());
  net::relay::append_frame(f, type, id, data);
  return f;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class Client;

}  // namespace

// The server's state: the acceptor, the connections and the table of authenticated ids.
// Touched only on `strand`.
struct RelayServer::Hub : std::enable_shared_from_this<RelayServer::Hub> {
  Hub(asio::strand<asio::any_io_executor> s, RelayServerOptions o)
      : strand(std::move(s)), options(std::move(o)), acceptor(strand), accept_timer(strand), sweep_timer(strand) {}
  ~Hub() {
    if (priority) gnutls_priority_deinit(priority);
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }

  void accept();
  void on_accept(const boost::system::error_code& ec, tcp::socket socket);
  void schedule_sweep();
  void shutdown();
  // The client now proves `id`: it takes the id over from any earlier connection.
  void register_id(Client& client);
  // Removes the client's id from the table if it is this client's.
  void unregister_id(Client& client);
  // Forgets a closed client; it is destroyed once its last handler has run.
  void forget(Client& client);
  Client* find(const MachineId& id) const;
  std::uint64_t unix_now() const;

  asio::strand<asio::any_io_executor> strand;
  const RelayServerOptions options;
  tcp::acceptor acceptor;
  asio::steady_timer accept_timer;
  asio::steady_timer sweep_timer;
  Clock::duration sweep_interval = kMaxSweepInterval;
  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  bool stopped = false;

  std::unordered_map<Client*, std::shared_ptr<Client>> clients;  // every open connection, owned here
  std::unordered_map<MachineId, Client*, IdHash> by_id;
  std::map<asio::ip::address, std::size_t> per_ip;  // by connection_group
  std::size_t queued_bytes = 0;                     // in all clients' queues
  std::size_t incomplete_bytes = 0;                 // in all clients' incomplete frames
  AddressDirectory directory{options.directory};
  Clock::time_point next_directory_sweep = Clock::now() + options.directory_sweep;
  // Every read lands here first; one buffer for the whole server, as it runs on one strand.
  std::array<std::uint8_t, kReadChunk> scratch{};
};

namespace {

using Hub = RelayServer::Hub;

// One client connection: TLS on the socket's non-blocking descriptor, driven by
// readiness waits, then the HTTP upgrade, the proof and the frames. Strand only.
//
// GnuTLS reads and writes the descriptor itself (gnutls_transport_set_int) and Asio only
// reports readiness after GNUTLS_E_AGAIN: no second copy of the bytes, no buffers per
// idle client, and pacing a client is simply not asking GnuTLS to read for a while.
class Client : public std::enable_shared_from_this<Client> {
 public:
  enum class Stage {
    kHandshake,  // TLS handshake
    kHead,       // reading the HTTP upgrade request
    kProof,      // challenge sent, waiting for kProof
    kRelaying,   // authenticated: registered by id
    kClosing,    // refused: no more reading, the queued frames are still written
    kLinger,     // everything written and our side shut: waiting for the client to close
    kClosed,
  };

  Client(std::shared_ptr<Hub> hub, tcp::socket socket, asio::ip::address ip, Clock::time_point now)
      : hub_(std::move(hub)),
        socket_(std::move(socket)),
        ip_(std::move(ip)),
        accepted_at_(now),
        last_heard_(now),
        last_write_progress_(now),
        bucket_(hub_->options.read_bytes_per_second, hub_->options.read_burst_bytes, now),
        peer_gone_(hub_->options.peer_gone_interval, hub_->options.peer_gone_per_second),
        publishes_(hub_->options.publishes_per_minute / 60.0, hub_->options.publish_burst, now),
        lookups_(hub_->options.lookups_per_second, hub_->options.lookup_burst, now),
        queue_(hub_->options.queue_bytes, hub_->options.queue_frames) {}
  ~Client() {
    if (session_) gnutls_deinit(session_);
  }

  // Sets up the TLS session and starts the handshake.
  Status begin();
  // Checks the deadlines: authentication, keep-alive and idle, write progress, linger.
  void sweep(Clock::time_point now);
  // Closes at once.
  void close(std::string_view why);
  // Sends kRefused with `reason`, then closes.
  void refuse(std::string_view reason);
  // Queues a frame for this client.
  void send(Bytes frame);

  Stage stage() const { return stage_; }
  const MachineId& id() const { return id_; }
  const asio::ip::address& ip() const { return ip_; }

 private:
  void handshake();
  void on_readable();
  void on_writable();
  void read_some();
  void drain();
  void pace(Clock::time_point now);
  void read_soon();
  void wait_readable();
  void wait_writable();
  void flush_soon();
  void flush();
  void close_after_flush();
  void linger();
  void take(std::span<const std::uint8_t> bytes);
  void take_head(std::span<const std::uint8_t>& bytes);
  void take_frame(const net::relay::FrameView& frame);
  void take_proof(std::span<const std::uint8_t> payload);
  void take_publish(std::span<const std::uint8_t> record);
  void take_lookup(std::span<const std::uint8_t> payload);
  bool output_pending() const { return write_offset_ < writing_.size() || !queue_.empty(); }

  std::shared_ptr<Hub> hub_;
  tcp::socket socket_;
  asio::ip::address ip_;
  gnutls_session_t session_ = nullptr;
  Stage stage_ = Stage::kHandshake;
  MachineId id_{};
  std::array<std::uint8_t, net::relay::kNonceSize> nonce_{};

  Clock::time_point accepted_at_, last_heard_, last_write_progress_, linger_until_;
  bool ping_sent_ = false;
  std::size_t unauthenticated_bytes_ = 0;
  TokenBucket bucket_;
  PeerGoneLimit peer_gone_;
  TokenBucket publishes_;  // kPublish frames, one token each
  TokenBucket lookups_;    // kLookup frames, one token each
  bool lookups_dropped_ = false;

  // Reading: at most one continuation (posted, waiting for readiness or for tokens).
  bool read_scheduled_ = false;
  std::unique_ptr<asio::steady_timer> pace_timer_;  // made when the client first hits its rate
  std::string head_;
  net::relay::FrameReader reader_;
  std::optional<Clock::time_point> frame_begun_;  // while a frame is incomplete: when its first bytes came
  std::size_t incomplete_ = 0;                    // its bytes, as counted in the hub's total

  // Writing: the frames taken for the record being written, and those still queued.
  bool flush_scheduled_ = false;
  bool write_waiting_ = false;
  Bytes writing_;
  std::size_t write_offset_ = 0;
  FrameQueue queue_;
  std::size_t dropped_ = 0;
};

Status Client::begin() {
  int rc = gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  if (rc < 0) {
    session_ = nullptr;
    return Error(std::string("cannot start a TLS session: ") + gnutls_strerror(rc));
  }
  if ((rc = gnutls_priority_set(session_, hub_->priority)) < 0 ||
      (rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, hub_->credentials)) < 0) {
    return Error(std::string("cannot set up the TLS session: ") + gnutls_strerror(rc));
  }
  gnutls_certificate_server_set_request(session_, GNUTLS_CERT_IGNORE);
  gnutls_handshake_set_max_packet_length(session_, kMaxHandshakeMessage);
  boost::system::error_code ec;
  socket_.native_non_blocking(true, ec);
  if (ec) return Error("cannot make the socket non-blocking: " + ec.message());
  socket_.set_option(tcp::no_delay(true), ec);  // frames are batched here; packets should not wait
  gnutls_transport_set_int(session_, socket_.native_handle());
  handshake();
  return Ok{};
}

void Client::handshake() {
  int rc = gnutls_handshake(session_);
  if (rc == GNUTLS_E_SUCCESS) {
    stage_ = Stage::kHead;
    read_soon();
    return;
  }
  if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
    if (gnutls_record_get_direction(session_) == 1) {
      wait_writable();
    } else {
      wait_readable();
    }
    return;
  }
  if (!gnutls_error_is_fatal(rc)) {
    read_soon();
    return;
  }
  close(std::string("TLS handshake failed: ") + gnutls_strerror(rc));
}

void Client::read_soon() {
  if (read_scheduled_ || stage_ == Stage::kClosed) return;
  read_scheduled_ = true;
  asio::post(hub_->strand, [self = shared_from_this()] {
    self->read_scheduled_ = false;
    self->on_readable();
  });
}

void Client::wait_readable() {
  if (read_scheduled_ || stage_ == Stage::kClosed) return;
  read_scheduled_ = true;
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->read_scheduled_ = false;
    if (!ec) self->on_readable();
  });
}

void Client::wait_writable() {
  if (write_waiting_ || stage_ == Stage::kClosed) return;
  write_waiting_ = true;
  socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
    self->write_waiting_ = false;
    if (!ec) self->on_writable();
  });
}

void Client::on_readable() {
  assert(hub_->strand.running_in_this_thread());
  switch (stage_) {
    case Stage::kHandshake:
      handshake();
      break;
    case Stage::kHead:
    case Stage::kProof:
    case Stage::kRelaying:
      read_some();
      break;
    case Stage::kLinger:
      drain();
      break;
    case Stage::kClosing:  // reading resumes never; the refusal is being written
    case Stage::kClosed:
      break;
  }
}

void Client::on_writable() {
  assert(hub_->strand.running_in_this_thread());
  if (stage_ == Stage::kHandshake) {
    handshake();
  } else {
    flush();
  }
}

void Client::pace(Clock::time_point now) {
  if (!pace_timer_) pace_timer_ = std::make_unique<asio::steady_timer>(hub_->strand);
  read_scheduled_ = true;
  pace_timer_->expires_after(bucket_.time_until(kReadChunk, now));
  pace_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    self->read_scheduled_ = false;
    if (!ec) self->on_readable();
  });
}

// One read per turn: then the client goes to the back of the queue, so a client that
// always has data cannot hold up the others.
void Client::read_some() {
  const auto now = Clock::now();
  const std::size_t allowed = std::min(kReadChunk, bucket_.available(now));
  if (allowed == 0) {
    pace(now);
    return;
  }
  const ssize_t n = gnutls_record_recv(session_, hub_->scratch.data(), allowed);
  if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
    wait_readable();
    return;
  }
  if (n == 0) {
    close("the client closed the connection");
    return;
  }
  if (n < 0) {
    if (gnutls_error_is_fatal(static_cast<int>(n))) {
      close(std::string("TLS error: ") + gnutls_strerror(static_cast<int>(n)));
    } else {
      read_soon();
    }
    return;
  }
  bucket_.take(static_cast<std::size_t>(n));
  last_heard_ = now;
  ping_sent_ = false;
  take(std::span<const std::uint8_t>(hub_->scratch.data(), static_cast<std::size_t>(n)));
  if (stage_ == Stage::kHead || stage_ == Stage::kProof || stage_ == Stage::kRelaying) read_soon();
}

void Client::take(std::span<const std::uint8_t> bytes) {
  if (stage_ != Stage::kRelaying) {
    unauthenticated_bytes_ += bytes.size();
    if (unauthenticated_bytes_ > hub_->options.max_unauthenticated_bytes) {
      close("too many bytes before authentication");
      return;
    }
  }
  if (stage_ == Stage::kHead) {
    take_head(bytes);
    if (stage_ != Stage::kProof) return;
  }
  if (bytes.empty() && reader_.buffered() == 0) return;
  reader_.append(bytes);
  while (stage_ == Stage::kProof || stage_ == Stage::kRelaying) {
    auto frame = reader_.next();
    if (!frame) {
      close(frame.error().text);
      return;
    }
    if (!*frame) break;
    take_frame(**frame);
  }
  // An idle client keeps no read buffer.
  if (reader_.buffered() == 0) {
    reader_ = net::relay::FrameReader();
    frame_begun_.reset();
  } else if (!frame_begun_) {
    frame_begun_ = last_heard_;
  }
  hub_->incomplete_bytes = hub_->incomplete_bytes - incomplete_ + reader_.buffered();
  incomplete_ = reader_.buffered();
  // Incomplete frames of all clients together are bounded too, so many clients each
  // holding one cannot make the relay's memory grow for as long as the deadline lets them.
  if (incomplete_ > 0 && hub_->incomplete_bytes > hub_->options.max_incomplete_bytes) {
    close("too many bytes of incomplete frames in the relay");
  }
}

// Collects the upgrade request; on success answers it, sends the challenge and leaves in
// `bytes` what followed the head.
void Client::take_head(std::span<const std::uint8_t>& bytes) {
  const std::size_t before = head_.size();
  head_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto length = net::relay::http_head_length(head_);
  if (!length || *length > net::relay::kMaxHttpHead) {
    if (head_.size() > net::relay::kMaxHttpHead) {
      relay_log().debug("{}: the HTTP head is too long", ip_.to_string());
      send(Bytes(kBadRequest.begin(), kBadRequest.end()));
      close_after_flush();
    }
    bytes = {};
    return;
  }
  auto status = net::relay::check_upgrade_request(std::string_view(head_).substr(0, *length));
  if (!status) {
    relay_log().debug("{}: bad upgrade request: {}", ip_.to_string(), status.error().text);
    send(Bytes(kBadRequest.begin(), kBadRequest.end()));
    close_after_flush();
    bytes = {};
    return;
  }
  bytes = bytes.subspan(*length - before);
  head_ = std::string();

  const std::string response = net::relay::upgrade_response();
  randombytes_buf(nonce_.data(), nonce_.size());
  Bytes out(response.begin(), response.end());
  net::relay::append_frame(out, FrameType::kChallenge, nonce_);
  send(std::move(out));
  stage_ = Stage::kProof;
}

void Client::take_frame(const net::relay::FrameView& frame) {
  const auto type = static_cast<FrameType>(frame.type);
  if (stage_ == Stage::kProof) {
    if (type == FrameType::kProof) take_proof(frame.payload);
    return;  // nothing else counts before the proof
  }
  switch (type) {
    case FrameType::kSend: {
      auto parts = net::relay::split_id(frame.payload);
      if (!parts) return;
      const auto& [dest, packet] = *parts;
      if (Client* to = hub_->find(dest)) {
        if (hub_->options.on_forward) hub_->options.on_forward(packet);
        to->send(encode(FrameType::kReceive, id_, packet));
      } else if (peer_gone_.allow(dest, Clock::now())) {
        send(encode(FrameType::kPeerGone, dest));
      }
      return;
    }
    case FrameType::kPing:
      if (frame.payload.size() <= kPingPayload) send(encode(FrameType::kPong, frame.payload));
      return;
    case FrameType::kPublish:
      take_publish(frame.payload);
      return;
    case FrameType::kLookup:
      take_lookup(frame.payload);
      return;
    default:
      return;  // kPong only shows the client is alive; unknown types are skipped
  }
}

// Only an authenticated client gets here, so the publisher is the id it proved.
void Client::take_publish(std::span<const std::uint8_t> record) {
  if (publishes_.available(Clock::now()) < 1) {
    relay_log().debug("{}: address record refused: too many publishes", ip_.to_string());
    return;
  }
  publishes_.take(1);
  const std::string group = connection_group(ip_).to_string();
  if (auto st = hub_->directory.publish(id_, record, hub_->unix_now(), group); !st) {
    relay_log().debug("{}: address record refused: {}", ip_.to_string(), st.error().text);
  }
}

void Client::take_lookup(std::span<const std::uint8_t> payload) {
  if (payload.size() != std::tuple_size_v<MachineId>) return;
  if (lookups_.available(Clock::now()) < 1) {
    if (!lookups_dropped_) relay_log().debug("{}: too many lookups, not answered", ip_.to_string());
    lookups_dropped_ = true;
    return;
  }
  lookups_.take(1);
  lookups_dropped_ = false;
  MachineId id;
  std::memcpy(id.data(), payload.data(), id.size());
  auto record = hub_->directory.lookup(id, hub_->unix_now());
  send(encode(FrameType::kLookupAnswer, id, record ? *record : std::span<const std::uint8_t>{}));
}

void Client::take_proof(std::span<const std::uint8_t> payload) {
  if (payload.size() != id_.size() + crypto_sign_BYTES) {
    refuse("proof refused");
    return;
  }
  MachineId id;
  std::memcpy(id.data(), payload.data(), id.size());
  std::array<std::uint8_t, net::relay::kExporterSize> exporter{};
  const auto label = net::relay::kExporterLabel;
  int rc = gnutls_prf_rfc5705(session_, label.size(), label.data(), 0, nullptr, exporter.size(),
                              reinterpret_cast<char*>(exporter.data()));
  if (rc < 0) {
    close(std::string("no TLS exporter: ") + gnutls_strerror(rc));
    return;
  }
  const auto message = net::relay::proof_message(nonce_, exporter);
  if (crypto_sign_verify_detached(payload.data() + id.size(), message.data(), message.size(), id.data()) != 0) {
    relay_log().debug("{}: proof refused", ip_.to_string());
    refuse("proof refused");
    return;
  }
  id_ = id;
  stage_ = Stage::kRelaying;
  send(encode(FrameType::kAccepted, {}));
  hub_->register_id(*this);
}

void Client::send(Bytes frame) {
  if (stage_ == Stage::kLinger || stage_ == Stage::kClosed) return;
  if (!output_pending()) last_write_progress_ = Clock::now();
  // The room this queue has within the relay's total: what the others leave.
  const std::size_t others = hub_->queued_bytes - queue_.bytes();
  const std::size_t room = hub_->options.total_queue_bytes > others ? hub_->options.total_queue_bytes - others : 0;
  const std::size_t dropped = queue_.push(std::move(frame), room);
  hub_->queued_bytes = others + queue_.bytes();
  if (dropped) {
    if (dropped_ == 0) relay_log().debug("{}: queue full, dropping the oldest frames", ip_.to_string());
    dropped_ += dropped;
  }
  flush_soon();
}

// Frames queued in one turn leave together, in as few records as they fit in.
void Client::flush_soon() {
  if (flush_scheduled_ || write_waiting_ || stage_ == Stage::kHandshake) return;
  flush_scheduled_ = true;
  asio::post(hub_->strand, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    self->flush();
  });
}

void Client::flush() {
  assert(hub_->strand.running_in_this_thread());
  if (stage_ == Stage::kHandshake || stage_ == Stage::kLinger || stage_ == Stage::kClosed) return;
  std::size_t written = 0;
  while (true) {
    if (write_offset_ == writing_.size()) {
      writing_.clear();
      write_offset_ = 0;
      const std::size_t queued = queue_.bytes();
      queue_.take_into(writing_, kWriteChunk);
      hub_->queued_bytes -= queued - queue_.bytes();
      if (writing_.empty()) {
        writing_.shrink_to_fit();
        if (stage_ == Stage::kClosing) linger();
        return;
      }
    }
    if (written >= kWriteTurn) {
      flush_soon();
      return;
    }
    // After GNUTLS_E_AGAIN the same bytes are offered again, as GnuTLS requires.
    const ssize_t n = gnutls_record_send(session_, writing_.data() + write_offset_, writing_.size() - write_offset_);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      wait_writable();
      return;
    }
    if (n < 0) {
      close(std::string("TLS write failed: ") + gnutls_strerror(static_cast<int>(n)));
      return;
    }
    write_offset_ += static_cast<std::size_t>(n);
    written += static_cast<std::size_t>(n);
    last_write_progress_ = Clock::now();
  }
}

void Client::refuse(std::string_view reason) {
  if (stage_ == Stage::kClosing || stage_ == Stage::kLinger || stage_ == Stage::kClosed) return;
  send(encode(FrameType::kRefused, as_bytes(reason)));
  close_after_flush();
}

// Reads no more; what is queued is still written, then the connection closes.
void Client::close_after_flush() {
  hub_->unregister_id(*this);
  stage_ = Stage::kClosing;
  flush_soon();
}

// Everything is written: say goodbye, then wait a little for the client to close first,
// so that our closing does not reset the connection before it has read the last frame.
void Client::linger() {
  gnutls_bye(session_, GNUTLS_SHUT_WR);  // non-blocking; if the alert does not fit, it is skipped
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  stage_ = Stage::kLinger;
  linger_until_ = Clock::now() + hub_->options.close_linger;
  drain();
}

void Client::drain() {
  const ssize_t n = ::recv(socket_.native_handle(), hub_->scratch.data(), hub_->scratch.size(), MSG_DONTWAIT);
  if (n > 0) {
    read_soon();
  } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    wait_readable();
  } else {
    close("closed after the last frame");
  }
}

void Client::sweep(Clock::time_point now) {
  const auto& o = hub_->options;
  switch (stage_) {
    case Stage::kHandshake:
    case Stage::kHead:
    case Stage::kProof:
      if (now - accepted_at_ >= o.auth_deadline) {
        close("not authenticated in time");
        return;
      }
      break;
    case Stage::kRelaying:
      if (frame_begun_ && now - *frame_begun_ >= o.frame_deadline) {
        close("a frame stayed incomplete");
        return;
      }
      if (now - last_heard_ >= o.idle_timeout) {
        close("idle");
        return;
      }
      if (now - last_heard_ >= o.keep_alive && !ping_sent_) {
        std::array<std::uint8_t, kPingPayload> payload{};
        randombytes_buf(payload.data(), payload.size());
        send(encode(FrameType::kPing, payload));
        ping_sent_ = true;
      }
      break;
    case Stage::kClosing:
      break;
    case Stage::kLinger:
      if (now >= linger_until_) close("closed after the last frame");
      return;
    case Stage::kClosed:
      return;
  }
  if (output_pending() && now - last_write_progress_ >= o.write_timeout) close("writes made no progress");
}

void Client::close(std::string_view why) {
  if (stage_ == Stage::kClosed) return;
  relay_log().debug("{}: closing: {}{}", ip_.to_string(), why,
                    dropped_ ? fmt::format(" ({} frames dropped)", dropped_) : std::string());
  hub_->unregister_id(*this);
  stage_ = Stage::kClosed;
  boost::system::error_code ec;
  socket_.close(ec);
  if (pace_timer_) pace_timer_->cancel();
  writing_ = Bytes();
  hub_->queued_bytes -= queue_.bytes();
  queue_.clear();
  head_ = std::string();
  reader_ = net::relay::FrameReader();
  hub_->incomplete_bytes -= incomplete_;
  incomplete_ = 0;
  hub_->forget(*this);
}

}  // namespace

void RelayServer::Hub::accept() {
  acceptor.async_accept(strand, [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
    self->on_accept(ec, std::move(socket));
  });
}

void RelayServer::Hub::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
  assert(strand.running_in_this_thread());
  if (stopped) return;
  if (ec) {
    if (ec == asio::error::operation_aborted) return;
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
        ec.value() == ENFILE) {
      relay_log().warn("cannot accept a connection: {}", ec.message());
      accept_timer.expires_after(kAcceptRetry);
      accept_timer.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
        if (!e && !self->stopped) self->accept();
      });
      return;
    }
    accept();  // the one connection failed (reset before accept, ...)
    return;
  }
  accept();

  boost::system::error_code e;
  auto remote = socket.remote_endpoint(e);
  if (e) return;
  auto ip = remote.address();
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  const auto group = connection_group(ip);
  if (clients.size() >= options.max_connections) {
    relay_log().debug("{}: refused: {} connections open", ip.to_string(), clients.size());
    return;  // the socket closes here
  }
  auto from_group = per_ip.find(group);
  const std::size_t open_from_group = from_group == per_ip.end() ? 0 : from_group->second;
  if (open_from_group >= options.max_connections_per_ip) {
    relay_log().debug("{}: refused: {} connections from this address", ip.to_string(), open_from_group);
    return;
  }
  auto client = std::make_shared<Client>(shared_from_this(), std::move(socket), ip, Clock::now());
  ++per_ip[group];
  clients.emplace(client.get(), client);
  if (auto started = client->begin(); !started) {
    relay_log().warn("{}: {}", ip.to_string(), started.error().text);
    client->close(started.error().text);
  }
}

void RelayServer::Hub::schedule_sweep() {
  sweep_timer.expires_after(sweep_interval);
  sweep_timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || self->stopped) return;
    const auto now = Clock::now();
    std::vector<std::shared_ptr<Client>> all;
    all.reserve(self->clients.size());
    for (const auto& [_, c] : self->clients) all.push_back(c);
    for (const auto& c : all) c->sweep(now);
    if (now >= self->next_directory_sweep) {
      self->directory.sweep(self->unix_now());
      self->next_directory_sweep = now + self->options.directory_sweep;
    }
    self->schedule_sweep();
  });
}

void RelayServer::Hub::shutdown() {
  if (stopped) return;
  stopped = true;
  boost::system::error_code ec;
  acceptor.close(ec);
  accept_timer.cancel();
  sweep_timer.cancel();
  std::vector<std::shared_ptr<Client>> all;
  for (const auto& [_, c] : clients) all.push_back(c);
  for (const auto& c : all) c->close("the relay is stopping");
}

void RelayServer::Hub::register_id(Client& client) {
  auto [it, inserted] = by_id.try_emplace(client.id(), &client);
  if (inserted) return;
  Client* old = it->second;
  it->second = &client;
  relay_log().debug("{}: replaces the connection from {}", client.ip().to_string(), old->ip().to_string());
  old->refuse("replaced by a newer connection");
}

void RelayServer::Hub::unregister_id(Client& client) {
  if (client.stage() != Client::Stage::kRelaying) return;
  auto it = by_id.find(client.id());
  if (it != by_id.end() && it->second == &client) by_id.erase(it);
}

void RelayServer::Hub::forget(Client& client) {
  auto it = clients.find(&client);
  if (it == clients.end()) return;
  auto owned = std::move(it->second);
  clients.erase(it);
  auto ip = per_ip.find(connection_group(client.ip()));
  if (ip != per_ip.end() && --ip->second == 0) per_ip.erase(ip);
  // The caller may still be inside the client: let it go on a later turn.
  asio::post(strand, [owned = std::move(owned)] {});
}

Client* RelayServer::Hub::find(const MachineId& id) const {
  auto it = by_id.find(id);
  return it == by_id.end() ? nullptr : it->second;
}

std::uint64_t RelayServer::Hub::unix_now() const {
  if (options.unix_now) return options.unix_now();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count()));
}

Result<std::shared_ptr<RelayServer>> RelayServer::start(const asio::any_io_executor& executor,
                                                        RelayServerOptions options) {
  if (sodium_init() < 0) return Error("cannot initialise libsodium");
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.listen, ec);
  if (ec) return Error("not an IP address to listen on: " + options.listen);
  const tcp::endpoint endpoint(address, options.port);
  const std::string where =
      (address.is_v6() ? "[" + options.listen + "]" : options.listen) + ":" + std::to_string(options.port);

  auto hub = std::make_shared<Hub>(asio::make_strand(executor), std::move(options));
  const auto& o = hub->options;
  int rc = gnutls_certificate_allocate_credentials(&hub->credentials);
  if (rc < 0) return Error(std::string("cannot allocate TLS credentials: ") + gnutls_strerror(rc));
  rc = gnutls_certificate_set_x509_key_file(hub->credentials, o.cert_file.c_str(), o.key_file.c_str(),
                                            GNUTLS_X509_FMT_PEM);
  if (rc < 0) {
    return Error("cannot load the certificate " + o.cert_file + " and key " + o.key_file + ": " + gnutls_strerror(rc));
  }
  rc = gnutls_priority_init(&hub->priority, kPriority, nullptr);
  if (rc < 0) return Error(std::string("cannot set the TLS priorities: ") + gnutls_strerror(rc));

  auto& acceptor = hub->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec && address.is_v6() && address.to_v6().is_unspecified()) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("cannot listen on " + where + ": " + ec.message());
  const std::uint16_t port = acceptor.local_endpoint(ec).port();

  auto shortest =
      std::min({o.auth_deadline, o.keep_alive, o.idle_timeout, o.write_timeout, o.close_linger, o.frame_deadline});
  hub->sweep_interval = std::clamp<Clock::duration>(shortest / 4, kMinSweepInterval, kMaxSweepInterval);
  asio::dispatch(hub->strand, [hub] {
    hub->accept();
    hub->schedule_sweep();
  });
  return std::shared_ptr<RelayServer>(new RelayServer(std::move(hub), port));
}

RelayServer::~RelayServer() { stop(); }

void RelayServer::stop() {
  asio::dispatch(hub_->strand, [hub = hub_] { hub->shutdown(); });
}

}  // namespace quorvane::relay
