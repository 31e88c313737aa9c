// Blocking calls run on other threads from a task: where they run, where the task
// resumes, and what an abort of the task does to a call.
#include "base/call_on.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "support/io_thread.h"

namespace {

namespace asio = boost::asio;
using quorvane::call_on;
using namespace std::chrono_literals;

struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

// How a task that awaited a call ended.
struct Outcome {
  int result = 0;                // what the call returned, 0 if the task never got it
  bool aborted_at_next = false;  // the task's next suspension ended it
  bool aborted_at_call = false;  // the wait for the call ended it
};

asio::awaitable<Outcome> await_call(asio::thread_pool& pool, std::function<int()> call) {
  Outcome o;
  try {
    auto op = call_on(pool.get_executor(), std::move(call));
    o.result = co_await std::move(op);
  } catch (const boost::system::system_error&) {
    o.aborted_at_call = true;
    co_return o;
  }
  try {
    auto next = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(next);
  } catch (const boost::system::system_error& e) {
    o.aborted_at_next = e.code() == asio::error::operation_aborted;
  }
  co_return o;
}

// Aborts the task bound to `abort` on the io_context's thread, and returns once it has.
void abort_task(asio::io_context& io, asio::cancellation_signal& abort) {
  std::promise<void> emitted;
  asio::post(io, [&] {
    abort.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().wait();
}

TEST(CallOn, RunsTheCallOnItsExecutorAndResumesTheTaskOnTheTasks) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const auto task_thread = std::this_thread::get_id();
  std::thread::id call_thread, resumed_thread;
  int value = 0;
  auto task = [&]() -> asio::awaitable<void> {
    auto op = call_on(pool.get_executor(), [&] {
      call_thread = std::this_thread::get_id();
      return NoDefault(42);
    });
    NoDefault got = co_await std::move(op);
    value = got.value;
    resumed_thread = std::this_thread::get_id();
  };
  asio::co_spawn(io, task(), asio::detached);
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_NE(call_thread, task_thread);
  EXPECT_EQ(resumed_thread, task_thread);
}

// Aborts a task while the call it awaits runs on `pool`, lets the abort settle, then
// lets the call return; how the task ended.
Outcome abort_while_the_call_runs(asio::io_context& io, asio::thread_pool& pool) {
  asio::cancellation_signal abort;
  std::promise<void> started, release;
  auto released = release.get_future();
  auto call = [&]() -> int {
    started.set_value();
    released.wait();  // the abort comes in while the call runs
    return 7;
  };
  auto done = asio::co_spawn(io, await_call(pool, call), asio::bind_cancellation_slot(abort.slot(), asio::use_future));
  started.get_future().wait();
  abort_task(io, abort);
  std::this_thread::sleep_for(2ms);  // a free thread of the pool takes the abort meanwhile
  release.set_value();
  if (done.wait_for(10s) != std::future_status::ready) return Outcome{};
  return done.get();
}

TEST(CallOn, AnAbortWhileTheCallRunsLetsItFinishAndTheTaskGetsItsResult) {
  quorvane::testing::IoThread runner;
  runner.start();
  asio::thread_pool pool(1);
  const Outcome o = abort_while_the_call_runs(runner.context(), pool);
  EXPECT_EQ(o.result, 7);
  EXPECT_FALSE(o.aborted_at_call);
  EXPECT_TRUE(o.aborted_at_next);
  runner.finish();
}

TEST(CallOn, AnAbortBeforeTheCallStartsStillRunsItAndTheTaskGetsItsResult) {
  quorvane::testing::IoThread runner;
  runner.start();
  asio::io_context& io = runner.context();
  asio::thread_pool pool(1);
  std::promise<void> busy, free_pool;
  auto freed = free_pool.get_future();
  asio::post(pool, [&] {  // the pool's one thread is taken, so the call cannot start yet
    busy.set_value();
    freed.wait();
  });
  busy.get_future().wait();
  std::atomic<bool> ran{false};
  asio::cancellation_signal abort;
  auto done = asio::co_spawn(io,
                             await_call(pool,
                                        [&] {
                                          ran = true;
                                          return 7;
                                        }),
                             asio::bind_cancellation_slot(abort.slot(), asio::use_future));
  // Handlers run in order on the io_context's one thread: by the time this one runs, the
  // task has started and waits for the call.
  abort_task(io, abort);
  free_pool.set_value();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  const Outcome o = done.get();
  EXPECT_TRUE(ran);
  EXPECT_EQ(o.result, 7);
  EXPECT_FALSE(o.aborted_at_call);
  EXPECT_TRUE(o.aborted_at_next);
  runner.finish();
}

TEST(CallOn, AnAbortThatReachesTheCallsOtherThreadsWhileItRunsEndsNothingButTheTask) {
  // With a second thread free, the abort arrives on the call's side while the call still
  // runs; the call's end must not take the abort for an error of its own.
  quorvane::testing::IoThread runner;
  runner.start();
  asio::thread_pool pool(2);
  for (int round = 0; round < 50; ++round) {
    const Outcome o = abort_while_the_call_runs(runner.context(), pool);
    EXPECT_EQ(o.result, 7) << "round " << round;
    EXPECT_TRUE(o.aborted_at_next) << "round " << round;
  }
  runner.finish();
}

}  // namespace
