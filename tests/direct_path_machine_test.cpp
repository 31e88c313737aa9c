// One connection's direct-path machine, driven through time with plain values: what each
// side sends, probes and moves to, when, and what it logs. No sockets, no timers.
#include "net/direct_path_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "net/sockaddr.h"

namespace quorvane::net::detail {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
namespace act = path_action;

const Clock::time_point kStart{std::chrono::hours(1)};
const SocketAddress kBound = SocketAddress::ipv4({0, 0, 0, 0}, 4000);
// Where the relayed path runs: addresses of the discard prefix, as relayed paths have.
const SocketAddress kRelayLocal = SocketAddress::ipv6({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1);
const SocketAddress kRelayRemote = SocketAddress::ipv6({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 2);
const SocketAddress kOtherRelay = SocketAddress::ipv6({0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 3);
const SocketAddress kLocal = SocketAddress::ipv4({192, 168, 1, 2}, 4000);
const SocketAddress kFar = SocketAddress::ipv4({203, 0, 113, 7}, 5000);    // the other machine's mapped address
const SocketAddress kNear = SocketAddress::ipv4({198, 51, 100, 9}, 6000);  // ... and its interface
const SocketAddress kStray = SocketAddress::ipv4({203, 0, 113, 50}, 7000);
const std::string kPeer = "abababababababab";  // the log's name of the other machine

Candidates own_candidates(std::uint32_t generation = 1) { return {generation, {kLocal}}; }
Candidates peer_candidates(std::uint32_t generation = 1) { return {generation, {kFar, kNear}}; }

template <class T>
std::vector<T> of_kind(const PathActions& actions) {
  std::vector<T> out;
  for (const auto& a : actions) {
    if (const auto* t = std::get_if<T>(&a)) out.push_back(*t);
  }
  return out;
}

std::vector<std::string> log_lines(const PathActions& actions) {
  std::vector<std::string> out;
  for (const auto& l : of_kind<act::Log>(actions)) out.push_back(l.text);
  return out;
}

std::vector<PunchMessage> punch_messages(const PathActions& actions) {
  std::vector<PunchMessage> out;
  for (const auto& s : of_kind<act::SendPunch>(actions)) out.push_back(s.message);
  return out;
}

bool has_punch_at(const PathActions& actions) {
  for (const auto& m : punch_messages(actions)) {
    if (std::holds_alternative<PunchAt>(m)) return true;
  }
  return false;
}

// One side of a connection: its machine, the time, its connection as the machine sees it,
// and a stand-in for the endpoint that carries a Migrate out (or fails it) and feeds the
// outcome back, as DirectPaths does.
struct Side {
  explicit Side(bool dialer, DirectPathSettings settings = {})
      : settings(settings), machine(settings, {kBound}, own_candidates()) {
    view.dialer = dialer;
    view.open = true;
    view.carries_punch = true;
    view.remote_id.fill(0xab);
    view.remote = kRelayRemote;
    view.relayed = true;
    view.rtt_ms = 40;
    machine.offer_relay_path(kRelayLocal, kRelayRemote);
  }

  PathActions carry(PathActions in) {
    PathActions all;
    for (const auto& a : in) {
      all.push_back(a);
      seen.emplace_back(now, a);
      const auto* move = std::get_if<act::Migrate>(&a);
      if (move == nullptr) continue;
      PathActions next;
      if (during_migrate) {
        for (auto& n : carry(during_migrate())) all.push_back(std::move(n));
      }
      if (migrate_error) {
        next = machine.on_migrate_failed(*migrate_error, now, view);
      } else {
        if (move->to_relay) {
          view.remote = move->remote;
          view.relayed = true;
        }
        next = machine.on_migrated(now, view);
      }
      for (auto& n : carry(std::move(next))) all.push_back(std::move(n));
    }
    return all;
  }
  PathActions tick() { return carry(machine.tick(now, view)); }
  // Ticks every `step` for `span`, and everything that was done meanwhile.
  PathActions run_for(milliseconds span, milliseconds step = 5ms) {
    PathActions all;
    const auto end = now + span;
    while (now < end) {
      now += step;
      for (auto& a : tick()) all.push_back(std::move(a));
    }
    return all;
  }
  PathActions receive(const PunchMessage& m) { return carry(machine.on_message(m, now, view)); }
  // The connection now runs directly to `remote` and just heard from it.
  void go_direct(const SocketAddress& remote) {
    view.remote = remote;
    view.relayed = false;
    view.last_direct_rx = now;
  }
  // Ticks until a punch (under way or the next one) has ended or is being validated,
  // answering every probe of its first round to the addresses in `answering` after the
  // round trip each gives.
  PathActions punch_through(const std::vector<std::pair<SocketAddress, milliseconds>>& answering) {
    using Phase = DirectPathMachine::Phase;
    PathActions all;
    bool started = machine.phase() != Phase::kIdle;
    bool answered = false;
    for (int i = 0; i < 100'000; ++i) {
      if (machine.phase() == Phase::kMigrating || (started && machine.phase() == Phase::kIdle)) break;
      now += 5ms;
      auto step = tick();
      started = started || machine.phase() != Phase::kIdle;
      if (!answered && !of_kind<act::Probe>(step).empty()) {
        answered = true;
        for (const auto& [to, rtt] : answering) machine.on_probe_answer(machine.attempt(), kLocal, to, rtt);
      }
      for (auto& a : step) all.push_back(std::move(a));
    }
    return all;
  }

  DirectPathSettings settings;
  DirectPathMachine machine;
  Clock::time_point now = kStart;
  ConnectionView view;
  std::optional<std::string> migrate_error;
  // What the endpoint reports while it starts a Migrate, before its outcome.
  std::function<PathActions()> during_migrate;
  std::vector<std::pair<Clock::time_point, PathAction>> seen;
};

// A dialer's whole punch: candidates go out, the other's arrive, PunchAt goes out with
// the delay, probes go to every candidate every probe_interval, the fastest answer is
// chosen and validated, and the validated path gets the direct keep-alive.
TEST(DirectPathMachine, ADialersPunchMovesToTheFastestPathThatAnswered) {
  Side d(true);
  const auto first = d.tick();
  ASSERT_EQ(punch_messages(first), (std::vector<PunchMessage>{own_candidates()}));
  d.machine.candidates_sent_as(1);
  EXPECT_EQ(d.machine.wanted_tick(d.now, d.view), d.settings.idle_tick) << "nothing to do without their candidates";

  d.receive(peer_candidates());
  EXPECT_EQ(d.machine.wanted_tick(d.now, d.view), d.settings.tick) << "a punch is due";
  const auto asked_at = d.now + 10ms;
  d.now = asked_at;
  const auto ask = d.tick();
  EXPECT_EQ(punch_messages(ask), (std::vector<PunchMessage>{PunchAt{1, 20}}));
  // Half the 40 ms round trip for the message to arrive, then the delay.
  EXPECT_EQ(log_lines(ask), (std::vector<std::string>{"punch 1 with " + kPeer + ": 2 candidates, starting in 40 ms"}));
  EXPECT_EQ(d.machine.phase(), DirectPathMachine::Phase::kWaiting);

  // Ticks every 10 ms; probe rounds go out at the start and every probe_interval after.
  std::vector<Clock::time_point> rounds;
  for (int i = 0; i < 100 && d.machine.phase() != DirectPathMachine::Phase::kCollecting; ++i) {
    d.now += 10ms;
    const auto probes = of_kind<act::Probe>(d.tick());
    if (probes.empty()) continue;
    rounds.push_back(d.now);
    ASSERT_EQ(probes.size(), 2u);
    EXPECT_EQ(probes[0].to, kFar);
    EXPECT_EQ(probes[1].to, kNear);
    EXPECT_EQ(probes[0].attempt, 1u);
    if (rounds.size() == 1) {
      d.machine.on_probe_answer(1, kLocal, kFar, 30ms);
      d.machine.on_probe_answer(1, kLocal, kNear, 20ms);
    }
    if (rounds.size() == 2) d.machine.on_probe_answer(1, kLocal, kNear, 12ms);  // the best of two counts
  }
  ASSERT_EQ(rounds.size(), static_cast<std::size_t>(d.settings.probes));
  for (std::size_t i = 0; i < rounds.size(); ++i)
    EXPECT_EQ(rounds[i], asked_at + 40ms + static_cast<int>(i) * d.settings.probe_interval);
  EXPECT_EQ(d.machine.wanted_tick(d.now, d.view), d.settings.tick);

  // Answers count until answer_wait after the last round (longer than the round trip).
  auto collected = d.run_for(d.settings.answer_wait - 10ms, 10ms);
  EXPECT_TRUE(of_kind<act::Migrate>(collected).empty());
  d.now += 10ms;
  const auto moved = d.tick();
  const auto migrations = of_kind<act::Migrate>(moved);
  ASSERT_EQ(migrations.size(), 1u);
  EXPECT_EQ(migrations[0].local, kLocal);
  EXPECT_EQ(migrations[0].remote, kNear);
  EXPECT_FALSE(migrations[0].to_relay);
  EXPECT_EQ(log_lines(moved), (std::vector<std::string>{"punch 1 with " + kPeer + ": " + to_string(kNear) +
                                                        " answered first (12000 µs of 2 answers); validating it"}));
  EXPECT_EQ(d.machine.phase(), DirectPathMachine::Phase::kMigrating);

  // QUIC validates it; the next tick finds the connection on it.
  EXPECT_TRUE(d.carry(d.machine.on_path_validation(kNear, true, d.now, d.view)).empty());
  d.go_direct(kNear);
  d.now += 10ms;
  const auto settled = d.tick();
  EXPECT_EQ(of_kind<act::KeepAlive>(settled).size(), 1u);
  EXPECT_TRUE(of_kind<act::KeepAlive>(settled).at(0).direct);
  const auto paths = of_kind<act::LogPath>(settled);
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_EQ(paths[0].from, kRelayRemote);
  EXPECT_EQ(paths[0].to, kNear);
  EXPECT_EQ(paths[0].reason, "punch 1 answered in 12 ms");
  EXPECT_EQ(d.machine.phase(), DirectPathMachine::Phase::kIdle);
  EXPECT_EQ(d.machine.last_failure(), "");
  EXPECT_EQ(d.machine.wanted_tick(d.now, d.view), d.settings.idle_tick);
  // Direct now: no more punches, however long it stays.
  d.view.last_direct_rx = d.now + 1h;
  EXPECT_FALSE(has_punch_at(d.run_for(120s, 250ms)));
}

// Punches that nothing answers: the next comes after a pause that doubles up to the
// longest; each failure is logged with its pause.
TEST(DirectPathMachine, AFailedPunchBacksOffDoublingToTheLongest) {
  Side d(true);
  d.tick();
  d.receive(peer_candidates());
  const std::vector<milliseconds> waits{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  std::optional<Clock::time_point> failed_at;
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE(i);
    // Until the next PunchAt: it must come exactly the wait after the failure.
    for (int n = 0; n < 100'000; ++n) {
      d.now += 5ms;
      if (has_punch_at(d.tick())) break;
    }
    if (failed_at) {
      EXPECT_EQ(d.now - *failed_at, waits[i - 1]);
    }
    // Until it fails.
    PathActions failure;
    for (int n = 0; n < 1000 && failure.empty(); ++n) {
      d.now += 5ms;
      failure = d.tick();
      if (log_lines(failure).empty()) failure.clear();
    }
    ASSERT_EQ(log_lines(failure).size(), 1u);
    EXPECT_EQ(log_lines(failure)[0], "punch " + std::to_string(i + 1) + " with " + kPeer +
                                         " failed: no candidate answered; next in " + std::to_string(waits[i].count()) +
                                         " ms");
    EXPECT_EQ(d.machine.last_failure(), "no candidate answered");
    failed_at = d.now;
  }
}

// After a Migrate to the chosen path: QUIC's verdict on that path decides; a verdict on
// another path is not this punch's; no verdict within the limit fails the punch.
TEST(DirectPathMachine, TheChosenPathMustPassValidationInTime) {
  struct Case {
    const char* name;
    std::optional<SocketAddress> path;
    bool ok;
    milliseconds then_wait;
    std::string failure;  // empty: still validating
  };
  const Case cases[] = {
      {"failed validation", kNear, false, 0ms, "the direct path failed QUIC's validation"},
      {"another path's failure", kStray, false, 0ms, ""},
      {"a verdict that names no path", std::nullopt, false, 0ms, ""},
      {"no verdict in time", kStray, false, 10'000ms, "the direct path did not prove itself in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side d(true);
    d.tick();
    d.receive(peer_candidates());
    d.punch_through({{kNear, 15ms}});
    ASSERT_EQ(d.machine.phase(), DirectPathMachine::Phase::kMigrating);
    auto after = d.carry(d.machine.on_path_validation(c.path, c.ok, d.now, d.view));
    if (c.then_wait > 0ms) after = d.run_for(c.then_wait, 10ms);
    if (c.failure.empty()) {
      EXPECT_EQ(d.machine.phase(), DirectPathMachine::Phase::kMigrating);
      EXPECT_TRUE(log_lines(after).empty());
      continue;
    }
    EXPECT_EQ(d.machine.phase(), DirectPathMachine::Phase::kIdle);
    EXPECT_EQ(d.machine.last_failure(), c.failure);
    EXPECT_EQ(log_lines(after),
              (std::vector<std::string>{"punch 1 with " + kPeer + " failed: " + c.failure + "; next in 1000 ms"}));
  }
}

// A Migrate the endpoint cannot start ends the punch with the endpoint's reason.
TEST(DirectPathMachine, AMigrateThatCannotStartFailsThePunch) {
  Side d(true);
  d.migrate_error = "no spare connection id";
  d.tick();
  d.receive(peer_candidates());
  const auto all = d.punch_through({{kNear, 15ms}});
  EXPECT_EQ(of_kind<act::Migrate>(all).size(), 1u);
  EXPECT_EQ(d.machine.phase(), DirectPathMachine::Phase::kIdle);
  EXPECT_EQ(d.machine.last_failure(), "no spare connection id");
  EXPECT_EQ(log_lines(all).back(), "punch 1 with " + kPeer + " failed: no spare connection id; next in 1000 ms");
}

// Starting a move can end an earlier path validation at once (QUIC reports it from inside
// the call): that verdict is about another path and does not lose the move under way.
TEST(DirectPathMachine, AVerdictReportedWhileAMoveStartsDoesNotLoseTheMove) {
  Side d(true);
  d.tick();
  d.receive(peer_candidates());
  d.during_migrate = [&d] { return d.machine.on_path_validation(kRelayRemote, false, d.now, d.view); };
  const auto all = d.punch_through({{kNear, 15ms}});
  EXPECT_EQ(of_kind<act::Migrate>(all).size(), 1u);
  EXPECT_EQ(d.machine.phase(), DirectPathMachine::Phase::kMigrating);
  EXPECT_EQ(log_lines(all).back(), "punch 1 with " + kPeer + ": " + to_string(kNear) +
                                       " answered first (15000 µs of 1 answers); validating it");
}

// Silence on a direct path: the dialer moves the connection back to the relay; the
// answering machine, which cannot move it, tells the dialer through the relay, at most
// every lost_interval.
TEST(DirectPathMachine, ASilentDirectPathGoesBackToTheRelay) {
  Side d(true);
  d.tick();
  d.go_direct(kNear);
  d.tick();  // on the direct path from here on; nothing heard after this
  const auto went_direct = d.now;
  const auto before = d.run_for(d.settings.silence - 10ms, 10ms);
  EXPECT_TRUE(of_kind<act::Migrate>(before).empty());
  const auto back = d.run_for(10ms, 10ms);
  EXPECT_EQ(d.now - went_direct, d.settings.silence);
  const auto moves = of_kind<act::Migrate>(back);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_TRUE(moves[0].to_relay);
  EXPECT_EQ(moves[0].local, kRelayLocal);
  EXPECT_EQ(moves[0].remote, kRelayRemote);
  ASSERT_EQ(of_kind<act::KeepAlive>(back).size(), 1u);
  EXPECT_FALSE(of_kind<act::KeepAlive>(back)[0].direct);
  ASSERT_EQ(of_kind<act::LogPath>(back).size(), 1u);
  EXPECT_EQ(of_kind<act::LogPath>(back)[0].reason, "direct path went silent");
  EXPECT_EQ(d.machine.last_failure(), "direct path went silent");
  EXPECT_TRUE(of_kind<act::TellLost>(back).empty());

  Side a(false);
  a.tick();
  a.go_direct(kFar);
  a.tick();
  const auto told = a.run_for(a.settings.silence + 2500ms, 100ms);
  EXPECT_TRUE(of_kind<act::Migrate>(told).empty());
  std::vector<Clock::time_point> tell_times;
  for (const auto& [at, action] : a.seen) {
    if (const auto* t = std::get_if<act::TellLost>(&action)) {
      EXPECT_EQ(t->relayed, kRelayRemote);
      tell_times.push_back(at);
    }
  }
  ASSERT_EQ(tell_times.size(), 3u);
  EXPECT_EQ(tell_times[1] - tell_times[0], a.settings.lost_interval);
  EXPECT_EQ(tell_times[2] - tell_times[1], a.settings.lost_interval);
  EXPECT_EQ(log_lines(told).front(),
            "direct path to " + kPeer + " went silent; told the other machine through the relay");
}

// A direct path that still brings the other machine's packets but takes nothing more
// from this one (QUIC's window full, with nothing to free it) fails as a silent one does,
// once it has been so for the silence limit; a window that frees in time keeps it.
TEST(DirectPathMachine, ADirectPathThatTakesNothingMoreGoesBackToTheRelay) {
  struct Case {
    bool dialer;
    milliseconds stalled_for;  // then the window frees (not within the test when longer)
    bool leaves;
  };
  for (const Case& c : {Case{true, 10000ms, true}, Case{true, 2900ms, false}, Case{false, 10000ms, true}}) {
    SCOPED_TRACE(std::string(c.dialer ? "dialer" : "answerer") + ", stalled " + std::to_string(c.stalled_for.count()));
    Side s(c.dialer);
    s.tick();
    s.go_direct(c.dialer ? kNear : kFar);
    s.tick();
    s.view.send_stalled_since = s.now;
    PathActions seen;
    for (milliseconds t{0}; t < s.settings.silence + 500ms; t += 10ms) {
      s.now += 10ms;
      s.view.last_direct_rx = s.now;  // the other machine is heard throughout
      if (t + 10ms >= c.stalled_for) s.view.send_stalled_since.reset();
      for (auto& a : s.tick()) seen.push_back(std::move(a));
    }
    const std::string reason = "direct path stopped taking what this machine sends";
    if (c.dialer) {
      const auto moves = of_kind<act::Migrate>(seen);
      EXPECT_EQ(moves.size(), c.leaves ? 1u : 0u);
      if (c.leaves) {
        EXPECT_TRUE(moves[0].to_relay);
        EXPECT_EQ(s.machine.last_failure(), reason);
      }
    } else {
      EXPECT_EQ(of_kind<act::TellLost>(seen).empty(), !c.leaves);
      if (c.leaves) {
        EXPECT_EQ(log_lines(seen).front(), "direct path to " + kPeer +
                                               " stopped taking what this machine sends; told the other machine "
                                               "through the relay");
      }
    }
  }
}

// When the endpoint cannot move the connection back, the dialer logs why and tries
// again on the next tick.
TEST(DirectPathMachine, AFallBackThatCannotStartIsTriedAgain) {
  Side d(true);
  d.tick();
  d.go_direct(kNear);
  d.tick();
  d.migrate_error = "the path is being validated";
  const auto first = d.run_for(d.settings.silence, 10ms);
  EXPECT_EQ(of_kind<act::Migrate>(first).size(), 1u);
  EXPECT_EQ(log_lines(first), (std::vector<std::string>{"direct path to " + kPeer +
                                                        ": direct path went silent; the path is being validated"}));
  d.migrate_error.reset();
  const auto second = d.run_for(10ms, 10ms);
  ASSERT_EQ(of_kind<act::Migrate>(second).size(), 1u);
  EXPECT_TRUE(d.view.relayed);
}

// DirectLost through the relay moves the dialer back, but only from the relay its
// connection came through, and only while it is direct.
TEST(DirectPathMachine, TheOtherMachinesLossReportMovesTheDialerBack) {
  struct Case {
    const char* name;
    bool dialer;
    bool direct;
    SocketAddress relayed;
    bool moves;
  };
  const Case cases[] = {
      {"dialer on a direct path", true, true, kRelayRemote, true},
      {"through another relay", true, true, kOtherRelay, false},
      {"already relayed", true, false, kRelayRemote, false},
      {"answering machine", false, true, kRelayRemote, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side s(c.dialer);
    s.tick();
    if (c.direct) s.go_direct(kNear);
    s.tick();
    const auto out = s.carry(s.machine.on_direct_lost(c.relayed, s.view));
    EXPECT_EQ(of_kind<act::Migrate>(out).size(), c.moves ? 1u : 0u);
    if (c.moves) {
      EXPECT_EQ(s.machine.last_failure(), "the other machine lost the direct path");
    }
  }
}

// A lost DATAGRAM with our candidates is sent again on the next tick; the loss of another
// DATAGRAM changes nothing.
TEST(DirectPathMachine, LostCandidatesAreSentAgain) {
  Side d(true);
  ASSERT_EQ(punch_messages(d.tick()).size(), 1u);
  d.machine.candidates_sent_as(7);
  d.machine.on_datagram_lost(8);
  EXPECT_EQ(d.machine.wanted_tick(d.now, d.view), d.settings.idle_tick);
  EXPECT_TRUE(punch_messages(d.run_for(25ms)).empty());
  d.machine.on_datagram_lost(7);
  EXPECT_EQ(d.machine.wanted_tick(d.now, d.view), d.settings.tick);
  EXPECT_EQ(punch_messages(d.run_for(5ms)), (std::vector<PunchMessage>{own_candidates()}));
  EXPECT_TRUE(punch_messages(d.run_for(25ms)).empty());
}

// The answering machine probes when the dialer's PunchAt says, capped at `silence`.
TEST(DirectPathMachine, TheAnsweringMachineProbesWhenAsked) {
  Side a(false);
  a.tick();
  a.receive(peer_candidates());
  EXPECT_FALSE(has_punch_at(a.run_for(5s, 50ms))) << "only the dialer proposes punches";
  const auto asked = a.receive(PunchAt{1, 20});
  EXPECT_EQ(log_lines(asked), (std::vector<std::string>{"punch 1 asked by " + kPeer + ": 2 candidates"}));
  EXPECT_TRUE(of_kind<act::Probe>(a.run_for(15ms)).empty());
  EXPECT_EQ(of_kind<act::Probe>(a.run_for(5ms)).size(), 2u);
  // A delay beyond `silence` is held to it.
  Side b(false);
  b.receive(peer_candidates());
  b.receive(PunchAt{1, 3'600'000});
  EXPECT_TRUE(of_kind<act::Probe>(b.run_for(b.settings.silence - 5ms)).empty());
  EXPECT_EQ(of_kind<act::Probe>(b.run_for(5ms)).size(), 2u);
}

// Candidates that come while a punch is under way join it from the next round on; the
// answering machine's probes for it start at the time asked even without any.
TEST(DirectPathMachine, CandidatesThatComeDuringAPunchJoinIt) {
  Side a(false);
  a.tick();
  a.receive(PunchAt{1, 20});
  EXPECT_TRUE(of_kind<act::Probe>(a.run_for(20ms)).empty()) << "nothing to probe yet";
  EXPECT_EQ(a.machine.phase(), DirectPathMachine::Phase::kProbing);
  a.receive(peer_candidates());
  const auto next_round = of_kind<act::Probe>(a.run_for(a.settings.probe_interval));
  ASSERT_EQ(next_round.size(), 2u);
  EXPECT_EQ(next_round[0].to, kFar);
  EXPECT_EQ(next_round[1].to, kNear);
}

// A PunchAt no newer than the last one (delayed behind a newer one) starts nothing: the
// answering machine stays with the punch the dialer is on, and its probes count for it.
TEST(DirectPathMachine, AStalePunchAtIsIgnored) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> attempts;  // in the order they arrive
    milliseconds gap;                     // between them
    std::vector<std::uint32_t> asked;     // the punches it starts
  };
  const Case cases[] = {
      {"an older one during the punch", {2, 1}, 30ms, {2}},
      {"an older one after the punch", {2, 1}, 2s, {2}},
      {"the same one after the punch", {2, 2}, 2s, {2}},
      {"newer ones", {1, 2}, 2s, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side a(false);
    a.tick();
    a.receive(peer_candidates());
    std::vector<std::string> asked;
    for (const auto attempt : c.attempts) {
      for (const auto& line : log_lines(a.receive(PunchAt{attempt, 20}))) asked.push_back(line);
      a.run_for(c.gap);
    }
    a.run_for(2s);
    std::vector<std::string> expected;
    for (const auto n : c.asked)
      expected.push_back("punch " + std::to_string(n) + " asked by " + kPeer + ": 2 candidates");
    EXPECT_EQ(asked, expected);
    EXPECT_EQ(a.machine.attempt(), c.asked.back());
    // Every probe went out for a punch that was asked, a full burst for the last.
    int last = 0;
    for (const auto& [at, action] : a.seen) {
      if (const auto* probe = std::get_if<act::Probe>(&action)) {
        EXPECT_TRUE(std::find(c.asked.begin(), c.asked.end(), probe->attempt) != c.asked.end()) << probe->attempt;
        if (probe->attempt == c.asked.back()) ++last;
      }
    }
    EXPECT_EQ(last, 2 * a.settings.probes);
  }
}

// Probes that come in during a punch are probed back, a few per punch at most; a source
// that is none of the candidates joins the targets of the rounds that follow.
TEST(DirectPathMachine, TriggeredChecksAreCappedPerPunch) {
  Side a(false);
  a.tick();
  a.receive(peer_candidates());
  EXPECT_TRUE(a.machine.on_probe_from(kStray).empty()) << "no punch under way";
  a.receive(PunchAt{1, 20});
  int checks = 0;
  for (int i = 0; i < 20; ++i) {
    const auto out = a.carry(a.machine.on_probe_from(kStray));
    for (const auto& p : of_kind<act::Probe>(out)) {
      EXPECT_EQ(p.to, kStray);
      ++checks;
    }
  }
  EXPECT_EQ(checks, a.settings.max_triggered_checks);
  const auto round = of_kind<act::Probe>(a.run_for(20ms));
  ASSERT_EQ(round.size(), 3u);
  EXPECT_EQ(round[2].to, kStray);
  // The next punch has its own allowance.
  a.receive(PunchAt{2, 20});
  EXPECT_EQ(of_kind<act::Probe>(a.carry(a.machine.on_probe_from(kStray))).size(), 1u);
}

// Candidates of a newer generation, from either side, make a punch worth trying at once
// and start the backoff from the shortest pause; a repeated or older list does not.
TEST(DirectPathMachine, NewerCandidatesStartTheBackoffAgain) {
  struct Case {
    const char* name;
    std::function<void(Side&)> change;
    bool restarts;
  };
  const Case cases[] = {
      {"the other machine's newer list", [](Side& d) { d.receive(peer_candidates(2)); }, true},
      {"our own newer list", [](Side& d) { d.machine.on_own_candidates(own_candidates(2)); }, true},
      {"the other machine's list again", [](Side& d) { d.receive(peer_candidates(1)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Side d(true);
    d.tick();
    d.receive(peer_candidates());
    for (int i = 0; i < 3; ++i) d.punch_through({});
    ASSERT_EQ(d.machine.attempt(), 3u);
    ASSERT_EQ(d.machine.last_failure(), "no candidate answered");
    c.change(d);
    const auto next = d.run_for(5ms);
    EXPECT_EQ(has_punch_at(next), c.restarts);
    if (!c.restarts) continue;
    const auto fourth = d.punch_through({});
    ASSERT_FALSE(log_lines(fourth).empty());
    EXPECT_EQ(log_lines(fourth).back(), "punch 4 with " + kPeer + " failed: no candidate answered; next in 1000 ms");
  }
}

}  // namespace
}  // namespace quorvane::net::detail
