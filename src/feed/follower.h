// The follower: keeps the local store up to date with one other machine's records of
// one quorvane. It polls that machine in a loop, stores what is good, tells the core
// with "feed.new", and keeps a status for "feed.status". It never ends by itself.
//
// Each follower runs on its own strand of the runtime; `abort` may be called from any
// thread and takes effect at the follower's next wait (an exchange or a pause), never
// in the middle of a store call.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "feed/settings.h"

namespace quorvane {

struct Vesk;

// What "feed.status" shows of a follower; written by the follower under its mutex.
struct FollowStatus {
  std::mutex mu;
  bool connected = false;
  std::string error;
  std::uint64_t got = 0;
  std::optional<double> last;  // wall-clock seconds of the last stored served answer
};

// How a cycle of the poll loop ended, and what follows from it.
enum class CycleEnd { kExchangeFailed, kNotJson, kRefused, kServed };
struct Pause {
  std::chrono::milliseconds pause;
  double backoff;  // the backoff for the next cycle, in seconds
};
Pause pause_after(CycleEnd end, double backoff, bool more, const FeedSettings& settings);

// A running follower.
class Follower {
 public:
  // Starts following quorvane `m` at the machine `ticket` names, writing `status`.
  static Follower start(std::shared_ptr<Vesk> vesk, std::string m, std::string ticket,
                        std::shared_ptr<FollowStatus> status);

  void abort() const;
  bool finished() const;

 private:
  struct Task;
  explicit Follower(std::shared_ptr<Task> task) : task_(std::move(task)) {}
  std::shared_ptr<Task> task_;
};

}  // namespace quorvane
