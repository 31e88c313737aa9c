/*
 * Reads JSON text into `Value` by recursive descent and writes values back as compact text.
 * `Reader` moves one pointer forward over the caller's bytes; a failing step stores its reason and
 * returns false, which passes unchanged up to `read_text`, where the byte offset is added.
 * `Cursor` drives the same reader piece by piece and winds it back when a piece doesn't fit, so a
 * caller can try another kind. The writers only append to the caller's string, with `write_to`
 * recursing through arrays and objects. Both directions share the `kPlain` table to move through
 * strings in long runs.
 */
#include "json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "base/utf8.h"

namespace quorvane::json {
namespace {

// Bytes that stand for themselves inside a written string: all but the quote, the
// backslash and the control characters.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  // The counter is an int because an unsigned char would wrap at 255 and never end the loop. Bytes
  // from 0x80 up count as plain; the reader checks their UTF-8 separately.
  for (int c = 0x20; c < 256; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The cast keeps bytes above 0x7f from becoming negative indexes where char is signed.
inline bool plain(char c) { return kPlain[static_cast<unsigned char>(c)]; }

// A single-pass reader straight into Value: strings are scanned in runs and copied
// once, numbers are converted with from_chars, and nesting is bounded by kMaxDepth
// (so the recursion is too).
class Reader {
 public:
  Reader(std::string_view text, RepeatedNames repeated)
      : p_(text.data()), end_(text.data() + text.size()), repeated_(repeated) {}

  // For Cursor: each takes one piece after whitespace, or returns false and stays.
  bool take(char c) {
    skip_space();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // `out` is written only when the whole string has been read, so a failed try leaves it as it
  // was. The position returns to the opening byte, past any whitespace.
  bool take_string(std::string& out) {
    skip_space();
    const char* at = p_;
    if (p_ == end_ || *p_ != '"' || !string(out)) {
      p_ = at;
      return false;
    }
    return true;
  }
  bool take_boolean(bool& out) {
    skip_space();
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    for (const bool b : {true, false}) {
      const std::string_view word = b ? "true" : "false";
      // Only the word itself is matched; whatever follows it is left for the next call to accept
      // or refuse.
      if (rest.starts_with(word)) {
        p_ += word.size();
        out = b;
        return true;
      }
    }
    return false;
  }
  bool at_end() {
    skip_space();
    return p_ == end_;
  }
  // `depth` is the level at which this value stands, so a caller that has already opened
  // containers itself can count them in. Unlike `take_string`, a failure may leave `out` partly
  // filled, because containers are built in place.
  bool take_value(Value& out, std::size_t depth) {
    skip_space();
    const char* at = p_;
    if (!value(out, depth)) {
      p_ = at;
      return false;
    }
    return true;
  }

  Result<Value> read_text() {
    Value v;
    skip_space();
    // The position is not wound back here, so the offset shows where reading stopped. For `{"a"
    // 1}` the reason is "expected ':'" at byte 5, the place of the 1.
    if (!value(v, 1)) return Error("not JSON", {why_ + " at byte " + std::to_string(offset())});
    skip_space();
    // A complete value followed by anything but whitespace is refused, which also catches `01`:
    // the number ends after the 0.
    if (p_ != end_) return Error("not JSON", {"text after the value at byte " + std::to_string(offset())});
    return v;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(p_ - start_); }

  // Returns false so that a caller can record the reason and leave in one statement. Callers pass
  // a nested failure on without calling this again, so the innermost reason survives.
  bool fail(const char* why) {
    why_ = why;
    return false;
  }

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
      return fail("invalid literal");
    }
    p_ += word.size();
    return true;
  }

  // Expects whitespace to be skipped already and chooses by the first byte alone. Only objects and
  // arrays compare `depth` with the limit, so a number inside the deepest allowed array still
  // reads.
  bool value(Value& out, std::size_t depth) {
    if (p_ == end_) return fail("unexpected end of text");
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        // Any other first byte ends up here, so a stray character is reported as "invalid value"
        // by `number`.
        return number(out);
    }
  }

