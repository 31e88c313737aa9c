/*
 * Routes datagrams by address: relayed ones go to a relay link, the rest to the direct transport,
 * and arrivals from both reach one sink. A send turns its address into a number, finds the pair in
 * pairs_ and hands the datagram to that relay's link, opened if missing. An arrival goes the other
 * way through index_, which gains a pair when none exists. index_, pairs_ and the two recency
 * lists describe the same pairs and must change together. start() has to precede traffic, since it
 * sets the sink.
 */
#include "net/relay_transport.h"

#include <algorithm>
#include <boost/asio/post.hpp>

#include "net/log.h"

namespace quorvane::net::detail {

namespace {

// 100::/64, the IPv6 discard prefix: the first eight bytes of every relayed address.
constexpr std::uint8_t kDiscardPrefix[8] = {0x01, 0x00, 0, 0, 0, 0, 0, 0};

SocketAddress numbered(std::uint64_t n) {
  std::array<std::uint8_t, 16> b{};
  std::copy(std::begin(kDiscardPrefix), std::end(kDiscardPrefix), b.begin());
  // The number fills the last eight bytes, lowest byte last: 258 (0x0102) puts 2 in b[15] and 1 in
  // b[14], giving 100::102. The port is 0.
  for (int i = 0; i < 8; ++i) b[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return SocketAddress::ipv6(b, 0);
}

// Inverse of numbered(); it ignores the prefix, so callers check is_relayed() first.
std::uint64_t number_of(const SocketAddress& a) {
  std::uint64_t n = 0;
  for (int i = 8; i < 16; ++i) n = (n << 8) | a.bytes[i];
  return n;
}

}  // namespace

RelayTransport::RelayTransport(const Strand& strand, std::unique_ptr<DatagramTransport> direct,
                               const RelaySettings& settings, std::shared_ptr<const RelayIdentity> identity,
                               RelayLinkFactory links)
    : strand_(strand),
      direct_(std::move(direct)),
      settings_(settings),
      identity_(std::move(identity)),
      links_(std::move(links)),
      sweep_timer_(strand) {
  // A supplied factory makes the certificates unnecessary, so none are loaded.
  if (links_) return;
  std::shared_ptr<const RelayTrust> trust;
  std::string trust_error;
  if (auto loaded = RelayTrust::load(settings_.ca_file)) {
    trust = std::move(*loaded);
  } else {
    trust_error = loaded.error().text;
    net_log().debug("relays cannot be checked: {}", trust_error);
  }
  // The factory holds its own copies and shares one loaded trust among all clients. After a failed
  // load, trust is null and each client receives the error text instead.
  links_ = [settings = settings_, identity = identity_, trust = std::move(trust), trust_error = std::move(trust_error)](
               const Strand& strand, const RelayUrl& url, RelayLink::Events events) -> std::shared_ptr<RelayLink> {
    return RelayClient::create(strand, url, settings, identity, trust, trust_error, std::move(events));
  };
}

RelayTransport::~RelayTransport() { close(); }

SocketAddress RelayTransport::relayed_local() { return numbered(0); }

bool RelayTransport::is_relayed(const SocketAddress& a) {
  return a.family == SocketAddress::Family::kIpv6 &&
         std::equal(std::begin(kDiscardPrefix), std::end(kDiscardPrefix), a.bytes.begin());
}

void RelayTransport::start(DatagramSink& sink) {
  // Set before the direct transport starts, because its callbacks forward to sink_ without a null
  // check.
  sink_ = &sink;
  direct_->start(*this);
  // Every relay of the list is kept connected, so this machine's address record is on
  // each of them and lookups can ask each of them.
  for (const auto& r : settings_.relays) client_for(r);
  arm_sweep();
}

bool RelayTransport::home_online() const {
  // Looks the client up without creating one, so the answer before start() is simply false.
  auto it = clients_.find(home().url);
  return it != clients_.end() && it->second->online();
}

RelayLink& RelayTransport::client_for(const RelayUrl& relay) {
  if (auto it = clients_.find(relay.url); it != clients_.end()) return *it->second;
  const bool is_home = relay == home();
  if (!is_listed(relay.url)) {
    // At the bound of foreign relays, the least recently used one makes room. It is closed
    // from a fresh handler: this may run inside one of its own events.
    std::size_t foreign = 0;
    auto oldest = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (is_listed(it->first)) continue;
      ++foreign;
      // Links whose entry is compared here are all foreign; listed ones were skipped above and can
      // never be evicted.
      if (oldest == clients_.end() || it->second->last_used() < oldest->second->last_used()) oldest = it;
    }
    // The second test matters when the bound is 0 and no foreign client exists: there is nothing
    // to evict, and the new client is still made.
    if (foreign >= settings_.max_foreign_relays && oldest != clients_.end()) {
      net_log().debug("relay {}: closed to make room for a client to {}", oldest->first, relay.url);
      boost::asio::post(strand_, [c = std::move(oldest->second)] { c->close(); });
      clients_.erase(oldest);
    }
  }
  // References into a std::map survive later insertions, so c stays valid while the events are
  // built and the slot is filled.
  auto& c = clients_[relay.url];
  RelayLink::Events events;
  events.receive = [this, url = relay.url](const MachineId& source, std::span<const std::uint8_t> datagram) {
    if (closed_) return;
    // An arrival never confirms its pair: an unknown source gets an unconfirmed one, and an
    // already confirmed pair stays confirmed.
    sink_->on_datagram(relayed_local(), address_of(RelayUrl{url}, source, false), datagram);
  };
  events.batch_end = [this] {
    if (!closed_) sink_->on_batch_end();
  };
  events.peer_gone = [this, url = relay.url](const MachineId& id) {
    // Only finds, never creates: an id without a pair has no address to report and must not take
    // up a table slot.
    auto it = index_.find({url, id});
    if (it == index_.end() || closed_) return;
    sink_->on_unreachable(numbered(it->second), "the other machine is not connected to the relay " + url);
  };
  events.lookup_answer = [this, url = relay.url](const MachineId& id, std::span<const std::uint8_t> record) {
    if (!closed_ && lookup_observer_) lookup_observer_(RelayUrl{url}, id, record);
  };
  events.online = [this, is_home](bool online) {
    if (is_home && home_observer_) home_observer_(online);
  };
  c = links_(strand_, relay, std::move(events));
  net_log().debug("relay {}: connecting ({})", relay.url,
                  is_home ? "home relay" : is_listed(relay.url) ? "listed relay" : "for a dial");
  // A link created after publish() still gets the record this way; foreign relays are never given
  // it.
  if (!record_.empty() && is_listed(relay.url)) c->publish(record_);
  c->start();
  return *c;
}

SocketAddress RelayTransport::address_of(const RelayUrl& relay, const MachineId& machine, bool confirmed) {
  auto key = std::make_pair(relay.url, machine);
  if (auto it = index_.find(key); it != index_.end()) {
    Pair& p = pairs_.at(it->second);
    // Confirming may evict other pairs, but erasing those leaves p and this index entry valid. The
    // pair keeps its number, so connections using the address are undisturbed.
    if (confirmed && !p.confirmed) confirm(numbered(it->second));
    touch(p);
    return numbered(it->second);
  }
  // At least 1, even if the setting is 0: with a bound of 0 the eviction loop below would never
  // end, as an empty list still satisfies size() >= 0.
  const std::size_t bound =
      std::max<std::size_t>(confirmed ? settings_.max_relayed_machines : settings_.max_unconfirmed_relayed_machines, 1);
  auto& use = confirmed ? confirmed_use_ : unconfirmed_use_;
  while (use.size() >= bound) forget_least_used(confirmed);
  const std::uint64_t n = next_number_++;
  use.push_front(n);
  pairs_.emplace(n, Pair{relay, machine, confirmed, use.begin()});
  index_.emplace(std::move(key), n);
  return numbered(n);
}

void RelayTransport::touch(Pair& p) {
  auto& use = p.confirmed ? confirmed_use_ : unconfirmed_use_;
  // Splicing moves the node without invalidating p.use, so the stored iterator needs no update.
  use.splice(use.begin(), use, p.use);
}

void RelayTransport::forget_least_used(bool confirmed) {
  auto& use = confirmed ? confirmed_use_ : unconfirmed_use_;
  if (use.empty()) return;
  const std::uint64_t n = use.back();
  use.pop_back();
  auto it = pairs_.find(n);
  if (it == pairs_.end()) return;
  // The index key is read from the pair, so this erase must come before the pair itself goes.
  index_.erase({it->second.relay.url, it->second.machine});
  pairs_.erase(it);
}

// Moves a pair from the unconfirmed list to the confirmed one, evicting confirmed pairs if that
// table is full. The pair itself cannot be evicted here, being still unconfirmed. Unknown or
// already confirmed addresses change nothing.
void RelayTransport::confirm(const SocketAddress& a) {
  assert_on_strand(strand_);
  Pair* p = pair_of(a);
  if (p == nullptr || p->confirmed) return;
  const std::uint64_t n = number_of(a);
  const std::size_t bound = std::max<std::size_t>(settings_.max_relayed_machines, 1);
  while (confirmed_use_.size() >= bound) forget_least_used(true);
  unconfirmed_use_.erase(p->use);
  confirmed_use_.push_front(n);
  p->use = confirmed_use_.begin();
  p->confirmed = true;
}

RelayTransport::Pair* RelayTransport::pair_of(const SocketAddress& a) {
  if (!is_relayed(a)) return nullptr;
  auto it = pairs_.find(number_of(a));
  return it == pairs_.end() ? nullptr : &it->second;
}

const RelayTransport::Pair* RelayTransport::pair_of(const SocketAddress& a) const {
  if (!is_relayed(a)) return nullptr;
  auto it = pairs_.find(number_of(a));
  return it == pairs_.end() ? nullptr : &it->second;
}

std::optional<RelayUrl> RelayTransport::relay_of(const SocketAddress& a) const {
  const Pair* p = pair_of(a);
  if (p == nullptr) return std::nullopt;
  return p->relay;
}

std::optional<SocketAddress> RelayTransport::relayed_address(const RelayUrl& relay, const MachineId& machine) {
  assert_on_strand(strand_);
  if (closed_) return std::nullopt;
  // Parsed only as a check, so an unusable URL takes neither a pair nor a client.
  auto target = parse_relay_url(relay.url);
  if (!target) {
    net_log().debug("{}", target.error().text);
    return std::nullopt;
  }
  auto a = address_of(relay, machine, true);
  client_for(relay);
  return a;
}

DatagramTransport::SendResult RelayTransport::send(const SocketAddress& remote, std::span<const std::uint8_t> data) {
  assert_on_strand(strand_);
  if (!is_relayed(remote)) return direct_->send(remote, data);
  Pair* p = pair_of(remote);
  // A forgotten pair's number is never reused, so sending to its old address fails rather than
  // reaching another machine.
  if (p == nullptr || closed_) return SendResult::kFailed;
  touch(*p);
  // Reopens a relay that was closed as idle or evicted, since pairs outlive their client. kSent
  // means handed to the link, not delivered.
  client_for(p->relay).send(p->machine, data);
  return SendResult::kSent;
}

DatagramTransport::SendResult RelayTransport::send_segments(const SocketAddress& remote,
                                                            std::span<const std::uint8_t> data, std::size_t segment) {
  assert_on_strand(strand_);
  if (!is_relayed(remote)) return direct_->send_segments(remote, data, segment);
  // The qualified name runs the base class version; a plain virtual call would recurse into this
  // method.
  return DatagramTransport::send_segments(remote, data, segment);
}

std::vector<SocketAddress> RelayTransport::local_addresses() const { return direct_->local_addresses(); }

void RelayTransport::close() {
  if (closed_) return;
  // Set before the links close, so a repeated call, such as the destructor's, returns at once.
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
  // A quarter of the idle limit, at least 10 ms: with a limit of 60,000 ms the sweep runs every
  // 15,000 ms, so an idle client closes roughly 60 to 75 seconds after its last datagram.
  sweep_timer_.expires_after(std::max(settings_.foreign_idle / 4, std::chrono::milliseconds(10)));
  sweep_timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](const boost::system::error_code& ec) {
    // A handler already queued when the timer is cancelled still runs with no error; the expired
    // alive token stops it before it touches this.
    if (ec || alive.expired()) return;
    sweep();
    arm_sweep();
  });
}

