#include "net/relay_transport.h"

#include "net/log.h"

namespace quorvane::net::detail {

namespace {

// 100::/64, the IPv6 discard prefix: the first eight bytes of every relayed address.
constexpr std::uint8_t kDiscardPrefix[8] = {0x01, 0x00, 0, 0, 0, 0, 0, 0};

SocketAddress numbered(std::uint64_t n) {
  std::array<std::uint8_t, 16> b{};
  std::copy(std::begin(kDiscardPrefix), std::end(kDiscardPrefix), b.begin());
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return SocketAddress::ipv6(b, 0);
}

std::uint64_t number_of(const SocketAddress& a) {
  std::uint64_t n = 0;
  for (int i = 8; i < 16; ++i) n = (n << 8) | a.bytes[i];
  return n;
}

}  // namespace

RelayTransport::RelayTransport(const Strand& strand, std::unique_ptr<DatagramTransport> direct,
                               const RelaySettings& settings, std::shared_ptr<const RelayIdentity> identity)
    : strand_(strand),
      direct_(std::move(direct)),
      settings_(settings),
      identity_(std::move(identity)),
      sweep_timer_(strand) {
  auto trust = RelayTrust::load(settings_.ca_file);
  if (trust) {
    trust_ = std::move(*trust);
  } else {
    trust_error_ = trust.error().text;
    net_log().debug("relays cannot be checked: {}", trust_error_);
  }
}

RelayTransport::~RelayTransport() { close(); }

SocketAddress RelayTransport::relayed_local() { return numbered(0); }

bool RelayTransport::is_relayed(const SocketAddress& a) {
  return a.family == SocketAddress::Family::kIpv6 &&
         std::equal(std::begin(kDiscardPrefix), std::end(kDiscardPrefix), a.bytes.begin());
}

void RelayTransport::start(DatagramSink& sink) {
  sink_ = &sink;
  direct_->start(*this);
  client_for(home());
  arm_sweep();
}

bool RelayTransport::home_online() const {
  auto it = clients_.find(home().url);
  return it != clients_.end() && it->second->online();
}

RelayClient& RelayTransport::client_for(const RelayUrl& relay) {
  auto& c = clients_[relay.url];
  if (c) return *c;
  const bool is_home = relay == home();
  RelayClient::Events events;
  events.receive = [this, url = relay.url](const MachineId& source, std::span<const std::uint8_t> datagram) {
    auto from = address_of(RelayUrl{url}, source);
    if (!from) return;
    sink_->on_datagram(relayed_local(), *from, datagram);
  };
  events.batch_end = [this] {
    if (!closed_) sink_->on_batch_end();
  };
  events.peer_gone = [this, url = relay.url](const MachineId& id) {
    auto it = index_.find({url, id});
    if (it == index_.end() || closed_) return;
    sink_->on_unreachable(numbered(it->second), "the other machine is not connected to the relay " + url);
  };
  events.online = [this, is_home](bool online) {
    if (is_home && home_observer_) home_observer_(online);
  };
  c = RelayClient::create(strand_, relay, settings_, identity_, trust_, trust_error_, std::move(events));
  net_log().debug("relay {}: connecting ({})", relay.url, is_home ? "home relay" : "for a dial");
  c->start();
  return *c;
}

std::optional<SocketAddress> RelayTransport::address_of(const RelayUrl& relay, const MachineId& machine) {
  auto key = std::make_pair(relay.url, machine);
  auto it = index_.find(key);
  if (it != index_.end()) return numbered(it->second);
  if (pairs_.size() >= settings_.max_relayed_machines) {
    net_log().debug("relayed datagram dropped: {} machines reached through relays already", pairs_.size());
    return std::nullopt;
  }
  pairs_.push_back(Pair{relay, machine});
  index_.emplace(std::move(key), pairs_.size());
  return numbered(pairs_.size());
}

const RelayTransport::Pair* RelayTransport::pair_of(const SocketAddress& a) const {
  if (!is_relayed(a)) return nullptr;
  auto n = number_of(a);
  if (n == 0 || n > pairs_.size()) return nullptr;
  return &pairs_[n - 1];
}

std::optional<RelayUrl> RelayTransport::relay_of(const SocketAddress& a) const {
  const Pair* p = pair_of(a);
  if (p == nullptr) return std::nullopt;
  return p->relay;
}

std::optional<SocketAddress> RelayTransport::relayed_address(const RelayUrl& relay, const MachineId& machine) {
  assert_on_strand(strand_);
  if (closed_) return std::nullopt;
  auto target = parse_relay_url(relay.url);
  if (!target) {
    net_log().debug("{}", target.error().text);
    return std::nullopt;
  }
  auto a = address_of(relay, machine);
  if (a) client_for(relay);
  return a;
}

DatagramTransport::SendResult RelayTransport::send(const SocketAddress& remote, std::span<const std::uint8_t> data) {
  assert_on_strand(strand_);
  if (!is_relayed(remote)) return direct_->send(remote, data);
  const Pair* p = pair_of(remote);
  if (p == nullptr || closed_) return SendResult::kFailed;
  client_for(p->relay).send(p->machine, data);
  return SendResult::kSent;
}

DatagramTransport::SendResult RelayTransport::send_segments(const SocketAddress& remote,
                                                            std::span<const std::uint8_t> data, std::size_t segment) {
  assert_on_strand(strand_);
  if (!is_relayed(remote)) return direct_->send_segments(remote, data, segment);
  return DatagramTransport::send_segments(remote, data, segment);
}

std::vector<SocketAddress> RelayTransport::local_addresses() const { return direct_->local_addresses(); }

void RelayTransport::close() {
  if (closed_) return;
  closed_ = true;
  for (auto& [url, c] : clients_) c->close();
  clients_.clear();
  sweep_timer_.cancel();
  alive_.reset();
  direct_->close();
}

void RelayTransport::on_datagram(const SocketAddress& local, const SocketAddress& remote,
                                 std::span<const std::uint8_t> data) {
  // The discard prefix never arrives over a real path; a datagram claiming it is forged.
  if (is_relayed(remote)) return;
  sink_->on_datagram(local, remote, data);
}
void RelayTransport::on_batch_end() { sink_->on_batch_end(); }
void RelayTransport::on_writable() { sink_->on_writable(); }
void RelayTransport::on_unreachable(const SocketAddress& remote, const std::string& reason) {
  sink_->on_unreachable(remote, reason);
}

void RelayTransport::arm_sweep() {
  if (closed_) return;
  sweep_timer_.expires_after(std::max(settings_.foreign_idle / 4, std::chrono::milliseconds(10)));
  sweep_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec) {
    if (ec || alive.expired()) return;
    sweep();
    arm_sweep();
  });
}

void RelayTransport::sweep() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (it->first != home().url && now - it->second->last_used() >= settings_.foreign_idle) {
      net_log().debug("relay {}: closed after carrying nothing for {} ms", it->first, settings_.foreign_idle.count());
      it->second->close();
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quorvane::net::detail
