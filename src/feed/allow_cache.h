// AllowCache: the core's answers to "may this machine read this quorvane", kept for a
// while so that polls cost the core one question per machine, quorvane and minute.
//
// Any thread; one plain mutex, never held while the core is asked.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvane {

class AllowCache {
 public:
  using Clock = std::chrono::steady_clock;

  explicit AllowCache(Clock::duration ttl) : ttl_(ttl) {}

  // The decision for (machine, quorvane) while it is fresh.
  std::optional<bool> lookup(const std::string& machine, const std::string& m, Clock::time_point now = Clock::now());
  // Remembers a decision from `now` on, replacing any earlier one for the pair.
  void remember(const std::string& machine, const std::string& m, bool allowed, Clock::time_point now = Clock::now());

 private:
  struct Entry {
    bool allowed;
    Clock::time_point expires;
  };
  const Clock::duration ttl_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry> entries_;
};

}  // namespace quorvane
