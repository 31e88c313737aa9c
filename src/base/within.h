// Racing an operation against a time limit: the "timer raced against the operation"
// of every network read, dial and wait for the core.
//
// Any thread of the runtime; the operation and the timer run on the task's executor.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane {

// How a race against a time limit ended: the operation's result when it ended first
// (std::monostate for an operation without one); otherwise whether the limit passed or
// the task was cancelled while waiting.
template <class T>
struct Timed {
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> value;
  bool cancelled = false;

  bool timed_out() const { return !value && !cancelled; }
};

// Awaits `op` until `deadline`. The loser of the race is cancelled and awaited. When
// the task is cancelled, the timer's wait ends with an error and `cancelled` is set;
// an operation that still ends first with a result of its own returns it.
template <class T>
boost::asio::awaitable<Timed<T>> within_deadline(std::chrono::steady_clock::time_point deadline,
                                                 boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  // Both are made before the co_await (HACKING.md, GCC 12).
  auto expire = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto raced = co_await (std::move(op) || std::move(expire));
  Timed<T> out;
  if (raced.index() == 0) {
    if constexpr (std::is_void_v<T>) {
      out.value.emplace();
    } else {
      out.value.emplace(std::move(std::get<0>(raced)));
    }
  } else {
    auto [ec] = std::get<1>(raced);
    out.cancelled = static_cast<bool>(ec);
  }
  co_return out;
}

// Awaits `op` for at most `limit`; see within_deadline.
template <class T, class Rep, class Period>
boost::asio::awaitable<Timed<T>> within(std::chrono::duration<Rep, Period> limit, boost::asio::awaitable<T> op) {
  return within_deadline(
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
      std::move(op));
}

}  // namespace quorvane
