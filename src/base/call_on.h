// Running a blocking call on other threads from a task, and resuming the task with its
// result.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvane {

// Runs `call` on `executor` and resumes the calling task, on its own executor, with what
// `call` returned. Once asked for, the call runs to its end even when the task is aborted
// before or while it runs, and the task still gets its result: the abort takes effect at
// the task's next suspension.
//
// The call's side is spawned with a slot of its own that nothing cancels: an abort
// forwarded to it would otherwise surface as an exception on the call's thread once the
// call has returned, where no task can catch it and the process would end.
template <class Executor, class Call>
boost::asio::awaitable<std::invoke_result_t<Call&>> call_on(Executor executor, Call call) {
  using R = std::invoke_result_t<Call&>;  // carried in an optional: R need not be default-constructible
  auto run = [call = std::move(call)]() mutable -> boost::asio::awaitable<std::optional<R>> { co_return call(); };
  auto op = boost::asio::co_spawn(
      executor, std::move(run),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
  std::optional<R> result = co_await std::move(op);
  co_return std::move(*result);
}

}  // namespace quorvane
