/*
 * Drives one QUIC connection over ngtcp2 and GnuTLS, from dial or accept to the release of both
 * library objects. Packets enter through on_packet, ngtcp2 calls back into the on_* methods, and
 * after_callbacks then does the work they put off. Outgoing bytes wait in each stream's
 * SendBuffer, with the stream's id in a send queue, until write packs them into packets and arms
 * the timer for the next deadline. The work is confined to the endpoint's strand; a mutex guards
 * just the close reason. On the way to closed, set_closed records the reason and wakes the waiters
 * before the library objects go.
 */
#include "net/quic_connection.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>

#include "net/endpoint_core.h"
#include "net/log.h"
#include "net/relay_transport.h"
#include "net/sockaddr.h"

namespace quorvane::net::detail {

namespace {

// Chunks of one stream offered to ngtcp2 in a single call. A stream with more unsent chunks stays
// at the front of the send queue, and its FIN is held back until a call reaches the last chunk.
constexpr std::size_t kMaxVectors = 16;
// Packets handed to the kernel in one system call at most.
constexpr std::size_t kMaxBatch = 32;

// A closed connection keeps its ids this many PTOs, to answer stray packets.
constexpr int kLingerPtos = 3;

// How late the connection's timer may wake while nothing of ours waits to be sent. The
// nearest deadline is then mostly a delayed ACK, due an eighth of the RTT after a packet
// arrived: microseconds on a LAN, before the application has answered. Waking for it would
// send a bare ACK packet per request and cost the other machine a wake-up to read it;
// a little later, the ACK rides on the answer. Far below the 25 ms ACK delay both sides
// allow for, so the other machine's loss timers are unaffected.
constexpr ngtcp2_duration kTimerSlack = 1'000'000;  // nanoseconds

// The pointer is the one given when conn_ was created and stored in conn_ref_, so the
// QuicConnection must stay at one address for as long as either is in use.
QuicConnection* self(void* user_data) { return static_cast<QuicConnection*>(user_data); }

int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* ud,
                        void*) {
  return self(ud)->on_stream_data(flags, id, data, len);
}
int cb_acked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) {
  return self(ud)->on_acked(id, offset, len);
}
int cb_stream_open(ngtcp2_conn*, int64_t id, void* ud) { return self(ud)->on_stream_open(id); }
int cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) {
  return self(ud)->on_stream_close(flags, id, code);
}
int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) {
  return self(ud)->on_stream_reset(id, code);
}
// The peer now allows more streams from this side, so an opener that open_stream turned away as
// "blocked" can try again.
int cb_extend_max_local_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  self(ud)->signal().notify();
  return 0;
}
int cb_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  return self(ud)->on_extend_max_stream_data(id);
}
int cb_handshake_completed(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); }
int cb_handshake_confirmed(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_confirmed(); }
int cb_path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path, const ngtcp2_path* old_path,
                       ngtcp2_path_validation_result res, void* ud) {
  return self(ud)->on_path_validation(path, old_path, res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
}
int cb_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  return self(ud)->on_stateless_reset();
}
void cb_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randombytes_buf(dest, len); }
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* ud) {
  return self(ud)->on_new_cid(cid, token, len);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) { return self(ud)->on_remove_cid(cid); }
int cb_recv_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* ud) {
  return self(ud)->on_datagram(std::span(data, len));
}
int cb_lost_datagram(ngtcp2_conn*, uint64_t id, void* ud) { return self(ud)->on_datagram_lost(id); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return self(ref->user_data)->native(); }

// GnuTLS calls this during the handshake, and a nonzero result aborts it. The session's pointer is
// the connection reference, which leads back to the connection that knows the expected key.
int verify_peer(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return self(ref->user_data)->on_verify_peer(session);
}

// The ngtcp2_crypto_* helpers reach the connection through conn_ref_ and get_conn, which the
// constructor sets up. The roles differ in how the first Initial packet's keys are set up, and a
// client must also handle a Retry.
ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.handshake_confirmed = cb_handshake_confirmed;
  cb.path_validation = cb_path_validation;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_bidi;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.recv_stateless_reset = cb_stateless_reset;
  cb.recv_datagram = cb_recv_datagram;
  cb.lost_datagram = cb_lost_datagram;
  return cb;
}

const ngtcp2_callbacks kClientCallbacks = make_callbacks(true);
const ngtcp2_callbacks kServerCallbacks = make_callbacks(false);

// len must be at most NGTCP2_MAX_CIDLEN, the capacity of cid.data. The bytes come from libsodium's
// generator, so ids cannot be predicted from earlier ones.
ngtcp2_cid random_cid(std::size_t len) {
  ngtcp2_cid cid;
  cid.datalen = len;
  randombytes_buf(cid.data, len);
  return cid;
}

// QUIC keeps the initiator in the lowest bit of a stream id, 0 for the client and 1 for the
// server. Stream 4 is therefore local to a client and remote to a server, and stream 5 the
// reverse.
bool is_local_stream(std::int64_t id, QuicConnection::Role role) {
  bool server_initiated = (id & 1) != 0;
  return server_initiated == (role == QuicConnection::Role::kServer);
}

}  // namespace

// ---- SendBuffer ----

void SendBuffer::append(std::span<const std::uint8_t> data) {
  Chunk c;
  c.own.assign(data.begin(), data.end());
  // The view points into the chunk's own storage, so a chunk has to be moved, not copied: a copy's
  // view would still refer to the original.
  c.bytes = c.own;
  add(std::move(c));
}

// Queues the string without copying its bytes; the chunk's reference keeps the text alive until
// acknowledge drops the chunk. The view is taken before text is moved from, because the move
// leaves the pointer null. A null pointer adds nothing.
void SendBuffer::append(std::shared_ptr<const std::string> text) {
  if (!text) return;
  Chunk c;
  c.bytes = {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()};
  c.shared = std::move(text);
  add(std::move(c));
}

void SendBuffer::add(Chunk c) {
  if (c.bytes.empty()) return;
  // total_ is an offset in the stream, not the number of bytes held: acknowledge never lowers it.
  // write_stream_packet compares it with sent() to see whether everything has gone out.
  total_ += c.bytes.size();
  chunks_.push_back(std::move(c));
}

