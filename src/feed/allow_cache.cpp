#include "feed/allow_cache.h"

#include <algorithm>

namespace quorvane {

AllowCache::AllowCache(Clock::duration ttl, std::size_t per_machine, std::size_t total)
    : ttl_(ttl), per_machine_(std::max<std::size_t>(1, per_machine)), total_(std::max<std::size_t>(1, total)) {}

std::optional<bool> AllowCache::lookup(const std::string& machine, const std::string& m, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find({machine, m});
  if (it == entries_.end()) return std::nullopt;
  if (it->second.expires <= now) {
    drop(it);
    return std::nullopt;
  }
  uses_.splice(uses_.begin(), uses_, it->second.use);
  return it->second.allowed;
}

void AllowCache::remember(const std::string& machine, const std::string& m, bool allowed, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find({machine, m}); it != entries_.end()) {
    it->second.allowed = allowed;
    it->second.expires = now + ttl_;
    uses_.splice(uses_.begin(), uses_, it->second.use);
    return;
  }
  // Room within the machine's share: its least recently used decision goes.
  if (auto held = of_machine_.find(machine); held != of_machine_.end() && held->second >= per_machine_) {
    auto oldest = std::find_if(uses_.rbegin(), uses_.rend(), [&](const auto& e) { return e->first.first == machine; });
    if (oldest != uses_.rend()) drop(*oldest);
  }
  // Room within the total: the least recently used decision of any machine goes.
  while (entries_.size() >= total_) drop(uses_.back());
  auto it = entries_.emplace(Key{machine, m}, Entry{allowed, now + ttl_, {}}).first;
  uses_.push_front(it);
  it->second.use = uses_.begin();
  ++of_machine_[machine];
}

std::size_t AllowCache::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void AllowCache::drop(Entries::iterator it) {
  if (auto held = of_machine_.find(it->first.first); held != of_machine_.end() && --held->second == 0) {
    of_machine_.erase(held);
  }
  uses_.erase(it->second.use);
  entries_.erase(it);
}

}  // namespace quorvane
