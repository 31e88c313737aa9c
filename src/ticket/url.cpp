// The WHATWG basic URL parser for input without a base URL, and the URL serialiser.
//
// The parser walks the input byte by byte. That is equivalent to walking code points
// because the input is checked to be UTF-8 first, every multi-byte sequence is
// percent-encoded or handed to the domain mapping whole, and every delimiter the state
// machine looks for is ASCII.
#include "ticket/url.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <idn2.h>

#include "base/utf8.h"

namespace quorvane {
namespace {

constexpr int kEof = -1;

Error url_error(std::string cause) { return Error("not a valid URL", {std::move(cause)}); }

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// The percent-encode sets. Every set holds the C0 controls and all bytes above 0x7E,
// so a multi-byte sequence is always encoded whole.
enum class EncodeSet { kC0Control, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_encode_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_encode_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      return in_encode_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return true;
}

void percent_encode(std::string& out, unsigned char c, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_encode_set(c, set)) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  } else {
    out += static_cast<char>(c);
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Schemes with an authority, a host that is a domain or an address, and a default port.
// The file scheme is special but has no port.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv4 ----

// One dotted part: decimal, "0x" hexadecimal or "0" octal. Values saturate at 2^40,
// which every caller treats as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char ch : s) {
    int d;
    if (radix == 16 && is_hex(ch)) {
      d = hex_value(ch);
    } else if (is_digit(ch) && ch - '0' < radix) {
      d = ch - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + d;
    if (value > (std::uint64_t{1} << 40)) value = std::uint64_t{1} << 40;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A domain whose last label is a number is read as an IPv4 address (or refused).
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) {
    return true;
  }
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return url_error("IPv4 address with more than four parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    std::optional<std::uint64_t> n = parse_ipv4_number(part);
    if (!n) return url_error("IPv4 address with a part that is not a number");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return url_error("IPv4 address part out of range");
  }
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return url_error("IPv4 address part out of range");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 ----

Result<std::string> parse_ipv6(std::string_view in) {
  const Error bad = url_error("invalid IPv6 address");
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress != -1) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return bad;
      p -= length;
      if (piece > 6) return bad;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int v4 = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return bad;
          }
        }
        if (!is_digit(at(p))) return bad;
        while (is_digit(at(p))) {
          int number = at(p) - '0';
          if (v4 == -1) {
            v4 = number;
          } else if (v4 == 0) {
            return bad;
          } else {
            v4 = v4 * 10 + number;
          }
          if (v4 > 255) return bad;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return bad;
    } else if (at(p) != kEof) {
      return bad;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }

  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::uint16_t v = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (v >> shift) & 0xF;
      if (d != 0 || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- Hosts ----

// The four code points that UTS #46 keeps in non-transitional processing but maps
// away in transitional processing: sharp s, final sigma, zero width non-joiner and
// zero width joiner.
bool has_deviation(std::string_view label) {
  for (std::string_view d : {"\xC3\x9F", "\xCF\x82", "\xE2\x80\x8C", "\xE2\x80\x8D"}) {
    if (label.find(d) != std::string_view::npos) return true;
  }
  return false;
}

// One label (or a run of labels joined by dots other than "."), mapped and checked by
// UTS #46 non-transitional processing without STD3 rules, then Punycode-encoded.
//
// libidn2 adds the IDNA2008 code point rules on top of UTS #46: it refuses symbols
// such as U+2603 and code points that IDNA2008 leaves unassigned, which browsers
// accept. When only those rules refuse a label without deviation code points, the
// label is taken through libidn2's transitional processing instead, which does the
// same mapping and UTS #46 checks for such a label but skips the IDNA2008 rules.
// Differences that remain: a non-ASCII label with "-" at its start, its end, or in
// its third and fourth places is refused, so is one longer than 63 bytes once encoded,
// and an ASCII label next to a right-to-left one is not held to the bidi rule.
Result<std::string> label_to_ascii(const std::string& label) {
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NONTRANSITIONAL);
  if ((rc == IDN2_DISALLOWED || rc == IDN2_UNASSIGNED || rc == IDN2_CONTEXTO_NO_RULE) && !has_deviation(label)) {
    if (idn2_to_ascii_8z(label.c_str(), &out, IDN2_TRANSITIONAL) == IDN2_OK) rc = IDN2_OK;
  }
  if (rc != IDN2_OK) return url_error(std::string("invalid domain name: ") + idn2_strerror(rc));
  std::string result = out;
  idn2_free(out);
  return result;
}

