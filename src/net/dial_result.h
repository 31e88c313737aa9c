// What a dial returns: the connection, or the failure's text with its kind beside it, so
// a caller can tell a cancelled dial or a machine that did not answer from a refused one
// without reading the text.
//
// A plain value; one owner at a time. It converts to the Result the rest of the vesk
// passes around, dropping the kind.
#pragma once

#include <utility>

#include "base/error.h"

namespace quorvane::net {

enum class DialFailure {
  kEndpointClosed,  // the endpoint was closed before or during the dial
  kNoAddress,       // the address names no path this machine can use
  kTimedOut,        // no path got through within the dial timeout
  kCancelled,       // the caller cancelled the dial; every attempt was closed
  kWrongKey,        // a machine answered with another key than the one dialed
  kFailed,          // every path failed otherwise (refused, unreachable, handshake failed)
};

template <class T>
class [[nodiscard]] DialResult {
 public:
  DialResult(T value) : result_(std::move(value)) {}  // NOLINT: implicit, as Result's
  DialResult(DialFailure kind, Error error) : result_(std::move(error)), failure_(kind) {}

  bool ok() const { return result_.ok(); }
  explicit operator bool() const { return ok(); }
  T& operator*() & { return *result_; }
  const T& operator*() const& { return *result_; }
  T&& operator*() && { return *std::move(result_); }
  T* operator->() { return result_.operator->(); }
  const T* operator->() const { return result_.operator->(); }
  const Error& error() const { return result_.error(); }
  // The kind of failure; only when !ok().
  DialFailure failure() const { return failure_; }

  operator Result<T>() const& { return result_; }         // NOLINT: implicit by design
  operator Result<T>() && { return std::move(result_); }  // NOLINT

 private:
  Result<T> result_;
  DialFailure failure_ = DialFailure::kFailed;
};

}  // namespace quorvane::net