// Fills out with up to max pieces that start at the first unsent byte, without marking them sent.
// With base_ 0, chunks of 100 and 50 bytes and sent_ 120, the first chunk is passed over and
// out[0] covers the last 30 bytes of the second. to_end turns false when max cuts the list short,
// which tells the caller not to attach the FIN yet.
std::size_t SendBuffer::unsent(ngtcp2_vec* out, std::size_t max, bool* to_end) const {
  std::size_t n = 0;
  std::uint64_t pos = base_;
  *to_end = true;
  for (const auto& chunk : chunks_) {
    const auto& c = chunk.bytes;
    std::uint64_t end = pos + c.size();
    if (end > sent_) {
      if (n == max) {
        *to_end = false;
        break;
      }
      std::uint64_t skip = sent_ > pos ? sent_ - pos : 0;
      out[n].base = const_cast<std::uint8_t*>(c.data()) + skip;
      out[n].len = c.size() - skip;
      ++n;
    }
    pos = end;
  }
  return n;
}

void SendBuffer::acknowledge(std::uint64_t offset, std::uint64_t length) {
  if (offset > acked_) return;  // never happens: acknowledgements come in order
  // ngtcp2 does not copy stream data and may need it again for a retransmission, so a chunk is
  // freed once it is acknowledged to its last byte. With two sent chunks of 100 bytes, an
  // acknowledgement up to 150 frees the first and sets base_ to 100; the second stays until 200.
  // The clamp keeps acked_ from passing what was sent.
  acked_ = std::max(acked_, std::min(offset + length, sent_));
  while (!chunks_.empty() && base_ + chunks_.front().bytes.size() <= acked_) {
    base_ += chunks_.front().bytes.size();
    chunks_.pop_front();
  }
}

// ---- QuicConnection ----

void QuicConnection::assert_on_strand() const { detail::assert_on_strand(ep_.strand()); }

// Creates no library object yet: dial or accept makes conn_ and then the TLS session, and both
// find their way back through conn_ref_. The timer and the signal are bound to the strand, where
// the rest of the state is used.
QuicConnection::QuicConnection(EndpointCore& ep, Role role, const SocketAddress& local, const SocketAddress& remote)
    : ep_(ep), role_(role), remote_(remote), timer_(ep.strand()), signal_(ep.strand()) {
  local_len_ = to_sockaddr(local, local_sa_);
  remote_len_ = to_sockaddr(remote, remote_sa_);
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
}

QuicConnection::~QuicConnection() { release(); }

// Can be called repeatedly, since both pointers are cleared; finish_closing or abandon may run it
// long before the destructor does. From then on conn_ is null, which is why the methods that use
// conn_ test it first.
void QuicConnection::release() {
  if (conn_ != nullptr) ngtcp2_conn_del(conn_);
  if (session_ != nullptr) gnutls_deinit(session_);
  conn_ = nullptr;
  session_ = nullptr;
  close_packet_.clear();
  close_packet_.shrink_to_fit();
}

ngtcp2_path QuicConnection::path() {
  return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local_sa_), local_len_},
                     {reinterpret_cast<sockaddr*>(&remote_sa_), remote_len_},
                     nullptr};
}

SocketAddress QuicConnection::current_local() const {
  if (conn_ == nullptr) return {};
  auto a = from_sockaddr(ngtcp2_conn_get_path(conn_)->local.addr);
  return a ? *a : SocketAddress{};
}

bool QuicConnection::carries_punch() const {
  if (conn_ == nullptr || state_ != State::kOpen) return false;
  // The peer announces in its transport parameters whether it takes DATAGRAM frames, and a size of
  // 0 means it does not. The pointer is null until those parameters have arrived.
  const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn_);
  return p != nullptr && p->max_datagram_frame_size > 0;
}

// Queues the message for a later write and returns the id under which on_datagram_lost reports it
// if its packet is lost. With eight waiting, the oldest makes way for the new one; ngtcp2 never
// saw it, so no loss is reported for its id.
std::uint64_t QuicConnection::send_punch(std::vector<std::uint8_t> message) {
  assert_on_strand();
  // A few at most wait: a newer message of a kind makes the older one moot anyway.
  constexpr std::size_t kMaxQueued = 8;
  if (punch_out_.size() >= kMaxQueued) punch_out_.pop_front();
  const std::uint64_t id = next_dgram_id_++;
  punch_out_.push_back({id, std::move(message)});
  ep_.mark_dirty(*this);
  return id;
}

// data is valid just for the length of the callback, so the bytes are copied, and after_callbacks
// passes them on once ngtcp2 has returned. With 16 waiting it is the new message that is dropped,
// whereas send_punch drops the oldest.
int QuicConnection::on_datagram(std::span<const std::uint8_t> data) {
  // Punch messages are few and small; anything beyond that is dropped unread.
  constexpr std::size_t kMaxWaiting = 16;
  if (punch_in_.size() < kMaxWaiting) punch_in_.emplace_back(data.begin(), data.end());
  return 0;
}

int QuicConnection::on_datagram_lost(std::uint64_t id) {
  ep_.direct_paths().on_datagram_lost(*this, id);
  return 0;
}

// An immediate migration switches to the new path at once and validates it meanwhile; the other
// kind switches after the path has been validated. Ok means just that the move has begun, and the
// outcome arrives in on_path_validation.
Status QuicConnection::migrate(const SocketAddress& local, const SocketAddress& remote, bool immediate) {
  assert_on_strand();
  if (conn_ == nullptr || state_ != State::kOpen) return Error("the connection is closed");
  sockaddr_storage lsa, rsa;
  socklen_t llen = to_sockaddr(local, lsa), rlen = to_sockaddr(remote, rsa);
  ngtcp2_path p{{reinterpret_cast<sockaddr*>(&lsa), llen}, {reinterpret_cast<sockaddr*>(&rsa), rlen}, nullptr};
  int rv = immediate ? ngtcp2_conn_initiate_immediate_migration(conn_, &p, EndpointCore::now())
                     : ngtcp2_conn_initiate_migration(conn_, &p, EndpointCore::now());
  if (rv != 0) return Error(std::string("cannot move the connection: ") + ngtcp2_strerror(rv));
  ep_.mark_dirty(*this);
  return Ok{};
}

// An idle time of zero or less becomes UINT64_MAX, the value with which ngtcp2 turns keep-alive
// off. Passing 0 milliseconds through would not express that.
void QuicConnection::set_keep_alive(std::chrono::milliseconds idle) {
  if (conn_ == nullptr) return;
  ngtcp2_conn_set_keep_alive_timeout(
      conn_, idle.count() > 0 ? static_cast<ngtcp2_duration>(idle.count()) * NGTCP2_MILLISECONDS : UINT64_MAX);
}

