// Incoming connections and requests: the accept loop sorts connections by ALPN and
// hands each stream, with a slot of PeerSlots taken, to its protocol's task;
// `serve_request` carries a request from another machine's core to ours and the
// answer back.
//
// All are tasks on the runtime; each ends on its own (see each) and holds the shared
// state through a shared pointer.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "json/json.h"
#include "net/connection.h"
#include "vesk.h"

namespace quorvane {

// Refusals of a stream beyond the per-machine limit, byte for byte.
inline constexpr char kTooManyRequests[] =
    R"({"ok":false,"text":"too many requests at once from this machine: slow down","code":3})";
inline constexpr char kTooManyPolls[] = R"({"ok":false,"text":"too many polls at once from this machine: slow down"})";

// The close of a connection with an ALPN the vesk does not serve.
inline constexpr std::uint64_t kNoSuchProtocolCode = 1;
inline constexpr char kNoSuchProtocol[] = "no such protocol here";

// Takes incoming connections until the endpoint is closed, one task each.
boost::asio::awaitable<void> accept_loop(std::shared_ptr<Vesk> vesk);

// Serves one connection: its streams until it ends.
boost::asio::awaitable<void> serve_connection(net::Connection connection, std::shared_ptr<Vesk> vesk);

// A request frame: the body text and its signature text.
struct Frame {
  std::string body;
  std::string sig;
};

// Reads a frame: an object with string "body" and "sig" (other members ignored), or a
// two-element array [body, sig]. Fails with "JSON".
Result<Frame> read_frame(std::string_view bytes);

// Checks a frame's signature against the machine that sent it: "Hex" when sig is not
// hexadecimal, "Signature" when it is not 64 bytes or does not verify over the body.
Status check_frame(const Frame& frame, const net::MachineId& from);

// One "quorvane/2" stream: read the frame (within the size and time limits), check
// it, ask the core, write the core's result back (or {"ok":false,"text":"the vesk
// could not take that: …"}), release the machine's slot.
boost::asio::awaitable<void> serve_request(net::Stream stream, std::string from, std::shared_ptr<Vesk> vesk);

}  // namespace quorvane
