// Why a connection ended. Plain value; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace quorvane::net {

struct CloseReason {
  enum class Kind {
    kLocal,           // this side closed it: close(), the endpoint's close, or its handles dropped
    kApplication,     // the other machine closed it with an application code and reason
    kTransport,       // a protocol error or a failed handshake, reported by either side
    kIdleTimeout,     // nothing was heard from the other machine within the idle timeout
    kStatelessReset,  // the other machine no longer knows the connection (it restarted)
  };
  Kind kind = Kind::kLocal;
  std::uint64_t code = 0;  // the application code (kLocal, kApplication) or QUIC error code
  std::string reason;      // the reason bytes sent with the close

  // One line for logs and errors, e.g. "closed by the other machine (code 3: busy)".
  std::string text() const;
};

}  // namespace quorvane::net
