#include "net/direct_path_machine.h"

#include <algorithm>

#include "net/sockaddr.h"

namespace quorvane::net::detail {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// A validation of a chosen path that has not ended after this long counts as failed.
constexpr milliseconds kMigrationLimit{10'000};

std::string ms_text(Clock::duration d) { return std::to_string(duration_cast<milliseconds>(d).count()); }

}  // namespace

DirectPathMachine::DirectPathMachine(const DirectPathSettings& settings, std::vector<SocketAddress> locals,
                                     Candidates own)
    : settings_(settings),
      locals_(std::move(locals)),
      own_(std::move(own)),
      backoff_(settings.shortest_retry, settings.longest_retry) {}

bool DirectPathMachine::punching() const {
  return phase_ == Phase::kWaiting || phase_ == Phase::kProbing || phase_ == Phase::kCollecting;
}

void DirectPathMachine::offer_relay_path(const SocketAddress& local, const SocketAddress& remote) {
  if (!relay_path_) relay_path_ = std::make_pair(local, remote);
}

void DirectPathMachine::on_own_candidates(const Candidates& own) {
  own_ = own;
  // Both sides' lists matter to a punch: a change is worth an attempt at once.
  backoff_.reset();
  next_attempt_ = Clock::time_point{};
}

void DirectPathMachine::candidates_sent_as(std::uint64_t dgram) { candidates_dgram_ = dgram; }

void DirectPathMachine::on_datagram_lost(std::uint64_t dgram) {
  if (dgram == candidates_dgram_) candidates_lost_ = true;
}

std::optional<milliseconds> DirectPathMachine::wanted_tick(Clock::time_point now, const ConnectionView& c) const {
  if (!c.open) return std::nullopt;
  if (c.carries_punch) {
    const bool punch_due = c.dialer && !on_direct_ && peer_ && relay_path_ && now >= next_attempt_;
    if (phase_ != Phase::kIdle || sent_generation_ != own_.generation || candidates_lost_ || punch_due) {
      return settings_.tick;
    }
  }
  return settings_.idle_tick;
}

bool DirectPathMachine::note_path(const ConnectionView& c, const std::string& reason, PathActions& out) {
  if (logged_remote_ == c.remote) return false;
  out.push_back(path_action::LogPath{logged_remote_, c.remote, reason});
  logged_remote_ = c.remote;
  return true;
}

// ---- the tick ----

PathActions DirectPathMachine::tick(Clock::time_point now, const ConnectionView& c) {
  PathActions out;
  if (!c.open || !c.carries_punch) return out;
  if (sent_generation_ != own_.generation || candidates_lost_) {
    out.push_back(path_action::SendPunch{own_});
    sent_generation_ = own_.generation;
    candidates_lost_ = false;
  }

  // The path in use: keep-alive as it needs, and its changes in the log.
  const bool direct = !c.relayed;
  if (!logged_remote_) logged_remote_ = c.remote;
  if (direct != on_direct_) {
    on_direct_ = direct;
    direct_since_ = now;
    out.push_back(path_action::KeepAlive{direct});
  }
  if (note_path(c, move_reason_.empty() ? "the other machine moved its end" : move_reason_, out)) {
    move_reason_.clear();
  }

  if (on_direct_) {
    if (phase_ == Phase::kMigrating) {
      phase_ = Phase::kIdle;
      backoff_.reset();
    }
    // A path that brings nothing has failed; so has one that takes nothing more from this
    // side: QUIC can be left with its window full and nothing that an acknowledgement or
    // a loss would free, after a loss during the validations that follow a move. Leaving
    // the path starts the window afresh.
    const bool silent = direct_path_silent(direct_since_, c.last_direct_rx, now, settings_.silence);
    const bool stalled =
        c.send_stalled_since && direct_path_silent(direct_since_, *c.send_stalled_since, now, settings_.silence);
    if (silent || stalled) {
      const std::string what = silent ? "went silent" : "stopped taking what this machine sends";
      if (c.dialer) {
        if (!fall_back("direct path " + what, true, c, out)) return out;
      } else if (relay_path_ && now - last_lost_sent_ >= settings_.lost_interval) {
        // Only the dialer can move the connection: tell it through the relay.
        last_lost_sent_ = now;
        out.push_back(path_action::TellLost{relay_path_->second});
        out.push_back(path_action::Log{"direct path to " + short_id(c.remote_id) + " " + what +
                                       "; told the other machine through the relay"});
      }
    }
    if (!punching()) return out;
  }
  tend_punch(now, c, out);
  return out;
}

void DirectPathMachine::tend_punch(Clock::time_point now, const ConnectionView& c, PathActions& out) {
  switch (phase_) {
    case Phase::kIdle:
      if (c.dialer && !on_direct_ && peer_ && relay_path_ && now >= next_attempt_) start_punch(now, c, out);
      break;
    case Phase::kWaiting:
      if (now >= start_) {
        phase_ = Phase::kProbing;
        next_probe_ = now;
      }
      [[fallthrough]];
    case Phase::kProbing:
      if (phase_ == Phase::kProbing) send_probes(now, c, out);
      break;
    case Phase::kCollecting:
      if (now >= until_) finish_punch(now, c, out);
      break;
    case Phase::kMigrating:
      if (now >= until_) punch_failed("the direct path did not prove itself in time", now, c, out);
      break;
  }
}

// ---- one punch ----

void DirectPathMachine::start_punch(Clock::time_point now, const ConnectionView& c, PathActions& out) {
  ++attempt_;
  const auto delay = settings_.punch_delay;
  out.push_back(path_action::SendPunch{PunchAt{attempt_, static_cast<std::uint32_t>(delay.count())}});
  // The other machine starts `delay` after the message arrives, half a round trip from now.
  const auto half_rtt = std::chrono::microseconds(static_cast<std::int64_t>(c.rtt_ms * 500));
  phase_ = Phase::kWaiting;
  start_ = now + half_rtt + delay;
  targets_ = punch_targets(*peer_, locals_);
  answers_.clear();
  probes_sent_ = 0;
  triggered_ = 0;
  out.push_back(path_action::Log{"punch " + std::to_string(attempt_) + " with " + short_id(c.remote_id) + ": " +
                                 std::to_string(targets_.size()) + " candidates, starting in " + ms_text(start_ - now) +
                                 " ms"});
}

void DirectPathMachine::send_probes(Clock::time_point now, const ConnectionView& c, PathActions& out) {
  while (phase_ == Phase::kProbing && now >= next_probe_) {
    for (const auto& t : targets_) probe(t, out);
    next_probe_ += settings_.probe_interval;
    if (++probes_sent_ >= settings_.probes) {
      // The other machine may have started late by as much as the relay's delay varies:
      // its probes, answered by triggered checks, still count for a round trip.
      const auto rtt = std::chrono::microseconds(static_cast<std::int64_t>(c.rtt_ms * 1000));
      phase_ = Phase::kCollecting;
      until_ = now + std::max<std::chrono::microseconds>(settings_.answer_wait, rtt);
    }
  }
}

void DirectPathMachine::probe(const SocketAddress& to, PathActions& out) const {
  out.push_back(path_action::Probe{to, attempt_});
}

// The end of a punch: the dialer moves to the best path that answered; the answering
// machine only goes back to waiting.
void DirectPathMachine::finish_punch(Clock::time_point now, const ConnectionView& c, PathActions& out) {
  if (!c.dialer) {
    phase_ = Phase::kIdle;
    return;
  }
  auto best = choose_path(answers_);
  if (!best) {
    punch_failed("no candidate answered", now, c, out);
    return;
  }
  chosen_ = best;
  pending_ = PendingMove{false, {}, true};
  out.push_back(path_action::Migrate{best->local, best->remote, false});
}

void DirectPathMachine::punch_failed(const std::string& reason, Clock::time_point now, const ConnectionView& c,
                                     PathActions& out) {
  phase_ = Phase::kIdle;
  chosen_.reset();
  move_reason_.clear();
  last_failure_ = reason;
  const auto wait = backoff_.next();
  next_attempt_ = now + wait;
  out.push_back(path_action::Log{"punch " + std::to_string(attempt_) + " with " + short_id(c.remote_id) +
                                 " failed: " + reason + "; next in " + std::to_string(wait.count()) + " ms"});
}

bool DirectPathMachine::fall_back(const std::string& reason, bool in_tick, const ConnectionView& c, PathActions& out) {
  if (!relay_path_) {
    if (last_failure_ != reason) {
      last_failure_ = reason;
      out.push_back(
          path_action::Log{"direct path to " + short_id(c.remote_id) + ": " + reason + ", and no relay to go back to"});
    }
    return true;
  }
  pending_ = PendingMove{true, reason, in_tick};
  out.push_back(path_action::Migrate{relay_path_->first, relay_path_->second, true});
  return false;
}

PathActions DirectPathMachine::on_migrated(Clock::time_point now, const ConnectionView& c) {
  PathActions out;
  if (!pending_) return out;
  const PendingMove move = std::move(*pending_);
  pending_.reset();
  if (move.to_relay) {
    on_direct_ = false;
    out.push_back(path_action::KeepAlive{false});
    note_path(c, move.reason, out);
    punch_failed(move.reason, now, c, out);
    return out;
  }
  if (!chosen_) return out;
  out.push_back(path_action::Log{"punch " + std::to_string(attempt_) + " with " + short_id(c.remote_id) + ": " +
                                 to_string(chosen_->remote) + " answered first (" +
                                 std::to_string(chosen_->rtt.count()) + " µs of " + std::to_string(answers_.size()) +
                                 " answers); validating it"});
  phase_ = Phase::kMigrating;
  until_ = now + kMigrationLimit;
  move_reason_ = "punch " + std::to_string(attempt_) + " answered in " +
                 std::to_string(duration_cast<milliseconds>(chosen_->rtt).count()) + " ms";
  return out;
}

PathActions DirectPathMachine::on_migrate_failed(const std::string& reason, Clock::time_point now,
                                                 const ConnectionView& c) {
  PathActions out;
  if (!pending_) return out;
  const PendingMove move = std::move(*pending_);
  pending_.reset();
  if (!move.to_relay) {
    punch_failed(reason, now, c, out);
    return out;
  }
  out.push_back(path_action::Log{"direct path to " + short_id(c.remote_id) + ": " + move.reason + "; " + reason});
  // Tried again on the next tick; the rest of this tick goes on as if it had not been tried.
  if (move.in_tick && punching()) tend_punch(now, c, out);
  return out;
}

// ---- what comes in ----

PathActions DirectPathMachine::on_message(const PunchMessage& m, Clock::time_point now, const ConnectionView& c) {
  PathActions out;
  if (const auto* cand = std::get_if<Candidates>(&m)) {
    if (peer_ && cand->generation <= peer_->generation) return out;  // late or repeated
    peer_ = *cand;
    backoff_.reset();
    next_attempt_ = now;
    if (punching()) {
      for (const auto& t : punch_targets(*peer_, locals_)) {
        if (std::find(targets_.begin(), targets_.end(), t) == targets_.end()) targets_.push_back(t);
      }
    }
  } else if (const auto* at = std::get_if<PunchAt>(&m)) {
    // Attempts only grow: one no newer than the last was overtaken by a newer one (or is
    // the same again), and the dialer is no longer on it.
    if (c.dialer || at->attempt <= attempt_) return out;
    const auto delay = std::min(milliseconds(at->delay_ms), settings_.silence);
    attempt_ = at->attempt;
    phase_ = Phase::kWaiting;
    start_ = now + delay;
    targets_ = peer_ ? punch_targets(*peer_, locals_) : std::vector<SocketAddress>{};
    answers_.clear();
    probes_sent_ = 0;
    triggered_ = 0;
    out.push_back(path_action::Log{"punch " + std::to_string(attempt_) + " asked by " + short_id(c.remote_id) + ": " +
                                   std::to_string(targets_.size()) + " candidates"});
  }
  // DirectLost comes through the relay, outside QUIC: one inside a connection is ignored.
  return out;
}

void DirectPathMachine::on_probe_answer(std::uint32_t attempt, const SocketAddress& local, const SocketAddress& remote,
                                        std::chrono::microseconds rtt) {
  if (attempt != attempt_ || !punching()) return;
  for (auto& a : answers_) {
    if (a.remote == remote && a.local == local) {
      a.rtt = std::min(a.rtt, rtt);
      return;
    }
  }
  answers_.push_back({local, remote, rtt});
}

// A triggered check: a probe that came in during a punch is probed back at once. It may
// come from none of the other machine's candidates: its NAT's mapping for this punch (a
// NAT that maps each destination anew), which joins the targets. Probing back opens our
// NAT to it when the other machine started late, and the answer proves the path.
PathActions DirectPathMachine::on_probe_from(const SocketAddress& remote) {
  PathActions out;
  if (!punching() || triggered_ >= settings_.max_triggered_checks) return out;
  ++triggered_;
  if (std::find(targets_.begin(), targets_.end(), remote) == targets_.end()) targets_.push_back(remote);
  probe(remote, out);
  return out;
}

PathActions DirectPathMachine::on_direct_lost(const SocketAddress& relayed, const ConnectionView& c) {
  PathActions out;
  if (!c.dialer || !c.open) return out;
  if (!relay_path_ || relay_path_->second != relayed) return out;
  if (c.relayed) return out;
  fall_back("the other machine lost the direct path", false, c, out);
  return out;
}

PathActions DirectPathMachine::on_path_validation(const std::optional<SocketAddress>& path, bool ok,
                                                  Clock::time_point now, const ConnectionView& c) {
  PathActions out;
  if (phase_ != Phase::kMigrating || !chosen_ || !path || *path != chosen_->remote) return out;
  if (!ok) punch_failed("the direct path failed QUIC's validation", now, c, out);
  // On success the next tick sees the new path, logs it and ends the punch.
  return out;
}

}  // namespace quorvane::net::detail
