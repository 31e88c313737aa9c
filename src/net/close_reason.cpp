#include "net/close_reason.h"

namespace quorvane::net {

std::string CloseReason::text() const {
  auto with_reason = [&](std::string s) {
    s += " (code " + std::to_string(code);
    if (!reason.empty()) s += ": " + reason;
    return s + ")";
  };
  switch (kind) {
    case Kind::kLocal:
      return with_reason("closed by this machine");
    case Kind::kApplication:
      return with_reason("closed by the other machine");
    case Kind::kTransport:
      return with_reason("the connection failed");
    case Kind::kIdleTimeout:
      return "the other machine stopped answering";
    case Kind::kStatelessReset:
      return "the other machine no longer knows the connection";
  }
  return "closed";
}

}  // namespace quorvane::net
