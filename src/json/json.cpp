#include "json/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace quorvane::json {
namespace {

using DomBuilder = nlohmann::detail::json_sax_dom_parser<Value>;

// Builds the value like the library's own DOM builder, but stops the parse as soon as
// nesting goes past kMaxDepth, so deeply nested input costs nothing extra.
class DepthLimitedBuilder : public DomBuilder {
 public:
  explicit DepthLimitedBuilder(Value& root) : DomBuilder(root, /*allow_exceptions=*/false) {}

  bool start_object(std::size_t n) { return enter() && DomBuilder::start_object(n); }
  bool end_object() { --depth_; return DomBuilder::end_object(); }
  bool start_array(std::size_t n) { return enter() && DomBuilder::start_array(n); }
  bool end_array() { --depth_; return DomBuilder::end_array(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    if (message_.empty()) message_ = ex.what();
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      message_ = "nesting deeper than 127 levels";
      return false;
    }
    return true;
  }

  std::size_t depth_ = 0;
  std::string message_;
};

constexpr char kHex[] = "0123456789abcdef";

void write_string(std::string& out, const std::string& s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // Copy the longest run that needs no escape in one go.
    const char* run = p;
    while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
    out.append(run, p);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
  }
  out.push_back('"');
}

}  // namespace

Result<Value> read(std::string_view text) {
  // A byte order mark is not whitespace; the library would skip it silently.
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) {
    return Error("not JSON", {"byte order mark before the value"});
  }
  // The library's lexer takes a NUL byte for the end of input; a raw NUL is never
  // valid JSON, in a string or out of one.
  if (std::memchr(text.data(), '\0', text.size()) != nullptr) {
    return Error("not JSON", {"NUL byte in the text"});
  }
  Value root;
  DepthLimitedBuilder builder(root);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    return Error("not JSON", {ex.what()});
  }
  if (!ok || builder.is_errored()) {
    return Error("not JSON", {builder.message().empty() ? "invalid JSON text" : builder.message()});
  }
  return root;
}

void write_float(std::string& out, double d) {
  // Shortest round-trip digits from to_chars in scientific form ("d.ddde±xx"), then
  // laid out positionally while the decimal point stays within 16 digits.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;  // 32 bytes always suffice for a double
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[20];
  int n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp10 = 0;
  std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
  const int point = exp10 + 1;  // digits before the decimal point
  if (n <= point && point <= 16) {
    out.append(digits, n);
    out.append(point - n, '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, n - point);
  } else if (-5 < point && point <= 0) {
    out += "0.";
    out.append(-point, '0');
    out.append(digits, n);
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, n - 1);
    }
    out.push_back('e');
    char ebuf[8];
    auto r = std::to_chars(ebuf, ebuf + sizeof ebuf, point - 1);
    out.append(ebuf, r.ptr);
  }
}

void write_to(std::string& out, const Value& v) {
  using T = Value::value_t;
  char buf[24];
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::number_unsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_integer: {
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case T::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d)) {
        write_float(out, d);
      } else {
        out += "null";
      }
      return;
    }
    case T::string:
      write_string(out, v.get_ref<const std::string&>());
      return;
    case T::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : v.get_ref<const Value::array_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_to(out, item);
      }
      out.push_back(']');
      return;
    }
    case T::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [name, item] : v.get_ref<const Value::object_t&>()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, name);
        out.push_back(':');
        write_to(out, item);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string write(const Value& value) {
  std::string out;
  write_to(out, value);
  return out;
}

}  // namespace quorvane::json
