// Ticket texts: the exact byte layout, what is read, and what is not a ticket.
#include "ticket/ticket.h"

#include <string>

#include <gtest/gtest.h>

#include "support/test_files.h"
#include "ticket/base32.h"
#include "ticket/varint.h"

namespace quorvane {
namespace {

using net::CustomAddress;
using net::EndpointAddress;
using net::RelayUrl;
using net::SocketAddress;
using quorvane::testing::unhex;

// The RFC 8032 test key 1: a valid machine id.
const std::string kIdHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// The 64 hex digits become 32 raw bytes, the length that the ticket layout and the id array both
// need.
std::string id_bytes() { return unhex(kIdHex); }

// Copies the id into a fixed array without a length check, so id_bytes() must give exactly as many
// bytes as the array holds. The addresses arrive in a std::set, which sorts them and drops
// duplicates whatever order a test lists them in.
EndpointAddress address_with(std::set<net::TransportAddress> addresses) {
  EndpointAddress a;
  const std::string id = id_bytes();
  std::copy(id.begin(), id.end(), a.id.begin());
  a.addresses = std::move(addresses);
  return a;
}

// Adds the prefix and encodes whatever bytes it is given, without checking them, so that tests can
// build malformed tickets as well as good ones.
std::string ticket_of_bytes(const std::string& bytes) { return "endpoint" + base32_encode(bytes); }

// Ticket bytes: format 0, the id, then `rest` (count and addresses).
std::string ticket_of(const std::string& rest) { return ticket_of_bytes(std::string(1, '\0') + id_bytes() + rest); }

TEST(Ticket, WithoutAddressesIs63CharactersAndReadsBack) {
  const std::string text = write_ticket(address_with({}));
  // One format byte, 32 id bytes and one count byte make 34 bytes, or 272 bits. At 5 bits a
  // character that takes 55 characters, and the 8 of the prefix bring it to 63.
  EXPECT_EQ(text.size(), 63u);
  EXPECT_EQ(text.substr(0, 8), "endpoint");
  // The lone zero byte is the address count, so an empty address set is still written out as a
  // count.
  EXPECT_EQ(text, ticket_of(std::string(1, '\0')));
  auto back = read_ticket(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, address_with({}));
}

TEST(Ticket, WritesEachAddressKindInTicketOrder) {
  const auto a = address_with({
      CustomAddress{7, "xy"},
      SocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443),
      SocketAddress::ipv4({127, 0, 0, 1}, 8080),
      SocketAddress::ipv4({10, 0, 0, 1}, 8080),
      SocketAddress::ipv4({10, 0, 0, 1}, 80),
      RelayUrl{"https://relay.example/"},
      RelayUrl{"http://b.example/"},
  });
  // The count comes first, then the entries. The literals below that hold a zero byte are given
  // explicit lengths, because a std::string built from a plain literal would stop at that byte.
  std::string expected = std::string(1, '\x07');
  expected += std::string("\x00\x11", 2) + "http://b.example/";
  expected += std::string("\x00\x16", 2) + "https://relay.example/";
  // Kind 1 is a socket address and the next byte its family, 0 for IPv4. Four address bytes
  // follow, then the port as a varint; port 80 is below 128 and fits in one byte, 0x50.
  expected += std::string("\x01\x00\x0a\x00\x00\x01\x50", 7);
  // Port 8080 is 63 * 128 + 16, so the low seven bits go out first with the continuation bit,
  // 0x90, and then 63 as 0x3f.
  expected += std::string("\x01\x00\x0a\x00\x00\x01\x90\x3f", 8);
  expected += std::string("\x01\x00\x7f\x00\x00\x01\x90\x3f", 8);
  // Family 1 carries 16 address bytes, here ::1. Port 443 is 3 * 128 + 59, which gives 0xbb and
  // then 0x03.
  expected += std::string("\x01\x01", 2) + std::string(15, '\0') + "\x01" + "\xbb\x03";
  // Kind 2 is a custom address: its number 7, the data length 2, then the data itself.
  expected += std::string("\x02\x07\x02xy", 5);
  const std::string text = write_ticket(a);
  EXPECT_EQ(text, ticket_of(expected));
  auto back = read_ticket(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, a);
  // Writing what was read must give the same text, so reading loses neither an address nor the
  // order.
  EXPECT_EQ(write_ticket(*back), text);
}

TEST(Ticket, TheBase32PartMayBeInAnyCaseButThePrefixMayNot) {
  const std::string text = write_ticket(address_with({SocketAddress::ipv4({127, 0, 0, 1}, 1)}));
  std::string upper = text, mixed = text;
  // Starts at 8 to leave the prefix in lower case. Digits pass through toupper unchanged, and the
  // mixed text takes the upper-case character at odd positions.
  for (std::size_t i = 8; i < text.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(upper[i]));
    if (i % 2) mixed[i] = upper[i];
  }
  EXPECT_EQ(*read_ticket(upper), *read_ticket(text));
  EXPECT_EQ(*read_ticket(mixed), *read_ticket(text));
  // The base32 part stays valid here, so the case of the prefix is the one thing wrong with these
  // texts.
  for (const char* prefix : {"ENDPOINT", "Endpoint", "endpoinT"}) {
    EXPECT_FALSE(read_ticket(prefix + text.substr(8)).ok()) << prefix;
  }
}

