// Byte strings for the network tests: keys, texts and recognisable payloads.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <sodium.h>

namespace quorvane::testing {

using Bytes = std::vector<std::uint8_t>;

// A fresh random 32-byte Ed25519 seed.
inline std::array<std::uint8_t, 32> random_seed() {
  std::array<std::uint8_t, 32> s;
  randombytes_buf(s.data(), s.size());
  return s;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// `n` bytes whose pattern does not repeat with any short period, so a misplaced or
// duplicated chunk shows.
inline Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

}  // namespace quorvane::testing
