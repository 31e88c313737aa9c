// The endpoint's part in direct paths: it keeps each connection's punch going on a tick,
// sends and matches the probes on the QUIC socket, moves dialed connections to a direct
// path that answered and back to the relay when it goes silent.
//
// The dialing machine decides (only a QUIC client may move a connection); the answering
// machine probes when told to and reports a silent direct path through the relay.
#include <ifaddrs.h>
#include <net/if.h>
#include <sodium.h>

#include <boost/asio/steady_timer.hpp>

#include "net/endpoint_core.h"
#include "net/log.h"
#include "net/relay_transport.h"
#include "net/sockaddr.h"

namespace quorvane::net::detail {

namespace {

using Clock = std::chrono::steady_clock;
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

void EndpointCore::arm_punch_tick() {
  if (closed_ || !punch_timer_) return;
  const auto wait = punch_tick_interval(Clock::now());
  const std::uint64_t serial = ++punch_tick_serial_;
  punch_ticking_fast_ = wait && *wait <= options_.direct.tick;
  if (!wait) {
    punch_timer_->cancel();  // kick_punch_tick() starts it again with the next connection
    return;
  }
  wait_punch_tick(*wait, serial);
}

void EndpointCore::kick_punch_tick() {
  if (closed_ || !punch_timer_ || punch_ticking_fast_) return;
  punch_ticking_fast_ = true;
  wait_punch_tick(options_.direct.tick, ++punch_tick_serial_);
}

void EndpointCore::wait_punch_tick(milliseconds wait, std::uint64_t serial) {
  punch_timer_->expires_after(wait);
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  punch_timer_->async_wait([weak, serial](const boost::system::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || serial != self->punch_tick_serial_) return;  // a later arm replaced this wait
    self->punch_tick();
    self->arm_punch_tick();
  });
}

std::optional<milliseconds> EndpointCore::punch_tick_interval(Clock::time_point now) const {
  bool any_open = false;
  for (const auto& [p, c] : connections_) {
    if (c->state() != QuicConnection::State::kOpen) continue;
    any_open = true;
    if (!c->carries_punch()) continue;
    const auto& d = c->punch;
    const bool punch_due = c->role() == QuicConnection::Role::kClient && !d.on_direct && d.peer && d.relay_path &&
                           now >= d.next_attempt;
    if (d.phase != PunchState::Phase::kIdle || d.sent_generation != own_candidates_.generation ||
        d.candidates_lost || punch_due) {
      return options_.direct.tick;
    }
  }
  if (!any_open) return std::nullopt;
  return options_.direct.idle_tick;
}

void EndpointCore::punch_tick() {
  if (closed_) return;
  const auto now = Clock::now();
  punch_tx_.expire(now - kProbeLifetime);
  std::vector<std::shared_ptr<QuicConnection>> open;
  for (const auto& [p, c] : connections_) {
    if (c->state() == QuicConnection::State::kOpen) open.push_back(c);
  }
  for (auto& c : open) {
    tend(*c, now);
    if (c->state() == QuicConnection::State::kOpen) c->write();
  }
}

std::string EndpointCore::describe(const SocketAddress& a) const {
  if (relay_ != nullptr) {
    if (auto url = relay_->relay_of(a)) return "relay " + url->url;
  }
  return to_string(a);
}

bool EndpointCore::note_path(QuicConnection& c, const std::string& reason) {
  const auto now_remote = c.current_remote();
  if (c.punch.logged_remote == now_remote) return false;
  net_log().debug("path to {}: {} -> {} ({})", short_id(c.remote_id()),
                  c.punch.logged_remote ? describe(*c.punch.logged_remote) : std::string("none"), describe(now_remote),
                  reason);
  c.punch.logged_remote = now_remote;
  return true;
}

// Our candidates: the mapped address first (the one most likely to let the other machine
// in), then the interface addresses. A change goes to every connection on the next tick.
void EndpointCore::refresh_candidates() {
  std::vector<SocketAddress> list;
  auto add = [&](const SocketAddress& a) {
    if (list.size() < kMaxCandidates && std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  };
  if (auto r = reflexive_address()) {
    add(*r);
  } else if (mapped_guess_) {
    add(*mapped_guess_);
  }
  Candidates probe_filter;
  probe_filter.addresses = interface_addresses(local_addresses_);
  for (const auto& a : punch_targets(probe_filter, local_addresses_)) add(a);
  if (own_candidates_.generation != 0 && list == own_candidates_.addresses) return;
  own_candidates_.addresses = std::move(list);
  ++own_candidates_.generation;
  kick_punch_tick();
  std::string text;
  for (const auto& a : own_candidates_.addresses) text += (text.empty() ? "" : " ") + to_string(a);
  net_log().debug("direct-path candidates (generation {}): {}", own_candidates_.generation, text);
  // Both sides' lists matter to a punch: a change is worth an attempt at once.
  for (auto& [p, c] : connections_) {
    c->punch.backoff.reset();
    c->punch.next_attempt = Clock::time_point{};
  }
}

void EndpointCore::tend(QuicConnection& c, Clock::time_point now) {
  auto& d = c.punch;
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
  if (note_path(c, d.move_reason.empty() ? "the other machine moved its end" : d.move_reason)) d.move_reason.clear();

  if (d.on_direct) {
    if (d.phase == PunchState::Phase::kMigrating) {
      d.phase = PunchState::Phase::kIdle;
      d.backoff.reset();
    }
    if (direct_path_silent(d.direct_since, d.last_direct_rx, now, options_.direct.silence)) {
      if (c.role() == QuicConnection::Role::kClient) {
        fall_back(c, "direct path went silent", now);
      } else if (d.relay_path && now - d.last_lost_sent >= options_.direct.lost_interval) {
        // Only the dialer can move the connection: tell it through the relay.
        d.last_lost_sent = now;
        send(d.relay_path->second, encode(DirectLost{}));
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
        start_punch(c, now);
      }
      break;
    case PunchState::Phase::kWaiting:
      if (now >= d.start) {
        d.phase = PunchState::Phase::kProbing;
        d.next_probe = now;
      }
      [[fallthrough]];
    case PunchState::Phase::kProbing:
      if (d.phase == PunchState::Phase::kProbing) send_probes(c, now);
      break;
    case PunchState::Phase::kCollecting:
      if (now >= d.until) finish_punch(c, now);
      break;
    case PunchState::Phase::kMigrating:
      if (now >= d.until) punch_failed(c, "the direct path did not prove itself in time", now);
      break;
  }
}

void EndpointCore::start_punch(QuicConnection& c, Clock::time_point now) {
  auto& d = c.punch;
  ++d.attempt;
  const auto delay = options_.direct.punch_delay;
  c.send_punch(encode(PunchAt{d.attempt, static_cast<std::uint32_t>(delay.count())}));
  // The other machine starts `delay` after the message arrives, half a round trip from now.
  const auto half_rtt = std::chrono::microseconds(static_cast<std::int64_t>(c.rtt_ms() * 500));
  d.phase = PunchState::Phase::kWaiting;
  d.start = now + half_rtt + delay;
  d.targets = punch_targets(*d.peer, local_addresses_);
  d.answers.clear();
  d.probes_sent = 0;
  d.triggered = 0;
  net_log().debug("punch {} with {}: {} candidates, starting in {} ms", d.attempt, short_id(c.remote_id()),
                  d.targets.size(), duration_cast<milliseconds>(d.start - now).count());
}

void EndpointCore::send_probes(QuicConnection& c, Clock::time_point now) {
  auto& d = c.punch;
  while (d.phase == PunchState::Phase::kProbing && now >= d.next_probe) {
    for (const auto& t : d.targets) send_probe(c, t, now);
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

bool EndpointCore::send_probe(QuicConnection& c, const SocketAddress& to, Clock::time_point now) {
  stun::TransactionId id;
  randombytes_buf(id.data(), id.size());
  if (!punch_tx_.add(id, {c.serial, c.punch.attempt, to, now})) return false;
  send(to, stun::padded_binding_request(id, kProbeSize));
  return true;
}

// The end of a punch: the dialer moves to the best path that answered; the answering
// machine only goes back to waiting.
void EndpointCore::finish_punch(QuicConnection& c, Clock::time_point now) {
  auto& d = c.punch;
  if (c.role() != QuicConnection::Role::kClient) {
    d.phase = PunchState::Phase::kIdle;
    return;
  }
  auto best = choose_path(d.answers);
  if (!best) {
    punch_failed(c, "no candidate answered", now);
    return;
  }
  if (auto moved = c.migrate(best->local, best->remote, false); !moved) {
    punch_failed(c, moved.error().text, now);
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

void EndpointCore::punch_failed(QuicConnection& c, const std::string& reason, Clock::time_point now) {
  auto& d = c.punch;
  d.phase = PunchState::Phase::kIdle;
  d.chosen.reset();
  d.move_reason.clear();
  c.last_punch_failure = reason;
  const auto wait = d.backoff.next();
  d.next_attempt = now + wait;
  net_log().debug("punch {} with {} failed: {}; next in {} ms", d.attempt, short_id(c.remote_id()), reason,
                  wait.count());
}

void EndpointCore::fall_back(QuicConnection& c, const std::string& reason, Clock::time_point now) {
  auto& d = c.punch;
  if (!d.relay_path) {
    if (c.last_punch_failure != reason) {
      c.last_punch_failure = reason;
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
  note_path(c, reason);
  punch_failed(c, reason, now);
}

void EndpointCore::on_punch_message(QuicConnection& c, std::span<const std::uint8_t> message) {
  auto m = decode(message);
  if (!m || !punch_timer_ || c.state() != QuicConnection::State::kOpen) return;
  kick_punch_tick();
  auto& d = c.punch;
  const auto now = Clock::now();
  if (auto* cand = std::get_if<Candidates>(&*m)) {
    if (d.peer && cand->generation <= d.peer->generation) return;  // late or repeated
    d.peer = std::move(*cand);
    d.backoff.reset();
    d.next_attempt = now;
    if (punching(d.phase)) {
      for (const auto& t : punch_targets(*d.peer, local_addresses_)) {
        if (std::find(d.targets.begin(), d.targets.end(), t) == d.targets.end()) d.targets.push_back(t);
      }
    }
  } else if (auto* at = std::get_if<PunchAt>(&*m)) {
    if (c.role() != QuicConnection::Role::kServer || (punching(d.phase) && at->attempt == d.attempt)) return;
    const auto delay = std::min(milliseconds(at->delay_ms), options_.direct.silence);
    d.attempt = at->attempt;
    d.phase = PunchState::Phase::kWaiting;
    d.start = now + delay;
    d.targets = d.peer ? punch_targets(*d.peer, local_addresses_) : std::vector<SocketAddress>{};
    d.answers.clear();
    d.probes_sent = 0;
    d.triggered = 0;
    net_log().debug("punch {} asked by {}: {} candidates", d.attempt, short_id(c.remote_id()), d.targets.size());
  }
  // DirectLost comes through the relay, outside QUIC: one inside a connection is ignored.
}

void EndpointCore::on_punch_answer(const SocketAddress& local, const SocketAddress& remote,
                                   const stun::TransactionId& id) {
  auto e = punch_tx_.take(id, remote);
  if (!e) return;
  for (auto& [p, c] : connections_) {
    if (c->serial != e->owner) continue;
    auto& d = c->punch;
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
void EndpointCore::on_probe_from(const SocketAddress& remote) {
  const auto now = Clock::now();
  for (auto& [p, c] : connections_) {
    auto& d = c->punch;
    if (!punching(d.phase) || d.triggered >= options_.direct.max_triggered_checks) continue;
    ++d.triggered;
    if (std::find(d.targets.begin(), d.targets.end(), remote) == d.targets.end()) d.targets.push_back(remote);
    send_probe(*c, remote, now);
  }
}

void EndpointCore::on_direct_lost(const SocketAddress& relayed) {
  const auto now = Clock::now();
  for (auto& [p, c] : connections_) {
    if (c->role() != QuicConnection::Role::kClient || c->state() != QuicConnection::State::kOpen) continue;
    if (!c->punch.relay_path || c->punch.relay_path->second != relayed) continue;
    if (RelayTransport::is_relayed(c->current_remote())) continue;
    fall_back(*c, "the other machine lost the direct path", now);
  }
}

void EndpointCore::on_path_validation(QuicConnection& c, std::optional<SocketAddress> path,
                                      std::optional<SocketAddress> old_path, bool ok) {
  auto& d = c.punch;
  net_log().debug("path {} -> {}: validation {}", old_path ? describe(*old_path) : std::string("none"),
                  path ? describe(*path) : std::string("none"), ok ? "succeeded" : "failed");
  if (d.phase != PunchState::Phase::kMigrating || !d.chosen || !path || *path != d.chosen->remote) return;
  if (!ok) punch_failed(c, "the direct path failed QUIC's validation", Clock::now());
  // On success the next tick sees the new path, logs it and ends the punch.
}

}  // namespace quorvane::net::detail
