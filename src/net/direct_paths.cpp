/*
 * Runs a DirectPathMachine for each adopted QUIC connection and does the I/O the machines ask for.
 * An event (timer tick, punch message, probe answer, path validation) goes to the machine of the
 * connection it concerns, and carry_out() performs the actions that come back, in order. One timer
 * serves all connections at the pace of the most eager open one, and a serial number retires waits
 * that were replaced. The candidate list, the table of outstanding probes and one probe budget are
 * shared between connections. Punch messages are ignored until start() has made the timer, and
 * stop() ends the work for good.
 */
#include "net/direct_paths.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sodium.h>

#include <algorithm>

#include "net/log.h"
#include "net/quic_connection.h"
#include "net/relay_transport.h"
#include "net/sockaddr.h"

namespace quorvane::net::detail {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Binding requests used as probes are padded to this size, so that any answer to them
// (at most stun::kMaxResponseSize) is no larger than the request it answers.
constexpr std::size_t kProbeSize = 64;
// A probe's answer that has not come back after this long will not count any more.
constexpr milliseconds kProbeLifetime{10'000};

bool is_wildcard(const SocketAddress& a) {
  return std::all_of(a.bytes.begin(), a.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The addresses of the machine's interfaces that are up, each with the port bound for its
// family; the bound address itself when it is not a wildcard.
std::vector<SocketAddress> interface_addresses(const std::vector<SocketAddress>& bound) {
  std::vector<SocketAddress> out;
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed, only the bound addresses that are not wildcards remain,
  // and the list may end up empty.
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if ((i->ifa_flags & IFF_UP) == 0) continue;
      auto a = from_sockaddr(i->ifa_addr);
      if (!a) continue;
      for (const auto& b : bound) {
        if (b.family != a->family || !is_wildcard(b)) continue;
        // The interface list carries no useful port, so the socket's is filled in: a wildcard
        // socket on port 4433 turns each interface address of its family into that address with
        // port 4433. Two such sockets give two entries.
        a->port = b.port;
        out.push_back(*a);
      }
    }
    freeifaddrs(list);
  }
  for (const auto& b : bound) {
    if (!is_wildcard(b)) out.push_back(b);
  }
  return out;
}

}  // namespace

DirectPaths::DirectPaths(const Strand& strand, const EndpointOptions& options, Send send, const RelayTransport* relay,
                         std::vector<SocketAddress> locals)
    : strand_(strand), options_(options), send_(std::move(send)), relay_(relay), locals_(std::move(locals)) {}

// The timer's existence marks the start: a mapping reported earlier is only stored, and
// refresh_candidates() picks it up here. arm_tick() comes last so that the pace the connections
// want replaces any fast wait the refresh has set.
void DirectPaths::start() {
  timer_ = std::make_unique<Timer>(strand_);
  refresh_candidates();
  arm_tick();
}

void DirectPaths::stop() {
  assert_on_strand(strand_);
  // Set first, so a timer handler that was already queued finds it and neither ticks nor arms
  // again.
  stopped_ = true;
  if (timer_) timer_->cancel();
  transactions_.clear();
  paths_.clear();
}

DirectPaths::Path* DirectPaths::find(const QuicConnection& c) {
  auto it = paths_.find(const_cast<QuicConnection*>(&c));
  return it == paths_.end() ? nullptr : &it->second;
}

void DirectPaths::adopt(QuicConnection& c, const SocketAddress& local, const SocketAddress& remote) {
  assert_on_strand(strand_);
  // Adopting a connection twice keeps the first entry with its machine's state; only a serial
  // number is used up. A new machine starts from the current candidates, so it needs no separate
  // announcement.
  auto& p = paths_.try_emplace(&c, next_serial_++, options_.direct, locals_, own_candidates_).first->second;
  if (RelayTransport::is_relayed(remote)) p.machine.offer_relay_path(local, remote);
}

void DirectPaths::offer_relay_path(QuicConnection& c, const SocketAddress& local, const SocketAddress& remote) {
  assert_on_strand(strand_);
  auto* p = find(c);
  if (p != nullptr) p->machine.offer_relay_path(local, remote);
}

// The map is keyed by the connection's address and tick() dereferences the keys, so a connection
// must be retired before it is destroyed.
void DirectPaths::retire(QuicConnection& c) {
  assert_on_strand(strand_);
  auto it = paths_.find(&c);
  if (it == paths_.end()) return;
  // Must come before the erase, which destroys the entry the serial is read from.
  transactions_.forget(it->second.serial);
  paths_.erase(it);
}

std::string DirectPaths::last_failure(const QuicConnection& c) const {
  assert_on_strand(strand_);
  auto it = paths_.find(const_cast<QuicConnection*>(&c));
  return it == paths_.end() ? std::string() : it->second.machine.last_failure();
}

// ---- the tick ----

void DirectPaths::arm_tick() {
  if (stopped_ || !timer_) return;
  const auto wait = tick_interval(Clock::now());
  // Moves on even when no wait follows: cancelling does not recall a handler already queued, but
  // the changed serial makes it return.
  const std::uint64_t serial = ++tick_serial_;
  // False when there is no wait at all, which lets the next kick() start the timer.
  ticking_fast_ = wait && *wait <= options_.direct.tick;
  if (!wait) {
    timer_->cancel();  // kick() starts it again with the next connection
    return;
  }
  wait_tick(*wait, serial);
}

void DirectPaths::kick() {
  assert_on_strand(strand_);
  speed_up();
}

// Leaves a fast wait alone. Restarting it on each call would push the tick back, and messages
// arriving faster than the interval could keep it from firing.
void DirectPaths::speed_up() {
  if (stopped_ || !timer_ || ticking_fast_) return;
  ticking_fast_ = true;
  wait_tick(options_.direct.tick, ++tick_serial_);
}

void DirectPaths::wait_tick(milliseconds wait, std::uint64_t serial) {
  timer_->expires_after(wait);
  // A weak pointer, so a pending wait does not keep this object alive. The object must already be
  // owned by a shared_ptr when a wait is set.
  std::weak_ptr<DirectPaths> weak = shared_from_this();
  timer_->async_wait([weak, serial](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    // If serial 7 is waiting and speed_up() arms 8, a handler still carrying 7 stops here, so
    // there is one chain of ticks.
    if (!self || serial != self->tick_serial_) return;  // a later arm replaced this wait
    self->tick();
    self->arm_tick();
  });
}

std::optional<milliseconds> DirectPaths::tick_interval(Clock::time_point now) const {
  std::optional<milliseconds> soonest;
  for (const auto& [c, p] : paths_) {
    if (c->state() != QuicConnection::State::kOpen) continue;
    const auto wanted = p.machine.wanted_tick(now, view(*c));
    // The shortest wish wins: with 50 ms and 1000 ms wanted, every open connection is ticked after
    // 50 ms.
    if (wanted && (!soonest || *wanted < *soonest)) soonest = wanted;
  }
  return soonest;
}

void DirectPaths::tick() {
  if (stopped_) return;
  const auto now = Clock::now();
  transactions_.expire(now - kProbeLifetime);
  // Owning pointers are collected first because the actions reach into the connections: a call
  // that led to retire() would otherwise break the loop over the map or free the connection in
  // use. For the same reason the entry is looked up again and the state checked again below.
  std::vector<std::shared_ptr<QuicConnection>> open;
  for (const auto& [c, p] : paths_) {
    if (c->state() == QuicConnection::State::kOpen) open.push_back(c->shared_from_this());
  }
  for (auto& c : open) {
    if (auto* p = find(*c)) carry_out(*c, *p, p->machine.tick(now, view(*c)), now);
    if (c->state() == QuicConnection::State::kOpen) c->write();
  }
}

std::string DirectPaths::describe(const SocketAddress& a) const {
  if (relay_ != nullptr) {
    if (auto url = relay_->relay_of(a)) return "relay " + url->url;
  }
  return to_string(a);
}

ConnectionView DirectPaths::view(const QuicConnection& c) {
  ConnectionView v;
  v.dialer = c.role() == QuicConnection::Role::kClient;
  v.open = c.state() == QuicConnection::State::kOpen;
  v.carries_punch = c.carries_punch();
  v.remote_id = c.remote_id();
  v.remote = c.current_remote();
  v.relayed = RelayTransport::is_relayed(v.remote);
  v.last_direct_rx = c.last_direct_rx();
  v.send_stalled_since = c.send_stalled_since();
  v.rtt_ms = c.rtt_ms();
  return v;
}

void DirectPaths::carry_out(QuicConnection& c, Path& p, const PathActions& actions, Clock::time_point now) {
  for (const auto& action : actions) {
    if (const auto* m = std::get_if<path_action::SendPunch>(&action)) {
      const auto dgram = c.send_punch(encode(m->message));
      // The id lets a lost list be recognised and sent again on the next tick. A lost PunchAt is
      // not followed up.
      if (std::holds_alternative<Candidates>(m->message)) p.machine.candidates_sent_as(dgram);
    } else if (const auto* probe = std::get_if<path_action::Probe>(&action)) {
      // A probe held back by a budget is dropped, and the machine counts the round as sent all the
      // same.
      send_probe(p, probe->to, probe->attempt, now);
    } else if (const auto* move = std::get_if<path_action::Migrate>(&action)) {
      // The last action: the machine goes on from the outcome.
      auto moved = c.migrate(move->local, move->remote, move->to_relay);
      // The view is taken again after the move, because on_migrated() compares the path now in use
      // with the one last logged.
      auto next =
          moved ? p.machine.on_migrated(now, view(c)) : p.machine.on_migrate_failed(moved.error().text, now, view(c));
      // The new list can itself end in a Migrate: when the return to the relay fails during a tick
      // while a punch is collecting answers, the machine may move to the best answer instead. If
      // that fails too, the punch is given up without another Migrate, so the recursion ends.
      carry_out(c, p, next, now);
    } else if (const auto* k = std::get_if<path_action::KeepAlive>(&action)) {
      c.set_keep_alive(k->direct ? options_.direct.keep_alive : options_.keep_alive);
    } else if (const auto* lost = std::get_if<path_action::TellLost>(&action)) {
      // Sent to the relayed address outside the connection, whose direct path is the one in
      // trouble.
      send_(lost->relayed, encode(DirectLost{}));
    } else if (const auto* line = std::get_if<path_action::Log>(&action)) {
      net_log().debug("{}", line->text);
    } else if (const auto* path = std::get_if<path_action::LogPath>(&action)) {
      net_log().debug("path to {}: {} -> {} ({})", short_id(c.remote_id()),
                      path->from ? describe(*path->from) : std::string("none"), describe(path->to), path->reason);
    }
  }
}

// ---- candidates ----

void DirectPaths::on_mapping(const std::optional<SocketAddress>& reflexive, const SocketAddress& guess) {
  assert_on_strand(strand_);
  reflexive_ = reflexive;
  mapped_guess_ = guess;
  // Before start() the values are only kept.
  if (timer_) refresh_candidates();
}

// Our candidates: the mapped address first (the one most likely to let the other machine
// in), then the interface addresses. A change goes to every connection on the next tick.
void DirectPaths::refresh_candidates() {
  std::vector<SocketAddress> list;
  auto add = [&](const SocketAddress& a) {
    // Additions past the limit are dropped, so the order of the calls below decides which
    // addresses survive.
    if (list.size() < kMaxCandidates && std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  };
  if (reflexive_) {
    add(*reflexive_);
  } else if (mapped_guess_) {
    // The guess only stands in while no reflexive address is known; the two are not offered
    // together.
    add(*mapped_guess_);
  }
  // Our own addresses pass through the same function that picks targets from the other machine's
  // list.
  Candidates probe_filter;
  probe_filter.addresses = interface_addresses(locals_);
  for (const auto& a : punch_targets(probe_filter, locals_)) add(a);
  // Generation 0 means no list was made yet, so even an empty first list is published. Later an
  // identical list in the same order stops here; a new generation would make every machine send it
  // again and reset its retry pause.
  if (own_candidates_.generation != 0 && list == own_candidates_.addresses) return;
  own_candidates_.addresses = std::move(list);
  ++own_candidates_.generation;
  speed_up();
  std::string text;
  for (const auto& a : own_candidates_.addresses) text += (text.empty() ? "" : " ") + to_string(a);
  net_log().debug("direct-path candidates (generation {}): {}", own_candidates_.generation, text);
  for (auto& [c, p] : paths_) p.machine.on_own_candidates(own_candidates_);
}

// ---- probes ----

bool DirectPaths::send_probe(Path& p, const SocketAddress& to, std::uint32_t attempt, Clock::time_point now) {
  // The other machine's candidates and punches decide where probes go: bounded per
  // connection and for the whole endpoint, per second.
  if (!p.probes.take(now) || !all_probes_.take(now)) return false;
  stun::TransactionId id;
  randombytes_buf(id.data(), id.size());
  // Recorded before sending, so that the answer finds its entry; if the table refuses the id,
  // nothing goes out.
  if (!transactions_.add(id, {p.serial, attempt, to, now})) return false;
  send_(to, stun::padded_binding_request(id, kProbeSize));
  return true;
}

// ---- what comes in ----

void DirectPaths::on_message(QuicConnection& c, std::span<const std::uint8_t> message) {
  assert_on_strand(strand_);
  auto m = decode(message);
  auto* p = find(c);
  if (!m || !timer_ || p == nullptr || c.state() != QuicConnection::State::kOpen) return;
  // A PunchAt sets a start time that a wait at the idle pace could overshoot, so the fast tick
  // begins now.
  kick();
  const auto now = Clock::now();
  carry_out(c, *p, p->machine.on_message(*m, now, view(c)), now);
}

void DirectPaths::on_datagram_lost(QuicConnection& c, std::uint64_t id) {
  assert_on_strand(strand_);
  if (auto* p = find(c)) p->machine.on_datagram_lost(id);
}

void DirectPaths::on_probe_answer(const SocketAddress& local, const SocketAddress& remote,
                                  const stun::TransactionId& id) {
  assert_on_strand(strand_);
  auto e = transactions_.take(id, remote);
  if (!e) return;
  for (auto& [c, p] : paths_) {
    // The probe remembers a serial, not a pointer, so a later connection at a reused address
    // cannot be credited with the answer.
    if (p.serial != e->owner) continue;
    const auto rtt = duration_cast<std::chrono::microseconds>(Clock::now() - e->sent);
    p.machine.on_probe_answer(e->attempt, local, remote, rtt);
    return;
  }
}

// Probes carry no connection id, so every connection punching now takes one that comes
// in as a triggered check, each a few at most; a wrong guess fails QUIC's path validation
// and costs nothing more.
void DirectPaths::on_probe_from(const SocketAddress& remote) {
  assert_on_strand(strand_);
  const auto now = Clock::now();
  for (auto& [c, p] : paths_) carry_out(*c, p, p.machine.on_probe_from(remote), now);
}

void DirectPaths::on_direct_lost(const SocketAddress& relayed) {
  assert_on_strand(strand_);
  const auto now = Clock::now();
  // The message names only a relayed address, so each open connection is asked. A machine reacts
  // only if its side dialed, its relay path leads to that address and it is on a direct path now.
  for (auto& [c, p] : paths_) {
    if (c->state() != QuicConnection::State::kOpen) continue;
    carry_out(*c, p, p.machine.on_direct_lost(relayed, view(*c)), now);
  }
}

void DirectPaths::on_path_validation(QuicConnection& c, std::optional<SocketAddress> path,
                                     std::optional<SocketAddress> old_path, bool ok) {
  assert_on_strand(strand_);
  // Logged before the lookup, so validations of connections without an entry show up too. The old
  // path serves only this line.
  net_log().debug("path {} -> {}: validation {}", old_path ? describe(*old_path) : std::string("none"),
                  path ? describe(*path) : std::string("none"), ok ? "succeeded" : "failed");
  auto* p = find(c);
  if (p == nullptr) return;
  const auto now = Clock::now();
  carry_out(c, *p, p->machine.on_path_validation(path, ok, now, view(c)), now);
}

}  // namespace quorvane::net::detail
