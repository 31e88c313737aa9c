// One connection's part in finding a direct path, as a state machine without I/O: it is
// told what happened, each time with the current time and a fresh view of its connection,
// and answers with what to do (send a punch message, probe an address, move the
// connection, set its keep-alive, tell the other machine through the relay, log a line).
// The caller carries the actions out in order, and says when it wants the next tick.
//
// The dialing machine decides (only a QUIC client may move a connection); the answering
// machine probes when told to and reports a silent direct path through the relay.
//
// A `Migrate` is always the last action of a list: the caller tries it and reports the
// outcome with on_migrated() or on_migrate_failed(), which go on from there. Other inputs
// may come in between (QUIC may report a path validation from inside the move).
//
// Threads: one owner at a time. No socket, timer or clock of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/backoff.h"
#include "net/address.h"
#include "net/clock.h"
#include "net/endpoint_options.h"
#include "net/punch.h"

namespace quorvane::net::detail {

// What the machine needs to know of its connection, taken afresh for every input.
struct ConnectionView {
  bool dialer = false;                 // this side dialed (a QUIC client): only it moves the connection
  bool open = false;                   // the handshake is done and the connection not closing
  bool carries_punch = false;          // the other side takes punch messages in DATAGRAM frames
  MachineId remote_id{};               // the other machine, for the log
  SocketAddress remote;                // the path in use ...
  bool relayed = false;                // ... which goes through a relay
  Clock::time_point last_direct_rx{};  // anything last came in on a direct path
  // Since when this side has been unable to send: its congestion window full, with the
  // same bytes counted in flight and the same window; none while it can send.
  std::optional<Clock::time_point> send_stalled_since;
  double rtt_ms = 0;                   // QUIC's smoothed round trip
};

// What the machine asks its caller to do.
namespace path_action {
// A punch message to the other machine in a DATAGRAM frame of the connection. For
// candidates, the caller passes the frame's id to candidates_sent_as().
struct SendPunch {
  PunchMessage message;
};
// A binding request to `to`, whose answer counts for punch `attempt`; the caller may hold
// it back when its budgets are spent.
struct Probe {
  SocketAddress to;
  std::uint32_t attempt = 0;
};
// Move the connection to (local, remote): a direct path that answered (validated before
// use), or back to the relay (at once).
struct Migrate {
  SocketAddress local;
  SocketAddress remote;
  bool to_relay = false;
};
// The keep-alive for a direct path, or for a relayed one.
struct KeepAlive {
  bool direct = false;
};
// Tell the other machine, through the relay at `relayed`, that the direct path went silent.
struct TellLost {
  SocketAddress relayed;
};
// A line for the log.
struct Log {
  std::string text;
};
// The path in use changed from `from` (none: not logged before) to `to`, because `reason`.
struct LogPath {
  std::optional<SocketAddress> from;
  SocketAddress to;
  std::string reason;
};
}  // namespace path_action

using PathAction = std::variant<path_action::SendPunch, path_action::Probe, path_action::Migrate,
                                path_action::KeepAlive, path_action::TellLost, path_action::Log, path_action::LogPath>;
using PathActions = std::vector<PathAction>;

class DirectPathMachine {
 public:
  using Clock = quorvane::net::Clock;
  enum class Phase {
    kIdle,        // nothing under way
    kWaiting,     // a punch is agreed and starts at a set time
    kProbing,     // the burst of probes is going out
    kCollecting,  // the burst is over; late answers still count for a while
    kMigrating,   // QUIC validates the chosen path (dialer only)
  };

  // `locals`: the bound sockets' addresses (a candidate of a family without a socket is
  // not probed); `own`: this machine's candidates now (generation 0: none yet).
  DirectPathMachine(const DirectPathSettings& settings, std::vector<SocketAddress> locals, Candidates own);

  // The relayed path (local, remote) to fall back to, unless one is known already.
  void offer_relay_path(const SocketAddress& local, const SocketAddress& remote);

  // The regular tick: candidates to (re)send, the path in use, silence on it, the punch's
  // next step.
  PathActions tick(Clock::time_point now, const ConnectionView& c);
  // How soon the machine wants the next tick: `tick` while something is under way,
  // `idle_tick` otherwise; none while the connection is not open.
  std::optional<std::chrono::milliseconds> wanted_tick(Clock::time_point now, const ConnectionView& c) const;

