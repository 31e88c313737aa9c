#include "peers/write_answer.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvane {
namespace {

// The limit of one write: shared with the timer's handler, which may run after the
// write's task has moved on.
struct WriteLimit {
  explicit WriteLimit(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit)
      : timer(executor, limit) {}
  boost::asio::steady_timer timer;
  std::atomic<bool> expired{false};
};

}  // namespace

boost::asio::awaitable<Timed<Status>> write_within(net::SendStream& send, std::span<const std::uint8_t> bytes,
                                                   std::chrono::milliseconds limit) {
  auto state = std::make_shared<WriteLimit>(co_await boost::asio::this_coro::executor, limit);
  state->timer.async_wait([state, stalled = send](boost::system::error_code ec) mutable {
    if (ec) return;
    state->expired = true;
    stalled.reset(0);
  });
  Status written = co_await send.write_all_and_finish(bytes);
  state->timer.cancel();
  Timed<Status> out;
  if (written || !state->expired) out.value.emplace(std::move(written));
  co_return out;
}

boost::asio::awaitable<void> write_answer(net::SendStream& send, std::string_view bytes,
                                          std::chrono::milliseconds limit) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto write = write_within(send, {data, bytes.size()}, limit);
  co_await std::move(write);
}

}  // namespace quorvane
