/*
 * Writes an endpoint's address as a line of text and reads it back. The text is a fixed prefix and
 * the base32 of a format number, the raw machine id, an address count and the addresses, each led
 * by its kind. The reader takes the fields in the writer's order, moving one shared position
 * through the decoded bytes, and stops at the first that does not fit with an error naming the
 * cause.
 */
#include "ticket/ticket.h"

#include <cstring>
#include <type_traits>

#include "base/utf8.h"
#include "identity/point.h"
#include "ticket/base32.h"
#include "ticket/url.h"
#include "ticket/varint.h"

namespace quorvane {
namespace {

constexpr std::string_view kPrefix = "endpoint";
constexpr std::uint64_t kFormat = 0;

// These numbers are stored in tickets, so changing one would make existing tickets read
// differently.
enum Kind : std::uint64_t { kRelay = 0, kIp = 1, kCustom = 2 };

// The field order here must match read_address. An IPv4 address is written as kind 1, family 0, 4
// raw bytes and the port. Raw IP bytes have no length in front, since the family fixes it, while
// URLs and custom data do.
void put_address(std::string& out, const net::TransportAddress& address) {
  std::visit(
      [&out](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, net::RelayUrl>) {
          put_varint(out, kRelay);
          put_varint(out, a.url.size());
          out += a.url;
        } else if constexpr (std::is_same_v<A, net::SocketAddress>) {
          put_varint(out, kIp);
          const bool v4 = a.family == net::SocketAddress::Family::kIpv4;
          put_varint(out, v4 ? 0 : 1);
          out.append(reinterpret_cast<const char*>(a.bytes.data()), v4 ? 4 : 16);
          put_varint(out, a.port);
        } else {
          put_varint(out, kCustom);
          put_varint(out, a.transport);
          put_varint(out, a.data.size());
          out += a.data;
        }
      },
      address);
}

Error not_a_ticket(std::string why) { return Error("that is not a ticket", {std::move(why)}); }

// Reads `n` raw bytes at `pos`, or fails when fewer remain.
bool take(std::string_view in, std::size_t& pos, std::size_t n, std::string_view& out) {
  // `n` can be a huge length read from the ticket, so it is compared with what remains; `pos + n`
  // could wrap round and pass. This needs `pos` to be no greater than the size. On failure neither
  // `pos` nor `out` changes.
  if (n > in.size() - pos) return false;
  out = in.substr(pos, n);
  pos += n;
  return true;
}

Result<net::TransportAddress> read_address(std::string_view in, std::size_t& pos) {
  auto kind = get_varint(in, pos, VarintWidth::k32);
  if (!kind) return not_a_ticket("truncated address kind");
  switch (*kind) {
    case kRelay: {
      auto len = get_varint(in, pos, VarintWidth::k64);
      std::string_view text;
      // The length is tested before it is used, so a missing length and one beyond the data give
      // the same error.
      if (!len || !take(in, pos, *len, text)) return not_a_ticket("truncated relay URL");
      if (!is_valid_utf8(text)) return not_a_ticket("relay URL is not UTF-8");
      auto url = parse_url(text);
      // Taking the first cause relies on parse_url giving at least one with every error.
      if (!url) return not_a_ticket("relay URL does not parse: " + url.error().causes.front());
      // The address keeps the parsed URL's own spelling, which need not be the ticket's text.
      return net::TransportAddress(net::RelayUrl{url->href()});
    }
    case kIp: {
      auto family = get_varint(in, pos, VarintWidth::k32);
      if (!family) return not_a_ticket("truncated address family");
      if (*family > 1) return not_a_ticket("unknown address family");
      net::SocketAddress a;
      a.family = *family == 0 ? net::SocketAddress::Family::kIpv4 : net::SocketAddress::Family::kIpv6;
      std::string_view raw;
      if (!take(in, pos, *family == 0 ? 4 : 16, raw)) return not_a_ticket("truncated IP address");
      // For IPv4 only the first 4 bytes are filled, the same ones put_address writes.
      std::memcpy(a.bytes.data(), raw.data(), raw.size());
      auto port = get_varint(in, pos, VarintWidth::k16);
      if (!port) return not_a_ticket("bad port");
      a.port = static_cast<std::uint16_t>(*port);
      return net::TransportAddress(a);
    }
    case kCustom: {
      auto transport = get_varint(in, pos, VarintWidth::k64);
      if (!transport) return not_a_ticket("truncated transport id");
      auto len = get_varint(in, pos, VarintWidth::k64);
      std::string_view data;
      if (!len || !take(in, pos, *len, data)) return not_a_ticket("truncated custom address");
      return net::TransportAddress(net::CustomAddress{*transport, std::string(data)});
    }
    default:
      return not_a_ticket("unknown address kind");
  }
}

}  // namespace

std::string write_ticket(const net::EndpointAddress& address) {
  std::string bytes;
  put_varint(bytes, kFormat);
  bytes.append(reinterpret_cast<const char*>(address.id.data()), address.id.size());
  put_varint(bytes, address.addresses.size());
  for (const auto& a : address.addresses) put_address(bytes, a);
  return std::string(kPrefix) + base32_encode(bytes);
}

Result<net::EndpointAddress> read_ticket(std::string_view text) {
  // The prefix must be in lower case, although the base32 after it may use either case.
  if (text.size() < kPrefix.size() || text.substr(0, kPrefix.size()) != kPrefix) {
    return not_a_ticket("does not start with \"endpoint\"");
  }
  auto decoded = base32_decode(text.substr(kPrefix.size()));
  if (!decoded) return not_a_ticket("not base32");
  // A view into `decoded`, which must outlive it; what the result keeps is copied out.
  const std::string_view in = *decoded;
  std::size_t pos = 0;

  auto format = get_varint(in, pos, VarintWidth::k32);
  // Checked before the other fields, because their layout depends on the format.
  if (!format || *format != kFormat) return not_a_ticket("unknown format");

  net::EndpointAddress address;
  std::string_view id;
  if (!take(in, pos, address.id.size(), id)) return not_a_ticket("truncated machine id");
  std::memcpy(address.id.data(), id.data(), id.size());
  // Not every 32-byte string encodes a point on the curve, so the right length alone does not make
  // a usable id.
  if (!is_ed25519_point(address.id)) return not_a_ticket("machine id is not an Ed25519 point");

  auto count = get_varint(in, pos, VarintWidth::k64);
  if (!count) return not_a_ticket("truncated address count");
  // Every address read consumes bytes or fails, so a huge count ends at the data's end.
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto a = read_address(in, pos);
    // One bad address rejects the whole ticket; those already read are dropped with it.
    if (!a) return a.error();
    address.addresses.insert(std::move(*a));
  }
  return address;
}

}  // namespace quorvane
