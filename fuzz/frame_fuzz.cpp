// Any bytes as a request frame: no crash, no leak; a frame that reads is checked
// against a fixed machine key, and a frame built from what was read reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"
#include "request/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const quorvane::net::MachineId kKey = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                                0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                                0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  auto frame = quorvane::read_frame(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!frame) return 0;
  (void)quorvane::check_frame(*frame, kKey);
  const std::string again = quorvane::json::write(quorvane::json::Value{{"body", frame->body}, {"sig", frame->sig}});
  auto reread = quorvane::read_frame(again);
  if (!reread || reread->body != frame->body || reread->sig != frame->sig) std::abort();
  return 0;
}
