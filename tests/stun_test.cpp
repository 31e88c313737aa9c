// STUN binding: the codec against RFC 5769's samples and malformed packets, the answer
// limit, and the relay host's responder on loopback UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "net/sockaddr.h"
#include "net/stun.h"
#include "relay/stun_server.h"
#include "support/io_thread.h"

namespace {

using namespace quorvane;
using net::SocketAddress;
using net::stun::TransactionId;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Each vector file holds bytes as hex text separated by whitespace, so "b7 e7" becomes 0xb7, 0xe7.
// If the file cannot be opened, the expectation fails with its name, the loop ends at once and the
// caller gets an empty vector. Tests that index into the result rely on the file being there.
Bytes read_vector(const std::string& name) {
  std::ifstream in(std::string(VESK_VECTORS_DIR) + "/stun-rfc5769/" + name);
  EXPECT_TRUE(in) << name;
  Bytes out;
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// The transaction id carried by the RFC sample packets. It must match them byte for byte, because
// the IPv6 address mask is built from it as well.
constexpr TransactionId kRfcId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
// Twelve different bytes, so an id copied from the wrong offset or in the wrong order does not
// compare equal.
constexpr TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  return SocketAddress::ipv4({a, b, c, d}, port);
}
SocketAddress rfc_v6() {
  return SocketAddress::ipv6(
      {0x20, 0x01, 0x0d, 0xb8, 0x12, 0x34, 0x56, 0x78, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 32853);
}

// Writes in network byte order over two bytes that must already exist: put16(b, 2, 12) leaves b[2]
// = 0x00 and b[3] = 0x0c. It never grows the buffer.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// A message without FINGERPRINT: the header of `type` and the given raw attribute bytes.
Bytes message(std::uint16_t type, const Bytes& attributes) {
  // The header is 20 bytes: type (2), length (2), magic cookie (4) and transaction id (12).
  Bytes m(20);
  put16(m, 0, type);
  // The length field counts the attributes without the header. Nothing is padded here, so a caller
  // that wants a well-formed message must pass attributes already padded to a multiple of 4.
  put16(m, 2, static_cast<std::uint16_t>(attributes.size()));
  m[4] = 0x21, m[5] = 0x12, m[6] = 0xa4, m[7] = 0x42;
  std::copy(kId.begin(), kId.end(), m.begin() + 8);
  m.insert(m.end(), attributes.begin(), attributes.end());
  return m;
}

// An XOR-MAPPED-ADDRESS of 192.0.2.1:32853 under kId's header (the IPv4 mask is the cookie).
const Bytes kXorMapped = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43};

// --- the codec ---

// `response` is a STUN binding response for transaction `id` that maps to `mapped`, and
// nothing else.
void expect_response(const Bytes& response, const net::stun::TransactionId& id, const SocketAddress& mapped) {
  // The cheap test has to accept whatever the full reader accepts, so both are asked about the
  // same packet.
  EXPECT_TRUE(net::stun::looks_like_stun(response));
  auto read = net::stun::read_binding_response(response);
  // Guards the dereferences below. A failed ASSERT returns from this helper only, so the calling
  // test goes on to its next case.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, id);
  EXPECT_EQ(read->second, mapped);
  // The message type must keep the two readers apart: a valid response is never taken for a
  // request.
  EXPECT_FALSE(net::stun::read_binding_request(response));
}

TEST(StunCodec, ReadsTheRfcSampleRequest) {
  const Bytes request = read_vector("sample_request.hex");
  // Stops the test here if the vector was missing or incomplete, before the codec is blamed for
  // it.
  ASSERT_EQ(request.size(), 108u);
  EXPECT_TRUE(net::stun::looks_like_stun(request));
  EXPECT_EQ(net::stun::read_binding_request(request), kRfcId);
  EXPECT_FALSE(net::stun::read_binding_response(request));
}

TEST(StunCodec, ReadsTheRfcSampleResponses) {
  const struct {
    const char* file;
    SocketAddress mapped;
  } cases[] = {
      {"sample_ipv4_response.hex", v4(192, 0, 2, 1, 32853)},
      {"sample_ipv6_response.hex", rfc_v6()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    expect_response(read_vector(c.file), kRfcId, c.mapped);
  }
}

TEST(StunCodec, AChangedByteFailsTheFingerprint) {
  for (const char* file : {"sample_request.hex", "sample_ipv4_response.hex", "sample_ipv6_response.hex"}) {
    SCOPED_TRACE(file);
    Bytes packet = read_vector(file);
    packet[25] ^= 0x01;  // inside SOFTWARE, which nothing else checks
    // The cheap test looks at the framing and not at the checksum, so the damaged packet still
    // passes it. Only the two readers below notice the change.
    EXPECT_TRUE(net::stun::looks_like_stun(packet));
    EXPECT_FALSE(net::stun::read_binding_request(packet));
    EXPECT_FALSE(net::stun::read_binding_response(packet));
  }
}

TEST(StunCodec, RequestRoundTrip) {
  const Bytes request = net::stun::binding_request(kId);
  // 20 bytes of header plus 8 of FINGERPRINT (a 4-byte attribute header and a 4-byte CRC).
  EXPECT_EQ(request.size(), 28u);
  EXPECT_TRUE(net::stun::looks_like_stun(request));
  EXPECT_EQ(net::stun::read_binding_request(request), kId);
  EXPECT_FALSE(net::stun::read_binding_response(request));
}

TEST(StunCodec, ResponseRoundTrip) {
  // The sizes are header + XOR-MAPPED-ADDRESS + FINGERPRINT: 20 + 12 + 8 = 40 for IPv4 and 20 + 24
  // + 8 = 52 for IPv6. The all-zero and all-ones rows check that masking and unmasking cancel out
  // at the ends of the range.
  const struct {
    SocketAddress mapped;
    std::size_t size;
  } cases[] = {
      {v4(192, 0, 2, 1, 32853), 40},
      {v4(0, 0, 0, 0, 0), 40},
      {v4(255, 255, 255, 255, 65535), 40},
      {rfc_v6(), 52},
      {SocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1), 52},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(net::detail::to_string(c.mapped));
    const Bytes response = net::stun::binding_response(kId, c.mapped);
    EXPECT_EQ(response.size(), c.size);
    expect_response(response, kId, c.mapped);
  }
}

TEST(StunCodec, TheRfcAddressesEncodeAsInTheSamples) {
  // The samples' XOR-MAPPED-ADDRESS values, from their header's end to MESSAGE-INTEGRITY.
  const Bytes v4_sample = read_vector("sample_ipv4_response.hex");
  const Bytes v6_sample = read_vector("sample_ipv6_response.hex");
  // The sample's own transaction id is needed for the comparison: the IPv6 mask is the cookie
  // followed by the id, so kId would give other bytes for the same address.
  const Bytes v4_ours = net::stun::binding_response(kRfcId, v4(192, 0, 2, 1, 32853));
  const Bytes v6_ours = net::stun::binding_response(kRfcId, rfc_v6());
  // Our responses put the address attribute right after the header, at 20. The samples have 16
  // bytes of SOFTWARE before it, so theirs starts at 36. The attribute is 12 bytes long for IPv4
  // and 24 for IPv6, header included.
  EXPECT_EQ(Bytes(v4_ours.begin() + 20, v4_ours.begin() + 32), Bytes(v4_sample.begin() + 36, v4_sample.begin() + 48));
  EXPECT_EQ(Bytes(v6_ours.begin() + 20, v6_ours.begin() + 44), Bytes(v6_sample.begin() + 36, v6_sample.begin() + 60));
}

TEST(StunCodec, ReadsMappedAddressWhenItIsTheOnlyOne) {
  // A plain MAPPED-ADDRESS (type 0x0001, length 8, family 1), whose port and address are not
  // masked: 0x12, 0x34 is read directly as port 0x1234.
  const Bytes mapped = {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x12, 0x34, 10, 0, 0, 7};
  auto read = net::stun::read_binding_response(message(0x0101, mapped));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->second, v4(10, 0, 0, 7, 0x1234));
  // With both, XOR-MAPPED-ADDRESS counts, whatever the order.
  Bytes both = mapped;
  both.insert(both.end(), kXorMapped.begin(), kXorMapped.end());
  read = net::stun::read_binding_response(message(0x0101, both));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->second, v4(192, 0, 2, 1, 32853));
}

