// The decisions behind direct paths, without I/O: the messages two machines exchange over
// their connection to find a direct path (their candidate addresses, the moment of a
// punch, the loss of a direct path), the choice among the paths that answered a punch,
// and when to try again.
//
// The messages travel in QUIC DATAGRAM frames, so they never mix with the applications'
// streams; a lost one is sent again with the next change or attempt.
//
// Plain values and functions; any thread. Readers never read past the message and return
// none for anything malformed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/backoff.h"
#include "net/address.h"
#include "net/clock.h"
#include "net/stun.h"

namespace quorvane::net::detail {

// Candidate addresses one message carries at most; a reader refuses more.
inline constexpr std::size_t kMaxCandidates = 16;

// The addresses where a machine may be reached directly: its interface addresses with the
// bound port and its mapped address. `generation` grows with every change, so an older
// list arriving late does not replace a newer one.
struct Candidates {
  std::uint32_t generation = 0;
  std::vector<SocketAddress> addresses;
  bool operator==(const Candidates&) const = default;
};

// The dialing machine proposes a punch: both sides probe each other's candidates
// `delay_ms` after this message arrives (half a round trip after it was sent, so both
// start at about the same moment). `attempt` names the punch in the answers.
struct PunchAt {
  std::uint32_t attempt = 0;
  std::uint32_t delay_ms = 0;
  bool operator==(const PunchAt&) const = default;
};

// The answering machine's direct path went silent: the dialer should go back to the relay.
struct DirectLost {
  bool operator==(const DirectLost&) const = default;
};

using PunchMessage = std::variant<Candidates, PunchAt, DirectLost>;

std::vector<std::uint8_t> encode(const PunchMessage& m);
// None for an unknown kind, a truncated or overlong message, an unknown address family,
// port 0 or more than kMaxCandidates addresses.
std::optional<PunchMessage> decode(std::span<const std::uint8_t> data);

// A direct path that answered a punch, and how fast.
struct PathAnswer {
  SocketAddress local;
  SocketAddress remote;
  std::chrono::microseconds rtt{};
};

// The path to move to: the fastest answer, IPv4 before IPv6 and then by address among equals
// (so both machines agree on the order of ties). None when nothing answered.
std::optional<PathAnswer> choose_path(std::span<const PathAnswer> answers);

// The binding requests of punches under way, so an answer finds the connection and the
// attempt it belongs to. Bounded: beyond `max` entries a new request is not sent.
class PunchTransactions {
 public:
  using Clock = quorvane::net::Clock;
  struct Entry {
    std::uint64_t owner = 0;  // the connection's serial number
    std::uint32_t attempt = 0;
    SocketAddress remote;  // where the request went; the answer must come from there
    Clock::time_point sent{};
  };

  explicit PunchTransactions(std::size_t max) : max_(max) {}
  // False when the table is full (or the id is taken): the request must not go out.
  bool add(const stun::TransactionId& id, const Entry& e);
  // The entry of an answer with this id from `from`, removed from the table; none for an
  // unknown id or an answer from another address than the request went to.
  std::optional<Entry> take(const stun::TransactionId& id, const SocketAddress& from);
  // Forgets requests sent before `before`, and every request of `owner`.
  void expire(Clock::time_point before);
  void forget(std::uint64_t owner);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t max_;
  std::map<stun::TransactionId, Entry> entries_;
};

// A token bucket: up to `burst` at once, refilled at `per_second`. Bounds the probes that
// punches send, per connection and endpoint-wide.
class ProbeBudget {
 public:
  using Clock = quorvane::net::Clock;
  ProbeBudget(double per_second, double burst) : per_second_(per_second), burst_(burst), tokens_(burst) {}
  // Takes one token if there is one at `now`; false: the probe must not go out.
  bool take(Clock::time_point now);

 private:
  double per_second_;
  double burst_;
  double tokens_;
  Clock::time_point last_{};
  bool started_ = false;
};

// Whether a direct path in use since `since`, last heard from at `last_heard`, has gone
// silent: nothing from the other machine for `limit`.
bool direct_path_silent(Clock::time_point since, Clock::time_point last_heard, Clock::time_point now,
                        std::chrono::milliseconds limit);

// The other machine as the direct paths' log names it: the first 8 bytes of its id in
// hexadecimal.
std::string short_id(const MachineId& id);

// The addresses worth probing among the other machine's candidates: of a family this
// machine has a socket for, not loopback, link-local or unspecified, none twice.
std::vector<SocketAddress> punch_targets(const Candidates& peer, const std::vector<SocketAddress>& locals);

}  // namespace quorvane::net::detail
