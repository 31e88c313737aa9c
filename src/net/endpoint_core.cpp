/*
 * Runs the endpoint on one strand: sorts incoming datagrams, admits and dials connections, and
 * keeps the tables they live in. `connections_` owns the connections, while `by_cid_` maps
 * connection ids to them without owning; adopt() and retire() keep the first in step with the
 * direct paths, add_cid() and remove_cid() the second. A packet goes from on_datagram() to its
 * connection or to on_unknown_packet(), which may accept a new one; once its handshake is done it
 * waits in the accept queue for accept(). connect() drives its own attempts until one opens.
 * start() comes before everything else, and close() ends it for good.
 */
#include "net/endpoint_core.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/hex.h"
#include "net/dial_order.h"
#include "net/log.h"
#include "net/relay_transport.h"
#include "net/sockaddr.h"

namespace quorvane::net::detail {

namespace asio = boost::asio;

namespace {

// A stateless reset is always shorter than the packet that caused it, so two endpoints
// that both lost a connection cannot send resets back and forth for ever.
constexpr std::size_t kMinResetTrigger = kMinReset + 1;
constexpr std::size_t kMinInitialSize = 1200;  // smaller long-header packets get no version negotiation
// The largest DATAGRAM frame we take: a full list of IPv6 candidates fits many times.
constexpr std::uint64_t kMaxPunchDatagram = 1200;
constexpr std::uint64_t kActiveConnectionIds = 8;
constexpr std::size_t kAckThreshold = 8;  // ack-eliciting packets received before an immediate ACK

// QUIC carries a TLS alert as the transport error 0x100 + the alert's number.
constexpr std::uint64_t kCryptoErrorBase = 0x100;
// One past the last: an alert is one byte, so its codes run from 0x100 to 0x1ff.
constexpr std::uint64_t kCryptoErrorEnd = 0x200;

// The TLS alerts a handshake between two machines ends with, by number.
enum TlsAlert : std::uint64_t {
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kUnknownCa = 48,
  kAccessDenied = 49,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
};

// `code` must lie in the crypto error range, or the unsigned subtraction wraps. Transport error
// 0x178 is 376, less 256 gives alert 120: the ALPN was not accepted.
std::string alert_text(std::uint64_t code, const std::string& alpn) {
  const std::uint64_t alert = code - kCryptoErrorBase;
  switch (alert) {
    case kNoApplicationProtocol:
      return "the other machine does not accept the protocol \"" + alpn + "\"";
    // With raw public keys the certificate is nothing but the machine's key, so these alerts come
    // down to the same thing for the user.
    case kBadCertificate:
    case kUnsupportedCertificate:
    case kCertificateExpired:
    case kCertificateUnknown:
    case kUnknownCa:
    case kAccessDenied:
    case kCertificateRequired:
      return "the other machine refused this machine's key";
    default:
      return "the handshake failed (TLS alert " + std::to_string(alert) + ")";
  }
}

// What a failed dial attempt says, in the dialer's terms, and whether the machine reached
// had another key than the one dialed.
struct AttemptFailure {
  std::string text;
  bool wrong_key = false;
  bool silent = false;  // the attempt heard nothing before its idle time-out ended it
};

// Prefers the reason the connection itself recorded, the one case that can carry a wrong key, then
// the reason it closed with. Without either the attempt simply had no answer.
AttemptFailure attempt_failure(const QuicConnection& c, const std::string& alpn) {
  if (!c.failure().empty()) return {c.failure(), c.reached_another_key()};
  auto r = c.close_reason();
  if (!r) return {"no answer"};
  // Sets `silent`, which connect() uses to report a time-out when it holds for each failure.
  if (r->kind == CloseReason::Kind::kIdleTimeout) return {r->text(), false, true};
  if (r->kind == CloseReason::Kind::kTransport && r->code >= kCryptoErrorBase && r->code < kCryptoErrorEnd) {
    return {alert_text(r->code, alpn)};
  }
  return {r->text()};
}

}  // namespace

// Machines remembered as found by a lookup, for the status, at most.
constexpr std::size_t kMaxLookupSources = 4096;

// The length is passed along because connection ids are raw bytes that may contain zeros.
std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

EndpointCore::EndpointCore(const Strand& strand, EndpointOptions options, const MachineId& id,
                           std::unique_ptr<TlsIdentity> tls, const std::array<std::uint8_t, 32>& reset_secret)
    : strand_(strand),
      options_(std::move(options)),
      id_(id),
      tls_(std::move(tls)),
      reset_secret_(reset_secret),
      online_signal_(strand),
      accept_signal_(strand),
      reflexive_(std::make_shared<ReflexiveProbe>(
          strand, options_, datagram_sender(),
          [this](const std::optional<SocketAddress>& reflexive, const SocketAddress& guess) {
            // `direct_` is null until start(), which creates it before it starts the probe that
            // calls this.
            direct_->on_mapping(reflexive, guess);
          })) {
  // Fresh at each start, so a Retry token made before a restart no longer verifies; the reset
  // secret, derived from the machine key, does survive one.
  randombytes_buf(token_secret_.data(), token_secret_.size());
}

// Covers a core dropped without close(). After close() `transport_` is still set, so the transport
// must accept being closed a second time.
EndpointCore::~EndpointCore() {
  if (transport_) transport_->close();
  sodium_memzero(reset_secret_.data(), reset_secret_.size());
  sodium_memzero(token_secret_.data(), token_secret_.size());
}

// Wires the parts together in an order that matters: the relay's callbacks and the direct paths
// must be in place before the transport delivers its first datagram, and the reflexive probe needs
// a started transport to send through. Called once, on the binding thread, so whatever touches
// timers is posted to the strand.
void EndpointCore::start(std::unique_ptr<DatagramTransport> transport, RelayTransport* relay) {
  transport_ = std::move(transport);
  // Not owned: with relays in use it points at the same object as `transport_`.
  relay_ = relay;
  local_addresses_ = transport_->local_addresses();
  if (relay_ != nullptr) {
    // `home_online_` follows the connection to the home relay up and down, and wait_online() waits
    // for it. `home_known_` stays set after the first success, so address() goes on naming the
    // relay while it reconnects.
    relay_->on_home_change([this](bool online) {
      home_online_ = online;
      if (online) home_known_ = true;
      online_signal_.notify();
    });
    lookups_ = std::make_unique<AddressLookups>(strand_, options_.relay,
                                                [this](const MachineId& id) { return relay_->lookup(id); });
    relay_->on_lookup_answer([this](const RelayUrl& relay, const MachineId& id, std::span<const std::uint8_t> record) {
      if (lookups_) lookups_->on_answer(relay, id, record);
    });
  }
  direct_ = std::make_shared<DirectPaths>(strand_, options_, datagram_sender(), relay_, local_addresses_);
  // Direct paths start before the transport delivers anything: start() runs on the
  // binding thread, and nothing else may touch them until the strand does.
  if (relay_ != nullptr && options_.direct.enabled) direct_->start();
  transport_->start(*this);
  if (relay_ != nullptr) reflexive_->start(local_addresses_);
  if (relay_ != nullptr && options_.relay.publish_record) {
    // The weak reference lets a core that is dropped before this runs go away, and `closed_`
    // covers a close() that reached the strand first.
    asio::post(strand_, [self = weak_from_this()] {
      if (auto core = self.lock(); core && !core->closed_) {
        core->publish_timer_ = std::make_unique<Timer>(core->strand_);
        // Forced, so the first record goes out at once; the timer then checks for changes.
        core->publish_record(true);
        core->arm_publish();
      }
    });
  }
  // Zero turns the closing of idle connections off.
  if (options_.idle_close.count() > 0) {
    asio::post(strand_, [self = weak_from_this()] {
      if (auto core = self.lock(); core && !core->closed_) {
        core->idle_timer_ = std::make_unique<Timer>(core->strand_);
        core->arm_idle_sweep();
      }
    });
  }
}

void EndpointCore::arm_publish() {
  // The floor of 10 ms keeps a zero setting from making the timer fire without pause.
  publish_timer_->expires_after(std::max(options_.relay.address_check, std::chrono::milliseconds(10)));
  publish_timer_->async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
    auto core = self.lock();
    // close() cancels the timer, which arrives here as an error and ends the chain, since nothing
    // arms it again.
    if (ec || !core || core->closed_) return;
    core->publish_record(false);
    core->arm_publish();
  });
}

