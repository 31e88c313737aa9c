// PollTurns: the polls that this vesk's followers have in flight at each other machine.
// That machine counts them against the slots it gives this machine, requests and polls
// together; a core that follows many quorvanes of one machine must neither use up those
// slots (its "send"s to that machine would be refused) nor be refused polls. So a follower
// takes a turn before each poll: a held turn, of which each machine has a few, lets its
// poll ask to be held ("wait" 25); without one it waits in line for a brief turn, whose
// poll asks for no wait, and pauses a little longer after it (FeedSettings).
//
// Any thread; one plain mutex, held only for a lookup and an update, never while waiting.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace quorvane {

class PollTurns {
 public:
  using Wakeup = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // A turn taken; given back when it is dropped (also when its task is aborted).
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() { give_back(); }

    bool held() const { return held_; }
    // Gives the turn back now (once the answer has come).
    void give_back();

   private:
    friend class PollTurns;
    Turn(PollTurns* turns, std::string machine, bool held) : turns_(turns), machine_(std::move(machine)), held_(held) {}
    PollTurns* turns_ = nullptr;
    std::string machine_;
    bool held_ = false;
  };

  // At most `held` held turns and `brief` brief turns per machine (each at least 1).
  PollTurns(std::uint32_t held, std::uint32_t brief);

  // A held turn at `machine` when one is free; else a brief turn, waiting in line for one.
  boost::asio::awaitable<Turn> take(const std::string& machine);

  // Turns in use at `machine`, and followers waiting for one (for tests and benchmarks).
  std::uint32_t held(const std::string& machine);
  std::uint32_t brief(const std::string& machine);
  std::size_t waiting(const std::string& machine);

 private:
  struct Machine {
    std::uint32_t held = 0;
    std::uint32_t brief = 0;
    std::deque<std::shared_ptr<Wakeup>> waiting;  // first in line first
  };
  void give_back(const std::string& machine, bool held);
  void drop_if_idle(std::map<std::string, Machine>::iterator it);

  const std::uint32_t held_limit_;
  const std::uint32_t brief_limit_;
  std::mutex mu_;
  std::map<std::string, Machine> machines_;  // only machines with a turn in use or a waiter
};

// HeldPolls: on the serving side, how many polls of each other machine are held here
// waiting for something new. A machine whose held polls reach the limit has its further
// polls with nothing new answered at once: a follower that holds one poll per quorvane
// (as every follower did before PollTurns) then gets every quorvane served, the ones past
// the limit by polls that come back every pause instead of being refused.
//
// Any thread; one plain mutex, held only for a lookup and an update.
class HeldPolls {
 public:
  explicit HeldPolls(std::uint32_t limit) : limit_(limit) {}

  // Takes a place for one more held poll of `machine`; false when it holds `limit`.
  bool take(const std::string& machine);
  void give_back(const std::string& machine);
  std::uint32_t held(const std::string& machine);

 private:
  const std::uint32_t limit_;
  std::mutex mu_;
  std::map<std::string, std::uint32_t> counts_;  // only counts of 1 and more
};

}  // namespace quorvane
