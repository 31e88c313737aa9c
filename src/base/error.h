// Errors as values: one line of text for whoever sees the failure, plus optional
// underlying causes (shown only in the start-up report). No exceptions cross module
// boundaries; every fallible operation returns a Result.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quorvane {

struct Error {
  std::string text;                 // the outermost message, shown to the core or a peer
  std::vector<std::string> causes;  // innermost last; never sent to another machine

  explicit Error(std::string t) : text(std::move(t)) {}
  Error(std::string t, std::vector<std::string> c) : text(std::move(t)), causes(std::move(c)) {}

  // This error wrapped by an outer message: the old text becomes the first cause.
  Error context(std::string outer) const {
    std::vector<std::string> c{text};
    c.insert(c.end(), causes.begin(), causes.end());
    return Error(std::move(outer), std::move(c));
  }
};

// A value of T or an Error. Reading the wrong side is a programming error (asserted).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// Success without a value.
struct Ok {};
using Status = Result<Ok>;

}  // namespace quorvane
