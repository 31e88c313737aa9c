// A wake-up for coroutines waiting on the endpoint's strand: waiters re-check their
// condition after every wake-up, so a spurious one is harmless. Strand only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include "net/clock.h"
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane::net::detail {

namespace asio = boost::asio;

class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex, Timer::time_point::max()) {}

  // Waits until notify() or until the calling coroutine is cancelled. Returns true when the
  // wait ended because of cancellation. Any number of coroutines may wait at once.
  asio::awaitable<bool> wait() {
    boost::system::error_code ec;  // the timer never expires: only notify() ends the wait
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  }

  // As wait(), but also ends at `deadline`. Only for a signal with a single waiter: setting
  // the deadline wakes every other waiter.
  asio::awaitable<bool> wait_until(Timer::time_point deadline) {
    boost::system::error_code ec;
    timer_.expires_at(deadline);
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
  }

  void notify() { timer_.cancel(); }

 private:
  Timer timer_;
};

}  // namespace quorvane::net::detail
