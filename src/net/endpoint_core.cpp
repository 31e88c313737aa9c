#include "net/endpoint_core.h"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/log.h"
#include "net/relay_client.h"
#include "net/relay_transport.h"
#include "net/sockaddr.h"

namespace quorvane::net::detail {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kCidLength = 16;  // the length of every connection id we issue
// A stateless reset is always shorter than the packet that caused it, so two endpoints
// that both lost a connection cannot send resets back and forth for ever; the shortest
// reset ngtcp2 writes is 5 random bytes (the first one made to look like a header) and
// the token.
constexpr std::size_t kMinReset = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
constexpr std::size_t kMinResetTrigger = kMinReset + 1;
constexpr std::size_t kMinInitialSize = 1200;  // smaller long-header packets get no version negotiation
// The largest DATAGRAM frame we take: a full list of IPv6 candidates fits many times.
constexpr std::uint64_t kMaxPunchDatagram = 1200;
constexpr std::uint64_t kActiveConnectionIds = 8;
constexpr std::size_t kAckThreshold = 8;  // ack-eliciting packets received before an immediate ACK

std::string alert_text(std::uint64_t code, const std::string& alpn) {
  std::uint64_t alert = code - 0x100;
  if (alert == 120) return "the other machine does not accept the protocol \"" + alpn + "\"";
  if (alert == 42 || alert == 43 || alert == 45 || alert == 46 || alert == 48 || alert == 49 || alert == 116) {
    return "the other machine refused this machine's key";
  }
  return "the handshake failed (TLS alert " + std::to_string(alert) + ")";
}

// What a failed dial attempt says, in the dialer's terms.
std::string attempt_failure(const QuicConnection& c, const std::string& alpn) {
  if (!c.failure().empty()) return c.failure();
  auto r = c.close_reason();
  if (!r) return "no answer";
  if (r->kind == CloseReason::Kind::kTransport && r->code >= 0x100 && r->code < 0x200) return alert_text(r->code, alpn);
  return r->text();
}

}  // namespace

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

std::string to_string(const SocketAddress& a) {
  char buf[64];
  if (a.family == SocketAddress::Family::kIpv4) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u:%u", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3], a.port);
    return buf;
  }
  std::string s = "[";
  for (int i = 0; i < 16; i += 2) {
    std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", (a.bytes[i] << 8) | a.bytes[i + 1]);
    s += buf;
  }
  return s + "]:" + std::to_string(a.port);
}

EndpointCore::EndpointCore(const Strand& strand, EndpointOptions options, const MachineId& id,
                           std::unique_ptr<TlsIdentity> tls, const std::array<std::uint8_t, 32>& reset_secret)
    : strand_(strand),
      options_(std::move(options)),
      id_(id),
      tls_(std::move(tls)),
      reset_secret_(reset_secret),
      online_signal_(strand),
      accept_signal_(strand) {}

EndpointCore::~EndpointCore() {
  if (transport_) transport_->close();
  sodium_memzero(reset_secret_.data(), reset_secret_.size());
}

void EndpointCore::start(std::unique_ptr<DatagramTransport> transport, RelayTransport* relay) {
  transport_ = std::move(transport);
  relay_ = relay;
  local_addresses_ = transport_->local_addresses();
  if (relay_ != nullptr) {
    relay_->on_home_change([this](bool online) {
      home_online_ = online;
      if (online) home_known_ = true;
      online_signal_.notify();
    });
  }
  transport_->start(*this);
  if (relay_ != nullptr && options_.direct.enabled) {
    punch_timer_ = std::make_unique<asio::steady_timer>(strand_);
    refresh_candidates();
    arm_punch_tick();
  }
  if (relay_ != nullptr && !options_.relay.stun_ports.empty()) {
    stun_timer_ = std::make_unique<asio::steady_timer>(strand_);
    asio::co_spawn(strand_, [self = shared_from_this()] { return self->probe_reflexive(); }, asio::detached);
  }
}

std::optional<SocketAddress> EndpointCore::reflexive_address() const {
  std::lock_guard lock(reflexive_mutex_);
  return reflexive_;
}

bool EndpointCore::mapping_varies() const {
  std::lock_guard lock(reflexive_mutex_);
  return mapping_varies_;
}

// ---- the mapped address, as the home relay's host sees it ----

