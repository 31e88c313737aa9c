// Buffers that poll answers were read into, kept for the next answers: while a follow
// catches up, answers of megabytes follow each other, and a buffer read into again spares
// mapping and faulting in its pages afresh for each. At most `max` are kept, for all the
// follows of this vesk together; only polls that follow an answer saying "more" take
// one; and every kept buffer is let go of as soon as any answer says there is no more or
// any poll fails, so what is kept stays a few answers' worth however many quorvanes are
// followed, and nothing once the follows keep up.
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace quorvane {

class AnswerBuffers {
 public:
  explicit AnswerBuffers(std::size_t max) : max_(max) {}

  // A kept buffer (empty, with its room), or a new empty one.
  std::vector<std::uint8_t> take() {
    std::lock_guard lock(mu_);
    if (kept_.empty()) return {};
    auto b = std::move(kept_.back());
    kept_.pop_back();
    return b;
  }
  // After an answer that said "more": its buffer is kept, unless `max` are.
  void give_back(std::vector<std::uint8_t> b) {
    b.clear();
    std::lock_guard lock(mu_);
    if (kept_.size() < max_ && b.capacity() != 0) kept_.push_back(std::move(b));
  }
  // After an answer that said there is no more, or a failed poll: nothing is kept.
  void let_go() {
    std::vector<std::vector<std::uint8_t>> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(kept_);
    }  // freed outside the lock
  }
  std::size_t kept() const {
    std::lock_guard lock(mu_);
    return kept_.size();
  }

 private:
  const std::size_t max_;
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> kept_;
};

}  // namespace quorvane
