#include "peers/peer_slots.h"

namespace quorvane {

bool PeerSlots::take_slot(const std::string& machine) {
  if (limit_ == 0) return false;
  std::lock_guard lock(mu_);
  auto& count = counts_[machine];
  if (count >= limit_) return false;
  ++count;
  return true;
}

void PeerSlots::release_slot(const std::string& machine) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(machine);
  if (it == counts_.end()) return;
  if (it->second <= 1) {
    counts_.erase(it);
  } else {
    --it->second;
  }
}

std::uint32_t PeerSlots::held(const std::string& machine) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(machine);
  return it == counts_.end() ? 0 : it->second;
}

std::size_t PeerSlots::machines() {
  std::lock_guard lock(mu_);
  return counts_.size();
}

}  // namespace quorvane
