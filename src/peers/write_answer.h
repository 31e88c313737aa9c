// Writing a stream's one message within a time limit: a request, an answer, a refusal.
//
// A task on the runtime.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/within.h"
#include "net/stream.h"

namespace quorvane {

// Writes `bytes` and finishes the stream within `limit`: past it the write is given up
// and the stream reset, so a machine that takes nothing cannot pin the task, its slot or
// its buffers. The write's status when it ended by itself; timed_out() when the limit
// passed first. Cancelled: `cancelled` is set and the stream is reset. `ended`, when
// given, runs once as soon as the write itself has ended (written, failed or given up),
// before the race with the limit is wound up: a slot freed there is free by the time the
// other machine can have read the message and asked again.
boost::asio::awaitable<Timed<Status>> write_within(net::SendStream& send, std::span<const std::uint8_t> bytes,
                                                   std::chrono::milliseconds limit,
                                                   std::function<void()> ended = {});

// write_within for an answer: failures are nobody's to report, as the other machine has
// gone or takes nothing.
boost::asio::awaitable<void> write_answer(net::SendStream& send, std::string_view bytes,
                                          std::chrono::milliseconds limit, std::function<void()> ended = {});
// The same for an answer others share (kept for other polls): sent without a copy.
boost::asio::awaitable<void> write_answer(net::SendStream& send, std::shared_ptr<const std::string> text,
                                          std::chrono::milliseconds limit, std::function<void()> ended = {});

}  // namespace quorvane