// Domain to ASCII without strict rules. ASCII labels are only lower-cased (an ASCII
// domain is taken as it is, whatever UTS #46 would say of its "xn--" labels, as
// browsers do); other labels, and "xn--" labels of a domain that is not all ASCII, go
// through UTS #46.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char ch : domain) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) {
      ascii = false;
    } else if (is_forbidden_domain_code_point(c)) {
      // The mapping keeps ASCII as it is, so this would remain in the result.
      return url_error("forbidden code point in host");
    }
  }
  std::string result;
  bool first = true;
  for (std::string_view label : split_dots(domain)) {
    if (!first) result += '.';
    first = false;
    bool ascii_label = true;
    for (char ch : label) {
      if (static_cast<unsigned char>(ch) >= 0x80) ascii_label = false;
    }
    bool ace = label.size() >= 4 && equals_ignore_case(label.substr(0, 4), "xn--");
    if (ascii || (ascii_label && !ace)) {
      for (char ch : label) result += to_lower(ch);
    } else {
      Result<std::string> encoded = label_to_ascii(std::string(label));
      if (!encoded) return encoded;
      result += *encoded;
    }
  }
  if (result.empty()) return url_error("empty domain name");
  for (char ch : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) {
      return url_error("forbidden code point in host");
    }
  }
  return result;
}

// The host parser: returns the serialised host.
Result<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return url_error("unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    std::string out;
    for (char ch : input) {
      auto c = static_cast<unsigned char>(ch);
      if (is_forbidden_host_code_point(c)) return url_error("forbidden code point in host");
      percent_encode(out, c, EncodeSet::kC0Control);
    }
    return out;
  }
  std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return url_error("host is not valid UTF-8 once decoded");
  Result<std::string> ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- The state machine ----

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) { return s.size() == 2 && is_alpha(s[0]) && s[1] == ':'; }

bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") || equals_ignore_case(s, "%2e%2e");
}

enum class State {
  kSchemeStart,
  kScheme,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kPathOrAuthority,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

class Parser {
 public:
  explicit Parser(std::string input) : in_(std::move(input)) {}

  Result<Url> run() {
    const auto n = static_cast<std::ptrdiff_t>(in_.size());
    for (p_ = 0;; ++p_) {
      int c = p_ < n ? static_cast<unsigned char>(in_[p_]) : kEof;
      if (std::optional<Error> e = step(c)) return *std::move(e);
      if (p_ >= n) break;
    }
    return finish();
  }

 private:
  bool special() const { return special_; }
  // The input after the current position starts with `s`.
  bool remaining_starts_with(std::string_view s) const {
    return std::string_view(in_).substr(static_cast<std::size_t>(p_) + 1).starts_with(s);
  }
  // Delimiters that end an authority, a host or a port.
  bool ends_authority(int c) const { return c == kEof || c == '/' || c == '?' || c == '#' || (special() && c == '\\'); }

  std::optional<Error> step(int c) {
    switch (state_) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer_ += to_lower(static_cast<char>(c));
          state_ = State::kScheme;
          return std::nullopt;
        }
        return url_error("no scheme");

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += to_lower(static_cast<char>(c));
          return std::nullopt;
        }
        if (c != ':') return url_error("no scheme");
        scheme_ = std::move(buffer_);
        buffer_.clear();
        special_ = is_special(scheme_);
        if (scheme_ == "file") {
          state_ = State::kFile;
        } else if (special()) {
          state_ = State::kSpecialAuthoritySlashes;
        } else if (remaining_starts_with("/")) {
          state_ = State::kPathOrAuthority;
          ++p_;
        } else {
          opaque_ = true;
          state_ = State::kOpaquePath;
        }
        return std::nullopt;

