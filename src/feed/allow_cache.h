// AllowCache: the core's answers to "may this machine read this quorvane", kept for a
// while so that polls cost the core one question per machine, quorvane and minute.
// Another machine chooses the quorvanes it polls, so the table is bounded: each machine
// keeps at most its share of decisions and the table at most its total; beyond either,
// the least recently used decision (of that machine, or of any) makes room, and is asked
// for again when next needed.
//
// Any thread; one plain mutex, never held while the core is asked.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace quorvane {

class AllowCache {
 public:
  using Clock = std::chrono::steady_clock;

  // Decisions last `ttl`; at most `per_machine` of one machine and `total` in all (each
  // at least 1).
  AllowCache(Clock::duration ttl, std::size_t per_machine, std::size_t total);

  // The decision for (machine, quorvane) while it is fresh.
  std::optional<bool> lookup(const std::string& machine, const std::string& m, Clock::time_point now = Clock::now());
  // Remembers a decision from `now` on, replacing any earlier one for the pair.
  void remember(const std::string& machine, const std::string& m, bool allowed, Clock::time_point now = Clock::now());

  // Decisions held now.
  std::size_t size();

 private:
  using Key = std::pair<std::string, std::string>;  // machine, quorvane
  struct Entry;
  using Entries = std::map<Key, Entry>;
  struct Entry {
    bool allowed;
    Clock::time_point expires;
    std::list<Entries::iterator>::iterator use;  // its place in uses_
  };

  // Drops one entry. Lock held.
  void drop(Entries::iterator it);

  const Clock::duration ttl_;
  const std::size_t per_machine_, total_;
  std::mutex mu_;
  Entries entries_;
  std::list<Entries::iterator> uses_;              // most recently used first
  std::map<std::string, std::size_t> of_machine_;  // entries held per machine
};

}  // namespace quorvane