// Builds the record this machine would publish now and lets publish_due() decide whether it goes
// out, by comparing its addresses and age with the last one that did.
void EndpointCore::publish_record(bool force) {
  assert_on_strand(strand_);
  if (relay_ == nullptr || closed_) return;
  AddressRecord record;
  record.id = id_;
  record.home_relay = relay_->home().url;
  // The relay's URL is part of the compared set, so a change of home relay counts as a change of
  // address.
  std::set<TransportAddress> addresses{RelayUrl{record.home_relay}};
  // The set's order puts IPv4 first; a record carries the first few.
  for (const auto& a : current_address().addresses) {
    const auto* ip = std::get_if<SocketAddress>(&a);
    // Addresses beyond the limit are left out of the compared set too, so a change among them does
    // not cause a new record.
    if (ip == nullptr || record.direct.size() >= kMaxRecordAddresses) continue;
    record.direct.push_back(*ip);
    addresses.insert(*ip);
  }
  const auto now = Clock::now();
  // A sequence number of 0 means that no record has gone out yet, which forces this one.
  if (!publish_due(force || published_seq_ == 0, addresses != published_addresses_, now - published_at_,
                   options_.relay)) {
    return;
  }
  // The sequence number is the time of making, kept growing when the clock steps back.
  record.seq = std::max(unix_microseconds(), published_seq_ + 1);
  record.expiry = unix_seconds() + static_cast<std::uint64_t>(options_.relay.record_lifetime.count());
  // On failure the published_ fields stay as they were, so the next check still compares with the
  // last record that was sent.
  if (auto st = relay_->publish(record); !st) {
    net_log().warn("cannot publish this machine's address record: {}", st.error().text);
    return;
  }
  net_log().debug("address record {} published: home relay {}, {} direct address(es)", record.seq,
                  record.home_relay, record.direct.size());
  // The next number is built on this one: with 1000 stored and the clock back at 900, max(900,
  // 1001) gives 1001.
  published_seq_ = record.seq;
  published_at_ = now;
  published_addresses_ = std::move(addresses);
}

void EndpointCore::arm_idle_sweep() {
  // A sweep every quarter of the limit means a connection goes at most about a quarter late: with
  // a limit of 60 s, between 60 and 75 s after its last activity.
  idle_timer_->expires_after(std::max(options_.idle_close / 4, std::chrono::milliseconds(10)));
  idle_timer_->async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
    auto core = self.lock();
    if (ec || !core || core->closed_) return;
    core->close_idle();
    core->arm_idle_sweep();
  });
}

// Closes open connections without streams whose last activity lies `idle_close` or more back. They
// are gathered first, so that closing one cannot change `connections_` under the loop.
void EndpointCore::close_idle() {
  const auto before = Clock::now() - options_.idle_close;
  std::vector<std::shared_ptr<QuicConnection>> idle;
  for (const auto& [p, c] : connections_) {
    if (c->state() == QuicConnection::State::kOpen && !c->has_streams() && c->last_activity() <= before) {
      idle.push_back(c);
    }
  }
  for (auto& c : idle) {
    net_log().debug("connection with {} closed after carrying nothing for {} ms", to_string(c->current_remote()),
                    options_.idle_close.count());
    c->close(0, "idle");
  }
}