TEST(StunCodec, AttributesThatMayBeIgnoredAre) {
  // Attribute types from 0x8000 up may be skipped when unknown, while lower ones must be
  // understood. The 0x7f00 attribute is in the lower range and passes only because it follows
  // MESSAGE-INTEGRITY, after which attributes are ignored.
  const struct {
    const char* what;
    Bytes attributes;
  } cases[] = {
      {"an unknown optional attribute", {0xc0, 0x57, 0x00, 0x01, 0xff, 0, 0, 0}},
      {"SOFTWARE with padding", {0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0}},
      {"an unknown required attribute after MESSAGE-INTEGRITY",
       {0x00, 0x08, 0x00, 0x14, 1,  2,  3,  4,  5,  6,  7,    8,    9,    10,
        11,   12,   13,   14,   15, 16, 17, 18, 19, 20, 0x7f, 0x00, 0x00, 0x00}},
      {"an empty USERNAME", {0x00, 0x06, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(net::stun::read_binding_request(message(0x0001, c.attributes)), kId);
    // The address goes in front of the case's attributes. Behind them, it would follow
    // MESSAGE-INTEGRITY in the third case and be ignored with the rest.
    Bytes with_address = kXorMapped;
    with_address.insert(with_address.end(), c.attributes.begin(), c.attributes.end());
    EXPECT_TRUE(net::stun::read_binding_response(message(0x0101, with_address)));
  }
}

TEST(StunCodec, MalformedPacketsAreRefused) {
  const Bytes request = net::stun::binding_request(kId);
  const Bytes response = net::stun::binding_response(kId, v4(192, 0, 2, 1, 32853));
  // Takes the packet by value, so each case changes its own copy and `request` and `response` stay
  // intact for the others.
  const auto edit = [](Bytes b, const std::function<void(Bytes&)>& f) {
    f(b);
    return b;
  };
  // The rows marked false break the framing: size, top two bits, cookie or length field. The rows
  // marked true are framed correctly, so the readers must refuse them for their attributes,
  // FINGERPRINT or type. Packets built by message() lack a FINGERPRINT, which the readers accept,
  // so that is not why they are refused.
  const struct {
    const char* what;
    Bytes packet;
    bool looks_like_stun;  // whether the cheap test still lets it through
  } cases[] = {
      {"empty", {}, false},
      {"shorter than a header", Bytes(request.begin(), request.begin() + 19), false},
      {"a header cut short of its attributes", Bytes(request.begin(), request.begin() + 20), false},
      {"wrong magic cookie", edit(request, [](Bytes& b) { b[4] = 0x12; }), false},
      {"length not a multiple of 4",
       edit(request,
            [](Bytes& b) {
              // The packet is cut to 20 + 7 = 27 bytes to agree with the new length. Only the
              // multiple-of-4 rule is left to refuse it.
              put16(b, 2, 7);
              b.resize(27);
            }),
       false},
      {"length larger than the packet", edit(request, [](Bytes& b) { put16(b, 2, 12); }), false},
      {"a byte after the message", edit(request, [](Bytes& b) { b.push_back(0); }), false},
      {"QUIC long header", edit(request, [](Bytes& b) { b[0] = 0xc0; }), false},
      {"QUIC short header", edit(request, [](Bytes& b) { b[0] = 0x40; }), false},
      {"top bit set", edit(request, [](Bytes& b) { b[0] = 0x80; }), false},
      {"attribute running past the message", message(0x0001, {0x80, 0x22, 0x00, 0x08, 'a', 'b', 'c', 'd'}), true},
      {"padding running past the message", message(0x0001, {0x80, 0x22, 0x00, 0x05, 'a', 'b', 'c', 'd'}), true},
      {"unknown required attribute", message(0x0001, {0x00, 0x03, 0x00, 0x04, 0, 0, 0, 0}), true},
      {"bad FINGERPRINT", edit(request, [](Bytes& b) { b.back() ^= 1; }), true},
      {"FINGERPRINT not last",
       edit(request,
            [](Bytes& b) {
              // Appends an empty 4-byte SOFTWARE attribute and raises the length from 8 to 12 to
              // match. The framing stays valid, and the only fault is that something follows
              // FINGERPRINT.
              b.insert(b.end(), {0x80, 0x22, 0x00, 0x00});
              put16(b, 2, 12);
            }),
       true},
      {"a binding indication", message(0x0011, {}), true},
      {"a binding error response", message(0x0111, {}), true},
      {"another method", message(0x0003, {}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(net::stun::looks_like_stun(c.packet), c.looks_like_stun);
    EXPECT_FALSE(net::stun::read_binding_request(c.packet));
    EXPECT_FALSE(net::stun::read_binding_response(c.packet));
  }
  // The response's own faults.
  const struct {
    const char* what;
    Bytes packet;
  } responses[] = {
      {"no address", message(0x0101, {})},
      {"unknown address family", message(0x0101, {0x00, 0x20, 0x00, 0x08, 0x00, 0x03, 0xa1, 0x47, 1, 2, 3, 4})},
      {"IPv4 address of IPv6 length", message(0x0101, {0x00, 0x20, 0x00, 0x14, 0x00, 0x01, 0xa1, 0x47, 1,  2,  3, 4, 5,
                                                       6,    7,    8,    9,    10,   11,   12,   13,   14, 15, 16})},
      {"IPv6 address of IPv4 length", message(0x0101, {0x00, 0x20, 0x00, 0x08, 0x00, 0x02, 0xa1, 0x47, 1, 2, 3, 4})},
      {"address value too short", message(0x0101, {0x00, 0x20, 0x00, 0x02, 0x00, 0x01, 0x00, 0x00})},
      {"bad FINGERPRINT", edit(response, [](Bytes& b) { b.back() ^= 1; })},
  };
  for (const auto& c : responses) {
    SCOPED_TRACE(c.what);
    // Every packet here passes the cheap test, so the refusal on the next line has to come from
    // reading the attributes.
    EXPECT_TRUE(net::stun::looks_like_stun(c.packet));
    EXPECT_FALSE(net::stun::read_binding_response(c.packet));
  }
}

// --- the answer limit ---

boost::asio::ip::address ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(StunAnswerLimit, HoldsPerSourceUntilTheIntervalEnds) {
  // The limiter is given the time with each call, so the test moves a made-up clock and never
  // sleeps.
  const auto t0 = relay::Clock::time_point(100s);
  // The arguments are answers per source, answers in all, and the interval. A total of 100 is out
  // of reach here, so only the per-source limit can refuse.
  relay::StunAnswerLimit limit(3, 100, 1s);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limit.allow(ip("192.0.2.1"), t0 + 10ms * i));
  EXPECT_FALSE(limit.allow(ip("192.0.2.1"), t0 + 500ms));
  EXPECT_TRUE(limit.allow(ip("192.0.2.2"), t0 + 500ms)) << "another source has its own count";
  EXPECT_FALSE(limit.allow(ip("192.0.2.1"), t0 + 999ms));
  // The interval is counted from the first answer at t0 and is over at exactly 1s: 999ms is still
  // refused. The refused calls in between do not extend it.
  EXPECT_TRUE(limit.allow(ip("192.0.2.1"), t0 + 1s));
}

TEST(StunAnswerLimit, HoldsInAll) {
  const auto t0 = relay::Clock::time_point(100s);
  // With 3 per source and 4 in all, one call from each of five sources can meet only the total.
  // The fifth source is refused although it has had no answer yet.
  relay::StunAnswerLimit limit(3, 4, 1s);
  EXPECT_TRUE(limit.allow(ip("192.0.2.1"), t0));
  EXPECT_TRUE(limit.allow(ip("192.0.2.2"), t0));
  EXPECT_TRUE(limit.allow(ip("192.0.2.3"), t0));
  EXPECT_TRUE(limit.allow(ip("192.0.2.4"), t0));
  EXPECT_FALSE(limit.allow(ip("192.0.2.5"), t0));
  EXPECT_TRUE(limit.allow(ip("192.0.2.5"), t0 + 1s));
}

TEST(StunAnswerLimit, CountsAnIpv6SourceByItsPrefix) {
  const auto t0 = relay::Clock::time_point(100s);
  // The first three addresses agree in their first 96 bits and share one count, so the third call
  // exceeds the limit of 2. The last address differs in its fourth group, within the first 64
  // bits, and gets a count of its own.
  relay::StunAnswerLimit limit(2, 100, 1s);
  EXPECT_TRUE(limit.allow(ip("2001:db8::1"), t0));
  EXPECT_TRUE(limit.allow(ip("2001:db8::2"), t0));
  EXPECT_FALSE(limit.allow(ip("2001:db8::ffff:3"), t0));
  EXPECT_TRUE(limit.allow(ip("2001:db8:0:1::1"), t0));
}

// --- the responder ---

// A plain UDP socket of the test, bound on loopback, with a time limit on every receive.
class Prober {
 public:
  // A failure here is not reported by an assertion; it shows in bound(), so that a test can choose
  // to fail, skip or return when an address is not available.
  explicit Prober(const SocketAddress& bind_to) {
    sockaddr_storage ss{};
    const socklen_t len = net::detail::to_sockaddr(bind_to, ss);
    fd_ = ::socket(ss.ss_family, SOCK_DGRAM, 0);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    // Binding to port 0 lets the system choose the port, so the real one has to be read back.
    // Tests compare address() with the address the server reports.
    if (bound_ && ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
      address_ = *net::detail::from_sockaddr(reinterpret_cast<sockaddr*>(&local));
    }
  }
  ~Prober() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  const SocketAddress& address() const { return address_; }

  // The socket is not connected, so one Prober can send to several server ports and sees from
  // which of them each answer comes. A failed ASSERT ends this method but not the test that called
  // it.
  void send(const Bytes& packet, const SocketAddress& to) {
    sockaddr_storage ss{};
    const socklen_t len = net::detail::to_sockaddr(to, ss);
    ASSERT_EQ(::sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&ss), len),
              static_cast<ssize_t>(packet.size()));
  }

  // The next datagram and where it came from, or none within `limit`.
  std::optional<std::pair<Bytes, SocketAddress>> receive(std::chrono::milliseconds limit = 2s) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives the receive its time limit. Any result but 1 is a timeout or an error, and both
    // count as no datagram.
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    // Larger than any answer the tests expect. A datagram beyond 2048 bytes would be cut off, and
    // the resize below trims the buffer to what arrived.
    Bytes buf(2048);
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return std::pair{buf, *net::detail::from_sockaddr(reinterpret_cast<sockaddr*>(&from))};
  }

 private:
  // Stays -1 until socket() succeeds, which tells the destructor whether there is a descriptor to
  // close.
  int fd_ = -1;
  bool bound_ = false;
  SocketAddress address_;
};

