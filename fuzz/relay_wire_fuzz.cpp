// What a relay and its clients read from each other: the frame stream (cut into reads at
// arbitrary points), the HTTP upgrade heads, and relay URLs from tickets. No crash, no
// leak; every frame read back is whole and re-encodes to the same type and payload.
//
// Input: the first byte picks the reader; for frames, the second byte sets the size of
// each read (1 to 256 bytes).
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "net/relay_client.h"
#include "net/relay_frames.h"

using namespace quorvane::net;

namespace {

void frames(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  const std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  data = data.subspan(1);
  relay::FrameReader reader;
  for (std::size_t at = 0; at < data.size(); at += step) {
    reader.append(data.subspan(at, std::min(step, data.size() - at)));
    for (;;) {
      auto frame = reader.next();
      if (!frame) return;  // a frame announcing too much ends the stream
      if (!*frame) break;
      std::vector<std::uint8_t> again;
      relay::append_frame(again, static_cast<relay::FrameType>((*frame)->type), (*frame)->payload);
      relay::FrameReader check;
      check.append(again);
      auto back = check.next();
      if (!back || !*back || (*back)->type != (*frame)->type ||
          !std::equal((*back)->payload.begin(), (*back)->payload.end(), (*frame)->payload.begin(),
                      (*frame)->payload.end())) {
        std::abort();
      }
      if (auto split = relay::split_id((*frame)->payload); split && split->second.size() + 32 != (*frame)->payload.size()) {
        std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> data(bytes + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  switch (bytes[0] % 3) {
    case 0:
      frames(data);
      break;
    case 1: {
      auto length = relay::http_head_length(text);
      if (length && *length > text.size()) std::abort();
      const std::string_view head = length ? text.substr(0, *length) : text;
      (void)relay::check_upgrade_request(head);
      (void)relay::check_upgrade_response(head);
      break;
    }
    case 2: {
      auto target = detail::parse_relay_url(text);
      if (target && target->host.empty()) std::abort();
      break;
    }
  }
  return 0;
}
