// The one JSON text form of the vesk: every message it reads or writes goes through
// `read` and `write` here, so the same value always gives the same bytes (record ids
// and signatures are computed over those bytes).
//
// Values are nlohmann::json with its default std::map objects, so members are kept in
// ascending byte order of their names; the reader here (not the library's) lets a
// later duplicate member replace the earlier one. Numbers keep one of three forms: unsigned 64-bit, signed 64-bit
// (negative only), or 64-bit float.
//
// Both functions are pure and may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quorvane::json {

using Value = nlohmann::json;

// Deepest nesting of arrays and objects that `read` accepts; the outermost is level 1.
inline constexpr std::size_t kMaxDepth = 127;

// Reads exactly one JSON text (RFC 8259), with whitespace allowed around it.
// Refuses any other byte after it, nesting deeper than kMaxDepth, a byte order mark,
// invalid UTF-8, lone surrogate escapes and numbers beyond the range of a double. On failure the error text is "not
// JSON" and its one cause is the reader's own description of the problem.
Result<Value> read(std::string_view text);

// What `read` does with a member name that an object holds twice.
enum class RepeatedNames { kLastWins, kRefuse };
Result<Value> read(std::string_view text, RepeatedNames repeated);

// The written form: no whitespace, members in ascending byte order at every depth,
// only the escapes \" \\ \b \t \n \f \r and \u00xx (lowercase hex) for other control
// characters, integers in plain decimal, floats as the shortest text that reads back
// to the same double (integral floats keep ".0"; non-finite floats become null).
std::string write(const Value& value);

// Appends the written form of `value` to `out`.
void write_to(std::string& out, const Value& value);

// Appends the written form of the string `s` (which must be UTF-8), as `write` lays
// it out; the same as write_to with a string value, without making one.
void write_string(std::string& out, std::string_view s);

// Appends the shortest round-trip text of a finite double, as `write` lays it out.
void write_float(std::string& out, double d);

// Reads one JSON text piece by piece, for a reader that expects a shape and takes its
// strings straight out, with no tree of values between: for messages of megabytes,
// such as a list of records. Strings are read with every check of `read`. Each call
// skips whitespace first, and a call that does not find what it asks for returns false
// and leaves the cursor after that whitespace; the caller then typically reads the whole
// text again with `read`. Not for texts nested deeper than the caller expects.
class Cursor {
 public:
  explicit Cursor(std::string_view text);
  ~Cursor();
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The next byte is `c` (one of { } [ ] : ,): moves past it.
  bool take(char c);
  // The next value is a string: reads it into `out`.
  bool string(std::string& out);
  // The next value is true or false: reads it into `out`.
  bool boolean(bool& out);
  // Reads the next value, whatever it is, as `read` would, except that an object naming
  // a member twice is refused; `depth` is its nesting level (1 for the outermost value,
  // 2 for a member of it).
  bool value(Value& out, std::size_t depth);
  // Nothing but whitespace is left.
  bool at_end();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::json
