#include "net/address_record.h"

#include <sodium.h>

#include <cstring>

#include "base/utf8.h"

namespace quorvane::net {

namespace {

constexpr std::size_t kSignatureSize = crypto_sign_BYTES;
constexpr std::uint8_t kIpKind = 1;

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
  std::uint32_t v = port;
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

// The bytes the signature covers: the domain, then the record before its signature.
std::vector<std::uint8_t> signed_message(std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> m(kAddressRecordDomain.size() + body.size());
  std::memcpy(m.data(), kAddressRecordDomain.data(), kAddressRecordDomain.size());
  if (!body.empty()) std::memcpy(m.data() + kAddressRecordDomain.size(), body.data(), body.size());
  return m;
}

Error invalid(std::string why) { return Error("not a valid address record", {std::move(why)}); }

// Reads the record's fields in order; every read fails once the bytes run out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (n > in_.size() - pos_) return false;
    out = in_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  bool byte(std::uint8_t& out) {
    std::span<const std::uint8_t> b;
    if (!take(1, b)) return false;
    out = b[0];
    return true;
  }
  bool u64(std::uint64_t& out) {
    std::span<const std::uint8_t> b;
    if (!take(8, b)) return false;
    out = 0;
    for (auto x : b) out = (out << 8) | x;
    return true;
  }
  // A port as the shortest-form varint of a 16-bit value.
  bool port(std::uint16_t& out) {
    std::uint32_t v = 0;
    for (int i = 0; i < 3; ++i) {
      std::uint8_t b;
      if (!byte(b)) return false;
      v |= std::uint32_t{b & 0x7Fu} << (7 * i);
      if ((b & 0x80) == 0) {
        if (i > 0 && b == 0) return false;  // not the shortest form
        if (v > 0xFFFF) return false;
        out = static_cast<std::uint16_t>(v);
        return true;
      }
    }
    return false;
  }
  std::size_t pos() const { return pos_; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

EndpointAddress AddressRecord::endpoint_address() const {
  EndpointAddress a{id, {}};
  if (!home_relay.empty()) a.addresses.insert(RelayUrl{home_relay});
  for (const auto& d : direct) a.addresses.insert(d);
  return a;
}

Result<std::vector<std::uint8_t>> write_address_record(const AddressRecord& record,
                                                       std::span<const std::uint8_t, 64> secret) {
  if (std::memcmp(secret.data() + 32, record.id.data(), record.id.size()) != 0) {
    return Error("the key does not belong to the record's machine");
  }
  if (record.home_relay.size() > kMaxRecordRelayUrl) return Error("the relay URL is too long for an address record");
  if (!is_valid_utf8(record.home_relay)) return Error("the relay URL is not UTF-8");
  if (record.direct.size() > kMaxRecordAddresses) return Error("too many addresses for an address record");

  std::vector<std::uint8_t> out;
  out.reserve(128);
  out.push_back(kAddressRecordVersion);
  out.insert(out.end(), record.id.begin(), record.id.end());
  put_u64(out, record.seq);
  put_u64(out, record.expiry);
  out.push_back(static_cast<std::uint8_t>(record.home_relay.size()));
  out.insert(out.end(), record.home_relay.begin(), record.home_relay.end());
  out.push_back(static_cast<std::uint8_t>(record.direct.size()));
  for (const auto& a : record.direct) {
    const bool v4 = a.family == SocketAddress::Family::kIpv4;
    out.push_back(kIpKind);
    out.push_back(v4 ? 0 : 1);
    out.insert(out.end(), a.bytes.begin(), a.bytes.begin() + (v4 ? 4 : 16));
    put_port(out, a.port);
  }
  const auto message = signed_message(out);
  std::array<std::uint8_t, kSignatureSize> sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret.data());
  out.insert(out.end(), sig.begin(), sig.end());
  return out;
}

Result<AddressRecord> read_address_record(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxAddressRecordSize) return invalid("longer than " + std::to_string(kMaxAddressRecordSize) + " bytes");
  Reader r(bytes);
  AddressRecord rec;
  std::uint8_t version = 0;
  if (!r.byte(version)) return invalid("empty");
  if (version != kAddressRecordVersion) return invalid("unknown version " + std::to_string(version));
  std::span<const std::uint8_t> id;
  if (!r.take(rec.id.size(), id)) return invalid("truncated machine id");
  std::memcpy(rec.id.data(), id.data(), id.size());
  if (!r.u64(rec.seq) || !r.u64(rec.expiry)) return invalid("truncated sequence or expiry");

  std::uint8_t url_size = 0;
  std::span<const std::uint8_t> url;
  if (!r.byte(url_size) || !r.take(url_size, url)) return invalid("truncated relay URL");
  rec.home_relay.assign(url.begin(), url.end());
  if (!is_valid_utf8(rec.home_relay)) return invalid("relay URL is not UTF-8");
  // kMaxRecordRelayUrl is the length byte's own limit.

  std::uint8_t count = 0;
  if (!r.byte(count)) return invalid("truncated address count");
  if (count > kMaxRecordAddresses) return invalid("more than " + std::to_string(kMaxRecordAddresses) + " addresses");
  rec.direct.reserve(count);
  for (std::uint8_t i = 0; i < count; ++i) {
    std::uint8_t kind = 0, family = 0;
    if (!r.byte(kind) || !r.byte(family)) return invalid("truncated address");
    if (kind != kIpKind) return invalid("an address that is not an IP socket address");
    if (family > 1) return invalid("unknown address family");
    SocketAddress a;
    a.family = family == 0 ? SocketAddress::Family::kIpv4 : SocketAddress::Family::kIpv6;
    std::span<const std::uint8_t> raw;
    if (!r.take(family == 0 ? 4 : 16, raw)) return invalid("truncated address");
    std::memcpy(a.bytes.data(), raw.data(), raw.size());
    if (!r.port(a.port)) return invalid("bad port");
    rec.direct.push_back(a);
  }

  const std::size_t body = r.pos();
  std::span<const std::uint8_t> sig;
  if (!r.take(kSignatureSize, sig)) return invalid("truncated signature");
  if (r.pos() != bytes.size()) return invalid("bytes after the signature");
  const auto message = signed_message(bytes.first(body));
  if (crypto_sign_verify_detached(sig.data(), message.data(), message.size(), rec.id.data()) != 0) {
    return invalid("bad signature");
  }
  return rec;
}

}  // namespace quorvane::net
