#include "net/stun.h"

#include <algorithm>
#include <cstring>

#include "net/big_endian.h"

namespace quorvane::net::stun {

namespace {

// Message types: the Binding method as a request and as a success response.
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;

// Attribute types.
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kMessageIntegrity = 0x0008;
constexpr std::uint16_t kErrorCode = 0x0009;
constexpr std::uint16_t kUnknownAttributes = 0x000A;
constexpr std::uint16_t kRealm = 0x0014;
constexpr std::uint16_t kNonce = 0x0015;
constexpr std::uint16_t kMessageIntegritySha256 = 0x001C;
constexpr std::uint16_t kPasswordAlgorithm = 0x001D;
constexpr std::uint16_t kUserhash = 0x001E;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
// ICE's connectivity checks are binding requests carrying these; a responder that only
// reports the mapped address may ignore them.
constexpr std::uint16_t kPriority = 0x0024;
constexpr std::uint16_t kUseCandidate = 0x0025;
// Filler that makes a request as large as the response it asks for (RFC 5780).
constexpr std::uint16_t kPadding = 0x0026;
constexpr std::uint16_t kFingerprint = 0x8028;

constexpr std::uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kAttributeHeaderSize = 4;
constexpr std::size_t kFingerprintSize = kAttributeHeaderSize + 4;
constexpr std::uint8_t kFamilyIpv4 = 0x01;
constexpr std::uint8_t kFamilyIpv6 = 0x02;

// Attribute types below 0x8000 must be understood by the receiver; these are the ones
// the Binding method and its credentials define, plus ICE's.
bool understood(std::uint16_t type) {
  switch (type) {
    case kMappedAddress:
    case kUsername:
    case kMessageIntegrity:
    case kErrorCode:
    case kUnknownAttributes:
    case kRealm:
    case kNonce:
    case kMessageIntegritySha256:
    case kPasswordAlgorithm:
    case kUserhash:
    case kXorMappedAddress:
    case kPriority:
    case kUseCandidate:
    case kPadding:
      return true;
    default:
      return false;
  }
}

// CRC-32 of ISO HDLC (the one of zlib and Ethernet), for FINGERPRINT.
constexpr std::array<std::uint32_t, 256> kCrcTable = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}();

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

using detail::put16;
using detail::put32;
using detail::read16;
using detail::read32;

// The header of a message of `type` whose attributes take `attributes_size` bytes.
std::vector<std::uint8_t> header(std::uint16_t type, std::size_t attributes_size, const TransactionId& id) {
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderSize + attributes_size);
  put16(out, type);
  put16(out, static_cast<std::uint16_t>(attributes_size));
  put32(out, kMagicCookie);
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

// Appends FINGERPRINT; the header's length must already count it.
void append_fingerprint(std::vector<std::uint8_t>& out) {
  const std::uint32_t crc = crc32(out) ^ kFingerprintXor;
  put16(out, kFingerprint);
  put16(out, 4);
  put32(out, crc);
}

// The address of a (XOR-)MAPPED-ADDRESS value; none for a bad length or family.
std::optional<SocketAddress> read_address(std::span<const std::uint8_t> value, bool xored,
                                          std::span<const std::uint8_t> packet) {
  if (value.size() < 4) return std::nullopt;
  const std::uint8_t family = value[1];
  std::uint16_t port = read16(value, 2);
  // XOR-MAPPED-ADDRESS masks with the magic cookie and, for IPv6, the transaction id:
  // together the header's bytes 4 to 20.
  const auto mask = packet.subspan(4, 16);
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  if (family == kFamilyIpv4 && value.size() == 8) {
    std::array<std::uint8_t, 4> a{};
    for (std::size_t i = 0; i < 4; ++i) a[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xored ? mask[i] : 0));
    return SocketAddress::ipv4(a, port);
  }
  if (family == kFamilyIpv6 && value.size() == 20) {
    std::array<std::uint8_t, 16> a{};
    for (std::size_t i = 0; i < 16; ++i) a[i] = static_cast<std::uint8_t>(value[4 + i] ^ (xored ? mask[i] : 0));
    return SocketAddress::ipv6(a, port);
  }
  return std::nullopt;
}

struct Message {
  TransactionId id{};
  std::optional<SocketAddress> xor_mapped, mapped;
};

