// Incoming connections: the accept loop sorts connections by ALPN and hands each
// stream, with a slot of PeerSlots taken, to its protocol's task; a stream beyond the
// machine's slots gets its protocol's refusal, and a connection with an ALPN the vesk
// does not serve is closed.
//
// Tasks on the runtime; each ends on its own (see each) and holds the shared state
// through a shared pointer.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "net/connection.h"
#include "vesk.h"

namespace quorvane {

// The close of a connection with an ALPN the vesk does not serve.
inline constexpr std::uint64_t kNoSuchProtocolCode = 1;
inline constexpr char kNoSuchProtocol[] = "no such protocol here";

// Takes incoming connections until the endpoint is closed, one task each.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<Vesk> vesk);

// Serves one connection: its streams until it ends.
boost::asio::awaitable<void> serve_connection(net::Connection connection, std::shared_ptr<Vesk> vesk);

}  // namespace quorvane
