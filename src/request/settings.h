// Limits and durations of the request protocol, each with its default. Tests shorten
// them; the program uses the defaults. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvane {

struct RequestSettings {
  // Streams in flight per other machine, requests and polls together.
  std::uint32_t max_streams_per_machine = 32;
  // An incoming request: how much and how long it may take to arrive.
  std::size_t max_request = 4 * 1024 * 1024;
  std::chrono::milliseconds request_read_limit{30'000};
  // How long a question waits for the core's answer.
  std::chrono::milliseconds ask_limit{120'000};
  // An outgoing exchange: the dial limit, the away window after a failed dial, the
  // largest answer read.
  std::chrono::milliseconds dial_limit{10'000};
  std::chrono::seconds away_window{20};
  std::size_t max_answer = 4 * 1024 * 1024;
  // The answer limit of "send" when the core gives none, and the range a given one is
  // held to.
  double send_timeout_default = 30.0;
  double send_timeout_max = 86'400.0;
};

}  // namespace quorvane