      case State::kSpecialAuthoritySlashes:
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with("/")) {
          ++p_;
        } else {
          --p_;
        }
        return std::nullopt;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --p_;
        }
        return std::nullopt;

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --p_;
        }
        return std::nullopt;

      case State::kAuthority:
        if (c == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char ch : buffer_) {
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(password_token_seen_ ? password_ : username_, static_cast<unsigned char>(ch),
                           EncodeSet::kUserinfo);
          }
          buffer_.clear();
        } else if (ends_authority(c)) {
          if (at_sign_seen_ && buffer_.empty()) return url_error("credentials without a host");
          p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::kHost;
        } else {
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::kHost:
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return url_error("missing host");
          if (std::optional<Error> e = take_host()) return e;
          state_ = State::kPort;
        } else if (ends_authority(c)) {
          --p_;
          if (special() && buffer_.empty()) return url_error("missing host");
          if (std::optional<Error> e = take_host()) return e;
          state_ = State::kPathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::kPort:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
          return std::nullopt;
        }
        if (!ends_authority(c)) return url_error("invalid port");
        if (!buffer_.empty()) {
          std::uint32_t port = 0;
          for (char ch : buffer_) {
            port = port * 10 + static_cast<std::uint32_t>(ch - '0');
            if (port > 65535) return url_error("port out of range");
          }
          if (default_port(scheme_) != port) port_ = static_cast<std::uint16_t>(port);
          buffer_.clear();
        }
        state_ = State::kPathStart;
        --p_;
        return std::nullopt;

      case State::kFile:
        host_ = "";
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else {
          state_ = State::kPath;
          --p_;
        }
        return std::nullopt;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          state_ = State::kPath;
          --p_;
        }
        return std::nullopt;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/" names a drive, not a host: the letter starts the path.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            host_ = "";
            state_ = State::kPathStart;
          } else {
            if (std::optional<Error> e = take_host()) return e;
            if (host_ == "localhost") host_ = "";
            state_ = State::kPathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::kPathStart:
        if (special()) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --p_;
        } else if (c == '?') {
          query_ = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          fragment_ = "";
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --p_;
        }
        return std::nullopt;

      case State::kPath:
        if (c == kEof || c == '/' || (special() && c == '\\') || c == '?' || c == '#') {
          bool slash = c == '/' || (special() && c == '\\');
          if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) path_.emplace_back();
          } else if (is_single_dot(buffer_)) {
            if (!slash) path_.emplace_back();
          } else {
            if (scheme_ == "file" && path_.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            path_.push_back(buffer_);
          }
          buffer_.clear();
          if (c == '?') {
            query_ = "";
            state_ = State::kQuery;
          } else if (c == '#') {
            fragment_ = "";
            state_ = State::kFragment;
          }
        } else {
          percent_encode(buffer_, static_cast<unsigned char>(c), EncodeSet::kPath);
        }
        return std::nullopt;

      case State::kOpaquePath:
        if (c == '?') {
          query_ = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          fragment_ = "";
          state_ = State::kFragment;
        } else if (c == ' ') {
          // A space just before the query or fragment would be lost to trimming when the
          // URL is read again, so that one is encoded.
          opaque_path_ += (remaining_starts_with("?") || remaining_starts_with("#")) ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(opaque_path_, static_cast<unsigned char>(c), EncodeSet::kC0Control);
        }
        return std::nullopt;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          EncodeSet set = special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
          for (char ch : buffer_) percent_encode(*query_, static_cast<unsigned char>(ch), set);
          buffer_.clear();
          if (c == '#') {
            fragment_ = "";
            state_ = State::kFragment;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return std::nullopt;

      case State::kFragment:
        if (c != kEof) {
          percent_encode(*fragment_, static_cast<unsigned char>(c), EncodeSet::kFragment);
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  // Parses the buffer as this URL's host and clears the buffer.
  std::optional<Error> take_host() {
    Result<std::string> host = parse_host(buffer_, special());
    if (!host) return host.error();
    host_ = std::move(*host);
    buffer_.clear();
    return std::nullopt;
  }

  void shorten_path() {
    if (scheme_ == "file" && path_.size() == 1 && is_normalized_windows_drive_letter(path_[0])) {
      return;
    }
    if (!path_.empty()) path_.pop_back();
  }

  Url finish() {
    Url url;
    url.scheme = std::move(scheme_);
    url.username = std::move(username_);
    url.password = std::move(password_);
    url.host = std::move(host_);
    url.port = port_;
    if (opaque_) {
      url.path = std::move(opaque_path_);
    } else {
      for (const std::string& segment : path_) {
        url.path += '/';
        url.path += segment;
      }
    }
    url.query = std::move(query_);
    url.fragment = std::move(fragment_);
    return url;
  }

  std::string in_;
  std::ptrdiff_t p_ = 0;
  State state_ = State::kSchemeStart;
  std::string buffer_;
  bool special_ = false;
  bool at_sign_seen_ = false;
  bool password_token_seen_ = false;
  bool inside_brackets_ = false;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_ = false;
  std::string opaque_path_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (path.starts_with("//")) {
    // Without a host, a path whose first segment is empty would read back as an
    // authority; "/." keeps it a path.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view input) {
  if (!is_valid_utf8(input)) return url_error("the text is not valid UTF-8");
  // Leading and trailing C0 controls and spaces are dropped; tabs and newlines anywhere.
  std::size_t begin = 0, end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string cleaned;
  cleaned.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    char ch = input[i];
    if (ch != '\t' && ch != '\n' && ch != '\r') cleaned += ch;
  }
  return Parser(std::move(cleaned)).run();
}

}  // namespace quorvane