// Port 0 suits binding, where it means a port of the system's choice. As a destination it must
// first go through with_port().
const SocketAddress kLoopback = v4(127, 0, 0, 1, 0);

SocketAddress with_port(SocketAddress a, std::uint16_t port) {
  a.port = port;
  return a;
}

// Only the low 8 bits of `n` are used, so ids differ for 0 to 255 and then repeat: 256 gives the
// same id as 0.
TransactionId id_of(int n) {
  TransactionId id{};
  id[0] = static_cast<std::uint8_t>(n);
  id[11] = 0x5a;
  return id;
}

// A responder on loopback with two system-chosen ports, run by its own thread.
class StunServerTest : public ::testing::Test {
 protected:
  // The server is created before the I/O thread starts, so its setup does not run alongside
  // handlers. If it cannot start, server_ stays null, which TearDown allows for.
  void start(relay::StunServerOptions options) {
    auto server = relay::StunServer::start(io_.get_executor(), std::move(options));
    ASSERT_TRUE(server) << server.error().text;
    server_ = *server;
    io_.start();
  }
  static relay::StunServerOptions loopback_options() {
    relay::StunServerOptions o;
    o.listen = "127.0.0.1";
    o.ports = {0, 0};
    return o;
  }
  void TearDown() override {
    // The server is stopped while the I/O thread can still run its handlers, and the thread is
    // finished last. server_ is null when a test failed or skipped before it had a server.
    if (server_) server_->stop();
    server_.reset();
    io_.finish();
  }
  SocketAddress server_address(std::size_t i, SocketAddress host = kLoopback) const {
    return with_port(host, server_->ports().at(i));
  }

