// An io_context run by one thread of its own, for tests that drive asynchronous code from
// the test's thread. The context keeps running while it has nothing to do, from start()
// until finish() or stop(); the destructor stops it if neither was called.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/run_on.h"

namespace quorvane::testing {

class IoThread {
 public:
  IoThread() = default;
  ~IoThread() { stop(); }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return io_; }
  boost::asio::io_context::executor_type get_executor() { return io_.get_executor(); }

  // Starts the thread that runs the context.
  void start() {
    thread_ = std::thread([this] { io_.run(); });
  }

  // Lets the context run out of work, and waits for the thread.
  void finish() {
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Stops the context at once, leaving what is queued, and waits for the thread.
  void stop() {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Runs `op` on the context and returns its value; an operation that has not finished
  // within `limit` fails the test and aborts it (see run_on).
  template <class T>
  T run(boost::asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(30),
        const std::function<void()>& on_hang = {}) {
    return run_on(io_, std::move(op), limit, on_hang);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
};

}  // namespace quorvane::testing