// Picks one open incoming connection to close in favour of a newcomer and returns whether it found
// one. Handshakes and dialed connections are not considered. If machine A holds three and B one,
// A's least recently active goes, even with streams in flight; if both hold three, the least
// recently active of the six.
bool EndpointCore::make_room() {
  std::map<MachineId, std::size_t> held;
  std::vector<QuicConnection*> open;
  for (const auto& [p, c] : connections_) {
    if (c->role() != QuicConnection::Role::kServer || !c->holds_incoming_slot() ||
        c->state() != QuicConnection::State::kOpen) {
      continue;
    }
    ++held[c->remote_id()];
    open.push_back(c.get());
  }
  // The machine holding the most gives up its least recently active connection; with one
  // each, the least recently active connection without a stream in flight goes.
  QuicConnection* pick = nullptr;
  std::size_t most = 0;
  for (auto* c : open) {
    const std::size_t n = held[c->remote_id()];
    // `pick` is set before it is read: `most` starts at 0 and each count is at least 1, so the
    // first connection takes the left-hand branch.
    if (n > most || (n == most && c->last_activity() < pick->last_activity())) {
      most = n;
      pick = c;
    }
  }
  // No machine holds more than one, so the choice starts over among connections without streams:
  // nobody's sole connection is cut while it is in use.
  if (pick != nullptr && most <= 1) {
    pick = nullptr;
    for (auto* c : open) {
      if (!c->has_streams() && (pick == nullptr || c->last_activity() < pick->last_activity())) pick = c;
    }
  }
  // Nothing can be given up, and the caller drops the newcomer instead.
  if (pick == nullptr) return false;
  net_log().debug("incoming connection from {} closed to make room for a new one", to_string(pick->current_remote()));
  // The shared pointer keeps the connection alive through close(), which may take it out of the
  // table.
  pick->shared_from_this()->close(0, "too many connections");
  return true;
}

// Closes the least recently active incoming connections of `machine` beyond its share, whether or
// not they have streams. With a share of 4 and 6 open, the first 2 in order of last activity go.
void EndpointCore::enforce_machine_share(const MachineId& machine) {
  if (closed_) return;
  std::vector<std::shared_ptr<QuicConnection>> mine;
  for (const auto& [p, c] : connections_) {
    if (c->role() == QuicConnection::Role::kServer && c->holds_incoming_slot() &&
        c->state() == QuicConnection::State::kOpen && c->remote_id() == machine) {
      mine.push_back(c);
    }
  }
  if (mine.size() <= options_.max_incoming_per_machine) return;
  std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) { return a->last_activity() < b->last_activity(); });
  const std::size_t extra = mine.size() - options_.max_incoming_per_machine;
  for (std::size_t i = 0; i < extra; ++i) {
    net_log().debug("incoming connection from {} closed: that machine holds {} already",
                    to_string(mine[i]->current_remote()), options_.max_incoming_per_machine);
    mine[i]->close(0, "too many connections from this machine");
  }
}

// Looks at `transport_` at each call rather than once, because the constructor already hands a
// sender out before start() sets the transport.
DirectPaths::Send EndpointCore::datagram_sender() {
  return [this](const SocketAddress& to, std::span<const std::uint8_t> data) {
    if (transport_) transport_->send(to, data);
  };
}

void EndpointCore::on_stun(const SocketAddress& local, const SocketAddress& remote,
                           std::span<const std::uint8_t> data) {
  // A request is answered first, and just an answered one counts as a sign of the other machine's
  // punch.
  if (auto request = stun::read_binding_request(data)) {
    if (reflexive_->answer(remote, *request, data.size())) direct_->on_probe_from(remote);
    return;
  }
  auto response = stun::read_binding_response(data);
  if (!response) return;
  // The reflexive probe gets the first look and claims responses to its own requests; what it
  // leaves may answer a punch.
  if (reflexive_->take_response(remote, response->first, response->second)) return;
  direct_->on_probe_answer(local, remote, response->first);
}

// The home relay is the first one configured. `home_known_` becomes true only through a relay's
// callback, so the list is not empty here.
std::optional<RelayUrl> EndpointCore::home_relay() const {
  if (!home_known_) return std::nullopt;
  return options_.relay.relays.front();
}

// The clock given to ngtcp2 throughout. Retry tokens are made and verified with it as well, so
// their age is measured on one time line.
ngtcp2_tstamp EndpointCore::now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

ngtcp2_settings EndpointCore::settings() const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now();
  s.max_window = options_.max_connection_window;
  s.max_stream_window = options_.max_stream_window;
  // The options count milliseconds and ngtcp2 nanoseconds: 10,000 ms becomes 10,000,000,000.
  s.handshake_timeout = static_cast<ngtcp2_duration>(options_.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  // An acknowledgement for every few packets rather than every second one: half the
  // datagrams of a bulk transfer were bare ACKs. Timely ACKs still follow max_ack_delay.
  s.ack_thresh = kAckThreshold;
  return s;
}

ngtcp2_transport_params EndpointCore::transport_params() const {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = options_.stream_window;
  p.initial_max_stream_data_bidi_remote = options_.stream_window;
  // Zero data and, below, zero streams: the other machine cannot open unidirectional streams.
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = options_.connection_window;
  p.initial_max_streams_bidi = options_.max_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(options_.idle_timeout.count()) * NGTCP2_MILLISECONDS;
  // Punch messages travel in DATAGRAM frames; spare connection ids let a connection move
  // between the relay and direct paths more than once without waiting for new ones.
  p.max_datagram_frame_size = kMaxPunchDatagram;
  p.active_connection_id_limit = kActiveConnectionIds;
  return p;
}

