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
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "net/address.h"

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

// When to try a punch again after one failed: from `shortest`, doubling up to `longest`.
// A change of either side's candidates starts again from the shortest.
class PunchBackoff {
 public:
  PunchBackoff(std::chrono::milliseconds shortest, std::chrono::milliseconds longest)
      : shortest_(shortest), longest_(longest), current_(shortest) {}
  std::chrono::milliseconds next();
  void reset() { current_ = shortest_; }

 private:
  std::chrono::milliseconds shortest_, longest_, current_;
};

}  // namespace quorvane::net::detail
