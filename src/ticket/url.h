// Absolute URLs as the WHATWG URL Standard parses and serialises them. Relay servers
// are named by such URLs in tickets; a relay URL must parse here and is carried in
// its serialised form.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane {

// A parsed URL record. Fields hold the serialised pieces, without their delimiters.
struct Url {
  std::string scheme;                   // lower case, without ":"
  std::string username;                 // percent-encoded
  std::string password;                 // percent-encoded
  std::optional<std::string> host;      // serialised host: domain, IPv4 dotted, "[v6]" or opaque
  std::optional<std::uint16_t> port;    // absent when it is the scheme's default
  std::string path;                     // serialised path ("/a/b", or an opaque path)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  // The URL serialiser's output (the "href").
  std::string href() const;
};

// Parses `input` as an absolute URL (no base URL). Fails with "not a valid URL" and a
// cause naming the problem.
Result<Url> parse_url(std::string_view input);

}  // namespace quorvane