PathStatus EndpointCore::path_status(const QuicConnection& c) const {
  assert_on_strand(strand_);
  PathStatus s;
  s.remote = c.remote_id();
  s.alpn = c.alpn();
  auto remote = c.current_remote();
  auto relay = relay_ != nullptr ? relay_->relay_of(remote) : std::nullopt;
  // A path is direct only when the relay transport does not recognise the address and it is not of
  // the relayed form either. A relayed address whose relay is not found thus still counts as
  // relayed and is shown as it stands.
  s.direct = !relay && !RelayTransport::is_relayed(remote);
  s.address = relay ? relay->url : to_string(remote);
  s.rtt_ms = c.rtt_ms();
  s.last_punch_failure = direct_->last_failure(c);
  if (auto it = lookup_sources_.find(s.remote); it != lookup_sources_.end()) {
    s.by_lookup = true;
    // The stored sequence number is the record's time of making in microseconds, so 1,500,000 less
    // than now is an age of 1.5 s. The floor of zero covers a maker whose clock runs ahead of this
    // one.
    const double made = static_cast<double>(it->second) / 1e6;
    s.record_age_s = std::max(0.0, static_cast<double>(unix_microseconds()) / 1e6 - made);
  }
  return s;
}

std::vector<PathStatus> EndpointCore::status() const {
  assert_on_strand(strand_);
  std::vector<PathStatus> out;
  if (closed_) return out;
  for (const auto& [p, c] : connections_) {
    if (c->state() == QuicConnection::State::kOpen) out.push_back(path_status(*c));
  }
  return out;
}

// ---- the datagram path ----

void EndpointCore::on_datagram(const SocketAddress& local, const SocketAddress& remote,
                               std::span<const std::uint8_t> data) {
  // STUN, punch messages and QUIC share one path and are told apart here by shape, in this order;
  // what remains is matched to a connection by its destination connection id.
  assert_on_strand(strand_);
  if (data.empty()) return;  // ngtcp2 asserts on an empty packet
  if (stun::looks_like_stun(data)) {
    // A probe tells something about a direct path, so one that came through a relay is dropped, as
    // are those after close.
    if (!closed_ && !RelayTransport::is_relayed(remote)) on_stun(local, remote, data);
    return;
  }
  if (data.size() == 1 && RelayTransport::is_relayed(remote)) {
    // Too short for QUIC: the other machine telling us, through the relay, that it lost
    // the direct path. The relay vouches for who sent it.
    if (auto m = decode(data); m && std::holds_alternative<DirectLost>(*m)) direct_->on_direct_lost(remote);
    return;
  }
  ngtcp2_version_cid vc;
  // A short header does not state the length of its connection id, so the parser has to be told
  // the length this endpoint gives its own.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!closed_) send_version_negotiation(remote, vc, data.size());
    return;
  }
  if (rv != 0) return;
  auto it = by_cid_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it == by_cid_.end()) {
    on_unknown_packet(local, remote, data, vc);
    return;
  }
  auto c = it->second->shared_from_this();  // on_packet may retire it
  c->on_packet(local, remote, data);
  // A machine that talks to us through a relay on an open connection keeps its relayed
  // address like one we dialed.
  if (relay_ != nullptr && RelayTransport::is_relayed(remote) && c->state() == QuicConnection::State::kOpen) {
    relay_->confirm(remote);
  }
}

// Decides what becomes of a packet that matches no connection id: a stateless reset for a short
// header, and for a first packet either a Retry, a new connection or silence. The checks run from
// cheap to costly, and state is created after the last of them.
void EndpointCore::on_unknown_packet(const SocketAddress& local, const SocketAddress& remote,
                                     std::span<const std::uint8_t> data, const ngtcp2_version_cid& vc) {
  if (vc.version == 0) {  // a short-header packet for a connection we do not know
    // It may be a stateless reset from a peer that lost our connection: those carry no
    // connection id of ours, only the token the peer gave us for one.
    for (auto& [p, c] : connections_) {
      // The address is compared first, so a token is tried just against connections with that very
      // peer.
      if (c->current_remote() == remote && c->accept_stateless_reset(data)) return;
    }
    send_stateless_reset(remote, std::span(vc.dcid, vc.dcidlen), data.size());
    return;
  }
  if (closed_) return;
  ngtcp2_pkt_hd hd;
  // ngtcp2 refuses what cannot open a connection, and the packet is dropped without an answer.
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  // An Initial carrying the token of our Retry comes from an address that can receive.
  std::optional<ngtcp2_cid> retried_from;
  // The first byte tells a Retry token from other kinds. An Initial with another kind is treated
  // as if it had none and may be sent a Retry.
  if (hd.type == NGTCP2_PKT_INITIAL && hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    sockaddr_storage rsa;
    const socklen_t rlen = to_sockaddr(remote, rsa);
    ngtcp2_cid odcid;
    // The token is checked against the sender's address, the version, the connection id our Retry
    // chose and its age. It gives back the id the client first used, which the handshake must
    // repeat to the client.
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token, hd.tokenlen, token_secret_.data(), token_secret_.size(), hd.version,
            reinterpret_cast<const ngtcp2_sockaddr*>(&rsa), rlen, &hd.dcid,
            static_cast<ngtcp2_duration>(options_.retry_token_lifetime.count()) * NGTCP2_MILLISECONDS, now()) != 0) {
      net_log().debug("dropped a connection attempt from {}: its address-validation token is not good",
                      to_string(remote));
      return;
    }
    retried_from = odcid;
  }
  // Below this number a newcomer is spared the extra round trip. With a threshold of 50, the 50th
  // concurrent handshake starts at once and the next one must first prove its address.
  if (!retried_from && hd.type == NGTCP2_PKT_INITIAL && incoming_handshakes_ >= options_.retry_from_handshakes) {
    send_retry(remote, hd, data.size());
    return;
  }
  if (handshakes_from(remote) >= options_.max_incoming_handshakes_per_address) {
    net_log().debug("dropped a connection attempt from {}: {} handshakes from that address are under way",
                    to_string(remote), options_.max_incoming_handshakes_per_address);
    return;
  }
  if (incoming_handshakes_ >= options_.max_incoming_handshakes && !end_oldest_handshake()) {
    net_log().debug("dropped a connection attempt from {}: at the limit of incoming handshakes", to_string(remote));
    return;
  }
  if (incoming_connections_ >= options_.max_incoming_connections && !make_room()) {
    net_log().debug("dropped a connection attempt from {}: at the limit of incoming connections", to_string(remote));
    return;
  }
  // Ending a handshake or closing a connection above lowers these counters only through
  // on_closed(), which need not have run yet. If there is still no slot, the packet is dropped,
  // and the client's retransmission may find one.
  if (incoming_handshakes_ >= options_.max_incoming_handshakes ||
      incoming_connections_ >= options_.max_incoming_connections) {
    return;
  }
  auto c = QuicConnection::accept(*this, local, remote, hd, retried_from ? &*retried_from : nullptr);
  if (!c) {
    net_log().debug("cannot accept a connection from {}: {}", to_string(remote), c.error().text);
    return;
  }
  auto conn = *c;
  // The connection is in the table and its slots are counted before it sees the packet, because
  // processing can already end it; on_closed() would otherwise give back slots that had not been
  // counted.
  adopt(conn, local, remote);
  conn->take_incoming_slots();
  ++incoming_connections_;
  ++incoming_handshakes_;
  conn->on_packet(local, remote, data);
}