SocketAddress QuicConnection::current_remote() const {
  if (conn_ == nullptr) return remote_;
  const ngtcp2_path* p = ngtcp2_conn_get_path(conn_);
  auto a = from_sockaddr(p->remote.addr);
  return a ? *a : remote_;
}

// Tells since when the congestion window has been full with nothing moving. Each call compares
// bytes in flight, window and latest RTT with the previous snapshot, and a change in one of them
// restarts the clock, since it shows that an acknowledgement or a loss was handled. The start is
// the time of the call that first saw the standstill, so the answer is as exact as the calls are
// frequent. Room in the window clears the snapshot.
std::optional<Clock::time_point> QuicConnection::send_stalled_since() const {
  if (conn_ == nullptr) return std::nullopt;
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  if (info.bytes_in_flight < info.cwnd) {
    stall_.reset();
    return std::nullopt;
  }
  if (!stall_ || stall_->in_flight != info.bytes_in_flight || stall_->window != info.cwnd ||
      stall_->latest_rtt != info.latest_rtt) {
    stall_ = Stall{Clock::now(), info.bytes_in_flight, info.cwnd, info.latest_rtt};
  }
  return stall_->since;
}

double QuicConnection::rtt_ms() const {
  if (conn_ == nullptr) return 0;
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  return static_cast<double>(info.smoothed_rtt) / NGTCP2_MILLISECONDS;
}

// Needs conn_ to exist, since the session is attached to it. A server offers the endpoint's ALPN
// list and ignores client_alpn, which accept leaves empty. session_ is owned from here on and
// freed by release.
Status QuicConnection::init_tls(const std::string& client_alpn) {
  auto s = role_ == Role::kClient ? ep_.tls().client_session(client_alpn, &conn_ref_, verify_peer)
                                  : ep_.tls().server_session(ep_.options().alpns, &conn_ref_, verify_peer);
  if (!s) return s.error();
  session_ = *s;
  ngtcp2_conn_set_tls_native_handle(conn_, session_);
  auto ka = ep_.options().keep_alive;
  if (ka.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn_, ka.count() * NGTCP2_MILLISECONDS);
  return Ok{};
}

// Builds the client side without sending anything; the first packet leaves with a later write.
// expected_ is set before the handshake can start because on_verify_peer compares the peer's key
// with it. On an error the local shared_ptr destroys the half-built object and its destructor
// frees what was made. The source id is registered last, so a failed dial leaves no entry in the
// endpoint pointing at a dead connection.
Result<std::shared_ptr<QuicConnection>> QuicConnection::dial(EndpointCore& ep, const SocketAddress& local,
                                                             const SocketAddress& remote, const MachineId& expected,
                                                             const std::string& alpn) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(ep, Role::kClient, local, remote));
  c->expected_ = expected;
  ngtcp2_cid dcid = random_cid(18);
  ngtcp2_cid scid = random_cid(kCidLength);
  ngtcp2_settings settings = ep.settings();
  ngtcp2_transport_params params = ep.transport_params();
  ngtcp2_path p = c->path();
  int rv = ngtcp2_conn_client_new(&c->conn_, &dcid, &scid, &p, NGTCP2_PROTO_VER_V1, &kClientCallbacks, &settings,
                                  &params, nullptr, c.get());
  if (rv != 0) return Error(std::string("cannot start a connection: ") + ngtcp2_strerror(rv));
  if (auto s = c->init_tls(alpn); !s) return s.error();
  ep.add_cid(scid, c.get());
  return c;
}

