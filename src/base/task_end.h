// The completion of a task spawned to run on its own (a stream server, a "send", the
// accept loop): such a task ends by itself, so an exception that leaves it, an abort or a
// fault, must go no further than its own end. An abort ends it quietly; a fault is logged.
//
// Any thread.
#pragma once

#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/logging.h"

namespace quorvane {

// The completion handler for co_spawn of the task named `task`, logging to `log`.
inline auto task_end(spdlog::logger& log, const char* task) {
  return [&log, task](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& x) {
      if (x.code() != boost::asio::error::operation_aborted) log.error("{} ended by a fault: {}", task, x.what());
    } catch (const std::exception& x) {
      log.error("{} ended by a fault: {}", task, x.what());
    } catch (...) {
      log.error("{} ended by a fault", task);
    }
  };
}

// The same, logging on the vesk's own target.
inline auto task_end(const char* task) { return task_end(vesk_log(), task); }

}  // namespace quorvane
