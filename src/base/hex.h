// Hexadecimal text of bytes: machine ids, record ids, signatures.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

// Lowercase hexadecimal of any bytes.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Which digits a reader takes: machine ids and feed ids are lower case only, signatures
// either case.
enum class HexDigits { kLower, kEither };

// Decodes `hex` into `out`, which has exactly hex.size() / 2 bytes; false when any
// character is not a digit of `digits` (`out` is then not to be used). Reads through a
// table, not branches: the digits of keys and signatures are random, so a branch on
// their kind would be mispredicted about every other digit.
bool hex_decode_into(std::string_view hex, std::span<std::uint8_t> out, HexDigits digits);

// The bytes of hexadecimal text, digits in either case; nullopt for an odd length or
// a character that is not a digit.
std::optional<std::string> hex_decode(std::string_view hex);

// Whether every character of `text` is a hexadecimal digit, in either case.
bool is_hex(std::string_view text);

}  // namespace quorvane