Result<std::shared_ptr<QuicConnection>> QuicConnection::accept(EndpointCore& ep, const SocketAddress& local,
                                                               const SocketAddress& remote, const ngtcp2_pkt_hd& hd,
                                                               const ngtcp2_cid* retried_from) {
  std::shared_ptr<QuicConnection> c(new QuicConnection(ep, Role::kServer, local, remote));
  ngtcp2_cid scid = random_cid(kCidLength);
  ngtcp2_settings settings = ep.settings();
  // Incoming handshakes get a time limit of their own in place of the one in the endpoint's common
  // settings; when it expires, on_timer sees NGTCP2_ERR_HANDSHAKE_TIMEOUT.
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(ep.options().incoming_handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  ngtcp2_transport_params params = ep.transport_params();
  params.original_dcid = hd.dcid;
  params.original_dcid_present = 1;
  // The client checks these parameters against what it saw. original_dcid must be the id in its
  // very first Initial, and after a Retry, retry_scid must be the id the Retry gave it, which it
  // now uses as its destination. If either differs, the client aborts the handshake.
  if (retried_from != nullptr) {
    // The client's first Initial got our Retry; this one came back with its token.
    params.original_dcid = *retried_from;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
    settings.tokenlen = hd.tokenlen;
    settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  }
  params.stateless_reset_token_present = 1;
  ep.stateless_reset_token(scid, params.stateless_reset_token);
  ngtcp2_path p = c->path();
  int rv = ngtcp2_conn_server_new(&c->conn_, &hd.scid, &scid, &p, hd.version, &kServerCallbacks, &settings, &params,
                                  nullptr, c.get());
  if (rv != 0) return Error(std::string("cannot accept a connection: ") + ngtcp2_strerror(rv));
  if (auto s = c->init_tls({}); !s) return s.error();
  ep.add_cid(scid, c.get());
  // The client goes on addressing hd.dcid until it has seen a reply carrying scid, so both ids
  // have to lead here or its repeated Initials would not find this connection.
  ep.add_cid(hd.dcid, c.get());
  return c;
}

// Returns a copy taken under the mutex, so a thread outside the strand can ask while set_closed is
// storing the reason.
std::optional<CloseReason> QuicConnection::close_reason() const {
  std::lock_guard lock(reason_mutex_);
  return close_reason_;
}

std::shared_ptr<StreamState> QuicConnection::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

// ---- receiving ----

void QuicConnection::on_packet(const SocketAddress& local, const SocketAddress& remote,
                               std::span<const std::uint8_t> data) {
  assert_on_strand();
  if (conn_ == nullptr) return;
  // While closing, ngtcp2 is no longer consulted: a packet that still arrives shows that the peer
  // may have missed the CONNECTION_CLOSE, so the stored one is sent again. A draining or closed
  // connection answers nothing, as QUIC requires of a draining endpoint.
  if (state_ == State::kClosing) {
    if (!close_packet_.empty()) ep_.send(remote_, close_packet_);
    return;
  }
  if (state_ != State::kHandshaking && state_ != State::kOpen) return;
  sockaddr_storage lsa, rsa;
  socklen_t llen = to_sockaddr(local, lsa), rlen = to_sockaddr(remote, rsa);
  ngtcp2_path p{{reinterpret_cast<sockaddr*>(&lsa), llen}, {reinterpret_cast<sockaddr*>(&rsa), rlen}, nullptr};
  ngtcp2_pkt_info pi{};
  // The callbacks and the error handling call into the endpoint, which may let go of its
  // reference; this one keeps the object alive until the method returns.
  auto keep = shared_from_this();
  int rv = ngtcp2_conn_read_pkt(conn_, &p, &pi, data.data(), data.size(), EndpointCore::now());
  // Just a packet that ngtcp2 processed without error counts as a sign of life on the direct path.
  // Traffic through the relay says nothing about it.
  if (rv == 0 && !RelayTransport::is_relayed(remote)) last_direct_rx_ = Clock::now();
  after_callbacks();
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  ep_.mark_dirty(*this);
}

// Compares the packet's last 16 bytes with the reset tokens of the peer's ids in use. The first
// ngtcp2 call asks for the number of ids and the second fills the vector. sodium_memcmp takes the
// same time wherever the bytes differ, so timing does not reveal how much of a token was guessed.
// A match moves the connection to draining with no packet sent; false tells the caller that the
// packet was no reset for this connection.
bool QuicConnection::accept_stateless_reset(std::span<const std::uint8_t> data) {
  if (conn_ == nullptr || state_ != State::kOpen || data.size() < kMinReset) return false;
  std::size_t n = ngtcp2_conn_get_active_dcid(conn_, nullptr);
  std::vector<ngtcp2_cid_token> ids(n);
  ngtcp2_conn_get_active_dcid(conn_, ids.data());
  const std::uint8_t* tail = data.data() + data.size() - NGTCP2_STATELESS_RESET_TOKENLEN;
  for (const auto& id : ids) {
    if (id.token_present && sodium_memcmp(id.token, tail, NGTCP2_STATELESS_RESET_TOKENLEN) == 0) {
      net_log().debug("connection to {} ended by a stateless reset", to_string(remote_));
      enter_draining({CloseReason::Kind::kStatelessReset, 0, {}});
      return true;
    }
  }
  return false;
}

// Must follow each ngtcp2 call that can run callbacks for received data or timeouts, because those
// callbacks just note this work. Streams over their limit are shut down before closed ones leave
// the map, so that both lists refer to ids still known. The punch messages are moved to a local
// list first, so handling one cannot disturb the loop by adding to punch_in_.
void QuicConnection::after_callbacks() {
  for (auto id : over_limit_) {
    if (conn_ != nullptr) ngtcp2_conn_shutdown_stream_read(conn_, 0, id, 0);
  }
  over_limit_.clear();
  for (auto id : closed_streams_) streams_.erase(id);
  closed_streams_.clear();
  if (!punch_in_.empty()) {
    auto messages = std::move(punch_in_);
    punch_in_.clear();
    for (const auto& m : messages) ep_.direct_paths().on_message(*this, m);
  }
}

int QuicConnection::on_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t len) {
  last_activity_ = Clock::now();
  auto s = find(id);
  bool discard = s == nullptr || s->rx_taken || s->rx_error.has_value();
  // A stream being read whole may hold rx_limit bytes at most: with a limit of 1000 and 900 held,
  // 100 more fit, while 101 end it with an error. Stopping the peer has to wait for
  // after_callbacks, so the id is noted.
  if (!discard && s->rx_reading && s->rx.size() + len > s->rx_limit) {
    s->rx_error = "the stream carried more than " + std::to_string(s->rx_limit) + " bytes";
    s->drop_received();
    over_limit_.push_back(id);
    s->signal.notify();
    discard = true;
  }
  // Returning the credit matters most for the connection's window, which the streams share: bytes
  // dropped without it would shrink that window for good and could in the end stall the other
  // streams.
  if (discard) {  // nobody will read these bytes: give their credit back at once
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  s->rx.insert(s->rx.end(), data, data + len);
  s->rx_total += len;
  // In this mode credit goes back as bytes arrive, so a message larger than the stream window can
  // still come in whole, and rx_limit bounds the memory instead. Otherwise credit is returned
  // through consumed when the bytes are used, and that is what slows the sender down.
  if (s->rx_reading) consumed(*s, len);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->signal.notify();
  return 0;
}

int QuicConnection::on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  if (auto s = find(id)) {
    s->tx.acknowledge(offset, len);
    s->signal.notify();
  }
  return 0;
}

int QuicConnection::on_stream_open(std::int64_t id) {
  // A unidirectional stream gets no StreamState, so find does not know it and on_stream_data
  // discards its bytes and returns their credit. Streams opened here were already registered by
  // open_stream.
  if (!ngtcp2_is_bidi_stream(id) || is_local_stream(id, role_)) return 0;
  auto s = std::make_shared<StreamState>(id, ep_.strand());
  streams_[id] = s;
  last_activity_ = Clock::now();
  incoming_streams_.push_back(s);
  signal_.notify();
  return 0;
}

// Bytes already received stay readable if the end had arrived; without it the reader gets an
// error, since the data may be cut short. The map entry is removed later by after_callbacks, so
// further callbacks of the same ngtcp2 call still find the stream.
int QuicConnection::on_stream_close(std::uint32_t, std::int64_t id, std::uint64_t code) {
  if (auto s = find(id)) {
    s->closed = true;
    if (!s->rx_fin && !s->rx_error && !s->rx_taken) s->rx_error = "the stream closed before its end";
    s->signal.notify();
    closed_streams_.push_back(id);
  }
  if (!is_local_stream(id, role_)) {
    // The other machine may open one more stream for each of its streams that closed.
    // Raised in batches of half the limit, so that not every stream costs a MAX_STREAMS
    // frame and a packet of its own.
    ++closed_remote_streams_;
    // With max_streams 100, the first 49 closings are just counted and the 50th raises the limit
    // by 50 at once. With a limit of 1 or 2, each closing raises it.
    if (closed_remote_streams_ * 2 >= ep_.options().max_streams) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, closed_remote_streams_);
      closed_remote_streams_ = 0;
    }
  }
  return 0;
}

// Even a stream whose end had arrived turns into an error if nobody has taken its data yet. An
// earlier error is kept, and data already taken is left alone. The sending side is not touched.
int QuicConnection::on_stream_reset(std::int64_t id, std::uint64_t code) {
  if (auto s = find(id)) {
    if (!s->rx_error && !s->rx_taken) {
      s->rx_error = "the other machine reset the stream (code " + std::to_string(code) + ")";
      s->drop_received();
    }
    s->signal.notify();
  }
  return 0;
}

