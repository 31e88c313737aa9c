// The core's "send": sign its body, carry it to the machine its ticket names over
// "quorvane/2", and answer the core with what came back, exactly once.
//
// A task on the runtime; it ends when its answer line is queued.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "json/json.h"
#include "vesk.h"

namespace quorvane {

// The request bytes for a body value: {"body": body text, "sig": signature text}.
std::string build_frame(const MachineKey& key, const json::Value& body);

// Runs one "send" line and puts its one answer on the output queue.
boost::asio::awaitable<void> send_task(json::Value line, std::shared_ptr<Vesk> vesk);

}  // namespace quorvane