void EndpointCore::send_retry(const SocketAddress& remote, const ngtcp2_pkt_hd& hd, std::size_t incoming_size) {
  // A Retry is far smaller than the Initial that caused it (at least 1,200 bytes), so it
  // cannot amplify a flood with forged source addresses.
  if (incoming_size < kMinInitialSize) return;
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  // The client addresses its next Initial to this id, which is how it comes back as `hd.dcid` when
  // the token is verified. Nothing about the attempt is stored here: the token carries it.
  randombytes_buf(scid.data, scid.datalen);
  sockaddr_storage rsa;
  const socklen_t rlen = to_sockaddr(remote, rsa);
  std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenlen = ngtcp2_crypto_generate_retry_token(token, token_secret_.data(), token_secret_.size(), hd.version,
                                                     reinterpret_cast<const ngtcp2_sockaddr*>(&rsa), rlen, &scid,
                                                     &hd.dcid, now());
  // Without a token nothing is sent; the client repeats its Initial by itself.
  if (tokenlen < 0) return;
  auto n = ngtcp2_crypto_write_retry(packet_buffer(), packet_buffer_size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                     token, static_cast<std::size_t>(tokenlen));
  if (n > 0) send(remote, std::span(packet_buffer(), static_cast<std::size_t>(n)));
}

// Counts handshakes by address without the port, so one host using many source ports still meets
// the per-address limit.
std::size_t EndpointCore::handshakes_from(const SocketAddress& remote) const {
  std::size_t n = 0;
  for (const auto& [p, c] : connections_) {
    if (!c->holds_handshake_slot()) continue;
    const SocketAddress& a = c->remote_address();
    if (a.family == remote.family && a.bytes == remote.bytes) ++n;
  }
  return n;
}

// Ends the incoming handshake that has been under way longest. Dialed ones hold no such slot and
// are left alone. False when there is none.
bool EndpointCore::end_oldest_handshake() {
  std::shared_ptr<QuicConnection> oldest;
  for (const auto& [p, c] : connections_) {
    if (c->holds_handshake_slot() && (!oldest || c->created() < oldest->created())) oldest = c;
  }
  if (!oldest) return false;
  net_log().debug("incoming handshake from {} ended to make room for a new one", to_string(oldest->remote_address()));
  oldest->fail("ended to make room for a newer handshake");
  return true;
}

// Lets the connections marked during a batch of datagrams write once each after it, so one packet
// can acknowledge several. The list is taken out first, because a write may mark connections
// again.
void EndpointCore::on_batch_end() {
  auto dirty = std::move(dirty_);
  dirty_.clear();
  for (auto& c : dirty) {
    // Cleared before writing, so that a mark set during write() queues the connection for the next
    // batch.
    c->clear_dirty();
    c->write();
  }
}

void EndpointCore::mark_dirty(QuicConnection& c) {
  assert_on_strand(strand_);
  // The connection's own flag keeps it from being queued twice; on_batch_end() resets it.
  if (c.mark_dirty()) dirty_.push_back(c.shared_from_this());
}

void EndpointCore::on_writable() {
  // Taken out first: a connection that finds the socket full again calls wait_writable() and has
  // to land in a new list, not in the one being walked.
  auto blocked = std::move(blocked_);
  blocked_.clear();
  for (auto& c : blocked) c->on_writable();
}

void EndpointCore::on_unreachable(const SocketAddress& remote, const std::string& reason) {
  // Only dials give up: an open connection may still hear from the machine later.
  std::vector<std::shared_ptr<QuicConnection>> dead;
  for (auto& [p, c] : connections_) {
    // An attempt has an observer while connect() waits on it, which tells dials from other
    // connections. Failing it lets connect() go on to the next address without waiting for the
    // handshake time-out.
    if (c->has_dial_observer() && c->role() == QuicConnection::Role::kClient &&
        c->state() == QuicConnection::State::kHandshaking && c->remote_address() == remote) {
      dead.push_back(c);
    }
  }
  for (auto& c : dead) {
    net_log().debug("dial attempt at {} given up: {}", to_string(remote), reason);
    c->fail(reason);
  }
}

void EndpointCore::wait_writable(const std::shared_ptr<QuicConnection>& c) { blocked_.push_back(c); }

DatagramTransport::SendResult EndpointCore::send(const SocketAddress& remote, std::span<const std::uint8_t> data) {
  if (!transport_) return DatagramTransport::SendResult::kFailed;
  return transport_->send(remote, data);
}

DatagramTransport::SendResult EndpointCore::send_segments(const SocketAddress& remote,
                                                          std::span<const std::uint8_t> data, std::size_t segment) {
  if (!transport_) return DatagramTransport::SendResult::kFailed;
  return transport_->send_segments(remote, data, segment);
}

