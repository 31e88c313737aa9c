/*
 * Builds, reads and checks signed request frames. The signature covers the body's JSON text byte
 * for byte, and that text travels as a string inside the frame, so the receiver verifies exactly
 * what was signed without writing the JSON again. Reading checks only the shape; the signature
 * needs the separate check.
 */
#include "request/frame.h"

#include <span>

#include "base/hex.h"

namespace quorvane {

std::string build_frame(const MachineKey& key, const json::Value& body) {
  const std::string body_text = json::write(body);
  const Signature sig = key.sign(body_text);
  return json::write(json::Value{{"body", body_text}, {"sig", hex_lower(sig)}});
}

Result<Frame> read_frame(std::string_view bytes) {
  auto value = json::read(bytes);
  if (!value) return Error("JSON");
  const json::Value* body = nullptr;
  const json::Value* sig = nullptr;
  if (value->is_object()) {
    if (auto it = value->find("body"); it != value->end()) body = &*it;
    if (auto it = value->find("sig"); it != value->end()) sig = &*it;
  } else if (value->is_array() && value->size() == 2) {
    // These point into `value`, which must outlive them until the strings are copied out below.
    body = &(*value)[0];
    sig = &(*value)[1];
  }
  if (!body || !sig || !body->is_string() || !sig->is_string()) return Error("JSON");
  return Frame{body->get<std::string>(), sig->get<std::string>()};
}

Status check_frame(const Frame& frame, const net::MachineId& from) {
  auto sig = hex_decode(frame.sig);
  if (!sig) return Error("Hex");
  // The fixed-size span below requires exactly 64 bytes, so the length is checked first.
  if (sig->size() != 64) return Error("Signature");
  if (!verify_strict(from, frame.body,
                     std::span<const std::uint8_t, 64>(reinterpret_cast<const std::uint8_t*>(sig->data()), 64))) {
    return Error("Signature");
  }
  return Ok{};
}

}  // namespace quorvane
