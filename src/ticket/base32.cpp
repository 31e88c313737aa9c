/*
 * Converts between bytes and base32 symbols by shifting them through a 32-bit buffer, where `bits`
 * counts the low bits not yet written out. Older bits stay above those and are masked off when a
 * value is taken.
 */
#include "ticket/base32.h"

#include <array>
#include <cstdint>

namespace quorvane {
namespace {

constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// Built at compile time; -1 marks characters outside the alphabet, and both letter cases share a
// value.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(i);
  }
  for (int i = 0; i < 6; ++i) t['2' + i] = static_cast<std::int8_t>(26 + i);
  return t;
}
constexpr auto kValues = make_table();

}  // namespace

std::string base32_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // The last bits are padded with zeros on the right. The single byte 0xff gives 31, then 111
  // shifted to 11100, which is 28: "74".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<std::string> base32_decode(std::string_view text) {
  // These lengths would leave 5 or more bits over, a whole symbol that carries no byte.
  switch (text.size() % 8) {
    case 1:
    case 3:
    case 6:
      return std::nullopt;
    default:
      break;
  }
  std::string out;
  out.reserve(text.size() * 5 / 8);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : text) {
    const int v = kValues[c];
    if (v < 0) return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  // The bits left over carry no data and must be zero.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace quorvane
