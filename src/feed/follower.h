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
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/backoff.h"
#include "feed/settings.h"
#include "store/store.h"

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
// "more" or stored new records (kServedNew): the next poll is then held by the other
// machine until it has something new, and a pause would only delay its next record.
enum class CycleEnd { kExchangeFailed, kNotJson, kRefused, kServed, kServedNew, kServedNothing };
std::chrono::milliseconds pause_after(CycleEnd end, Backoff& backoff, bool more, const FeedSettings& settings);

// A follow's quota of record text per window (FeedSettings::follow_quota_bytes and
// follow_quota_window). A plain value; one owner.
class FollowQuota {
 public:
  using Clock = std::chrono::steady_clock;
  FollowQuota(std::size_t bytes, Clock::duration window) : bytes_(bytes), window_(window) {}

  // Counts `bytes` of record text taken at `now`. Returns how long the follower must wait
  // before its next poll: zero within the quota; once the window's bytes reach it, the
  // rest of the window, after which a new window starts from nothing.
  Clock::duration take(std::size_t bytes, Clock::time_point now);

 private:
  const std::size_t bytes_;
  const Clock::duration window_;
  std::optional<Clock::time_point> start_;  // of the current window
  std::size_t used_ = 0;
};

// What "feed.status" shows while a follow's quota holds it back.
std::string quota_text(std::size_t bytes, std::chrono::milliseconds window);

// A quorvane's heads: feed id → highest seq held.
using Heads = std::map<std::string, std::int64_t>;

// The heads of quorvane `m` after `have` once the store takes `read` (records read and
// offered to the store, by feed and seq), should every record that extends its feed be
// taken: what an ingest will leave unless a signature fails or the store's end was not
// `have` (another batch came first, or the first record forks the feed).
Heads heads_after(const Heads& have, std::span<const Record* const> read, std::string_view m);

// Whether an ingest that started from `have` stored at least the heads `foreseen`.
bool came_as_foreseen(const IngestReport& report, const Heads& have, const Heads& foreseen, std::string_view m);

// A running follower.
class Follower {
 public:
  // Starts following quorvane `m` at the machine `ticket` names, whose machine id is
  // `peer`, writing `status`.
  static Follower start(std::shared_ptr<Feeds> feeds, std::string m, std::string ticket, std::string peer,
                        std::shared_ptr<FollowStatus> status);

  void abort() const;
  bool finished() const;

 private:
  struct Task;
  explicit Follower(std::shared_ptr<Task> task) : task_(std::move(task)) {}
  std::shared_ptr<Task> task_;
};

}  // namespace quorvane
