#include "peers/write_answer.h"

#include <memory>

namespace quorvane {

namespace {

// Runs the `ended` callback held in `once`, the first time only.
void run_once(const std::shared_ptr<std::function<void()>>& once) {
  if (!*once) return;
  auto ended = std::move(*once);
  *once = nullptr;
  ended();
}

boost::asio::awaitable<Status> write_then(net::SendStream& send, std::span<const std::uint8_t> bytes,
                                          std::shared_ptr<std::function<void()>> once) {
  auto write = send.write_all_and_finish(bytes);
  Status status = co_await std::move(write);
  run_once(once);
  co_return status;
}

}  // namespace

boost::asio::awaitable<Timed<Status>> write_within(net::SendStream& send, std::span<const std::uint8_t> bytes,
                                                   std::chrono::milliseconds limit, std::function<void()> ended) {
  auto once = std::make_shared<std::function<void()>>(std::move(ended));
  // The write is cancelled at the limit, which wakes it however long it has waited for
  // the other machine's window; resetting the stream then drops what it still held.
  auto write = within(limit, write_then(send, bytes, once));
  auto written = co_await std::move(write);
  if (!written.value) send.reset(0);
  run_once(once);
  co_return written;
}

boost::asio::awaitable<void> write_answer(net::SendStream& send, std::string_view bytes,
                                          std::chrono::milliseconds limit, std::function<void()> ended) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto write = write_within(send, {data, bytes.size()}, limit, std::move(ended));
  co_await std::move(write);
}

}  // namespace quorvane
