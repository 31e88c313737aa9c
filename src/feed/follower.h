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

#include "base/backoff.h"
#include "feed/settings.h"

namespace quorvane {

struct Feeds;

// What "feed.status" shows of a follower; written by the follower under its mutex.
struct FollowStatus {
  std::mutex mu;
  bool connected = false;
  std::string error;
  std::uint64_t got = 0;
  std::optional<double> last;  // wall-clock seconds of the last stored served answer
};

// How a cycle of the poll loop ended, and the pause before the next one: the backoff's
// next pause after a failed exchange, or after a served answer that stored nothing
// although it carried records or said "more" (all bad, held already, or "more" with none)
// or that could not be stored, so that a machine serving junk, or a full disk, cannot keep
// the follower busy; its pause, unchanged, after an
// answer that was not JSON; the refusal pause after a refusal; after a served answer the
// backoff starts again, and the pause is the served pause, or none when the answer said
// "more".
enum class CycleEnd { kExchangeFailed, kNotJson, kRefused, kServed, kServedNothing };
std::chrono::milliseconds pause_after(CycleEnd end, Backoff& backoff, bool more, const FeedSettings& settings);

// A running follower.
class Follower {
 public:
  // Starts following quorvane `m` at the machine `ticket` names, writing `status`.
  static Follower start(std::shared_ptr<Feeds> feeds, std::string m, std::string ticket,
                        std::shared_ptr<FollowStatus> status);

  void abort() const;
  bool finished() const;

 private:
  struct Task;
  explicit Follower(std::shared_ptr<Task> task) : task_(std::move(task)) {}
  std::shared_ptr<Task> task_;
};

}  // namespace quorvane
