#include "peers/write_answer.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvane {

boost::asio::awaitable<Status> write_within(net::SendStream& send, std::span<const std::uint8_t> bytes,
                                            std::chrono::milliseconds limit, const char* late) {
  auto timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor, limit);
  auto expired = std::make_shared<std::atomic<bool>>(false);
  timer->async_wait([timer, expired, stalled = send](boost::system::error_code ec) mutable {
    if (ec) return;
    *expired = true;
    stalled.reset(0);
  });
  Status written = co_await send.write_all_and_finish(bytes);
  timer->cancel();
  if (!written && *expired) co_return Error(late);
  co_return written;
}

boost::asio::awaitable<void> write_answer(net::SendStream& send, std::string_view bytes,
                                          std::chrono::milliseconds limit) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto write = write_within(send, {data, bytes.size()}, limit, "");
  co_await std::move(write);
}

}  // namespace quorvane
