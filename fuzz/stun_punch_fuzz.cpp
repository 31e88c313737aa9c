// Datagrams a machine reads from anyone: STUN binding requests and responses, and the
// punch messages another machine sends through the relay. No crash, no leak; a punch
// message that decodes encodes back to one that decodes the same.
//
// Input: the first byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/punch.h"
#include "net/stun.h"

using namespace quorvane::net;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> data(bytes + 1, size - 1);
  switch (bytes[0] % 2) {
    case 0: {
      const bool stun = stun::looks_like_stun(data);
      // Anything read as a request or a response passed the first check.
      if ((stun::read_binding_request(data) || stun::read_binding_response(data)) && !stun) std::abort();
      break;
    }
    case 1: {
      auto message = detail::decode(data);
      if (message) {
        auto again = detail::decode(detail::encode(*message));
        if (!again || !(*again == *message)) std::abort();
      }
      break;
    }
  }
  return 0;
}