// The stream left the send queue when write_stream_packet found its window shut, so it has to be
// queued again here or its remaining bytes would wait for the next check of the blocked list.
int QuicConnection::on_extend_max_stream_data(std::int64_t id) {
  if (auto s = find(id)) enqueue(*s);
  return 0;
}

int QuicConnection::on_handshake_completed() {
  // A server is open as soon as the handshake completes, a client not before
  // on_handshake_confirmed. Each of the two callbacks ignores the other role, so the ALPN and the
  // open state are set at one point per role.
  if (role_ != Role::kServer) return 0;
  alpn_ = selected_alpn(session_);
  state_ = State::kOpen;
  ep_.on_handshake_done(*this);
  return 0;
}

int QuicConnection::on_handshake_confirmed() {
  if (role_ != Role::kClient) return 0;
  alpn_ = selected_alpn(session_);
  state_ = State::kOpen;
  if (observer_ != nullptr) observer_->notify();
  signal_.notify();
  ep_.direct_paths().kick();  // candidates to send
  return 0;
}

// The endpoint has to know the id before the peer can use it, or packets addressed to it would not
// reach this connection. The token is what lets the peer recognize a stateless reset for this id
// later.
int QuicConnection::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len) {
  *cid = random_cid(len);
  ep_.stateless_reset_token(*cid, token);
  ep_.add_cid(*cid, this);
  return 0;
}

int QuicConnection::on_remove_cid(const ngtcp2_cid* cid) {
  ep_.remove_cid(*cid);
  return 0;
}

// Accepts a peer by its key alone. A server takes whichever key is presented and records it as the
// remote id; a client insists on the key it dialed. failure_ holds the readable cause, which
// handle_error prefers to ngtcp2's general text once the aborted handshake surfaces as an error.
int QuicConnection::on_verify_peer(gnutls_session_t session) {
  auto key = peer_key(session);
  if (!key) {
    failure_ = "the other machine presented no Ed25519 key";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (role_ == Role::kClient && *key != expected_) {
    failure_ = "the machine reached has another key than the one dialed";
    reached_another_key_ = true;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  remote_id_ = *key;
  return 0;
}

// ---- closing ----

void QuicConnection::handle_error(int rv) {
  if (rv == NGTCP2_ERR_DRAINING) {
    if (stateless_reset_) {
      enter_draining({CloseReason::Kind::kStatelessReset, 0, {}});
      return;
    }
    // Here the peer closed the connection: its error type separates a close by the application
    // from one by the transport, and code and text are copied out before ngtcp2's state goes away.
    const ngtcp2_ccerr* cc = ngtcp2_conn_get_ccerr(conn_);
    CloseReason r;
    r.kind =
        cc->type == NGTCP2_CCERR_TYPE_APPLICATION ? CloseReason::Kind::kApplication : CloseReason::Kind::kTransport;
    r.code = cc->error_code;
    r.reason.assign(reinterpret_cast<const char*>(cc->reason), cc->reasonlen);
    enter_draining(std::move(r));
    return;
  }
  // ngtcp2 asks for the connection to be dropped or is closing already, so no close packet is
  // written and there is no lingering.
  if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_CLOSING) {
    set_closed({CloseReason::Kind::kTransport, 0, ngtcp2_strerror(rv)});
    finish_closing();
    return;
  }
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  // For a failed handshake the peer is told the TLS alert, such as a bad certificate; other
  // library errors are mapped to a QUIC transport error code.
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr_set_tls_alert(&cc, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&cc, rv, nullptr, 0);
  }
  net_log().debug("connection to {} failed: {}", to_string(remote_), failure_.empty() ? ngtcp2_strerror(rv) : failure_);
  close_with(cc, {CloseReason::Kind::kTransport, cc.error_code, failure_.empty() ? ngtcp2_strerror(rv) : failure_});
}

void QuicConnection::set_closed(CloseReason reason) {
  {
    // The first reason stands, so an error met during closing does not hide the cause. The block
    // ends before close_reason() is called below, because that locks the same mutex and would
    // otherwise deadlock.
    std::lock_guard lock(reason_mutex_);
    if (!close_reason_) close_reason_ = std::move(reason);
  }
  std::string text = "the connection closed: " + close_reason()->text();
  for (auto& [id, s] : streams_) {
    // A reader whose stream already reached its end keeps its data and gets no error. Writers fail
    // unless the stream had closed in full, since nothing more can go out.
    if (!s->rx_fin && !s->rx_error && !s->rx_taken) s->rx_error = text;
    if (!s->tx_error && !s->closed) s->tx_error = text;
    s->signal.notify();
  }
  // A stream can have left streams_ by closing while it still waits to be accepted, and the loop
  // above would miss it.
  for (auto& s : incoming_streams_) s->signal.notify();
  signal_.notify();
  if (observer_ != nullptr) observer_->notify();
  ep_.on_closed(*this);
}

// Has an effect just while handshaking or open, so a handle's destructor may call it after an
// explicit close without replacing the reason or sending a second close packet. The peer sees code
// and reason as an application error.
void QuicConnection::close(std::uint64_t code, std::string_view reason) {
  assert_on_strand();
  if (conn_ == nullptr || (state_ != State::kHandshaking && state_ != State::kOpen)) return;
  ngtcp2_ccerr cc;
  ngtcp2_ccerr_default(&cc);
  ngtcp2_ccerr_set_application_error(&cc, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  close_with(cc, {CloseReason::Kind::kLocal, code, std::string(reason)});
}

// Tells the waiters first, then writes one CONNECTION_CLOSE and keeps it to answer packets that
// arrive while closing. conn_ is tested again after set_closed, which has called the observer and
// the endpoint. If no packet can be written there is nothing to repeat, so the connection finishes
// without lingering. The packet buffer is the endpoint's shared one, so batched packets must have
// left it beforehand.
void QuicConnection::close_with(const ngtcp2_ccerr& cc, CloseReason reason) {
  auto keep = shared_from_this();
  set_closed(std::move(reason));
  if (conn_ == nullptr) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, ep_.packet_buffer(), ep_.packet_buffer_size(), &cc,
                                              EndpointCore::now());
  if (n <= 0) {
    finish_closing();
    return;
  }
  close_packet_.assign(ep_.packet_buffer(), ep_.packet_buffer() + n);
  ep_.send(remote_, close_packet_);
  state_ = State::kClosing;
  linger();
}

