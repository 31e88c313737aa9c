// The core's "net.status": for each machine this one has an open connection with, the
// path it takes now (direct, with the other machine's address, or through a relay,
// with the relay's URL), QUIC's smoothed round-trip time on it, and why the last try at
// a direct path failed.
//
// A task on the runtime; it ends when its answer line is queued.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/json.h"
#include "net/connection.h"
#include "peers/peers.h"

namespace quorvane {

// The answer's "result" for these connections: {"machines": {id: {"path": "direct" or
// "relay", "address", "rtt" (milliseconds), "punch_failure" (text or null), "source"
// ("ticket", or "lookup" when the last dial to the machine used its address record from
// a relay), "record_age" (that record's age in whole seconds, or null)}}}. Where a
// machine has several connections, a direct one is shown before a relayed one.
json::Value net_status_result(const std::vector<net::PathStatus>& paths);

// Runs one "net.status" line and puts its answer on the output queue.
boost::asio::awaitable<void> net_status_task(json::Value id, std::shared_ptr<Peers> peers);

}  // namespace quorvane
