// Writing a stream's one message within a time limit: a request, an answer, a refusal.
//
// A task on the runtime.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/within.h"
#include "net/stream.h"

namespace quorvane {

// Writes `bytes` and finishes the stream within `limit`: past it a timer resets the
// stream, so a machine that takes nothing cannot pin the task, its slot or its buffers.
// The write is awaited alone, so its end waits for nothing else (a timer raced through
// `within` would be awaited too, a hand-off on every answer). The write's status when it
// ended by itself; timed_out() when the limit reset the stream. Cancelled: fails as the
// write does.
boost::asio::awaitable<Timed<Status>> write_within(net::SendStream& send, std::span<const std::uint8_t> bytes,
                                                   std::chrono::milliseconds limit);

// write_within for an answer: failures are nobody's to report, as the other machine has
// gone or takes nothing.
boost::asio::awaitable<void> write_answer(net::SendStream& send, std::string_view bytes,
                                          std::chrono::milliseconds limit);

}  // namespace quorvane
