// Base32 with the RFC 4648 alphabet and no padding, as ticket texts use it.
//
// Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// Lower-case symbols, no "=" padding.
std::string base32_encode(std::string_view bytes);

// Decodes symbols A–Z (either case) and 2–7 without padding. Fails on any other
// character ("=" included), on a length that is 1, 3 or 6 modulo 8, and when the
// unused low bits of the last symbol are not zero.
std::optional<std::string> base32_decode(std::string_view text);

}  // namespace quorvane
