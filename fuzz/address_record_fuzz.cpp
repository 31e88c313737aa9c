// The address record reader on bytes from anywhere (a relay, another machine): no crash,
// no leak, and whatever reads keeps to the bounds. Records written from fuzzed fields with
// a fixed key read back to the same fields.
//
// Input: the first byte picks the mode: even, the rest are record bytes; odd, the rest
// are fields to write (sequence, expiry, URL length and text, addresses).
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/address_record.h"

using namespace quorvane::net;

namespace {

struct FixedKey {
  MachineId id{};
  std::array<std::uint8_t, 64> secret{};
  FixedKey() {
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, 32> seed{};
    seed.fill(42);
    crypto_sign_seed_keypair(id.data(), secret.data(), seed.data());
  }
};

void read_any(std::span<const std::uint8_t> data) {
  auto r = read_address_record(data);
  if (!r) return;
  if (data.size() > kMaxAddressRecordSize || r->direct.size() > kMaxRecordAddresses ||
      r->home_relay.size() > kMaxRecordRelayUrl) {
    std::abort();
  }
}

void write_then_read(std::span<const std::uint8_t> data) {
  static const FixedKey key;
  std::size_t at = 0;
  auto next = [&]() -> std::uint8_t { return at < data.size() ? data[at++] : 0; };
  AddressRecord rec;
  rec.id = key.id;
  for (int i = 0; i < 8; ++i) rec.seq = (rec.seq << 8) | next();
  for (int i = 0; i < 8; ++i) rec.expiry = (rec.expiry << 8) | next();
  const std::size_t url = next();
  for (std::size_t i = 0; i < url && at < data.size(); ++i) rec.home_relay.push_back(static_cast<char>(next()));
  const std::size_t count = next() % (kMaxRecordAddresses + 2);
  for (std::size_t i = 0; i < count; ++i) {
    SocketAddress a;
    const bool v6 = next() & 1;
    a.family = v6 ? SocketAddress::Family::kIpv6 : SocketAddress::Family::kIpv4;
    for (std::size_t j = 0; j < (v6 ? 16u : 4u); ++j) a.bytes[j] = next();
    a.port = static_cast<std::uint16_t>((next() << 8) | next());
    rec.direct.push_back(a);
  }
  auto written = write_address_record(rec, key.secret);
  if (!written) return;  // a URL that is not UTF-8, too many addresses
  auto back = read_address_record(*written);
  if (!back || !(*back == rec)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    read_any(rest);
  } else {
    write_then_read(rest);
  }
  return 0;
}
