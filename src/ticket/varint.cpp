/*
 * Packs integers into a string and reads them back at a caller-held position, keeping no state
 * between calls.
 */
#include "ticket/varint.h"

namespace quorvane {

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  // Zero skips the loop and still gets one byte; 300 becomes 0xAC, 0x02.
  out.push_back(static_cast<char>(value));
}

std::optional<std::uint64_t> get_varint(std::string_view in, std::size_t& pos, VarintWidth width) {
  std::size_t max_bytes = 10;
  // The bits left after the full groups: 64 - 9*7 = 1, 16 - 2*7 = 2 (at most 3), 32 - 4*7 = 4 (at
  // most 15).
  std::uint8_t last_max = 1;
  switch (width) {
    case VarintWidth::k16:
      max_bytes = 3;
      last_max = 3;
      break;
    case VarintWidth::k32:
      max_bytes = 5;
      last_max = 15;
      break;
    case VarintWidth::k64:
      break;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < max_bytes; ++i) {
    if (pos + i >= in.size()) return std::nullopt;
    const auto byte = static_cast<std::uint8_t>(in[pos + i]);
    // The last allowed byte carries only the value's top bits and no continuation.
    if (i + 1 == max_bytes && byte > last_max) return std::nullopt;
    // Widened before shifting, since the shift reaches 63.
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) {
      pos += i + 1;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace quorvane
