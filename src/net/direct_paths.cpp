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
// A validation of a chosen path that has not ended after this long counts as failed.
constexpr milliseconds kMigrationLimit{10'000};

bool is_wildcard(const SocketAddress& a) {
  return std::all_of(a.bytes.begin(), a.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The addresses of the machine's interfaces that are up, each with the port bound for its
// family; the bound address itself when it is not a wildcard.
std::vector<SocketAddress> interface_addresses(const std::vector<SocketAddress>& bound) {
  std::vector<SocketAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if ((i->ifa_flags & IFF_UP) == 0) continue;
      auto a = from_sockaddr(i->ifa_addr);
      if (!a) continue;
      for (const auto& b : bound) {
        if (b.family != a->family || !is_wildcard(b)) continue;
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

std::string short_id(const MachineId& id) {
  char hex[17];
  sodium_bin2hex(hex, sizeof hex, id.data(), 8);
  return hex;
}

bool punching(PunchState::Phase p) {
  return p == PunchState::Phase::kWaiting || p == PunchState::Phase::kProbing || p == PunchState::Phase::kCollecting;
}

}  // namespace

DirectPaths::DirectPaths(const Strand& strand, const EndpointOptions& options, Send send, const RelayTransport* relay,
                         std::vector<SocketAddress> locals)
    : strand_(strand), options_(options), send_(std::move(send)), relay_(relay), locals_(std::move(locals)) {}

void DirectPaths::start() {
  timer_ = std::make_unique<Timer>(strand_);
  refresh_candidates();
  arm_tick();
}

void DirectPaths::stop() {
  assert_on_strand(strand_);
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
  auto& p = paths_.try_emplace(&c, next_serial_++, options_.direct).first->second;
  if (RelayTransport::is_relayed(remote)) p.punch.relay_path = std::make_pair(local, remote);
}

void DirectPaths::offer_relay_path(QuicConnection& c, const SocketAddress& local, const SocketAddress& remote) {
  assert_on_strand(strand_);
  auto* p = find(c);
  if (p != nullptr && !p->punch.relay_path) p->punch.relay_path = std::make_pair(local, remote);
}

void DirectPaths::retire(QuicConnection& c) {
  assert_on_strand(strand_);
  auto it = paths_.find(&c);
  if (it == paths_.end()) return;
  transactions_.forget(it->second.serial);
  paths_.erase(it);
}

std::string DirectPaths::last_failure(const QuicConnection& c) const {
  assert_on_strand(strand_);
  auto it = paths_.find(const_cast<QuicConnection*>(&c));
  return it == paths_.end() ? std::string() : it->second.last_failure;
}

// ---- the tick ----

void DirectPaths::arm_tick() {
  if (stopped_ || !timer_) return;
  const auto wait = tick_interval(Clock::now());
  const std::uint64_t serial = ++tick_serial_;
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

void DirectPaths::speed_up() {
  if (stopped_ || !timer_ || ticking_fast_) return;
  ticking_fast_ = true;
  wait_tick(options_.direct.tick, ++tick_serial_);
}

void DirectPaths::wait_tick(milliseconds wait, std::uint64_t serial) {
  timer_->expires_after(wait);
  std::weak_ptr<DirectPaths> weak = shared_from_this();
  timer_->async_wait([weak, serial](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || serial != self->tick_serial_) return;  // a later arm replaced this wait
    self->tick();
    self->arm_tick();
  });
}

std::optional<milliseconds> DirectPaths::tick_interval(Clock::time_point now) const {
  bool any_open = false;
  for (const auto& [c, p] : paths_) {
    if (c->state() != QuicConnection::State::kOpen) continue;
    any_open = true;
    if (!c->carries_punch()) continue;
    const auto& d = p.punch;
    const bool punch_due =
        c->role() == QuicConnection::Role::kClient && !d.on_direct && d.peer && d.relay_path && now >= d.next_attempt;
    if (d.phase != PunchState::Phase::kIdle || d.sent_generation != own_candidates_.generation || d.candidates_lost ||
        punch_due) {
      return options_.direct.tick;
    }
  }
  if (!any_open) return std::nullopt;
  return options_.direct.idle_tick;
}

void DirectPaths::tick() {
  if (stopped_) return;
  const auto now = Clock::now();
  transactions_.expire(now - kProbeLifetime);
  std::vector<std::shared_ptr<QuicConnection>> open;
  for (const auto& [c, p] : paths_) {
    if (c->state() == QuicConnection::State::kOpen) open.push_back(c->shared_from_this());
  }
  for (auto& c : open) {
    if (auto* p = find(*c)) tend(*c, *p, now);
    if (c->state() == QuicConnection::State::kOpen) c->write();
  }
}

std::string DirectPaths::describe(const SocketAddress& a) const {
  if (relay_ != nullptr) {
    if (auto url = relay_->relay_of(a)) return "relay " + url->url;
  }
  return to_string(a);
}

bool DirectPaths::note_path(QuicConnection& c, Path& p, const std::string& reason) {
  auto& d = p.punch;
  const auto now_remote = c.current_remote();
  if (d.logged_remote == now_remote) return false;
  net_log().debug("path to {}: {} -> {} ({})", short_id(c.remote_id()),
                  d.logged_remote ? describe(*d.logged_remote) : std::string("none"), describe(now_remote), reason);
  d.logged_remote = now_remote;
  return true;
}

// ---- candidates ----

void DirectPaths::on_mapping(const std::optional<SocketAddress>& reflexive, const SocketAddress& guess) {
  assert_on_strand(strand_);
  reflexive_ = reflexive;
  mapped_guess_ = guess;
  if (timer_) refresh_candidates();
}

// Our candidates: the mapped address first (the one most likely to let the other machine
// in), then the interface addresses. A change goes to every connection on the next tick.
void DirectPaths::refresh_candidates() {
  std::vector<SocketAddress> list;
  auto add = [&](const SocketAddress& a) {
    if (list.size() < kMaxCandidates && std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  };
  if (reflexive_) {
    add(*reflexive_);
  } else if (mapped_guess_) {
    add(*mapped_guess_);
  }
  Candidates probe_filter;
  probe_filter.addresses = interface_addresses(locals_);
  for (const auto& a : punch_targets(probe_filter, locals_)) add(a);
  if (own_candidates_.generation != 0 && list == own_candidates_.addresses) return;
  own_candidates_.addresses = std::move(list);
  ++own_candidates_.generation;
  speed_up();
  std::string text;
  for (const auto& a : own_candidates_.addresses) text += (text.empty() ? "" : " ") + to_string(a);
  net_log().debug("direct-path candidates (generation {}): {}", own_candidates_.generation, text);
  // Both sides' lists matter to a punch: a change is worth an attempt at once.
  for (auto& [c, p] : paths_) {
    p.punch.backoff.reset();
    p.punch.next_attempt = Clock::time_point{};
  }
}

// ---- one connection's punch ----

void DirectPaths::tend(QuicConnection& c, Path& p, Clock::time_point now) {
  auto& d = p.punch;
  if (!c.carries_punch()) return;
  if (d.sent_generation != own_candidates_.generation || d.candidates_lost) {
    d.candidates_dgram = c.send_punch(encode(own_candidates_));
    d.sent_generation = own_candidates_.generation;
    d.candidates_lost = false;
  }

  // The path in use: keep-alive as it needs, and its changes in the log.
  const bool direct = !RelayTransport::is_relayed(c.current_remote());
  if (!d.logged_remote) d.logged_remote = c.current_remote();
  if (direct != d.on_direct) {
    d.on_direct = direct;
    d.direct_since = now;
    c.set_keep_alive(direct ? options_.direct.keep_alive : options_.keep_alive);
  }
  if (note_path(c, p, d.move_reason.empty() ? "the other machine moved its end" : d.move_reason)) d.move_reason.clear();

  if (d.on_direct) {
    if (d.phase == PunchState::Phase::kMigrating) {
      d.phase = PunchState::Phase::kIdle;
      d.backoff.reset();
    }
    if (direct_path_silent(d.direct_since, c.last_direct_rx(), now, options_.direct.silence)) {
      if (c.role() == QuicConnection::Role::kClient) {
        fall_back(c, p, "direct path went silent", now);
      } else if (d.relay_path && now - d.last_lost_sent >= options_.direct.lost_interval) {
        // Only the dialer can move the connection: tell it through the relay.
        d.last_lost_sent = now;
        send_(d.relay_path->second, encode(DirectLost{}));
        net_log().debug("direct path to {} went silent; told the other machine through the relay",
                        short_id(c.remote_id()));
      }
    }
    if (!punching(d.phase)) return;
  }

  switch (d.phase) {
    case PunchState::Phase::kIdle:
      if (c.role() == QuicConnection::Role::kClient && !d.on_direct && d.peer && d.relay_path &&
          now >= d.next_attempt) {
        start_punch(c, p, now);
      }
      break;
    case PunchState::Phase::kWaiting:
      if (now >= d.start) {
        d.phase = PunchState::Phase::kProbing;
        d.next_probe = now;
      }
      [[fallthrough]];
    case PunchState::Phase::kProbing:
      if (d.phase == PunchState::Phase::kProbing) send_probes(c, p, now);
      break;
    case PunchState::Phase::kCollecting:
      if (now >= d.until) finish_punch(c, p, now);
      break;
    case PunchState::Phase::kMigrating:
      if (now >= d.until) punch_failed(c, p, "the direct path did not prove itself in time", now);
      break;
  }
}

void DirectPaths::start_punch(QuicConnection& c, Path& p, Clock::time_point now) {
  auto& d = p.punch;
  ++d.attempt;
  const auto delay = options_.direct.punch_delay;
  c.send_punch(encode(PunchAt{d.attempt, static_cast<std::uint32_t>(delay.count())}));
  // The other machine starts `delay` after the message arrives, half a round trip from now.
  const auto half_rtt = std::chrono::microseconds(static_cast<std::int64_t>(c.rtt_ms() * 500));
  d.phase = PunchState::Phase::kWaiting;
  d.start = now + half_rtt + delay;
  d.targets = punch_targets(*d.peer, locals_);
  d.answers.clear();
  d.probes_sent = 0;
  d.triggered = 0;
  net_log().debug("punch {} with {}: {} candidates, starting in {} ms", d.attempt, short_id(c.remote_id()),
                  d.targets.size(), duration_cast<milliseconds>(d.start - now).count());
}

void DirectPaths::send_probes(QuicConnection& c, Path& p, Clock::time_point now) {
  auto& d = p.punch;
  while (d.phase == PunchState::Phase::kProbing && now >= d.next_probe) {
    for (const auto& t : d.targets) send_probe(p, t, now);
    d.next_probe += options_.direct.probe_interval;
    if (++d.probes_sent >= options_.direct.probes) {
      // The other machine may have started late by as much as the relay's delay varies:
      // its probes, answered by triggered checks, still count for a round trip.
      const auto rtt = std::chrono::microseconds(static_cast<std::int64_t>(c.rtt_ms() * 1000));
      d.phase = PunchState::Phase::kCollecting;
      d.until = now + std::max<std::chrono::microseconds>(options_.direct.answer_wait, rtt);
    }
  }
}

bool DirectPaths::send_probe(Path& p, const SocketAddress& to, Clock::time_point now) {
  // The other machine's candidates and punches decide where probes go: bounded per
  // connection and for the whole endpoint, per second.
  if (!p.probes.take(now) || !all_probes_.take(now)) return false;
  stun::TransactionId id;
  randombytes_buf(id.data(), id.size());
  if (!transactions_.add(id, {p.serial, p.punch.attempt, to, now})) return false;
  send_(to, stun::padded_binding_request(id, kProbeSize));
  return true;
}

// The end of a punch: the dialer moves to the best path that answered; the answering
// machine only goes back to waiting.
void DirectPaths::finish_punch(QuicConnection& c, Path& p, Clock::time_point now) {
  auto& d = p.punch;
  if (c.role() != QuicConnection::Role::kClient) {
    d.phase = PunchState::Phase::kIdle;
    return;
  }
  auto best = choose_path(d.answers);
  if (!best) {
    punch_failed(c, p, "no candidate answered", now);
    return;
  }
  if (auto moved = c.migrate(best->local, best->remote, false); !moved) {
    punch_failed(c, p, moved.error().text, now);
    return;
  }
  net_log().debug("punch {} with {}: {} answered first ({} µs of {} answers); validating it", d.attempt,
                  short_id(c.remote_id()), to_string(best->remote), best->rtt.count(), d.answers.size());
  d.chosen = best;
  d.phase = PunchState::Phase::kMigrating;
  d.until = now + kMigrationLimit;
  d.move_reason = "punch " + std::to_string(d.attempt) + " answered in " +
                  std::to_string(duration_cast<milliseconds>(best->rtt).count()) + " ms";
}

void DirectPaths::punch_failed(QuicConnection& c, Path& p, const std::string& reason, Clock::time_point now) {
  auto& d = p.punch;
  d.phase = PunchState::Phase::kIdle;
  d.chosen.reset();
  d.move_reason.clear();
  p.last_failure = reason;
  const auto wait = d.backoff.next();
  d.next_attempt = now + wait;
  net_log().debug("punch {} with {} failed: {}; next in {} ms", d.attempt, short_id(c.remote_id()), reason,
                  wait.count());
}

void DirectPaths::fall_back(QuicConnection& c, Path& p, const std::string& reason, Clock::time_point now) {
  auto& d = p.punch;
  if (!d.relay_path) {
    if (p.last_failure != reason) {
      p.last_failure = reason;
      net_log().debug("direct path to {}: {}, and no relay to go back to", short_id(c.remote_id()), reason);
    }
    return;
  }
  if (auto moved = c.migrate(d.relay_path->first, d.relay_path->second, true); !moved) {
    net_log().debug("direct path to {}: {}; {}", short_id(c.remote_id()), reason, moved.error().text);
    return;  // tried again on the next tick
  }
  d.on_direct = false;
  c.set_keep_alive(options_.keep_alive);
  note_path(c, p, reason);
  punch_failed(c, p, reason, now);
}

// ---- what comes in ----

void DirectPaths::on_message(QuicConnection& c, std::span<const std::uint8_t> message) {
  assert_on_strand(strand_);
  auto m = decode(message);
  auto* p = find(c);
  if (!m || !timer_ || p == nullptr || c.state() != QuicConnection::State::kOpen) return;
  kick();
  auto& d = p->punch;
  const auto now = Clock::now();
  if (auto* cand = std::get_if<Candidates>(&*m)) {
    if (d.peer && cand->generation <= d.peer->generation) return;  // late or repeated
    d.peer = std::move(*cand);
    d.backoff.reset();
    d.next_attempt = now;
    if (punching(d.phase)) {
      for (const auto& t : punch_targets(*d.peer, locals_)) {
        if (std::find(d.targets.begin(), d.targets.end(), t) == d.targets.end()) d.targets.push_back(t);
      }
    }
  } else if (auto* at = std::get_if<PunchAt>(&*m)) {
    if (c.role() != QuicConnection::Role::kServer || (punching(d.phase) && at->attempt == d.attempt)) return;
    const auto delay = std::min(milliseconds(at->delay_ms), options_.direct.silence);
    d.attempt = at->attempt;
    d.phase = PunchState::Phase::kWaiting;
    d.start = now + delay;
    d.targets = d.peer ? punch_targets(*d.peer, locals_) : std::vector<SocketAddress>{};
    d.answers.clear();
    d.probes_sent = 0;
    d.triggered = 0;
    net_log().debug("punch {} asked by {}: {} candidates", d.attempt, short_id(c.remote_id()), d.targets.size());
  }
  // DirectLost comes through the relay, outside QUIC: one inside a connection is ignored.
}

void DirectPaths::on_datagram_lost(QuicConnection& c, std::uint64_t id) {
  assert_on_strand(strand_);
  if (auto* p = find(c); p != nullptr && id == p->punch.candidates_dgram) p->punch.candidates_lost = true;
}

void DirectPaths::on_probe_answer(const SocketAddress& local, const SocketAddress& remote,
                                  const stun::TransactionId& id) {
  assert_on_strand(strand_);
  auto e = transactions_.take(id, remote);
  if (!e) return;
  for (auto& [c, p] : paths_) {
    if (p.serial != e->owner) continue;
    auto& d = p.punch;
    if (d.attempt != e->attempt || !punching(d.phase)) return;
    const auto rtt = duration_cast<std::chrono::microseconds>(Clock::now() - e->sent);
    for (auto& a : d.answers) {
      if (a.remote == remote && a.local == local) {
        a.rtt = std::min(a.rtt, rtt);
        return;
      }
    }
    d.answers.push_back({local, remote, rtt});
    return;
  }
}

// A triggered check: a probe that came in during a punch is probed back at once. It may
// come from none of the other machine's candidates: its NAT's mapping for this punch (a
// NAT that maps each destination anew), which joins the targets. Probing back opens our
// NAT to it when the other machine started late, and the answer proves the path. Probes
// carry no connection id, so every connection punching now takes it, each a few at most;
// a wrong guess fails QUIC's path validation and costs nothing more.
void DirectPaths::on_probe_from(const SocketAddress& remote) {
  assert_on_strand(strand_);
  const auto now = Clock::now();
  for (auto& [c, p] : paths_) {
    auto& d = p.punch;
    if (!punching(d.phase) || d.triggered >= options_.direct.max_triggered_checks) continue;
    ++d.triggered;
    if (std::find(d.targets.begin(), d.targets.end(), remote) == d.targets.end()) d.targets.push_back(remote);
    send_probe(p, remote, now);
  }
}

void DirectPaths::on_direct_lost(const SocketAddress& relayed) {
  assert_on_strand(strand_);
  const auto now = Clock::now();
  for (auto& [cp, p] : paths_) {
    auto& c = *cp;
    if (c.role() != QuicConnection::Role::kClient || c.state() != QuicConnection::State::kOpen) continue;
    if (!p.punch.relay_path || p.punch.relay_path->second != relayed) continue;
    if (RelayTransport::is_relayed(c.current_remote())) continue;
    fall_back(c, p, "the other machine lost the direct path", now);
  }
}

void DirectPaths::on_path_validation(QuicConnection& c, std::optional<SocketAddress> path,
                                     std::optional<SocketAddress> old_path, bool ok) {
  assert_on_strand(strand_);
  net_log().debug("path {} -> {}: validation {}", old_path ? describe(*old_path) : std::string("none"),
                  path ? describe(*path) : std::string("none"), ok ? "succeeded" : "failed");
  auto* p = find(c);
  if (p == nullptr) return;
  auto& d = p->punch;
  if (d.phase != PunchState::Phase::kMigrating || !d.chosen || !path || *path != d.chosen->remote) return;
  if (!ok) punch_failed(c, *p, "the direct path failed QUIC's validation", Clock::now());
  // On success the next tick sees the new path, logs it and ends the punch.
}

}  // namespace quorvane::net::detail
