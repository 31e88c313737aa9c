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

// Writes `shared` when given, else `bytes`.
boost::asio::awaitable<Status> write_then(net::SendStream& send, std::span<const std::uint8_t> bytes,
                                          std::shared_ptr<const std::string> shared,
                                          std::shared_ptr<std::function<void()>> once) {
  auto write = shared ? send.write_all_and_finish(std::move(shared)) : send.write_all_and_finish(bytes);
  Status status = co_await std::move(write);
  run_once(once);
  co_return status;
}

boost::asio::awaitable<Timed<Status>> write_bytes_within(net::SendStream& send, std::span<const std::uint8_t> bytes,
                                                         std::shared_ptr<const std::string> shared,
                                                         std::chrono::milliseconds limit,
                                                         std::function<void()> ended) {
  auto once = std::make_shared<std::function<void()>>(std::move(ended));
  // The write is cancelled at the limit, which wakes it however long it has waited for
  // the other machine's window; resetting the stream then drops what it still held.
  auto write = within(limit, write_then(send, bytes, std::move(shared), once));
  auto written = co_await std::move(write);
  if (!written.value) send.reset(0);
  run_once(once);
  co_return written;
}

}  // namespace

boost::asio::awaitable<Timed<Status>> write_within(net::SendStream& send, std::span<const std::uint8_t> bytes,
                                                   std::chrono::milliseconds limit, std::function<void()> ended) {
  auto write = write_bytes_within(send, bytes, nullptr, limit, std::move(ended));
  auto written = co_await std::move(write);
  co_return written;
}

boost::asio::awaitable<void> write_answer(net::SendStream& send, std::string_view bytes,
                                          std::chrono::milliseconds limit, std::function<void()> ended) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto write = write_within(send, {data, bytes.size()}, limit, std::move(ended));
  co_await std::move(write);
}

boost::asio::awaitable<void> write_answer(net::SendStream& send, std::shared_ptr<const std::string> text,
                                          std::chrono::milliseconds limit, std::function<void()> ended) {
  auto write = write_bytes_within(send, {}, std::move(text), limit, std::move(ended));
  co_await std::move(write);
}

}  // namespace quorvane
