// UTF-8 validity as RFC 3629 defines it: no overlong forms, no surrogates, nothing
// above U+10FFFF.
//
// Pure; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

bool is_valid_utf8(std::string_view text);

// The longest start of UTF-8 `text` that has at most `max` bytes and ends at a
// character boundary.
inline std::string_view utf8_prefix(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// `text` from another machine made safe to log or show: UTF-8 characters other than
// controls stay, every other byte (controls, DEL, bytes that are not UTF-8) and the
// backslash are written as \xNN and \\; cut to at most `max` bytes of output with "…"
// after the cut.
std::string printable_text(std::string_view text, std::size_t max = 200);

}  // namespace quorvane
