// Any bytes as a poll: no crash, no leak; a poll that reads writes out as a text that
// reads back to the same poll.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feed/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto poll = quorvane::read_poll(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!poll) return 0;
  auto again = quorvane::read_poll(quorvane::write_poll(*poll));
  if (!again || again->m != poll->m || again->have != poll->have) std::abort();
  // NaN never comes from reading; the wait is written and read back exactly.
  if (again->wait != poll->wait) std::abort();
  return 0;
}
