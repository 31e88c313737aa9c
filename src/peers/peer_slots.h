// PeerSlots: how many streams of each other machine are in flight, requests and polls
// together, so that one machine cannot take more than its share. Polls may take only part
// of a machine's slots: a machine that follows many quorvanes here holds a poll for each,
// and its requests must still find a slot.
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
  // At most `limit` streams per machine, of which at most `poll_limit` polls.
  explicit PeerSlots(std::uint32_t limit, std::uint32_t poll_limit) : limit_(limit), poll_limit_(poll_limit) {}
  explicit PeerSlots(std::uint32_t limit) : PeerSlots(limit, limit) {}

  // Takes a slot for a request of the machine; false when it already has `limit` in flight.
  bool take_slot(const std::string& machine);
  // Takes a slot for a poll of the machine; false when it already has `limit` streams or
  // `poll_limit` polls in flight.
  bool take_poll_slot(const std::string& machine);
  // Gives one slot back; nothing when the machine holds none.
  void release_slot(const std::string& machine);
  // Gives back a slot that take_poll_slot took.
  void release_poll_slot(const std::string& machine);
  // Slots the machine holds now, and how many of them polls (for tests and status).
  std::uint32_t held(const std::string& machine);
  std::uint32_t polls(const std::string& machine);
  // Machines holding at least one slot.
  std::size_t machines();

 private:
  struct Count {
    std::uint32_t all = 0;    // requests and polls
    std::uint32_t polls = 0;  // of them polls
  };
  void release(const std::string& machine, bool poll);

  const std::uint32_t limit_;
  const std::uint32_t poll_limit_;
  std::mutex mu_;
  std::map<std::string, Count> counts_;  // only counts of 1 and more
};

}  // namespace quorvane
