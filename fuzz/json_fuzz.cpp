// Any bytes into the JSON reader: no crash, no leak, and whatever is read writes out
// in a form that reads back to the same value and the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = quorvane::json::read(text);
  if (!value) return 0;
  const std::string once = quorvane::json::write(*value);
  auto again = quorvane::json::read(once);
  if (!again) std::abort();
  if (quorvane::json::write(*again) != once) std::abort();
  // NaN never comes from reading, so equality holds for every value read.
  if (*again != *value) std::abort();
  return 0;
}