// Used when the peer is already gone or closing: nothing is sent, but the ids stay registered for
// the linger time so that late packets still find this connection and are ignored.
void QuicConnection::enter_draining(CloseReason reason) {
  auto keep = shared_from_this();
  set_closed(std::move(reason));
  state_ = State::kDraining;
  linger();
}

// Reuses the connection's timer, and setting it cancels the pending protocol deadline;
// timer_armed_ is cleared because the new wait is not one of arm_timer's. With a PTO of 50 ms the
// ids are kept for 150 ms.
void QuicConnection::linger() {
  auto pto = conn_ != nullptr ? ngtcp2_conn_get_pto(conn_) : 0;
  timer_armed_ = false;
  timer_.expires_after(std::chrono::nanoseconds(kLingerPtos * pto));
  std::weak_ptr<QuicConnection> weak = shared_from_this();
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->finish_closing();
  });
}

// The last step of a normal ending. keep is needed because retire may drop the endpoint's
// reference while this method still has release to run.
void QuicConnection::finish_closing() {
  auto keep = shared_from_this();
  state_ = State::kClosed;
  timer_.cancel();
  ep_.retire(*this);
  release();
}

// Ends the connection at once, with neither a close packet nor a linger time. Unlike
// finish_closing it does not call retire, so removing the connection from the endpoint is left to
// the caller.
void QuicConnection::abandon() {
  assert_on_strand();
  auto keep = shared_from_this();
  set_closed({CloseReason::Kind::kLocal, 0, {}});
  state_ = State::kClosed;
  timer_.cancel();
  release();
}

// Gives up a handshake for a cause found outside QUIC. Once the connection is open it does
// nothing, so a late failure report cannot end a working connection.
void QuicConnection::fail(std::string reason) {
  assert_on_strand();
  if (conn_ == nullptr || state_ != State::kHandshaking) return;
  auto keep = shared_from_this();
  failure_ = std::move(reason);
  set_closed({CloseReason::Kind::kTransport, 0, failure_});
  finish_closing();
}

// ---- timer ----

void QuicConnection::arm_timer(ngtcp2_tstamp expiry) {
  if (conn_ == nullptr || (state_ != State::kHandshaking && state_ != State::kOpen)) return;
  // ngtcp2 reports UINT64_MAX when it has no deadline, and converted to a signed time point that
  // would lie in the past.
  if (expiry == UINT64_MAX) return;
  // A wait that ends no later than needed is kept: an early wake-up is harmless, and
  // re-arming on every packet would cost a system call each time.
  if (timer_armed_ && armed_expiry_ <= expiry) return;
  timer_armed_ = true;
  armed_expiry_ = expiry;
  // ngtcp2's timestamps are nanoseconds of the layer's clock, the timer's own.
  timer_.expires_at(Clock::time_point(std::chrono::nanoseconds(expiry)));
  // The handler holds a weak reference, so a pending wait does not keep the connection alive.
  // Moving the deadline cancels the earlier wait, whose handler then returns on its error code.
  std::weak_ptr<QuicConnection> weak = shared_from_this();
  timer_.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto c = weak.lock()) {
      c->timer_armed_ = false;
      c->on_timer();
    }
  });
}

void QuicConnection::on_timer() {
  if (conn_ == nullptr || (state_ != State::kHandshaking && state_ != State::kOpen)) return;
  auto keep = shared_from_this();
  // Lets ngtcp2 handle whichever deadlines have passed, such as loss detection or a delayed ACK.
  // An early wake-up finds nothing due, and the write at the end arms the timer again from the
  // deadline then in force.
  int rv = ngtcp2_conn_handle_expiry(conn_, EndpointCore::now());
  after_callbacks();
  // QUIC ends an idle connection silently, so no close packet is sent and no ids linger.
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    set_closed({CloseReason::Kind::kIdleTimeout, 0, {}});
    finish_closing();
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    if (failure_.empty()) failure_ = "no answer to the handshake";
    set_closed({CloseReason::Kind::kTransport, 0, failure_});
    finish_closing();
    return;
  }
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  write();
}

// ---- sending ----

void QuicConnection::enqueue(StreamState& s) {
  assert_on_strand();
  last_activity_ = Clock::now();
  // tx_queued keeps an id from standing in the queue twice. It must be cleared wherever the id is
  // popped, or the stream would never be queued again.
  if (s.tx_queued || s.tx_error) return;
  s.tx_queued = true;
  send_queue_.push_back(s.id);
}

// A stream may be blocked by its own window or by the one the whole connection shares. No callback
// here reports growth of the shared window, so write checks the blocked list each time. Streams
// whose own window is still shut stay listed, and those gone from the map are dropped.
void QuicConnection::unblock_streams() {
  if (blocked_streams_.empty() || ngtcp2_conn_get_max_data_left(conn_) == 0) return;
  std::vector<std::int64_t> still;
  for (auto id : blocked_streams_) {
    auto s = find(id);
    if (!s) continue;
    if (ngtcp2_conn_get_max_stream_data_left(conn_, id) > 0) {
      enqueue(*s);
    } else {
      still.push_back(id);
    }
  }
  blocked_streams_ = std::move(still);
}

int QuicConnection::on_path_validation(const ngtcp2_path* path, const ngtcp2_path* old_path, bool ok) {
  // ngtcp2 may pass no old path, which reaches direct_paths as an empty optional.
  auto address = [](const ngtcp2_path* p) -> std::optional<SocketAddress> {
    if (p == nullptr) return std::nullopt;
    return from_sockaddr(p->remote.addr);
  };
  ep_.direct_paths().on_path_validation(*this, address(path), address(old_path), ok);
  return 0;
}

// Returns false just when the socket is full. The packets are then copied, since the shared buffer
// will be reused, and wait for on_writable. Other failures count as sent: QUIC treats such packets
// as lost and repeats what they carried.
bool QuicConnection::send_packets(const SocketAddress& to, std::span<const std::uint8_t> data, std::size_t segment) {
  auto r = data.size() > segment ? ep_.send_segments(to, data, segment) : ep_.send(to, data);
  if (r != DatagramTransport::SendResult::kBlocked) return true;
  blocked_packet_ = BlockedPackets{std::vector<std::uint8_t>(data.begin(), data.end()), segment, to};
  ep_.wait_writable(shared_from_this());
  return false;
}

