/*
 * Counts each machine's streams under one lock, a poll in both the total and the poll count, so a
 * slot must go back through the release that matches its take.
 */
#include "peers/peer_slots.h"

namespace quorvane {

bool PeerSlots::take_slot(const std::string& machine) {
  // Tested before the lookup below, which inserts a missing machine: with a limit of at least 1 a
  // new entry gets its slot, so a refusal leaves no zero count behind.
  if (limit_ == 0) return false;
  std::lock_guard lock(mu_);
  auto& count = counts_[machine];
  if (count.all >= limit_) return false;
  ++count.all;
  return true;
}

bool PeerSlots::take_poll_slot(const std::string& machine) {
  if (limit_ == 0 || poll_limit_ == 0) return false;
  std::lock_guard lock(mu_);
  auto& count = counts_[machine];
  // With limits 4 and 2, a machine holding two polls is refused a third but can still take two
  // request slots.
  if (count.all >= limit_ || count.polls >= poll_limit_) return false;
  ++count.all;
  ++count.polls;
  return true;
}

void PeerSlots::release_slot(const std::string& machine) { release(machine, false); }

void PeerSlots::release_poll_slot(const std::string& machine) { release(machine, true); }

void PeerSlots::release(const std::string& machine, bool poll) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(machine);
  if (it == counts_.end()) return;
  if (poll && it->second.polls > 0) --it->second.polls;
  if (it->second.all <= 1) {
    counts_.erase(it);
  } else {
    --it->second.all;
  }
}

std::uint32_t PeerSlots::held(const std::string& machine) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(machine);
  return it == counts_.end() ? 0 : it->second.all;
}

std::uint32_t PeerSlots::polls(const std::string& machine) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(machine);
  return it == counts_.end() ? 0 : it->second.polls;
}

std::size_t PeerSlots::machines() {
  std::lock_guard lock(mu_);
  return counts_.size();
}

}  // namespace quorvane