  bool object(Value& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail("nesting deeper than 127 levels");
    ++p_;
    out = Value::object();
    // Refers into `out`, which must not be assigned again while members are being added.
    auto& members = out.get_ref<Value::object_t&>();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      // This also runs after a comma, so a trailing comma as in `{"a":1,}` is refused.
      if (p_ == end_ || *p_ != '"') return fail("expected a member name");
      std::string name;
      if (!string(name)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return fail("expected ':'");
      ++p_;
      skip_space();
      Value item;
      if (!value(item, depth + 1)) return false;
      // A later member of the same name replaces the earlier one, unless refused.
      const bool fresh = members.insert_or_assign(std::move(name), std::move(item)).second;
      if (!fresh && repeated_ == RepeatedNames::kRefuse) return fail("a member name given twice");
      skip_space();
      if (p_ == end_) return fail("unexpected end of text");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool array(Value& out, std::size_t depth) {
    if (depth > kMaxDepth) return fail("nesting deeper than 127 levels");
    ++p_;
    out = Value::array();
    auto& items = out.get_ref<Value::array_t&>();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      // The item is read straight into its place in the array. The reference stays valid because
      // nested values grow their own containers, not this one. After a trailing comma, `value`
      // meets the `]` and fails.
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_space();
      if (p_ == end_) return fail("unexpected end of text");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits of either case, and moves on only when all four are valid.
  bool hex4(unsigned& out) {
    if (end_ - p_ < 4) return fail("truncated \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return fail("invalid \\u escape");
      out = out * 16 + static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  // Expects a code point up to 0x10ffff that is not a surrogate, which the escape handling in
  // `string` ensures. For example, 0x20ac takes the three-byte branch and gives e2 82 ac.
  static void put_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // Reads a string at the opening quote into `out`. A string without escapes is
  // copied in one go; one with escapes is built in `scratch_`, whose room outlives the
  // call, and copied once at its final size.
  bool string(std::string& out) {
    ++p_;
    const char* run = p_;
    if (!plain_run()) return false;
    // The usual case: no escape was met, so the bytes go directly from the text to `out`.
    if (p_ < end_ && *p_ == '"') {
      out.assign(run, p_);
      ++p_;
      return true;
    }
    scratch_.assign(run, p_);
    for (;;) {
      if (p_ == end_) return fail("unterminated string");
      const char c = *p_++;
      if (c == '"') break;
      // `plain_run` stops only at the end, a quote, a backslash or a control character, so the
      // last is all that remains here.
      if (c != '\\') return fail("control character in a string");
      if (p_ == end_) return fail("unterminated string");
      switch (*p_++) {
        case '"':
          scratch_.push_back('"');
          break;
        case '\\':
          scratch_.push_back('\\');
          break;
        case '/':
          scratch_.push_back('/');
          break;
        case 'b':
          scratch_.push_back('\b');
          break;
        case 'f':
          scratch_.push_back('\f');
          break;
        case 'n':
          scratch_.push_back('\n');
          break;
        case 'r':
          scratch_.push_back('\r');
          break;
        case 't':
          scratch_.push_back('\t');
          break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return false;
          // Surrogates are accepted only as a high and low pair; one alone has no valid UTF-8
          // form.
          if (cp >= 0xdc00 && cp <= 0xdfff) return fail("lone low surrogate escape");
          if (cp >= 0xd800 && cp <= 0xdbff) {
            unsigned low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone high surrogate escape");
            p_ += 2;
            if (!hex4(low)) return false;
            if (low < 0xdc00 || low > 0xdfff) return fail("lone high surrogate escape");
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
          }
          put_utf8(scratch_, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
      run = p_;
      // Each run between escapes must be valid UTF-8 by itself, so a multi-byte character can't be
      // split by an escape.
      if (!plain_run()) return false;
      scratch_.append(run, p_);
    }
    out.assign(scratch_);
    return true;
  }

  // Moves past the longest run without a quote, an escape or a control character,
  // checking that the run is UTF-8 (only a run with a byte above 0x7f needs it).
  bool plain_run() {
    const char* run = p_;
    unsigned char high = 0;
    while (p_ < end_ && plain(*p_)) {
      // Collecting the bits of all bytes lets one test after the loop tell whether the run is pure
      // ASCII and can skip the UTF-8 check.
      high |= static_cast<unsigned char>(*p_);
      ++p_;
    }
    if ((high & 0x80) != 0 && !is_valid_utf8(std::string_view(run, static_cast<std::size_t>(p_ - run)))) {
      return fail("invalid UTF-8 in a string");
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // First walks the JSON grammar to find where the number ends, since `from_chars` alone is laxer
  // (it takes `1.` and `inf`), then converts exactly that range.
  bool number(Value& out) {
    const char* begin = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !digit(*p_)) return fail("invalid value");
    // A leading zero stands alone: further digits are not consumed, and the caller then refuses
    // them.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return fail("invalid number");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return fail("invalid number");
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (integral) {
      // Integers without a minus sign are stored unsigned, the others signed. 18446744073709551615
      // still fits; one more fails the conversion and falls through to the double below.
      if (*begin != '-') {
        std::uint64_t u;
        if (std::from_chars(begin, p_, u).ec == std::errc()) {
          out = u;
          return true;
        }
      } else {
        std::int64_t i;
        if (std::from_chars(begin, p_, i).ec == std::errc()) {
          out = i;
          return true;
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits: the nearest double.
    double d;
    const auto r = std::from_chars(begin, p_, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero of the right sign; overflow has no double.
      const std::string_view t(begin, static_cast<std::size_t>(p_ - begin));
      // Reading `t[e + 1]` stays in range, since the scan above required a digit after the
      // exponent letter and its optional sign. `1e-400` becomes 0.0, while `1e400` fails.
      const auto e = t.find_first_of("eE");
      if (e == std::string_view::npos || t[e + 1] != '-') return fail("number out of range");
      out = *begin == '-' ? -0.0 : 0.0;
      return true;
    }
    if (r.ec != std::errc()) return fail("invalid number");
    out = d;
    return true;
  }

  const char* p_;
  const char* const end_;
  // Takes its value from `p_`, so it must stay declared after it; members are initialised in
  // declaration order.
  const char* const start_ = p_;
  const RepeatedNames repeated_;
  std::string why_;
  std::string scratch_;
};

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Appends `s` with its quotes. Bytes above 0x7f are copied unchecked, so the output is valid UTF-8
// only if `s` is.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // Copy the longest run that needs no escape in one go.
    const char* run = p;
    while (p < end && plain(*p)) ++p;
    out.append(run, p);
    if (p == end) break;
    const unsigned char c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
        out.append(esc, 6);
      }
    }
  }
  out.push_back('"');
}

Result<Value> read(std::string_view text) { return Reader(text, RepeatedNames::kLastWins).read_text(); }

// Deriving from `Reader` inside this source keeps the reader's type out of what users of `Cursor`
// see. Repeated names are refused only in objects read through `value`; a caller that walks an
// object itself must check its own names.
class Cursor::Impl : public Reader {
 public:
  explicit Impl(std::string_view text) : Reader(text, RepeatedNames::kRefuse) {}
};

// The reader keeps pointers into `text`, so those bytes must outlive the cursor.
Cursor::Cursor(std::string_view text) : impl_(std::make_unique<Impl>(text)) {}
// Defined here, where `Impl` is complete, because destroying the owned object needs its full type.
Cursor::~Cursor() = default;
bool Cursor::take(char c) { return impl_->take(c); }
bool Cursor::string(std::string& out) { return impl_->take_string(out); }
bool Cursor::boolean(bool& out) { return impl_->take_boolean(out); }
bool Cursor::at_end() { return impl_->at_end(); }
bool Cursor::value(Value& out, std::size_t depth) { return impl_->take_value(out, depth); }

Result<Value> read(std::string_view text, RepeatedNames repeated) { return Reader(text, repeated).read_text(); }

// Expects a finite number; `write_to` filters out the others. Each form has a point or an
// exponent, so the text reads back as a double and not as an integer.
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
    // Keeps the digits without the point; a shortest round-trip double has at most 17, which fit
    // the 20 places.
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp10 = 0;
  // `from_chars` doesn't accept a plus sign, so it is stepped over; a minus sign is left in place.
  std::from_chars(p + 1 + (p[1] == '+'), end, exp10);
  const int point = exp10 + 1;  // digits before the decimal point
  // Whole numbers are padded with zeros: 1500 has the digits 15 and point 4, giving `1500.0`. Zero
  // has one digit and point 1, giving `0.0`.
  if (n <= point && point <= 16) {
    out.append(digits, n);
    out.append(point - n, '0');
    out += ".0";
  } else if (0 < point && point <= 16) {
    // The point falls among the digits: 12.5 has the digits 125 and point 2.
    out.append(digits, point);
    out.push_back('.');
    out.append(digits + point, n - point);
  } else if (-5 < point && point <= 0) {
    // Small fractions get leading zeros: 0.00125 has the digits 125 and point -2, so two zeros
    // follow `0.`. The smallest power of ten written this way is 0.00001.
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
    // Writes the exponent without a plus sign or padding, as in `1e16` or `1.5e-7`.
    auto r = std::to_chars(ebuf, ebuf + sizeof ebuf, point - 1);
    out.append(ebuf, r.ptr);
  }
}

void write_to(std::string& out, const Value& v) {
  using T = Value::value_t;
  // The longest 64-bit integers, signed or unsigned, take 20 characters.
  char buf[24];
  switch (v.type()) {
    // Kinds without a JSON form are written as null, so the output stays parseable.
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
      // JSON has no NaN or infinity, so these become null and don't read back as numbers.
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
      // Members come out in the order in which the object's container iterates, not necessarily
      // the order in which they were read.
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
