// The core's "send": sign its body, carry it to the machine its ticket names over
// "quorvane/2", and answer the core with what came back, exactly once.
//
// A task on the runtime; it ends when its answer line is queued.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "json/json.h"
#include "request/requests.h"

namespace quorvane {

// The answer limit of "send": `timeout` seconds held to [0, max]; a value that is not
// a finite number gives the default.
std::chrono::milliseconds answer_limit(double timeout, double default_seconds, double max_seconds);

// Runs one "send" line and puts its one answer on the output queue.
boost::asio::awaitable<void> send_task(json::Value line, std::shared_ptr<Requests> requests);

}  // namespace quorvane
