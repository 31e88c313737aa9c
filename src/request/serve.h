// Incoming requests: `serve_request` carries a request from another machine's core to
// ours and the answer back.
//
// A task on the runtime per stream; it ends once its answer is written, and holds the
// protocol's state through a shared pointer.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/stream.h"
#include "request/requests.h"

namespace quorvane {

// The refusal of a request stream beyond the per-machine limit, byte for byte.
inline constexpr char kTooManyRequests[] =
    R"({"ok":false,"text":"too many requests at once from this machine: slow down","code":3})";

// One "quorvane/2" stream of the machine `from`, whose slot is taken: read the frame
// (within the size and time limits), check it, ask the core, write the core's result
// back (or {"ok":false,"text":"the vesk could not take that: …"}), release the slot.
boost::asio::awaitable<void> serve_request(net::Stream stream, std::string from, std::shared_ptr<Requests> requests);

}  // namespace quorvane