namespace {

// The home relay host's addresses, IPv4 first: the literal of its URL, or what its name
// resolves to. Empty when it cannot be resolved now.
asio::awaitable<std::vector<SocketAddress>> relay_host_addresses(const RelayTarget& target, const Strand& strand) {
  std::vector<SocketAddress> out;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(target.host, ec);
  if (!ec) {
    asio::ip::udp::endpoint e(ip, 0);
    if (auto a = from_sockaddr(e.data())) out.push_back(*a);
    co_return out;
  }
  asio::ip::udp::resolver resolver(strand);
  auto op = resolver.async_resolve(target.host, "", asio::as_tuple(asio::use_awaitable));
  auto [rec, results] = co_await std::move(op);
  if (rec) co_return out;
  for (const auto& r : results) {
    if (auto a = from_sockaddr(r.endpoint().data())) out.push_back(*a);
  }
  std::stable_sort(out.begin(), out.end(), [](const SocketAddress& x, const SocketAddress& y) { return x.family < y.family; });
  co_return out;
}

bool has_family(const std::vector<SocketAddress>& locals, SocketAddress::Family f) {
  return std::any_of(locals.begin(), locals.end(), [f](const SocketAddress& a) { return a.family == f; });
}

}  // namespace

asio::awaitable<void> EndpointCore::probe_reflexive() {
  auto self = shared_from_this();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto target = parse_relay_url(options_.relay.relays.front().url);
  if (!target) co_return;
  while (!closed_) {
    auto lookup = relay_host_addresses(*target, strand_);
    auto hosts = co_await std::move(lookup);
    if (closed_) break;
    stun_pending_.clear();
    stun_mapped_.clear();
    auto host = std::find_if(hosts.begin(), hosts.end(),
                             [this](const SocketAddress& a) { return has_family(local_addresses_, a.family); });
    if (host != hosts.end()) {
      for (std::uint16_t port : options_.relay.stun_ports) {
        StunProbe p;
        randombytes_buf(p.id.data(), p.id.size());
        p.to = *host;
        p.to.port = port;
        transport_->send(p.to, stun::binding_request(p.id));
        stun_pending_.push_back(p);
      }
      stun_timer_->expires_after(options_.relay.stun_answer_wait);
      auto wait = stun_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
      if (closed_) break;
      judge_probe_round();
    } else {
      net_log().debug("cannot learn the mapped address: the home relay's host {} has no address now", target->host);
    }
    stun_timer_->expires_after(options_.relay.stun_interval);
    auto wait = stun_timer_->async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(wait);
  }
}

// Two different mapped addresses for two ports of one host mean the NAT maps each
// destination anew: the address one destination saw is of no use to another machine.
void EndpointCore::judge_probe_round() {
  if (stun_mapped_.empty()) return;
  bool varies = std::any_of(stun_mapped_.begin(), stun_mapped_.end(),
                            [&](const SocketAddress& a) { return a != stun_mapped_.front(); });
  std::optional<SocketAddress> reflexive;
  if (!varies) reflexive = stun_mapped_.front();
  // Even a mapping that varies keeps the NAT's address: a machine whose NAT filters by
  // address only lets our probes in once it has sent anything to that address.
  mapped_guess_ = stun_mapped_.front();
  {
    std::lock_guard lock(reflexive_mutex_);
    if (reflexive != reflexive_ || varies != mapping_varies_) {
      net_log().debug("mapped address {}{}", reflexive ? to_string(*reflexive) : std::string("unknown"),
                      varies ? " (depends on the destination)" : "");
    }
    reflexive_ = reflexive;
    mapping_varies_ = varies;
  }
  if (punch_timer_) refresh_candidates();
}

void EndpointCore::on_stun(const SocketAddress& local, const SocketAddress& remote, std::span<const std::uint8_t> data) {
  if (auto request = stun::read_binding_request(data)) {
    // The answer is never larger than the request, so nobody can use us to amplify.
    auto response = stun::binding_response(*request, remote);
    if (response.size() > data.size() || !stun_answer_allowed(remote)) return;
    transport_->send(remote, response);
    on_probe_from(remote);
    return;
  }
  auto response = stun::read_binding_response(data);
  if (!response) return;
  for (auto it = stun_pending_.begin(); it != stun_pending_.end(); ++it) {
    if (it->id != response->first || it->to != remote) continue;
    stun_pending_.erase(it);
    stun_mapped_.push_back(response->second);
    if (stun_pending_.empty()) judge_probe_round();
    return;
  }
  on_punch_answer(local, remote, response->first);
}

