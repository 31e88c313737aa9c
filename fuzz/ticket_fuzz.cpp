// Any text into read_ticket: no crash, no leak, and a ticket that reads writes out as
// a text that reads back to the same endpoint address and the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ticket/base32.h"
#include "ticket/ticket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  // Half the inputs are taken as ticket bytes, so the fuzzer reaches the byte layout
  // without having to discover base32 first.
  for (const std::string& text : {std::string(raw), "endpoint" + quorvane::base32_encode(raw)}) {
    auto address = quorvane::read_ticket(text);
    if (!address) continue;
    const std::string written = quorvane::write_ticket(*address);
    auto again = quorvane::read_ticket(written);
    if (!again || !(*again == *address)) std::abort();
    if (quorvane::write_ticket(*again) != written) std::abort();
  }
  return 0;
}
