// Limits and durations of the request protocol, each with its default. Tests shorten
// them; the program uses the defaults. Plain values; any thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvane {

struct RequestSettings {
  // An incoming request: how much and how long it may take to arrive. A "send" refuses
  // a request beyond the same size, which no machine would read.
  std::size_t max_request = 4 * 1024 * 1024;
  std::chrono::milliseconds request_read_limit{30'000};
  // The answer limit of "send" when the core gives none, and the range a given one is
  // held to.
  double send_timeout_default = 30.0;
  double send_timeout_max = 86'400.0;
};

}  // namespace quorvane