void QuicConnection::on_writable() {
  assert_on_strand();
  if (!blocked_packet_) return;
  // The packets are taken out before the retry because send_packets stores them again if the
  // socket is still full. New packets are written once these have gone, as write returns early
  // while blocked_packet_ is set.
  auto blocked = std::move(*blocked_packet_);
  blocked_packet_.reset();
  if (conn_ == nullptr) return;
  if (send_packets(blocked.to, blocked.data, blocked.segment)) write();
}

// Packets of one size to one destination go out together in one system call (the last
// may be shorter), up to kMaxBatch of them or as many as the buffer holds.
class QuicConnection::PacketBatch {
 public:
  PacketBatch(QuicConnection& c, std::uint8_t* buf, std::size_t cap, const SocketAddress& to)
      : c_(c), buf_(buf), cap_(cap), to_(to) {}

  // Makes room for one more packet of up to `max_size` bytes at tail(), sending the batch
  // when full; false when the socket refused it.
  bool make_room(std::size_t max_size) {
    // Sending before the next packet is written means that a full socket stops write early,
    // instead of leaving it with a packet it cannot send.
    if (size_ + max_size > cap_ || count_ == kMaxBatch) flush();
    return !blocked_;
  }
  std::uint8_t* tail() { return buf_ + size_; }
  // Takes in the packet of `size` bytes just written at tail(), which QUIC wrote for `to`
  // (the current path, or one being validated). False when the socket is full.
  bool add(std::size_t size, const SocketAddress& to) {
    if (size_ > 0 && (size > segment_ || to != to_)) {  // larger, or elsewhere: it starts a new batch
      flush();
      if (blocked_) return false;  // this packet is lost, as on the wire; QUIC recovers it
      std::memmove(buf_, buf_ + size_, size);
    }
    if (size_ == 0) {
      segment_ = size;
      to_ = to;
    }
    size_ += size;
    ++count_;
    // With a segment size of 1200, packets of 1200, 1200 and 300 bytes go out in one call. The
    // kernel cuts the buffer every 1200 bytes, so nothing may follow the short one.
    if (size < segment_) flush();  // a shorter packet ends its batch
    return !blocked_;
  }
  void flush() {
    if (size_ > 0 && !c_.send_packets(to_, std::span(buf_, size_), segment_)) blocked_ = true;
    size_ = 0;
    count_ = 0;
  }
  bool blocked() const { return blocked_; }

 private:
  QuicConnection& c_;
  std::uint8_t* const buf_;
  const std::size_t cap_;
  SocketAddress to_;
  std::size_t size_ = 0, segment_ = 0, count_ = 0;
  bool blocked_ = false;
};

// Writes packets until ngtcp2 has nothing it may send, the socket fills up or the send quantum is
// used, then arms the timer. It does nothing while refused packets still wait, so at most one
// blocked batch exists and on_writable resumes the work. The same timestamp serves the whole
// round, as the pacing update at its end expects.
void QuicConnection::write() {
  assert_on_strand();
  if (conn_ == nullptr || blocked_packet_ || (state_ != State::kHandshaking && state_ != State::kOpen)) return;
  auto keep = shared_from_this();
  unblock_streams();
  const ngtcp2_tstamp ts = EndpointCore::now();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::size_t max_size = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  // The quantum is what congestion control and pacing allow in one burst: 14400 bytes with packets
  // of 1200 give 12. At least one packet is permitted, or a quantum below one packet would stop
  // all sending.
  const std::size_t max_packets = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(conn_) / max_size, 1);
  PacketBatch batch(*this, ep_.packet_buffer(), ep_.packet_buffer_size(), remote_);
  bool datagram_tried = false;
  std::size_t packets = 0;
  for (;;) {
    if (!batch.make_room(max_size)) break;
    std::optional<ngtcp2_ssize> n;
    if (!punch_out_.empty() && !datagram_tried) {
      n = write_datagram_packet(ps, pi, batch.tail(), max_size, ts, datagram_tried);
    } else {
      n = write_stream_packet(ps, pi, batch.tail(), max_size, ts);
    }
    // No finished packet yet: the data was taken into an open packet, or a stream or message was
    // set aside. The next turn continues with the same tail.
    if (!n) continue;
    if (*n < 0) {
      // The finished packets must leave first, because close_with writes its own packet into the
      // same buffer.
      batch.flush();
      ngtcp2_ccerr cc;
      ngtcp2_ccerr_default(&cc);
      ngtcp2_ccerr_set_liberr(&cc, static_cast<int>(*n), nullptr, 0);
      close_with(cc, {CloseReason::Kind::kTransport, cc.error_code, ngtcp2_strerror(static_cast<int>(*n))});
      return;
    }
    // Nothing to send, or the congestion window or pacing forbids it for now; the timer or the
    // next received packet brings the connection back here.
    if (*n == 0) break;
    auto dest = from_sockaddr(ps.path.remote.addr);
    if (!batch.add(static_cast<std::size_t>(*n), dest ? *dest : remote_)) break;
    if (++packets >= max_packets) break;
  }
  if (!batch.blocked()) batch.flush();
  // This also runs after a blocked batch, so loss and idle deadlines stay in force while the
  // socket is full.
  arm_timer_after_write(ts);
}

// Empty means the loop should go on without a packet. tried stops further attempts in this round:
// write would otherwise offer the same message forever when there is no room for it. A packet can
// be produced although the message was not accepted, and then it carries other frames and still
// has to be sent. Messages come before stream data, so none is offered while a stream packet is
// half filled.
std::optional<ngtcp2_ssize> QuicConnection::write_datagram_packet(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi,
                                                                  std::uint8_t* out, std::size_t max_size,
                                                                  ngtcp2_tstamp ts, bool& tried) {
  // A punch message goes in a packet of its own (with whatever control frames QUIC adds).
  ngtcp2_vec v{punch_out_.front().data.data(), punch_out_.front().data.size()};
  int accepted = 0;
  auto n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, out, max_size, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_NONE,
                                       punch_out_.front().id, &v, 1, ts);
  if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
    punch_out_.pop_front();  // the other machine takes no such frame (or not this large)
    return std::nullopt;
  }
  if (accepted != 0) {
    punch_out_.pop_front();
  } else {
    tried = true;  // no room now: stream data may still go
  }
  if (n == 0) {
    tried = true;
    return std::nullopt;
  }
  return n;
}

