// STUN binding messages (RFC 8489): what an endpoint needs to learn its address as its
// NAT maps it, and what the relay host needs to tell it. Only the Binding method, no
// credentials: a request, and a success response carrying XOR-MAPPED-ADDRESS.
//
// STUN packets share the endpoint's UDP socket with QUIC; `looks_like_stun` is the
// cheap test that takes them out before QUIC sees them.
//
// Plain functions without state; any thread. Readers never read past the packet and
// return none for anything malformed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "net/address.h"

namespace quorvane::net::stun {

using TransactionId = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
// The fixed message header: type, length, magic cookie, transaction id.
inline constexpr std::size_t kHeaderSize = 20;

// A binding request with this transaction id: the header and a FINGERPRINT, 28 bytes.
std::vector<std::uint8_t> binding_request(const TransactionId& id);

// A binding request of at least `min_size` bytes: a PADDING attribute fills it, so the
// response (which is never larger than the request it answers) can carry an address.
std::vector<std::uint8_t> padded_binding_request(const TransactionId& id, std::size_t min_size);
// The largest binding response we send: IPv6 XOR-MAPPED-ADDRESS and FINGERPRINT.
inline constexpr std::size_t kMaxResponseSize = 52;

// Whether `packet` could be STUN at all: the top two bits of the first byte 0, the
// magic cookie, and a length field that is a multiple of 4 and matches the packet's
// size. A QUIC packet never passes (its first byte has the fixed bit 0x40 set).
bool looks_like_stun(std::span<const std::uint8_t> packet);

// A binding request's transaction id. None for anything else: a packet that fails
// `looks_like_stun`, another method or class, an attribute running past the message, a
// FINGERPRINT that does not match or is not last, or an attribute that must be
// understood and is not (MESSAGE-INTEGRITY is understood but not checked).
std::optional<TransactionId> read_binding_request(std::span<const std::uint8_t> packet);

// A binding success response carrying `mapped` as XOR-MAPPED-ADDRESS (IPv4 or IPv6),
// with FINGERPRINT: 40 bytes for IPv4, 52 for IPv6.
std::vector<std::uint8_t> binding_response(const TransactionId& id, const SocketAddress& mapped);

// The transaction id and mapped address of a binding success response: its
// XOR-MAPPED-ADDRESS, or its MAPPED-ADDRESS when only that is present. None for
// anything else, on the same rules as `read_binding_request`, and none for a response
// without an address of a known family.
std::optional<std::pair<TransactionId, SocketAddress>> read_binding_response(std::span<const std::uint8_t> packet);

}  // namespace quorvane::net::stun
