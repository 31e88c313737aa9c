// Direct paths: drives each connection's DirectPathMachine on a tick and with what comes
// in, and carries out what the machines decide: sends and matches the probes on the QUIC
// socket (within the per-connection and endpoint-wide budgets), sends punch messages,
// moves connections and sets their keep-alive.
//
// Threads: strand only. Owned by the endpoint core, which tells it of every connection it
// adopts and retires and of every datagram meant for it; it holds each connection's
// machine itself and reaches the socket only through the `send` it was given.
#pragma once

#include "net/clock.h"
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/address.h"
#include "net/direct_path_machine.h"
#include "net/endpoint_options.h"
#include "net/punch.h"
#include "net/quic_connection.h"
#include "net/strand.h"
#include "net/stun.h"

namespace quorvane::net::detail {

class RelayTransport;

class DirectPaths : public std::enable_shared_from_this<DirectPaths> {
 public:
  using Clock = quorvane::net::Clock;
  using Send = std::function<void(const SocketAddress& to, std::span<const std::uint8_t> data)>;

  // `relay` is the relayed path (it names the relays in the log), or null without relays.
  DirectPaths(const Strand& strand, const EndpointOptions& options, Send send, const RelayTransport* relay,
              std::vector<SocketAddress> locals);

  // Starts the tick and computes this machine's candidates; without it nothing is punched
  // (relays off, or direct paths turned off), though the log and status still work.
  // Called once while the endpoint starts, before its transport delivers anything.
  void start();
  // Stops the tick and forgets every connection and probe.
  void stop();

  // A connection joins the endpoint on the path (local, remote); a relayed one is the
  // path to fall back to.
  void adopt(QuicConnection& c, const SocketAddress& local, const SocketAddress& remote);
  // A dial got through directly: it can still fall back to the relay at `local`, `remote`,
  // unless it knows one already.
  void offer_relay_path(QuicConnection& c, const SocketAddress& local, const SocketAddress& remote);
  // The connection is gone: its state and its probes are forgotten.
  void retire(QuicConnection& c);

  // Brings the next tick forward to the short pace: something has started that needs it
  // (a connection opened, a punch message came).
  void kick();
  // The home relay's host saw this machine at `reflexive` (none: the mapping varies) and
  // first at `guess`: the candidates change.
  void on_mapping(const std::optional<SocketAddress>& reflexive, const SocketAddress& guess);

  // A punch message the other machine sent over `c`.
  void on_message(QuicConnection& c, std::span<const std::uint8_t> message);
  // The DATAGRAM frame `id` that `c` sent was lost.
  void on_datagram_lost(QuicConnection& c, std::uint64_t id);
  // A binding request from `remote` was answered: a probe of the other machine's punch.
  void on_probe_from(const SocketAddress& remote);
  // A binding response that is none of the reflexive probe's: maybe an answer to a punch.
  void on_probe_answer(const SocketAddress& local, const SocketAddress& remote, const stun::TransactionId& id);
  // The other machine, through the relay at `relayed`, lost the direct path.
  void on_direct_lost(const SocketAddress& relayed);
  // QUIC finished validating the path to `path` (moving from `old_path`, when it says).
  void on_path_validation(QuicConnection& c, std::optional<SocketAddress> path, std::optional<SocketAddress> old_path,
                          bool ok);

  // Why the last attempt at a direct path for `c` failed; empty when none did.
  std::string last_failure(const QuicConnection& c) const;

 private:
  // One connection's part, with the serial that its probes' answers name it by.
  struct Path {
    Path(std::uint64_t serial, const DirectPathSettings& s, const std::vector<SocketAddress>& locals,
         const Candidates& own)
        : serial(serial), machine(s, locals, own), probes(s.peer_probes_per_second, s.peer_probe_burst) {}
    std::uint64_t serial;
    DirectPathMachine machine;
    ProbeBudget probes;  // what this connection's punches may still send
  };

  Path* find(const QuicConnection& c);
  void arm_tick();
  void speed_up();  // kick(), also while starting
  // The timer's next wait, numbered `serial` so that only the newest one ticks.
  void wait_tick(std::chrono::milliseconds wait, std::uint64_t serial);
  void tick();
  // How long until the next tick: the soonest any open connection's machine wants; none
  // without open connections.
  std::optional<std::chrono::milliseconds> tick_interval(Clock::time_point now) const;
  void refresh_candidates();
  // What the machine needs to know of `c` now.
  static ConnectionView view(const QuicConnection& c);
  // Carries out the machine's actions for `c`, in order.
  void carry_out(QuicConnection& c, Path& p, const PathActions& actions, Clock::time_point now);
  bool send_probe(Path& p, const SocketAddress& to, std::uint32_t attempt, Clock::time_point now);
  std::string describe(const SocketAddress& a) const;

  Strand strand_;
  const EndpointOptions& options_;  // the core's, which outlives this
  Send send_;
  const RelayTransport* relay_;
  const std::vector<SocketAddress> locals_;

  std::map<QuicConnection*, Path, QuicConnection::BySerial> paths_;  // every connection the endpoint holds
  std::uint64_t next_serial_ = 1;

  std::optional<SocketAddress> reflexive_;     // the mapped address, when the same for every destination
  std::optional<SocketAddress> mapped_guess_;  // the last mapped address, even when it varies
  Candidates own_candidates_;                  // generation 0 until first computed
  PunchTransactions transactions_{options_.direct.max_punch_transactions};
  ProbeBudget all_probes_{options_.direct.probes_per_second, options_.direct.probes_per_second};
  std::unique_ptr<Timer> timer_;  // null until started
  std::uint64_t tick_serial_ = 0;                     // a wait armed earlier than the newest is stale
  bool ticking_fast_ = false;
  bool stopped_ = false;
};

}  // namespace quorvane::net::detail
