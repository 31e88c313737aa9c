// Whether 32 bytes are a compressed Ed25519 point: the y coordinate below the field
// prime and an x coordinate that exists for it (RFC 8032 point decoding). Says nothing
// of the point's order; signature checks refuse small-order keys on their own.
//
// Pure; any thread.
#pragma once

#include <cstdint>
#include <span>

namespace quorvane {

bool is_ed25519_point(std::span<const std::uint8_t, 32> bytes);

}  // namespace quorvane