  // Declared before server_ and therefore destroyed after it, so the io_context outlives the
  // fixture's reference to the server.
  quorvane::testing::IoThread io_;
  std::shared_ptr<relay::StunServer> server_;
};

TEST_F(StunServerTest, AnswersWithTheSourceAddressFromEachPort) {
  start(loopback_options());
  ASSERT_EQ(server_->ports().size(), 2u);
  EXPECT_NE(server_->ports()[0], server_->ports()[1]);
  Prober prober(kLoopback);
  ASSERT_TRUE(prober.bound());
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    prober.send(net::stun::binding_request(id_of(static_cast<int>(i))), server_address(i));
    auto got = prober.receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, server_address(i)) << "answered from the port the request came in on";
    auto answer = net::stun::read_binding_response(got->first);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->first, id_of(static_cast<int>(i)));
    // The server must report the source address as it saw it. On loopback nothing translates
    // addresses, so this equals the prober's own bound address.
    EXPECT_EQ(answer->second, prober.address());
    // 20 + 12 + 8 = 40 bytes, only 12 more than the 28-byte request.
    EXPECT_LE(got->first.size(), 40u);
  }
}

TEST_F(StunServerTest, IgnoresEverythingButBindingRequests) {
  start(loopback_options());
  Prober prober(kLoopback);
  Bytes quic(1200, 0);
  quic[0] = 0xc3;
  // These cover an empty datagram, a single byte, a QUIC-like packet, a large block of zeros, a
  // valid STUN response and a request with a required attribute the codec does not know.
  const Bytes garbage[] = {
      {},
      {0x00},
      quic,
      Bytes(1600, 0),
      net::stun::binding_response(id_of(1), v4(192, 0, 2, 1, 1)),
      message(0x0001, {0x00, 0x03, 0x00, 0x04, 0, 0, 0, 4}),  // CHANGE-REQUEST: not for us
  };
  for (const auto& g : garbage) prober.send(g, server_address(0));
  // The valid request goes last and to the same port. An answer to any of the packets before it
  // would be received first and carry another id.
  prober.send(net::stun::binding_request(id_of(9)), server_address(0));
  auto got = prober.receive();
  ASSERT_TRUE(got);
  auto answer = net::stun::read_binding_response(got->first);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->first, id_of(9)) << "the first answer is the valid request's";
  // A short wait for a second datagram catches an answer that comes after the valid one.
  EXPECT_FALSE(prober.receive(200ms));
}