bool EndpointCore::stun_answer_allowed(const SocketAddress& remote) {
  auto now = std::chrono::steady_clock::now();
  auto it = stun_sources_.find(remote);
  if (it == stun_sources_.end()) {
    if (stun_sources_.size() >= options_.max_stun_sources) {
      std::erase_if(stun_sources_, [now](const auto& e) { return now - e.second.window_start >= std::chrono::seconds(1); });
      if (stun_sources_.size() >= options_.max_stun_sources) return false;
    }
    it = stun_sources_.emplace(remote, StunSource{now, 0}).first;
  }
  if (now - it->second.window_start >= std::chrono::seconds(1)) it->second = StunSource{now, 0};
  if (it->second.count >= options_.stun_answers_per_second) return false;
  ++it->second.count;
  return true;
}

std::optional<RelayUrl> EndpointCore::home_relay() const {
  if (!home_known_) return std::nullopt;
  return options_.relay.relays.front();
}

ngtcp2_tstamp EndpointCore::now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

ngtcp2_settings EndpointCore::settings() const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now();
  s.max_window = options_.max_connection_window;
  s.max_stream_window = options_.max_stream_window;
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
  PathStatus s;
  s.remote = c.remote_id();
  s.alpn = c.alpn();
  auto remote = c.current_remote();
  auto relay = relay_ != nullptr ? relay_->relay_of(remote) : std::nullopt;
  s.direct = !relay && !RelayTransport::is_relayed(remote);
  s.address = relay ? relay->url : to_string(remote);
  s.rtt_ms = c.rtt_ms();
  s.last_punch_failure = c.last_punch_failure;
  return s;
}

std::vector<PathStatus> EndpointCore::status() const {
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
  if (data.empty()) return;  // ngtcp2 asserts on an empty packet
  if (stun::looks_like_stun(data)) {
    if (!closed_ && !RelayTransport::is_relayed(remote)) on_stun(local, remote, data);
    return;
  }
  if (data.size() == 1 && RelayTransport::is_relayed(remote)) {
    // Too short for QUIC: the other machine telling us, through the relay, that it lost
    // the direct path. The relay vouches for who sent it.
    if (auto m = decode(data); m && std::holds_alternative<DirectLost>(*m)) on_direct_lost(remote);
    return;
  }
  ngtcp2_version_cid vc;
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
  it->second->on_packet(local, remote, data);
}

