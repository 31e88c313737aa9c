#include "feed/allow_cache.h"

namespace quorvane {

std::optional<bool> AllowCache::lookup(const std::string& machine, const std::string& m, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = entries_.find({machine, m});
  if (it == entries_.end() || it->second.expires <= now) return std::nullopt;
  return it->second.allowed;
}

void AllowCache::remember(const std::string& machine, const std::string& m, bool allowed, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Expired entries of other pairs go when the table has grown, so it stays small.
  if (entries_.size() >= 1024) std::erase_if(entries_, [now](const auto& e) { return e.second.expires <= now; });
  entries_.insert_or_assign({machine, m}, Entry{allowed, now + ttl_});
}

}  // namespace quorvane
