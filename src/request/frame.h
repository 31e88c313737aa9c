// What travels on a "quorvane/2" stream: one request frame, {"body": the body's JSON
// text, "sig": its signature}, and one answer.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "identity/key.h"
#include "json/json.h"
#include "net/address.h"

namespace quorvane {

// The ALPN of requests between cores.
inline constexpr char kRequestAlpn[] = "quorvane/2";

// A request frame: the body text and its signature text.
struct Frame {
  std::string body;
  std::string sig;
};

// The request bytes for a body value: {"body": body text, "sig": signature text}.
std::string build_frame(const MachineKey& key, const json::Value& body);

// Reads a frame: an object with string "body" and "sig" (other members ignored), or a
// two-element array [body, sig]. Fails with "JSON".
Result<Frame> read_frame(std::string_view bytes);

// Checks a frame's signature against the machine that sent it: "Hex" when sig is not
// hexadecimal, "Signature" when it is not 64 bytes or does not verify over the body.
Status check_frame(const Frame& frame, const net::MachineId& from);

}  // namespace quorvane
