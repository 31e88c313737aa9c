#include "peers/write_answer.h"

#include <cstdint>

namespace quorvane {

boost::asio::awaitable<void> write_answer(net::SendStream& send, std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  co_await send.write_all_and_finish({data, bytes.size()});
}

}  // namespace quorvane