void EndpointCore::on_unknown_packet(const SocketAddress& local, const SocketAddress& remote,
                                     std::span<const std::uint8_t> data, const ngtcp2_version_cid& vc) {
  if (vc.version == 0) {  // a short-header packet for a connection we do not know
    // It may be a stateless reset from a peer that lost our connection: those carry no
    // connection id of ours, only the token the peer gave us for one.
    for (auto& [p, c] : connections_) {
      if (c->current_remote() == remote && c->accept_stateless_reset(data)) return;
    }
    send_stateless_reset(remote, std::span(vc.dcid, vc.dcidlen), data.size());
    return;
  }
  if (closed_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (incoming_handshakes_ >= options_.max_incoming_handshakes ||
      incoming_connections_ >= options_.max_incoming_connections) {
    net_log().debug("dropped a connection attempt from {}: at the limit of incoming connections", to_string(remote));
    return;
  }
  auto c = QuicConnection::accept(*this, local, remote, hd);
  if (!c) {
    net_log().debug("cannot accept a connection from {}: {}", to_string(remote), c.error().text);
    return;
  }
  auto conn = *c;
  adopt(conn);
  conn->incoming_counted = true;
  conn->in_handshake_count = true;
  ++incoming_connections_;
  ++incoming_handshakes_;
  conn->on_packet(local, remote, data);
}

void EndpointCore::on_batch_end() {
  auto dirty = std::move(dirty_);
  dirty_.clear();
  for (auto& c : dirty) {
    c->dirty = false;
    c->write();
  }
}

void EndpointCore::mark_dirty(QuicConnection& c) {
  if (c.dirty) return;
  c.dirty = true;
  dirty_.push_back(c.shared_from_this());
}

void EndpointCore::on_writable() {
  auto blocked = std::move(blocked_);
  blocked_.clear();
  for (auto& c : blocked) c->on_writable();
}

void EndpointCore::on_unreachable(const SocketAddress& remote, const std::string& reason) {
  // Only dials give up: an open connection may still hear from the machine later.
  std::vector<std::shared_ptr<QuicConnection>> dead;
  for (auto& [p, c] : connections_) {
    if (c->observer != nullptr && c->role() == QuicConnection::Role::kClient &&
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

void EndpointCore::stateless_reset_token(const ngtcp2_cid& cid, std::uint8_t* token) const {
  ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid);
}

void EndpointCore::send_stateless_reset(const SocketAddress& remote, std::span<const std::uint8_t> dcid,
                                        std::size_t incoming_size) {
  if (incoming_size < kMinResetTrigger || dcid.size() != kCidLength) return;
  auto t = std::chrono::steady_clock::now();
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
  std::vector<std::uint8_t> rand(randlen);
  randombytes_buf(rand.data(), rand.size());
  auto n = ngtcp2_pkt_write_stateless_reset(packet_buffer(), packet_buffer_size(), token, rand.data(), rand.size());
  if (n > 0) send(remote, std::span(packet_buffer(), static_cast<std::size_t>(n)));
}

void EndpointCore::send_version_negotiation(const SocketAddress& remote, const ngtcp2_version_cid& vc,
                                            std::size_t incoming_size) {
  if (incoming_size < kMinInitialSize) return;
  std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused;
  randombytes_buf(&unused, 1);
  auto n = ngtcp2_pkt_write_version_negotiation(packet_buffer(), packet_buffer_size(), unused, vc.scid, vc.scidlen,
                                                vc.dcid, vc.dcidlen, versions, 1);
  if (n > 0) send(remote, std::span(packet_buffer(), static_cast<std::size_t>(n)));
}

// ---- the connection table ----

void EndpointCore::add_cid(const ngtcp2_cid& cid, QuicConnection* c) {
  auto key = cid_key(cid.data, cid.datalen);
  by_cid_[key] = c;
  c->cids.push_back(std::move(key));
}

void EndpointCore::remove_cid(const ngtcp2_cid& cid) {
  auto key = cid_key(cid.data, cid.datalen);
  auto it = by_cid_.find(key);
  if (it == by_cid_.end()) return;
  auto& list = it->second->cids;
  list.erase(std::remove(list.begin(), list.end(), key), list.end());
  by_cid_.erase(it);
}

void EndpointCore::on_handshake_done(QuicConnection& c) {
  if (c.in_handshake_count) {
    c.in_handshake_count = false;
    --incoming_handshakes_;
  }
  if (closed_) return;
  accept_queue_.push_back(c.shared_from_this());
  accept_signal_.notify();
  kick_punch_tick();  // candidates to send
}

void EndpointCore::on_closed(QuicConnection& c) {
  if (c.in_handshake_count) {
    c.in_handshake_count = false;
    --incoming_handshakes_;
  }
  if (c.incoming_counted) {
    c.incoming_counted = false;
    --incoming_connections_;
  }
}

void EndpointCore::adopt(const std::shared_ptr<QuicConnection>& c) {
  c->serial = next_serial_++;
  connections_[c.get()] = c;
}

void EndpointCore::retire(QuicConnection& c) {
  punch_tx_.forget(c.serial);
  for (const auto& key : c.cids) {
    auto it = by_cid_.find(key);
    if (it != by_cid_.end() && it->second == &c) by_cid_.erase(it);
  }
  c.cids.clear();
  connections_.erase(&c);  // may drop the last reference: the caller holds its own
}

// ---- operations for the public handles ----

asio::awaitable<std::shared_ptr<QuicConnection>> EndpointCore::accept() {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto keep = shared_from_this();
  for (;;) {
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
  auto keep = shared_from_this();
  while (relay_ != nullptr && !closed_ && !home_online_) {
    bool cancelled = co_await online_signal_.wait();
    if (cancelled) break;
  }
  co_return 0;
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> EndpointCore::connect(EndpointAddress address,
                                                                               std::string alpn) {
  co_await asio::this_coro::throw_if_cancelled(false);
  auto keep = shared_from_this();
  if (closed_) co_return Error("the endpoint is closed");

  // The paths through relays first, all started at once; then the direct addresses of a
  // family we have a socket for, in the address set's order, the first of them at once too.
  std::vector<std::pair<SocketAddress, SocketAddress>> targets;  // local, remote
  if (relay_ != nullptr) {
    for (const auto& t : address.addresses) {
      const auto* url = std::get_if<RelayUrl>(&t);
      if (url == nullptr) continue;
      if (auto remote = relay_->relayed_address(*url, address.id)) {
        targets.emplace_back(RelayTransport::relayed_local(), *remote);
      }
    }
  }
  const std::size_t relayed = targets.size();
  // A direct path that another connection with this machine already uses (found by a
  // punch, or dialed) goes first among the direct ones: the NATs between already let it
  // through, so a new connection need not start on the relay and punch again.
  std::optional<SocketAddress> known_direct;
  for (const auto& [p, c] : connections_) {
    if (c->state() != QuicConnection::State::kOpen || c->remote_id() != address.id) continue;
    const SocketAddress remote = c->current_remote();
    if (RelayTransport::is_relayed(remote)) continue;
    known_direct = remote;
    break;
  }
  auto add_direct = [&](const SocketAddress& remote) {
    for (const auto& local : local_addresses_) {
      if (local.family == remote.family) {
        targets.emplace_back(local, remote);
        return;
      }
    }
  };
  if (known_direct) add_direct(*known_direct);
  for (const auto& t : address.addresses) {
    const auto* sa = std::get_if<SocketAddress>(&t);
    if (sa != nullptr && (!known_direct || *sa != *known_direct)) add_direct(*sa);
  }
  if (targets.empty()) co_return Error("the other machine has no address this machine can reach");

  Signal wake(strand_);
  std::vector<std::shared_ptr<QuicConnection>> attempts;
  std::vector<std::string> failures;
  struct Detach {  // the attempts must not notify `wake` once this frame is gone
    std::vector<std::shared_ptr<QuicConnection>>& a;
    ~Detach() {
      for (auto& c : a) c->observer = nullptr;
    }
  } detach{attempts};
  auto close_all_but = [&](const QuicConnection* keep_this) {
    for (auto& c : attempts) {
      c->observer = nullptr;
      if (c.get() != keep_this) c->close(0, {});
    }
  };

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + options_.dial_timeout;
  auto next_start = start;
  std::size_t next = 0;
  for (;;) {
    if (closed_) co_return Error("the endpoint is closed");
    bool any_live = false;
    for (auto& c : attempts) {
      if (c->state() == QuicConnection::State::kOpen) {
        close_all_but(c.get());
        // A connection that got through directly can still fall back to the relay.
        if (!c->punch.relay_path && relayed > 0) c->punch.relay_path = targets.front();
        net_log().debug("connected to {} at {}", c->alpn(), to_string(c->remote_address()));
        co_return c;
      }
      any_live = any_live || c->state() == QuicConnection::State::kHandshaking;
    }
    auto now_tp = std::chrono::steady_clock::now();
    if (next < targets.size() && (now_tp >= next_start || !any_live)) {
      auto [local, remote] = targets[next++];
      auto c = QuicConnection::dial(*this, local, remote, address.id, alpn);
      if (!c) {
        failures.push_back(c.error().text);
        continue;
      }
      auto conn = *c;
      adopt(conn);
      conn->observer = &wake;
      attempts.push_back(conn);
      conn->write();
      next_start = next <= relayed ? now_tp : now_tp + options_.dial_stagger;
      continue;
    }
    if (!any_live && next >= targets.size()) break;
    if (now_tp >= deadline) {
      close_all_but(nullptr);
      co_return Error("the other machine did not answer in time");
    }
    auto until = next < targets.size() ? std::min(next_start, deadline) : deadline;
    bool cancelled = co_await wake.wait_until(until);
    if (cancelled) {
      close_all_but(nullptr);
      co_return Error("the dial was cancelled");
    }
  }

  // Every attempt failed. A key mismatch is the most telling reason, then the last one.
  for (auto& c : attempts) failures.push_back(attempt_failure(*c, alpn));
  for (auto& f : failures) {
    if (f.find("another key") != std::string::npos) co_return Error(f);
  }
  co_return Error("cannot connect to the other machine: " + failures.back());
}

void EndpointCore::close() {
  if (closed_) return;
  closed_ = true;
  if (stun_timer_) stun_timer_->cancel();
  if (punch_timer_) punch_timer_->cancel();
  punch_tx_.clear();
  auto all = connections_;
  for (auto& [p, c] : all) c->close(0, {});
  if (transport_) transport_->close();
  for (auto& [p, c] : all) c->abandon();
  connections_.clear();
  by_cid_.clear();
  accept_queue_.clear();
  dirty_.clear();
  blocked_.clear();
  accept_signal_.notify();
  online_signal_.notify();  // wait_online() returns once the endpoint is closed
}

}  // namespace quorvane::net::detail