  // This machine's candidates changed: they go out on the next tick, and a punch may be
  // tried again at once.
  void on_own_candidates(const Candidates& own);
  // The DATAGRAM frame that carried our candidates got the id `dgram`.
  void candidates_sent_as(std::uint64_t dgram);
  // The DATAGRAM frame `dgram` was lost.
  void on_datagram_lost(std::uint64_t dgram);

  // A punch message from the other machine, over the connection.
  PathActions on_message(const PunchMessage& m, Clock::time_point now, const ConnectionView& c);
  // A probe of punch `attempt` from `local` to `remote` was answered after `rtt`.
  void on_probe_answer(std::uint32_t attempt, const SocketAddress& local, const SocketAddress& remote,
                       std::chrono::microseconds rtt);
  // A binding request came from `remote`: during a punch it is probed back (a triggered
  // check) and joins the targets, a few times per punch at most.
  PathActions on_probe_from(const SocketAddress& remote);
  // The other machine, through the relay at `relayed`, lost the direct path.
  PathActions on_direct_lost(const SocketAddress& relayed, const ConnectionView& c);
  // QUIC validated the path to `path` (none: it does not say which), or failed to.
  PathActions on_path_validation(const std::optional<SocketAddress>& path, bool ok, Clock::time_point now,
                                 const ConnectionView& c);
  // The last action's Migrate has started (`c` is the view after it) ...
  PathActions on_migrated(Clock::time_point now, const ConnectionView& c);
  // ... or could not start, for `reason`.
  PathActions on_migrate_failed(const std::string& reason, Clock::time_point now, const ConnectionView& c);

  Phase phase() const { return phase_; }
  std::uint32_t attempt() const { return attempt_; }
  // Why the last attempt at a direct path failed; empty when none did.
  const std::string& last_failure() const { return last_failure_; }

 private:
  bool punching() const;
  void tend_punch(Clock::time_point now, const ConnectionView& c, PathActions& out);
  void start_punch(Clock::time_point now, const ConnectionView& c, PathActions& out);
  void send_probes(Clock::time_point now, const ConnectionView& c, PathActions& out);
  void probe(const SocketAddress& to, PathActions& out) const;
  void finish_punch(Clock::time_point now, const ConnectionView& c, PathActions& out);
  void punch_failed(const std::string& reason, Clock::time_point now, const ConnectionView& c, PathActions& out);
  // Back to the relay; false when a Migrate went out and its outcome is awaited.
  bool fall_back(const std::string& reason, bool in_tick, const ConnectionView& c, PathActions& out);
  // Logs the path change, if the path in use is not the one last logged; true if it was not.
  bool note_path(const ConnectionView& c, const std::string& reason, PathActions& out);

  const DirectPathSettings settings_;
  const std::vector<SocketAddress> locals_;
  Candidates own_;

  // Candidates.
  std::uint32_t sent_generation_ = 0;   // of ours last sent; 0: none yet
  std::uint64_t candidates_dgram_ = 0;  // the DATAGRAM that carried them, to resend on loss
  bool candidates_lost_ = false;
  std::optional<Candidates> peer_;  // the other machine's newest list

  // The relayed path to come back to: local, remote. None when the connection knows no relay.
  std::optional<std::pair<SocketAddress, SocketAddress>> relay_path_;

  // The punch.
  Phase phase_ = Phase::kIdle;
  std::uint32_t attempt_ = 0;
  Clock::time_point start_{}, next_probe_{}, until_{};
  int probes_sent_ = 0;
  int triggered_ = 0;                   // triggered checks this attempt
  std::vector<SocketAddress> targets_;  // the other machine's candidates, and peer-reflexive ones
  std::vector<PathAnswer> answers_;
  // When to try a punch again after one failed; a change of either side's candidates
  // starts again from the shortest pause.
  Backoff backoff_;
  Clock::time_point next_attempt_{};  // the dialer's next punch, no earlier

  // The direct path while it is in use.
  bool on_direct_ = false;
  Clock::time_point direct_since_{};
  Clock::time_point last_lost_sent_{};          // DirectLost last went through the relay
  std::string move_reason_;                     // why the path is changing, for the log
  std::optional<SocketAddress> logged_remote_;  // the path last logged as the one in use
  std::optional<PathAnswer> chosen_;            // the path being validated (kMigrating)
  std::string last_failure_;

  // The Migrate whose outcome is awaited: to the chosen path, or back to the relay
  // (because `reason`, from a tick or not).
  struct PendingMove {
    bool to_relay = false;
    std::string reason;
    bool in_tick = false;
  };
  std::optional<PendingMove> pending_;
};

}  // namespace quorvane::net::detail