TEST_F(StunServerTest, HoldsThePerSourceLimit) {
  auto options = loopback_options();
  options.answers_per_source = 3;
  options.limit_interval = 60s;  // one interval for the whole test
  start(options);
  Prober prober(kLoopback);
  // The requests alternate between the two ports, five to each. The 3 answers expected below show
  // that the ports share one count per source: separate counts would give 6.
  for (int i = 0; i < 10; ++i) prober.send(net::stun::binding_request(id_of(i)), server_address(i % 2));
  int answers = 0;
  // Collects answers until 300ms pass without one, since refused requests produce nothing to wait
  // for.
  while (auto got = prober.receive(300ms)) {
    ASSERT_TRUE(net::stun::read_binding_response(got->first));
    ++answers;
  }
  EXPECT_EQ(answers, 3);

  // Another source address is answered.
  Prober other(v4(127, 0, 0, 2, 0));
  // Some systems give the loopback interface only 127.0.0.1. The limit itself has been checked by
  // this point, so only the second half is skipped.
  if (!other.bound()) GTEST_SKIP() << "127.0.0.2 cannot be bound here";
  other.send(net::stun::binding_request(id_of(42)), server_address(0));
  auto got = other.receive();
  ASSERT_TRUE(got);
  auto answer = net::stun::read_binding_response(got->first);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, other.address());
}

