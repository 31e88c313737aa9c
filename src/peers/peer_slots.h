// PeerSlots: how many streams of each other machine are in flight, requests and polls
// together, so that one machine cannot take more than its share.
//
// Any thread; one plain mutex, held only for a lookup and an update.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace quorvane {

class PeerSlots {
 public:
  explicit PeerSlots(std::uint32_t limit) : limit_(limit) {}

  // Takes a slot for the machine; false when it already has `limit` in flight.
  bool take_slot(const std::string& machine);
  // Gives one slot back; nothing when the machine holds none.
  void release_slot(const std::string& machine);
  // Slots the machine holds now (for tests and status).
  std::uint32_t held(const std::string& machine);
  // Machines holding at least one slot.
  std::size_t machines();

 private:
  const std::uint32_t limit_;
  std::mutex mu_;
  std::map<std::string, std::uint32_t> counts_;  // only counts of 1 and more
};

}  // namespace quorvane
