// Running an awaitable from a test's thread on the io_context that other threads run.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvane::testing {

// Runs `op` on `io` and returns its value. An operation that has not finished within
// `limit` fails the test and aborts it (after `on_hang`, say to end a child process),
// since what it holds cannot be released safely.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> op, std::chrono::seconds limit,
         const std::function<void()>& on_hang = {}) {
  auto wrapped = [](boost::asio::awaitable<T> o) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(o);
  };
  auto f = boost::asio::co_spawn(io, wrapped(std::move(op)), boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish in time";
    if (on_hang) on_hang();
    std::abort();
  }
  return std::move(*f.get());
}

inline void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> op, std::chrono::seconds limit,
                   const std::function<void()>& on_hang = {}) {
  auto f = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "operation did not finish in time";
    if (on_hang) on_hang();
    std::abort();
  }
  f.get();
}

}  // namespace quorvane::testing