TEST(Ticket, ReadingIsLenientWhereTheFormatAllows) {
  const auto loopback = address_with({SocketAddress::ipv4({127, 0, 0, 1}, 0)});
  // Here `rest` is what follows the id. The padded varints still decode to small values: the port
  // 80 80 00 is 0, the count 81 00 is 1 and the kind 81 80 00 is 1. A repeated address collapses
  // in the set. The URL's length byte, 0x15, counts the 21 characters as sent, not the 22 of the
  // serialised form.
  const struct {
    const char* what;
    std::string rest;
    EndpointAddress expected;
  } cases[] = {
      {"bytes after the last address", std::string("\x00\xff\xff", 3), address_with({})},
      {"the same address twice", std::string("\x02\x01\x00\x7f\x00\x00\x01\x00\x01\x00\x7f\x00\x00\x01\x00", 15),
       loopback},
      {"a non-shortest port", std::string("\x01\x01\x00\x7f\x00\x00\x01\x80\x80\x00", 10), loopback},
      {"a non-shortest count and kind", std::string("\x81\x00\x81\x80\x00\x00\x7f\x00\x00\x01\x00", 11), loopback},
      {"a relay URL in need of serialising", std::string("\x01\x00\x15HTTPS://Relay.Example", 24),
       address_with({RelayUrl{"https://relay.example/"}})},
  };
  for (const auto& c : cases) {
    auto read = read_ticket(ticket_of(c.rest));
    // The streamed message is evaluated on failure alone, so error() is not called on a result
    // that holds a ticket.
    ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().causes[0];
    EXPECT_EQ(*read, c.expected) << c.what;
  }
}

TEST(Ticket, EveryProblemIsNotATicket) {
  const std::string id = id_bytes();
  // Format 0, a 32-byte id that starts with 2, and a zero count: the length and layout are right,
  // which leaves the id itself as the reason to refuse it.
  std::string off_curve = std::string(1, '\0') + "\x02" + std::string(31, '\0') + std::string(1, '\0');
  // Some cases turn on exact sizes. Keeping 49 base32 characters leaves 1 mod 8, whose 5 bits
  // cannot fill a byte. A good text has 275 bits for 272 of data, so ending it in "b" sets the
  // lowest of the 3 unused bits. A port of 80 80 04 is 4 * 16384 = 65536, one more than 16 bits
  // hold.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"only the prefix", "endpoint"},
      {"another word", "endpoinx" + base32_encode(std::string(1, '\0') + id + std::string(1, '\0'))},
      {"padding", ticket_of(std::string(1, '\0')) + "="},
      {"a character outside base32", ticket_of(std::string(1, '\0')) + "1"},
      {"a length of 1 mod 8", ticket_of(std::string(1, '\0')).substr(0, 8 + 49)},
      {"non-zero unused bits", ticket_of(std::string(1, '\0')).substr(0, 62) + "b"},
      {"format 1", ticket_of_bytes("\x01" + id + std::string(1, '\0'))},
      {"truncated machine id", ticket_of_bytes(std::string(1, '\0') + id.substr(0, 31))},
      {"machine id off the curve", ticket_of_bytes(off_curve)},
      {"missing address count", ticket_of("")},
      {"fewer addresses than counted", ticket_of(std::string("\x02\x01\x00\x7f\x00\x00\x01\x00", 8))},
      {"address kind 3", ticket_of(std::string("\x01\x03\x00", 3))},
      {"address family 2", ticket_of(std::string("\x01\x01\x02\x7f\x00\x00\x01\x00", 8))},
      {"truncated IPv6 address", ticket_of(std::string("\x01\x01\x01\x00\x00", 5))},
      {"a port whose third byte is 4", ticket_of(std::string("\x01\x01\x00\x7f\x00\x00\x01\x80\x80\x04", 10))},
      {"a port of four bytes", ticket_of(std::string("\x01\x01\x00\x7f\x00\x00\x01\x80\x80\x80\x00", 11))},
      {"a relay URL longer than the data", ticket_of(std::string("\x01\x00\x7fhttp://a/", 11))},
      {"a relay URL that is not UTF-8", ticket_of(std::string("\x01\x00\x0ahttp://\xff/", 12))},
      {"a relay URL that is not a URL", ticket_of(std::string("\x01\x00\x08relay:80", 10).replace(3, 8, "no url!!"))},
      {"a relative relay URL", ticket_of(std::string("\x01\x00\x06/a/b/c", 9))},
  };
  for (const auto& c : cases) {
    auto read = read_ticket(c.text);
    ASSERT_FALSE(read.ok()) << c.what;
    // The headline is the same for all these problems; the causes behind it are not compared here.
    EXPECT_EQ(read.error().text, "that is not a ticket") << c.what;
  }
}

