/*
 * Converts bytes to hex text and back, reading through two 256-entry tables built at compile time.
 * A character that is no digit maps to a marker bit just above the four value bits, so the readers
 * OR their lookups together and test that bit once after the loop.
 */
#include "base/hex.h"

#include <array>

namespace quorvane {
namespace {

// The value of every byte as a hexadecimal digit, or kNotHex.
constexpr std::uint8_t kNotHex = 0x10;
using HexTable = std::array<std::uint8_t, 256>;

constexpr HexTable hex_table(bool upper) {
  HexTable table{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') {
      table[c] = static_cast<std::uint8_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
    } else if (upper && c >= 'A' && c <= 'F') {
      table[c] = static_cast<std::uint8_t>(c - 'A' + 10);
    } else {
      table[c] = kNotHex;
    }
  }
  return table;
}

constexpr HexTable kLowerHex = hex_table(/*upper=*/false);
constexpr HexTable kEitherHex = hex_table(/*upper=*/true);

// The cast keeps characters from 0x80 up from indexing below the table where char is signed.
std::uint8_t hex_value(const HexTable& table, char c) { return table[static_cast<unsigned char>(c)]; }

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

bool hex_decode_into(std::string_view hex, std::span<std::uint8_t> out, HexDigits digits) {
  const HexTable& table = digits == HexDigits::kLower ? kLowerHex : kEitherHex;
  std::uint8_t seen = 0;
  // An odd last character is never looked up, so hex_decode refuses odd lengths before calling.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const std::uint8_t hi = hex_value(table, hex[i]);
    const std::uint8_t lo = hex_value(table, hex[i + 1]);
    seen |= hi | lo;
    // "3f" gives 3 << 4 | 15 = 0x3f. The mask keeps a marker in `lo` out of the high digit.
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | (lo & 0x0f));
  }
  return (seen & kNotHex) == 0;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  if (!hex_decode_into(hex, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()}, HexDigits::kEither)) {
    return std::nullopt;
  }
  return out;
}

// True for empty text and for odd lengths, unlike hex_decode.
bool is_hex(std::string_view text) {
  std::uint8_t seen = 0;
  for (char c : text) seen |= hex_value(kEitherHex, c);
  return (seen & kNotHex) == 0;
}

}  // namespace quorvane