// Computed from the id and the secret alone, so a token for a connection this endpoint no longer
// knows comes out the same as the one given to the peer back then.
void EndpointCore::stateless_reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid);
}

void EndpointCore::send_stateless_reset(const SocketAddress& remote, std::span<const std::uint8_t> dcid,
                                        std::size_t incoming_size) {
  // The token is derived from the id in the packet, so an id of another length cannot be one of
  // ours.
  if (incoming_size < kMinResetTrigger || dcid.size() != kCidLength) return;
  auto t = Clock::now();
  // A fixed window of one second bounds how many resets stray or forged packets can draw from us.
  if (t - reset_window_start_ >= std::chrono::seconds(1)) {
    reset_window_start_ = t;
    resets_in_window_ = 0;
  }
  if (resets_in_window_ >= options_.stateless_resets_per_second) return;
  ++resets_in_window_;

  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
  std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  stateless_reset_token(cid, token);
  // One byte shorter than what triggered it, so two endpoints cannot loop on resets.
  std::size_t randlen = std::min<std::size_t>(incoming_size - 1, 1200) - NGTCP2_STATELESS_RESET_TOKENLEN;
  // A 100-byte packet gives 99 - 16 = 83 random bytes, so the reset is 99 bytes long; one of 1,400
  // bytes is capped at 1,200 and gives 1,184.
  std::vector<std::uint8_t> rand(randlen);
  randombytes_buf(rand.data(), rand.size());
  auto n = ngtcp2_pkt_write_stateless_reset(packet_buffer(), packet_buffer_size(), token, rand.data(), rand.size());
  if (n > 0) send(remote, std::span(packet_buffer(), static_cast<std::size_t>(n)));
}