TEST(Base32, MatchesRfc4648InLowerCaseWithoutPadding) {
  const auto v = quorvane::testing::read_vectors("base32-rfc4648/rfc4648_base32.json");
  int checked = 0;
  for (const char* group : {"tests", "derived_extra"}) {
    for (const auto& t : v[group]) {
      const std::string bytes = unhex(t["input_hex"].get<std::string>());
      const std::string text = t["base32_lower_nopad"].get<std::string>();
      EXPECT_EQ(base32_encode(bytes), text);
      EXPECT_EQ(base32_decode(text), bytes);
      ++checked;
    }
  }
  // The loops above pass without checking anything when the groups are empty, so this count makes
  // sure that vectors were really read.
  EXPECT_GE(checked, 10);
  for (const auto& t : v["derived_invalid_lower_nopad"]) {
    // Entries with another expectation are passed over without a check.
    if (t["expected"] == "reject") {
      EXPECT_FALSE(base32_decode(t["input"].get<std::string>())) << t["input"];
    }
  }
}

TEST(Varint, MatchesUnsignedLeb128) {
  const auto v = quorvane::testing::read_vectors("leb128-unsigned/uleb128.json");
  for (const auto& t : v["valid_u64"]) {
    // The vectors hold values as decimal text, which stoull reads exactly up to the largest 64-bit
    // value.
    const std::uint64_t value = std::stoull(t["value"].get<std::string>());
    std::string out;
    // put_varint appends to `out`, and get_varint moves `pos` past the bytes it used, so a full
    // round trip ends at out.size().
    put_varint(out, value);
    EXPECT_EQ(out, unhex(t["encoded_hex"].get<std::string>()));
    std::size_t pos = 0;
    EXPECT_EQ(get_varint(out, pos, VarintWidth::k64), value);
    EXPECT_EQ(pos, out.size());
  }
  // Non-shortest forms within the byte limit are read (the lax column); the rest fail.
  for (const auto& t : v["invalid_u64"]) {
    const std::string in = unhex(t["encoded_hex"].get<std::string>());
    std::size_t pos = 0;
    auto got = get_varint(in, pos, VarintWidth::k64);
    // An object in "lax" gives the value and the number of bytes used. Without one the read must
    // fail and leave `pos` at 0, so a failed read consumes nothing.
    if (t["lax"].is_object()) {
      EXPECT_EQ(got, std::stoull(t["lax"]["value"].get<std::string>())) << t["encoded_hex"];
      EXPECT_EQ(pos, t["lax"]["consumed"].get<std::size_t>());
    } else {
      EXPECT_FALSE(got) << t["encoded_hex"];
      EXPECT_EQ(pos, 0u);
    }
  }
  for (const auto& t : v["trailing_data_u64"]) {
    const std::string in = unhex(t["encoded_hex"].get<std::string>());
    std::size_t pos = 0;
    EXPECT_EQ(get_varint(in, pos, VarintWidth::k64), std::stoull(t["value"].get<std::string>()));
    // The read must stop at the varint's own last byte and leave the bytes behind it for the next
    // field.
    EXPECT_EQ(pos, t["consumed"].get<std::size_t>());
  }
  for (const auto& t : v["u32_bounds"]) {
    const std::string in = unhex(t["encoded_hex"].get<std::string>());
    std::size_t pos = 0;
    // These vectors check acceptance at the 32-bit limit; the decoded value is not compared.
    EXPECT_EQ(get_varint(in, pos, VarintWidth::k32).has_value(), t["expected"] == "ok") << t["encoded_hex"];
  }
}

// Two bytes carry 14 bits, so a 16-bit value leaves 2 bits for the third byte. FF FF 03 is 127 +
// 127 * 128 + 3 * 16384 = 65535, while 04 in the third place would already be 65536.
TEST(Varint, SixteenBitValuesTakeAtMostThreeBytesTheThirdAtMost3) {
  const struct {
    std::string in;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {std::string("\xff\xff\x03", 3), true, 65535}, {std::string("\x80\x80\x00", 3), true, 0},
      {std::string("\x80\x80\x04", 3), false, 0},    {std::string("\x80\x80\x80\x00", 4), false, 0},
      {std::string("\x80\x80", 2), false, 0},
  };
  for (const auto& c : cases) {
    std::size_t pos = 0;
    auto got = get_varint(c.in, pos, VarintWidth::k16);
    EXPECT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.value);
    }
  }
}

}  // namespace
}  // namespace quorvane