bool RelayTransport::is_listed(const std::string& url) const {
  return std::any_of(settings_.relays.begin(), settings_.relays.end(), [&](const RelayUrl& r) { return r.url == url; });
}

Status RelayTransport::publish(const AddressRecord& record) {
  auto bytes = write_address_record(record, identity_->secret);
  if (!bytes) return bytes.error();
  // Replaced only after writing succeeded, so a failure leaves the earlier record in use. Before
  // start() there are no clients yet and the record just waits here.
  record_ = std::move(*bytes);
  for (auto& [url, c] : clients_) {
    if (is_listed(url)) c->publish(record_);
  }
  return Ok{};
}

std::size_t RelayTransport::lookup(const MachineId& id) {
  std::size_t asked = 0;
  for (auto& [url, c] : clients_) {
    // Counts only links that were online to ask; a result of 0 means no answer will come.
    if (is_listed(url) && c->lookup(id)) ++asked;
  }
  return asked;
}

void RelayTransport::sweep() {
  auto now = Clock::now();
  for (auto it = clients_.begin(); it != clients_.end();) {
    if (!is_listed(it->first) && now - it->second->last_used() >= settings_.foreign_idle) {
      net_log().debug("relay {}: closed after carrying nothing for {} ms", it->first, settings_.foreign_idle.count());
      it->second->close();
      // erase() returns the next entry, which keeps the loop valid. The relay's pairs stay, so
      // their addresses still work.
      it = clients_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quorvane::net::detail
