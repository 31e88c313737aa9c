// The address record: its byte layout, its signature, and the reader's refusals.
#include "net/address_record.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>

namespace quorvane::net {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A key pair derived from one repeated byte, so the same byte gives the same machine on each run
// and Key(1) and Key(2) are different machines.
struct Key {
  MachineId id{};
  std::array<std::uint8_t, 64> secret{};
  explicit Key(std::uint8_t seed_byte) {
    // These tests have no fixture to set up libsodium, so each key does it; repeated calls do no
    // harm. A constructor cannot use the ASSERT macros, which return a value-less result, hence
    // the abort.
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, 32> seed{};
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(id.data(), secret.data(), seed.data());
  }
};

AddressRecord sample(const Key& k) {
  AddressRecord r;
  r.id = k.id;
  r.seq = 1'700'000'000'000'000;
  r.expiry = 1'700'003'600;
  r.home_relay = "https://relay.example/";
  // The ports 4433, 5 and 65535 take two, one and three bytes as varints, so the sample covers
  // different address lengths in both families.
  r.direct = {SocketAddress::ipv4({192, 0, 2, 7}, 4433), SocketAddress::ipv4({10, 0, 0, 1}, 5),
              SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 65535)};
  return r;
}

Bytes signed_bytes(const AddressRecord& r, const Key& k) {
  auto b = write_address_record(r, k.secret);
  if (!b) std::abort();
  return *b;
}

// Re-signs `body` (a record without its signature) with `k`.
Bytes resign(Bytes body, const Key& k) {
  // The signature covers the domain followed by the body, but the domain is not stored: the result
  // is just the body and its 64 signature bytes. Re-signing lets a test alter a field and still
  // present a valid signature.
  Bytes m(kAddressRecordDomain.begin(), kAddressRecordDomain.end());
  m.insert(m.end(), body.begin(), body.end());
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, m.data(), m.size(), k.secret.data());
  body.insert(body.end(), sig.begin(), sig.end());
  return body;
}

