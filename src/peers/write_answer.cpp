#include "peers/write_answer.h"

namespace quorvane {

boost::asio::awaitable<Timed<Status>> write_within(net::SendStream& send, std::span<const std::uint8_t> bytes,
                                                   std::chrono::milliseconds limit) {
  // The write is cancelled at the limit, which wakes it however long it has waited for
  // the other machine's window; resetting the stream then drops what it still held.
  auto write = within(limit, send.write_all_and_finish(bytes));
  auto written = co_await std::move(write);
  if (!written.value) send.reset(0);
  co_return written;
}

boost::asio::awaitable<void> write_answer(net::SendStream& send, std::string_view bytes,
                                          std::chrono::milliseconds limit) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto write = write_within(send, {data, bytes.size()}, limit);
  co_await std::move(write);
}

}  // namespace quorvane
