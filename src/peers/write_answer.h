// Writing the one answer of an incoming stream, for both protocols and for refusals.
//
// A task on the runtime.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "net/stream.h"

namespace quorvane {

// Writes `bytes` and finishes the stream. Failures to write or finish are nobody's to
// report: the other machine has gone. Cancelled: returns.
boost::asio::awaitable<void> write_answer(net::SendStream& send, std::string_view bytes);

}  // namespace quorvane