// Reads a message of `type`, checking every attribute's bounds, the FINGERPRINT when
// present and that every attribute that must be understood is.
std::optional<Message> read_message(std::span<const std::uint8_t> packet, std::uint16_t type) {
  if (!looks_like_stun(packet) || read16(packet, 0) != type) return std::nullopt;
  Message m;
  std::copy_n(packet.begin() + 8, m.id.size(), m.id.begin());
  bool after_integrity = false;
  std::size_t at = kHeaderSize;
  while (at < packet.size()) {
    if (packet.size() - at < kAttributeHeaderSize) return std::nullopt;
    const std::uint16_t attr = read16(packet, at);
    const std::size_t length = read16(packet, at + 2);
    const std::size_t padded = (length + 3) & ~std::size_t{3};
    if (packet.size() - at - kAttributeHeaderSize < padded) return std::nullopt;
    const auto value = packet.subspan(at + kAttributeHeaderSize, length);
    if (attr == kFingerprint) {
      // Always last, over everything before it.
      if (length != 4 || at + kFingerprintSize != packet.size()) return std::nullopt;
      if ((crc32(packet.first(at)) ^ kFingerprintXor) != read32(value, 0)) return std::nullopt;
    } else if (attr == kMessageIntegrity || attr == kMessageIntegritySha256) {
      after_integrity = true;
    } else if (after_integrity) {
      // Attributes after MESSAGE-INTEGRITY are not covered by it and are ignored.
    } else if (attr == kXorMappedAddress || attr == kMappedAddress) {
      auto address = read_address(value, attr == kXorMappedAddress, packet);
      if (!address) return std::nullopt;
      auto& slot = attr == kXorMappedAddress ? m.xor_mapped : m.mapped;
      if (!slot) slot = address;
    } else if (attr < 0x8000 && !understood(attr)) {
      return std::nullopt;
    }
    at += kAttributeHeaderSize + padded;
  }
  return m;
}

}  // namespace

std::vector<std::uint8_t> binding_request(const TransactionId& id) {
  auto out = header(kBindingRequest, kFingerprintSize, id);
  append_fingerprint(out);
  return out;
}

std::vector<std::uint8_t> padded_binding_request(const TransactionId& id, std::size_t min_size) {
  const std::size_t plain = kHeaderSize + kFingerprintSize;
  if (min_size <= plain) return binding_request(id);
  std::size_t filler = (min_size - plain + 3) / 4 * 4;
  filler = std::max(filler, kAttributeHeaderSize);
  const std::size_t padding_value = std::min<std::size_t>(filler - kAttributeHeaderSize, 0xFFFF & ~std::size_t{3});
  auto out = header(kBindingRequest, kAttributeHeaderSize + padding_value + kFingerprintSize, id);
  put16(out, kPadding);
  put16(out, static_cast<std::uint16_t>(padding_value));
  out.insert(out.end(), padding_value, 0);
  append_fingerprint(out);
  return out;
}

bool looks_like_stun(std::span<const std::uint8_t> packet) {
  if (packet.size() < kHeaderSize || (packet[0] & 0xC0) != 0) return false;
  const std::size_t length = read16(packet, 2);
  return length % 4 == 0 && kHeaderSize + length == packet.size() && read32(packet, 4) == kMagicCookie;
}

std::optional<TransactionId> read_binding_request(std::span<const std::uint8_t> packet) {
  auto m = read_message(packet, kBindingRequest);
  if (!m) return std::nullopt;
  return m->id;
}

std::vector<std::uint8_t> binding_response(const TransactionId& id, const SocketAddress& mapped) {
  const bool v4 = mapped.family == SocketAddress::Family::kIpv4;
  const std::size_t address_size = v4 ? 4 : 16;
  const std::size_t xor_size = kAttributeHeaderSize + 4 + address_size;
  auto out = header(kBindingSuccess, xor_size + kFingerprintSize, id);
  put16(out, kXorMappedAddress);
  put16(out, static_cast<std::uint16_t>(4 + address_size));
  out.push_back(0);
  out.push_back(v4 ? kFamilyIpv4 : kFamilyIpv6);
  put16(out, static_cast<std::uint16_t>(mapped.port ^ (kMagicCookie >> 16)));
  // The mask: the magic cookie, then the transaction id, as they stand in the header.
  for (std::size_t i = 0; i < address_size; ++i) out.push_back(static_cast<std::uint8_t>(mapped.bytes[i] ^ out[4 + i]));
  append_fingerprint(out);
  return out;
}

std::optional<std::pair<TransactionId, SocketAddress>> read_binding_response(std::span<const std::uint8_t> packet) {
  auto m = read_message(packet, kBindingSuccess);
  if (!m) return std::nullopt;
  if (m->xor_mapped) return std::pair{m->id, *m->xor_mapped};
  if (m->mapped) return std::pair{m->id, *m->mapped};
  return std::nullopt;
}

}  // namespace quorvane::net::stun
