// Limits and durations that both protocols share, each with its default. Tests shorten
// them; the program uses the defaults. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvane {

struct PeerSettings {
  // Streams in flight per other machine, requests and polls together.
  std::uint32_t max_streams_per_machine = 32;
  // Of those, polls: a machine that follows many quorvanes here still has slots left for
  // its requests.
  std::uint32_t max_polls_per_machine = 24;
  // How long a question waits for the core's answer.
  std::chrono::milliseconds ask_limit{120'000};
  // An outgoing exchange: the dial limit, the away window after a failed dial, the
  // largest answer read.
  std::chrono::milliseconds dial_limit{10'000};
  std::chrono::seconds away_window{20};
  std::size_t max_answer = 4 * 1024 * 1024;
  // The most connections kept for reuse and away marks remembered; beyond them the
  // oldest go first (closed connections and marks past the away window go at once).
  std::size_t max_cached_connections = 1024;
  std::size_t max_away_marks = 4096;
  // How long writing a request or an answer may take: a machine that takes nothing
  // cannot pin a task, a slot or a buffer for longer. A request's write is held to the
  // exchange's answer limit as well, when that is shorter.
  std::chrono::milliseconds write_limit{30'000};
};

}  // namespace quorvane
