// The endpoint layer's clock and timers. Every wait and every timestamp of the layer (QUIC's
// included) comes from `Clock`, which reads the monotonic clock, unless a test has taken
// time over with `ManualTime`: then it reads the time the test sets, and `Timer`s expire
// when the test moves that time past them, however long that takes in real time. This is
// how a simulated network runs two endpoints' real code through minutes of network time
// in a fraction of a second.
//
// Threads: any. A test moves time only while nothing else runs the endpoints' handlers.
#pragma once

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quorvane::net {

namespace detail {
// The test's time in nanoseconds of the steady clock's epoch; negative: real time.
inline std::atomic<std::int64_t> manual_now_ns{-1};
// While time is manual: when the earliest Timer fell due as the I/O loop last looked.
inline std::atomic<std::int64_t> manual_next_due_ns{-1};
}  // namespace detail

struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  // The steady clock's own time points: values from code outside the layer mix freely.
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;

  static time_point now() noexcept {
    const std::int64_t manual = detail::manual_now_ns.load(std::memory_order_relaxed);
    if (manual < 0) return std::chrono::steady_clock::now();
    return time_point(std::chrono::duration_cast<duration>(std::chrono::nanoseconds(manual)));
  }
};

// How long the I/O loop may sleep before it looks at the timers again: as long as the
// earliest timer needs in real time. Not at all while a test drives time, since the
// timers' moment then comes with the test's next step and not with the real clock; the
// loop then notes when that timer falls due, so the test can move time straight there.
struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d) {
    const std::int64_t manual = detail::manual_now_ns.load(std::memory_order_relaxed);
    if (manual < 0) return d;
    detail::manual_next_due_ns.store(manual + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(),
                                     std::memory_order_relaxed);
    return Clock::duration::zero();
  }
};

using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;

// Takes time over for as long as it lives: starts at `start` (any steady-clock time after
// the epoch) and moves only by advance(). One at a time, in tests only.
class ManualTime {
 public:
  explicit ManualTime(Clock::time_point start = Clock::time_point(std::chrono::hours(1))) {
    assert(detail::manual_now_ns.load() < 0 && "one ManualTime at a time");
    detail::manual_now_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count());
  }
  ~ManualTime() {
    detail::manual_now_ns.store(-1);
    detail::manual_next_due_ns.store(-1);
  }
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;

  void advance(Clock::duration d) {
    detail::manual_now_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  void set(Clock::time_point t) {
    detail::manual_now_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
  }
  // When the earliest Timer falls due, as the I/O loop last saw it; none when it has not
  // looked since that moment passed. The loop looks on every poll while a timer is armed,
  // so after a poll this is never later than the true next one (a cancelled timer may
  // leave it early, which costs one empty step).
  std::optional<Clock::time_point> next_due() const {
    const std::int64_t due = detail::manual_next_due_ns.load(std::memory_order_relaxed);
    if (due <= detail::manual_now_ns.load(std::memory_order_relaxed)) return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(due)));
  }
};

}  // namespace quorvane::net
