// Runs a coroutine on the endpoint's strand and resumes the caller on its own executor.
// The caller's cancellation reaches the coroutine on the strand; no exception escapes.
//
// Awaitables are made in one statement and awaited in the next (HACKING.md, GCC 12).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>

namespace quorvane::net::detail {

namespace asio = boost::asio;

// Calls `make()` on `strand` and awaits the awaitable<T> it returns there; `fallback` if
// that threw. The operation's coroutine is created on the strand, never in the caller.
template <class T, class Executor, class Make>
asio::awaitable<T> on_strand(Executor strand, Make make, T fallback) {
  bool throw_before = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto body = [make = std::move(make)]() mutable -> asio::awaitable<std::optional<T>> {
    co_await asio::this_coro::throw_if_cancelled(false);
    auto op = make();
    co_return co_await std::move(op);
  };
  auto spawned = asio::co_spawn(strand, std::move(body), asio::as_tuple(asio::use_awaitable));
  auto [e, v] = co_await std::move(spawned);
  co_await asio::this_coro::throw_if_cancelled(throw_before);
  if (e || !v) co_return fallback;
  co_return std::move(*v);
}

}  // namespace quorvane::net::detail