TEST(AddressRecordTest, WrittenRecordsReadBackWithTheirFields) {
  const Key k(1);
  // The second record is the smallest, with no URL and no addresses. Its expiry of 2 is long past
  // and it still reads back, because judging expiry is left to expired().
  for (auto r : {sample(k), AddressRecord{k.id, 1, 2, "", {}}}) {
    const Bytes b = signed_bytes(r, k);
    auto back = read_address_record(b);
    ASSERT_TRUE(back.ok()) << back.error().causes.front();
    EXPECT_EQ(*back, r);
  }
  // The layout is fixed: version, id, seq and expiry big-endian, URL, count, addresses.
  const Bytes b = signed_bytes(sample(k), k);
  EXPECT_EQ(b[0], kAddressRecordVersion);
  EXPECT_EQ(Bytes(b.begin() + 1, b.begin() + 33), Bytes(k.id.begin(), k.id.end()));
  // Expiry follows the version, the id and the eight sequence bytes, so its last byte is at 48.
  // Big-endian order puts the lowest byte there: 1'700'003'600 % 256 is 16.
  EXPECT_EQ(b[33 + 8 + 7], 1'700'003'600 % 256);
  const std::size_t url_at = 1 + 32 + 16;
  EXPECT_EQ(b[url_at], 22);
  const std::size_t addr_at = url_at + 1 + 22;
  EXPECT_EQ(b[addr_at], 3);
  // The first address: kind 1, family 0, 192.0.2.7, port 4433 as a varint (0xd1 0x22).
  EXPECT_EQ(Bytes(b.begin() + addr_at + 1, b.begin() + addr_at + 9), (Bytes{1, 0, 192, 0, 2, 7, 0xd1, 0x22}));
  // The address count is at 72, and the three addresses take 8, 7 and 21 bytes, so with the
  // signature the whole is 72 + 1 + 36 + 64 = 173 bytes.
  EXPECT_EQ(b.size(), addr_at + 1 + 8 + 7 + 21 + 64);
}

TEST(AddressRecordTest, TheEndpointAddressHoldsTheRelayAndTheDirectAddresses) {
  const Key k(1);
  const auto a = sample(k).endpoint_address();
  EXPECT_EQ(a.id, k.id);
  // Three direct addresses and the home relay. An empty home relay adds no entry, as the default
  // record below shows.
  EXPECT_EQ(a.addresses.size(), 4u);
  EXPECT_TRUE(a.addresses.contains(TransportAddress(RelayUrl{"https://relay.example/"})));
  EXPECT_TRUE(AddressRecord{}.endpoint_address().addresses.empty());
}

TEST(AddressRecordTest, TheWriterRefusesWhatTheReaderWould) {
  const Key k(1), other(2);
  auto long_url = sample(k);
  long_url.home_relay = "https://" + std::string(kMaxRecordRelayUrl, 'a') + "/";
  auto many = sample(k);
  many.direct.assign(kMaxRecordAddresses + 1, SocketAddress::ipv4({10, 0, 0, 1}, 1));
  auto not_utf8 = sample(k);
  // The byte 0xff cannot occur anywhere in UTF-8.
  not_utf8.home_relay = "https://\xff/";
  EXPECT_FALSE(write_address_record(long_url, k.secret).ok());
  EXPECT_FALSE(write_address_record(many, k.secret).ok());
  EXPECT_FALSE(write_address_record(not_utf8, k.secret).ok());
  // The record names k while the secret belongs to another key; the writer must notice, since no
  // reader would accept the result.
  EXPECT_FALSE(write_address_record(sample(k), other.secret).ok());
  // The bounds themselves are fine, and stay under the size limit.
  auto largest = sample(k);
  largest.home_relay = std::string(kMaxRecordRelayUrl, 'a');
  // IPv6 with a three-byte port is the longest address form at 21 bytes, so this is the largest
  // record the separate bounds allow. It shows that a record within them cannot exceed the total
  // size limit.
  largest.direct.assign(kMaxRecordAddresses, SocketAddress::ipv6({}, 65535));
  auto b = write_address_record(largest, k.secret);
  ASSERT_TRUE(b.ok());
  EXPECT_LE(b->size(), kMaxAddressRecordSize);
  EXPECT_TRUE(read_address_record(*b).ok());
}

TEST(AddressRecordTest, TheReaderRefusesEverythingElse) {
  const Key k(1), other(2);
  const Bytes good = signed_bytes(sample(k), k);
  // Cases built from `body` are signed again, so the altered field itself must be refused. Cases
  // built from `good` keep the old signature, or a cut one, and test the signature, the length or
  // the end of the data.
  const Bytes body(good.begin(), good.end() - 64);
  const std::size_t url_at = 1 + 32 + 16;
  const std::size_t count_at = url_at + 1 + 22;
  // The second address (10.0.0.1:5) starts after the first's 8 bytes; its port byte:
  const std::size_t second_port = count_at + 1 + 8 + 6;

  struct Case {
    const char* name;
    std::function<Bytes()> make;
  };
  const std::vector<Case> cases = {
      {"empty", [] { return Bytes{}; }},
      {"version 0", [&] { auto b = body; b[0] = 0; return resign(b, k); }},
      {"version 2", [&] { auto b = body; b[0] = 2; return resign(b, k); }},
      {"a trailing byte", [&] { auto b = good; b.push_back(0); return b; }},
      {"a trailing byte inside the signature", [&] { auto b = body; b.push_back(0); return resign(b, k); }},
      {"signed by another key", [&] { return resign(body, other); }},
      {"signed without the domain", [&] {
         std::array<std::uint8_t, 64> sig{};
         // The key is the right one and only the domain is left out of the signed message, so a
         // signature made for another purpose cannot pass as one for a record.
         crypto_sign_detached(sig.data(), nullptr, body.data(), body.size(), k.secret.data());
         auto b = body;
         b.insert(b.end(), sig.begin(), sig.end());
         return b;
       }},
      {"a changed address", [&] { auto b = good; b[count_at + 3] ^= 1; return b; }},
      {"a changed sequence", [&] { auto b = good; b[40] ^= 1; return b; }},
      {"a truncated signature", [&] { return Bytes(good.begin(), good.end() - 1); }},
      {"truncated in the URL", [&] { return Bytes(good.begin(), good.begin() + url_at + 5); }},
      {"too many addresses", [&] {
         auto r = sample(k);
         r.direct.clear();
         auto b = signed_bytes(r, k);
         Bytes mb(b.begin(), b.end() - 64);
         // With no addresses the count is the body's last byte. It is set one above the limit and
         // the loop appends that many seven-byte addresses, so count and contents agree and only
         // the bound is broken.
         mb.back() = static_cast<std::uint8_t>(kMaxRecordAddresses + 1);
         for (std::size_t i = 0; i <= kMaxRecordAddresses; ++i) mb.insert(mb.end(), {1, 0, 10, 0, 0, 1, 5});
         return resign(mb, k);
       }},
      {"address kind 0 (a relay)", [&] { auto b = body; b[count_at + 1] = 0; return resign(b, k); }},
      {"address kind 2", [&] { auto b = body; b[count_at + 1] = 2; return resign(b, k); }},
      {"address family 2", [&] { auto b = body; b[count_at + 2] = 2; return resign(b, k); }},
      {"a port not in shortest form", [&] {
         auto b = body;
         // 5 written as 0x85 0x00.
         b[second_port] = 0x85;
         // The second byte adds nothing to the value, so the port still reads as 5. Refusing it
         // keeps to one encoding for each port.
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(second_port + 1), 0x00);
         return resign(b, k);
       }},
      {"a port above 65535", [&] {
         auto b = body;
         b[second_port] = 0xff;
         // The bytes 0xff 0xff 0x04 give 127 + 127 * 128 + 4 * 16384 = 81919, too large for a
         // port.
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(second_port + 1), {0xff, 0x04});
         return resign(b, k);
       }},
      {"a URL that is not UTF-8", [&] { auto b = body; b[url_at + 9] = 0xff; return resign(b, k); }},
      {"too big", [&] {
         auto b = good;
         b.resize(kMaxAddressRecordSize + 1);
         return b;
       }},
  };
  // The unaltered record must be accepted first, or the refusals below would prove nothing about
  // the alterations.
  ASSERT_TRUE(read_address_record(good).ok());
  for (const auto& c : cases) {
    auto r = read_address_record(c.make());
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      // The text is the same whatever was wrong, so callers can match on it without knowing the
      // cause.
      EXPECT_EQ(r.error().text, "not a valid address record") << c.name;
    }
  }
}

TEST(AddressRecordTest, ExpiryIsTheRecordsLastSecond) {
  AddressRecord r;
  r.expiry = 100;
  EXPECT_FALSE(r.expired(99));
  // The record is already expired in the second its expiry names: 99 is the last good second for
  // an expiry of 100.
  EXPECT_TRUE(r.expired(100));
  EXPECT_TRUE(r.expired(101));
}

}  // namespace
}  // namespace quorvane::net