// Cleans the queue as it goes: streams that failed, closed or have nothing left are popped, and
// the first one with work stays at the front. A stream with no bytes left still counts as work
// while its FIN is due. The MORE flag lets ngtcp2 leave the packet open for data of further
// streams.
StreamState* QuicConnection::next_stream_to_send(ngtcp2_vec* vec, std::size_t* vcnt, std::uint32_t* flags) {
  while (!send_queue_.empty()) {
    auto found = find(send_queue_.front());
    if (!found || found->tx_error || found->closed) {
      if (found) found->tx_queued = false;
      send_queue_.pop_front();
      continue;
    }
    bool to_end = false;
    *vcnt = found->tx.unsent(vec, kMaxVectors, &to_end);
    bool fin = found->tx_fin && !found->tx_fin_sent && to_end;
    if (*vcnt == 0 && !fin) {
      found->tx_queued = false;
      send_queue_.pop_front();
      continue;
    }
    *flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    return found.get();
  }
  return nullptr;
}

// One call either adds a stream's data to the open packet or finishes the packet. With no stream
// left, id -1 and no MORE flag make ngtcp2 close the packet, together with ACKs and other control
// frames. That last call is needed after NGTCP2_ERR_WRITE_MORE, since ngtcp2 must not be asked for
// anything else while a packet is open.
std::optional<ngtcp2_ssize> QuicConnection::write_stream_packet(ngtcp2_path_storage& ps, ngtcp2_pkt_info& pi,
                                                                std::uint8_t* out, std::size_t max_size,
                                                                ngtcp2_tstamp ts) {
  ngtcp2_vec vec[kMaxVectors];
  std::size_t vcnt = 0;
  std::uint32_t flags = 0;
  StreamState* s = next_stream_to_send(vec, &vcnt, &flags);
  const std::int64_t sid = s != nullptr ? s->id : -1;
  ngtcp2_ssize ndatalen = -1;
  auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, max_size, &ndatalen, flags, sid, vec, vcnt, ts);
  // ndatalen is -1 when no stream frame was written and 0 when a frame carried just the FIN, so 0
  // counts too. The FIN went out just if ngtcp2 took all the offered bytes: with 3000 offered and
  // 1100 taken, sent() stays below total() and the FIN is offered again later.
  if (s != nullptr && ndatalen >= 0) {
    s->tx.mark_sent(static_cast<std::uint64_t>(ndatalen));
    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->tx.sent() == s->tx.total()) {
      s->tx_fin_sent = true;
      s->signal.notify();  // a finish waiting for the end to go out is done
    }
  }
  if (n == NGTCP2_ERR_WRITE_MORE) return std::nullopt;
  // These errors concern one stream, not the connection, and arise just for a real stream id, so s
  // is not null. The stream leaves the queue so that the others can go on; if its window was the
  // cause, it is remembered for unblock_streams.
  if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
    s->tx_queued = false;
    send_queue_.pop_front();
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) blocked_streams_.push_back(s->id);
    return std::nullopt;
  }
  return n;
}

void QuicConnection::arm_timer_after_write(ngtcp2_tstamp ts) {
  // The deadlines as they stand before this round's pacing gap is added. With nothing of
  // ours left to send, the gap only spaces a packet not yet written, and waking for it
  // would cost a timer re-arm and a wake-up per packet; a later write that the gap holds
  // back ends with data still queued, and then the gap is waited for.
  ngtcp2_tstamp unpaced = ngtcp2_conn_get_expiry(conn_);
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  // A deadline 100 microseconds ahead is moved to 1 ms after ts, while one 30 ms ahead is kept as
  // it is. With data or messages still queued, the exact expiry including the pacing gap is used,
  // so sending resumes on time.
  if (send_queue_.empty() && punch_out_.empty()) {
    arm_timer(std::max(unpaced, ts + kTimerSlack));
  } else {
    arm_timer(ngtcp2_conn_get_expiry(conn_));
  }
}

// ---- streams ----

bool QuicConnection::stream_limit_reached() const {
  // A connection whose library object is gone counts as having no stream left.
  return conn_ == nullptr || ngtcp2_conn_get_streams_bidi_left(conn_) == 0;
}

Result<std::shared_ptr<StreamState>> QuicConnection::open_stream() {
  assert_on_strand();
  if (state_ != State::kOpen || conn_ == nullptr) return Error("the connection is closed");
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  // This case is no failure of the connection: the peer's stream limit is used up, and signal_ is
  // notified when it rises. The peer learns of a new stream with the first data sent on it.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Error("blocked");
  if (rv != 0) return Error(std::string("cannot open a stream: ") + ngtcp2_strerror(rv));
  auto s = std::make_shared<StreamState>(id, ep_.strand());
  streams_[id] = s;
  last_activity_ = Clock::now();
  return s;
}

// Hands out remote streams in the order they were opened. Null means none is waiting;
// on_stream_open notifies signal_ when one arrives.
std::shared_ptr<StreamState> QuicConnection::next_incoming_stream() {
  assert_on_strand();
  if (incoming_streams_.empty()) return nullptr;
  auto s = incoming_streams_.front();
  incoming_streams_.pop_front();
  return s;
}

// Returns n bytes of credit to both the stream's window and the connection's. Each received byte
// may be counted once: on_stream_data already does it for streams being read whole and for
// discarded data, so callers must leave those out.
void QuicConnection::consumed(StreamState& s, std::uint64_t n) {
  assert_on_strand();
  if (conn_ == nullptr || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
}

// rx_taken makes on_stream_data discard what still arrives and return its credit. Bytes already
// buffered are dropped without credit, so the caller has to pass them to consumed first, as
// RecvHalf does. Once the end has arrived or the stream has closed, the peer need not be told to
// stop.
void QuicConnection::stop_reading(StreamState& s, std::uint64_t code) {
  assert_on_strand();
  s.rx_taken = true;
  s.drop_received();
  if (conn_ != nullptr && !s.closed && !s.rx_fin) ngtcp2_conn_shutdown_stream_read(conn_, 0, s.id, code);
}

// An earlier error is kept. Setting tx_error also makes next_stream_to_send drop the stream from
// the queue, so its unsent bytes never go out. The caller must call write afterwards to send the
// reset itself.
void QuicConnection::reset_stream(StreamState& s, std::uint64_t code) {
  assert_on_strand();
  if (!s.tx_error) s.tx_error = "the stream was reset by this machine";
  if (conn_ != nullptr && !s.closed) ngtcp2_conn_shutdown_stream_write(conn_, 0, s.id, code);
  // A write waiting for the other machine's window ends now with the reset's error.
  s.signal.notify();
}

}  // namespace quorvane::net::detail
