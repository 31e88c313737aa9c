// LogBudget: lets at most `burst` messages of one kind through per `period` and counts
// the rest, so that a flood of the same fault cannot fill the log. Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace quorvane {

class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;

  LogBudget(int burst, Clock::duration period) : burst_(burst), period_(period) {}

  // Whether a message may be logged at `now`. When it may, `skipped` is set to the
  // messages refused since the last one let through, for the message to mention.
  bool allow(std::uint64_t& skipped, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mu_);
    if (!started_ || now - window_ >= period_) {
      started_ = true;
      window_ = now;
      used_ = 0;
    }
    if (used_ >= burst_) {
      ++refused_;
      return false;
    }
    ++used_;
    skipped = refused_;
    refused_ = 0;
    return true;
  }

 private:
  const int burst_;
  const Clock::duration period_;
  std::mutex mu_;
  bool started_ = false;
  Clock::time_point window_;
  int used_ = 0;
  std::uint64_t refused_ = 0;
};

}  // namespace quorvane
