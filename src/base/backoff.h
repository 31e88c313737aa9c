// Backoff: the pause before the next try after a failure, from `shortest` doubling up to
// `longest`, back to `shortest` after a success.
//
// A plain value; one owner at a time.
#pragma once

#include <algorithm>
#include <chrono>

namespace quorvane {

class Backoff {
 public:
  Backoff(std::chrono::milliseconds shortest, std::chrono::milliseconds longest)
      : shortest_(shortest), longest_(longest), current_(shortest) {}

  // The pause to take now; the one after is twice as long, up to the longest.
  std::chrono::milliseconds next() {
    const auto pause = current_;
    current_ = std::min(current_ * 2, longest_);
    return pause;
  }
  // The pause `next` would give, without moving on.
  std::chrono::milliseconds peek() const { return current_; }
  // A success: the next pause is the shortest again.
  void reset() { current_ = shortest_; }
  // The next pause is the longest.
  void hold_off() { current_ = longest_; }

 private:
  std::chrono::milliseconds shortest_, longest_, current_;
};

}  // namespace quorvane