TEST_F(StunServerTest, ADualStackSocketNamesIpv4SourcesAsIpv4) {
  relay::StunServerOptions options;
  options.listen = "::";
  options.ports = {0};
  // Does not go through the fixture's start(), which would fail the test: a host without IPv6 is a
  // reason to skip.
  auto server = relay::StunServer::start(io_.get_executor(), options);
  if (!server) GTEST_SKIP() << "no IPv6 here: " << server.error().text;
  server_ = *server;
  io_.start();

  Prober prober(kLoopback);
  prober.send(net::stun::binding_request(id_of(1)), server_address(0));
  auto got = prober.receive();
  ASSERT_TRUE(got);
  auto answer = net::stun::read_binding_response(got->first);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, prober.address());

  const SocketAddress v6_loopback = SocketAddress::ipv6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0);
  Prober prober6(v6_loopback);
  // Returns without a skip because the IPv4 part, which the test is named for, has already passed.
  if (!prober6.bound()) return;
  prober6.send(net::stun::binding_request(id_of(2)), server_address(0, v6_loopback));
  got = prober6.receive();
  ASSERT_TRUE(got);
  answer = net::stun::read_binding_response(got->first);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->second, prober6.address());
}

TEST(StunServerStart, FailsWithOneLine) {
  // This context is never run, so start() has to report its failures directly in its return value.
  boost::asio::io_context io;
  Prober taken(kLoopback);
  ASSERT_TRUE(taken.bound());
  relay::StunServerOptions options;
  options.listen = "127.0.0.1";
  // Port 0 can be bound, but the second port is held by `taken` for the whole test. One port that
  // cannot be bound is enough to fail the start.
  options.ports = {0, taken.address().port};
  auto server = relay::StunServer::start(io.get_executor(), options);
  ASSERT_FALSE(server);
  // rfind with position 0 matches only at the start of the text, so this checks the prefix and
  // leaves the system's own wording after it open.
  EXPECT_EQ(server.error().text.rfind(
                "cannot bind the STUN port 127.0.0.1:" + std::to_string(taken.address().port) + ": ", 0),
            0u)
      << server.error().text;

  // The listen address must be an IP literal, as host names are not resolved. The occupied port is
  // still in the options, yet the error names the address, so that is checked before any bind.
  options.listen = "relay.example";
  server = relay::StunServer::start(io.get_executor(), options);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().text, "not an IP address to listen on: relay.example");
}

}  // namespace