void EndpointCore::send_version_negotiation(const SocketAddress& remote, const ngtcp2_version_cid& vc,
                                            std::size_t incoming_size) {
  // The answer is far smaller than this, so a forged source address gains no amplification.
  if (incoming_size < kMinInitialSize) return;
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused;
  randombytes_buf(&unused, 1);
  // The ids go back swapped: the sender's source id becomes the destination, by which it
  // recognises the answer.
  auto n = ngtcp2_pkt_write_version_negotiation(packet_buffer(), packet_buffer_size(), unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send(remote, std::span(packet_buffer(), static_cast<std::size_t>(n)));
}

// ---- the connection table ----

void EndpointCore::add_cid(const ngtcp2_cid& cid, QuicConnection* c) {
  assert_on_strand(strand_);
  auto key = cid_key(cid.data, cid.datalen);
  by_cid_[key] = c;
  // The connection keeps the key as well, so retire() can remove its entries without searching the
  // whole map.
  c->add_cid_key(std::move(key));
}

void EndpointCore::remove_cid(const ngtcp2_cid& cid) {
  auto key = cid_key(cid.data, cid.datalen);
  auto it = by_cid_.find(key);
  if (it == by_cid_.end()) return;
  it->second->remove_cid_key(key);
  by_cid_.erase(it);
}

void EndpointCore::on_handshake_done(QuicConnection& c) {
  // The slot can be given back once; on_closed() asks again later, and the counter still falls a
  // single time.
  if (c.give_back_handshake_slot()) --incoming_handshakes_;
  if (closed_) return;
  if (relay_ != nullptr && RelayTransport::is_relayed(c.current_remote())) relay_->confirm(c.current_remote());
  // Closing other connections waits for a handler of its own: this runs inside ngtcp2's
  // processing of a packet.
  asio::post(strand_, [self = weak_from_this(), machine = c.remote_id()] {
    if (auto core = self.lock()) core->enforce_machine_share(machine);
  });
  // The queue holds a reference, and the connection may close while it waits there; accept() sorts
  // those out.
  accept_queue_.push_back(c.shared_from_this());
  accept_signal_.notify();
  direct_->kick();  // candidates to send
}

void EndpointCore::on_closed(QuicConnection& c) {
  if (c.give_back_handshake_slot()) --incoming_handshakes_;
  if (c.give_back_incoming_slot()) --incoming_connections_;
}

void EndpointCore::adopt(const std::shared_ptr<QuicConnection>& c, const SocketAddress& local,
                         const SocketAddress& remote) {
  connections_[c.get()] = c;
  direct_->adopt(*c, local, remote);
}

// Removes the connection from the direct paths, the id map and the table. It can be the end of
// `c`, so nothing may use `c` after the last line unless the caller holds a reference.
void EndpointCore::retire(QuicConnection& c) {
  assert_on_strand(strand_);
  direct_->retire(c);
  for (const auto& key : c.take_cid_keys()) {
    auto it = by_cid_.find(key);
    // add_cid() overwrites an entry for the same id, so one that now belongs to another connection
    // is left in place.
    if (it != by_cid_.end() && it->second == &c) by_cid_.erase(it);
  }
  connections_.erase(&c);  // may drop the last reference: the caller holds its own
}

// ---- operations for the public handles ----

asio::awaitable<std::shared_ptr<QuicConnection>> EndpointCore::accept() {
  // Cancellation then comes back as the result of wait() instead of as an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  assert_on_strand(strand_);
  // The frame may be suspended for long and keeps the core alive meanwhile.
  auto keep = shared_from_this();
  for (;;) {
    // Connections that closed while queued are passed over. After a wake-up the queue is looked at
    // again, since another waiter may have emptied it.
    while (!accept_queue_.empty()) {
      auto c = std::move(accept_queue_.front());
      accept_queue_.pop_front();
      if (c->state() == QuicConnection::State::kOpen) co_return c;
    }
    if (closed_) co_return nullptr;
    bool cancelled = co_await accept_signal_.wait();
    if (cancelled) co_return nullptr;
  }
}

asio::awaitable<int> EndpointCore::wait_online() {
  co_await asio::this_coro::throw_if_cancelled(false);
  assert_on_strand(strand_);
  auto keep = shared_from_this();
  // Waits for the current state, not for an event: it returns at once while the relay is
  // connected, and a notification that it went offline leads to another wait.
  while (relay_ != nullptr && !closed_ && !home_online_) {
    bool cancelled = co_await online_signal_.wait();
    if (cancelled) break;
  }
  co_return 0;
}

// Finds the address of an open connection with the same machine that already runs directly, a path
// known to work, for the order in which a new dial tries things.
std::optional<SocketAddress> EndpointCore::known_direct_path(const MachineId& machine) const {
  for (const auto& [p, c] : connections_) {
    if (c->state() != QuicConnection::State::kOpen || c->remote_id() != machine) continue;
    const SocketAddress remote = c->current_remote();
    if (!RelayTransport::is_relayed(remote)) return remote;
  }
  return std::nullopt;
}

DialOrder EndpointCore::dial_order_for(const EndpointAddress& address) {
  std::vector<SocketAddress> relayed;
  if (relay_ != nullptr) {
    // A few relay URLs at most: an address naming thousands must not make us open
    // thousands of relay clients.
    std::size_t used = 0;
    for (const auto& t : address.addresses) {
      const auto* url = std::get_if<RelayUrl>(&t);
      if (url == nullptr) continue;
      // With a limit of 2, the first two URLs in the set's order are used. A URL counts even when
      // it yields no relayed address below.
      if (used >= options_.relay.max_relays_per_dial) {
        net_log().debug("relay {} not used for this dial: {} relays are used at most", url->url,
                        options_.relay.max_relays_per_dial);
        continue;
      }
      ++used;
      if (auto remote = relay_->relayed_address(*url, address.id)) relayed.push_back(*remote);
    }
  }
  return dial_order(relayed, RelayTransport::relayed_local(), known_direct_path(address.id), address.addresses,
                    local_addresses_);
}

asio::awaitable<DialResult<std::shared_ptr<QuicConnection>>> EndpointCore::connect(EndpointAddress address,
                                                                                   std::string alpn) {
  using Dialed = DialResult<std::shared_ptr<QuicConnection>>;
  // From here on a cancelled wait returns true, and the dial can close its attempts before it
  // ends.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto keep = shared_from_this();
  assert_on_strand(strand_);
  if (closed_) co_return Dialed(DialFailure::kEndpointClosed, Error("the endpoint is closed"));

  DialOrder order = dial_order_for(address);
  std::vector<DialTarget> targets = order.targets;
  // Targets from a lookup are appended later, so an index at or above this number marks one that
  // the address did not name.
  const std::size_t ticket_targets = targets.size();
  // When the address has nothing to try, every attempt has failed, or none has connected
  // after a while, the relays are asked for the machine's address record; its addresses
  // then join the dial as if the address had named them.
  const bool can_look_up = lookups_ != nullptr && options_.relay.lookups;
  if (targets.empty() && !can_look_up) {
    co_return Dialed(DialFailure::kNoAddress, Error("the other machine has no address this machine can reach"));
  }
  auto wake_owner = std::make_shared<Signal>(strand_);  // a lookup's answer may come after this dial
  Signal& wake = *wake_owner;
  struct Lookup {
    bool started = false, done = false, used = false;
    std::optional<LookupHit> hit;
  };
  // Shared with the callback for the same reason as the signal: the answer must have somewhere to
  // go after this frame has ended.
  auto lookup = std::make_shared<Lookup>();
  auto start_lookup = [&] {
    lookup->started = true;
    net_log().debug("dial to {}: looking it up", hex_lower(address.id));
    lookups_->look_up(address.id, [lookup, wake_owner](std::optional<LookupHit> hit) {
      lookup->done = true;
      lookup->hit = std::move(hit);
      wake_owner->notify();
    });
  };
  if (targets.empty()) start_lookup();

  std::vector<std::shared_ptr<QuicConnection>> attempts;
  std::vector<std::size_t> attempt_target;  // the index in `targets` of each attempt
  std::vector<AttemptFailure> failures;
  struct Detach {  // the attempts must not notify `wake` once this frame is gone
    std::vector<std::shared_ptr<QuicConnection>>& a;
    ~Detach() {
      for (auto& c : a) c->set_dial_observer(nullptr);
    }
  } detach{attempts};
  auto close_all_but = [&](const QuicConnection* keep_this) {
    for (auto& c : attempts) {
      // The observer goes first, so that closing the attempt does not signal this dial.
      c->set_dial_observer(nullptr);
      if (c.get() != keep_this) c->close(0, {});
    }
  };

  const auto start = Clock::now();
  const auto deadline = start + options_.dial_timeout;
  auto next_start = start;
  std::size_t next = 0;
  for (;;) {
    // Each pass does one thing and starts over: returns a connection that opened, takes in a
    // lookup's answer, starts the lookup or one attempt, or else gives up or sleeps. State is read
    // anew after every wait, since anything may have changed.
    if (closed_) co_return Dialed(DialFailure::kEndpointClosed, Error("the endpoint is closed"));
    bool any_live = false;
    for (std::size_t i = 0; i < attempts.size(); ++i) {
      auto& c = attempts[i];
      if (c->state() == QuicConnection::State::kOpen) {
        close_all_but(c.get());
        // A connection that got through directly can still fall back to the relay.
        if (order.relayed > 0) direct_->offer_relay_path(*c, targets.front().local, targets.front().remote);
        // If the address named 3 targets (0 to 2) and the lookup added 2, an attempt at index 3
        // succeeded thanks to the lookup.
        const bool by_lookup = attempt_target[i] >= ticket_targets && lookup->hit;
        net_log().debug("connected to {} at {} (address from {})", c->alpn(), to_string(c->remote_address()),
                        by_lookup ? "a lookup" : "the ticket");
        if (by_lookup) {
          if (lookup_sources_.size() >= kMaxLookupSources && !lookup_sources_.contains(address.id)) {
            lookup_sources_.erase(lookup_sources_.begin());
          }
          lookup_sources_[address.id] = lookup->hit->record.seq;
        } else {
          // A success at an address the caller gave ends an earlier lookup's mark in the status.
          lookup_sources_.erase(address.id);
        }
        co_return c;
      }
      any_live = any_live || c->state() == QuicConnection::State::kHandshaking;
    }
    if (lookup->done && !lookup->used) {
      lookup->used = true;
      if (lookup->hit) {
        const auto more = dial_order_for(lookup->hit->record.endpoint_address());
        std::size_t added = 0;
        for (const auto& t : more.targets) {
          // Paths already in the list, tried or not, are not dialed a second time.
          if (std::find(targets.begin(), targets.end(), t) != targets.end()) continue;
          targets.push_back(t);
          ++added;
        }
        net_log().debug("dial to {}: {} new path(s) from its address record", hex_lower(address.id), added);
      }
    }
    auto now_tp = Clock::now();
    // Here `any_live` still describes the attempts at the start of this pass. Paths just added by
    // a lookup make this false again.
    const bool tried_all = !any_live && next >= targets.size();
    if (can_look_up && !lookup->started && (tried_all || now_tp >= start + options_.relay.lookup_after)) {
      start_lookup();
    }
    // The stagger is cut short once no attempt is under way: there is nothing left to wait for.
    if (next < targets.size() && (now_tp >= next_start || !any_live)) {
      const DialTarget target = targets[next++];
      auto c = QuicConnection::dial(*this, target.local, target.remote, address.id, alpn);
      if (!c) {
        // An attempt that cannot even start leaves `next_start` alone, so the next pass goes
        // straight on to the following target.
        failures.push_back({c.error().text});
        continue;
      }
      auto conn = *c;
      adopt(conn, target.local, target.remote);
      conn->set_dial_observer(&wake);
      attempts.push_back(conn);
      attempt_target.push_back(next - 1);
      conn->write();
      // Relayed targets come first in the list. With 2 of them, `next` is 1 and then 2 after they
      // start, so the third target, the first direct one, also starts at once; from then on the
      // stagger applies.
      next_start = next <= order.relayed ? now_tp : now_tp + options_.dial_stagger;
      continue;
    }
    // Done once every path has failed and any lookup has been answered and its paths tried.
    if (!any_live && next >= targets.size() && (!lookup->started || lookup->used)) break;
    if (now_tp >= deadline) {
      close_all_but(nullptr);
      // The record's addresses led nowhere, so the lookup's answer is given up.
      if (lookup->used && lookup->hit) lookups_->forget(address.id);
      co_return Dialed(DialFailure::kTimedOut, Error("the other machine did not answer in time"));
    }
    // Sleeps until the earliest thing the clock decides: the next attempt, the deadline or the
    // start of the lookup. A change in an attempt or a lookup's answer wakes it sooner.
    auto until = next < targets.size() ? std::min(next_start, deadline) : deadline;
    if (can_look_up && !lookup->started) until = std::min(until, start + options_.relay.lookup_after);
    bool cancelled = co_await wake.wait_until(until);
    if (cancelled) {
      close_all_but(nullptr);
      co_return Dialed(DialFailure::kCancelled, Error("the dial was cancelled"));
    }
  }

  // Every attempt failed. A key mismatch is the most telling reason, then the last one.
  if (lookup->used && lookup->hit) lookups_->forget(address.id);
  if (targets.empty()) {
    co_return Dialed(DialFailure::kNoAddress, Error("the other machine has no address this machine can reach"));
  }
  // Attempts follow targets that could not be dialed, so the last entry is normally the attempt
  // started last. The list is not empty: there was at least one target, and each left an attempt
  // or a failure.
  for (auto& c : attempts) failures.push_back(attempt_failure(*c, alpn));
  for (auto& f : failures) {
    // Reported even when later attempts failed for other reasons.
    if (f.wrong_key) co_return Dialed(DialFailure::kWrongKey, Error(f.text));
  }
  // Handshakes that heard nothing until the idle time-out (shorter than the dial limit)
  // ended them: to the caller, as to a dial that reached its limit, the machine did not
  // answer in time.
  if (std::all_of(failures.begin(), failures.end(), [](const AttemptFailure& f) { return f.silent; })) {
    co_return Dialed(DialFailure::kTimedOut, Error("the other machine did not answer in time"));
  }
  co_return Dialed(DialFailure::kFailed, Error("cannot connect to the other machine: " + failures.back().text));
}

// Shuts down in an order that lets the other machines hear of it: first whatever could start new
// work, then the connections while the transport can still send, then the transport, and last the
// tables.
void EndpointCore::close() {
  assert_on_strand(strand_);
  if (closed_) return;
  // Set before anything else, so that timers and coroutines that run later see it and stop.
  closed_ = true;
  if (idle_timer_) idle_timer_->cancel();
  if (publish_timer_) publish_timer_->cancel();
  if (lookups_) lookups_->close();
  reflexive_->stop();
  if (direct_) direct_->stop();
  // A copy, because closing a connection may take it out of `connections_`; it also keeps them
  // alive until abandon() below.
  auto all = connections_;
  for (auto& [p, c] : all) c->close(0, {});
  if (transport_) transport_->close();
  // Comes after the transport is closed: the close packets have had their chance to go out.
  for (auto& [p, c] : all) c->abandon();
  connections_.clear();
  by_cid_.clear();
  accept_queue_.clear();
  dirty_.clear();
  blocked_.clear();
  // The queue is already empty and `closed_` set, so a waiting accept() wakes up and yields none.
  accept_signal_.notify();
  online_signal_.notify();  // wait_online() returns once the endpoint is closed
}

}  // namespace quorvane::net::detail
