// The QUIC endpoint between two endpoints of one process, over loopback only.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "net/dial_order.h"
#include "net/endpoint.h"
#include "net/udp_transport.h"
#include "support/endpoint_test.h"
#include "support/test_bytes.h"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using quorvane::testing::Bytes;
using quorvane::testing::bytes_of;
using quorvane::testing::pattern;
using quorvane::testing::random_seed;

// Checks handshakes, streams, closing, dial failures and limits on incoming connections, mostly
// through endpoints bound by the fixture. The test thread blocks in `run` or on a future while
// coroutines work on the fixture's io_context. `serve` starts a chain of coroutines, one for the
// endpoint, one per connection and one per stream, and `exchange` is the asking side that matches
// it. Two wrappers around the UDP transport imitate a machine that vanished and one that never
// hears an answer. State shared with a detached coroutine sits behind a shared_ptr, because the
// coroutine may outlive the test's scope.
constexpr const char* kRequestAlpn = "quorvane/2";
constexpr const char* kFeedAlpn = "quorvane/feed/1";
// The request limit for the serving side, 1,048,576 bytes. Answers may be larger: `exchange` reads
// up to 8 MiB.
constexpr std::size_t kLimit = 1 << 20;

// Besides plain waiting, this serves as a time limit: in `op || sleep_for(d)` whichever ends first
// cancels the other.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A transport over the loopback UDP sockets that a test can cut, as if the machine
// behind it vanished: nothing is sent or delivered any more.
class CuttableTransport final : public DatagramTransport, private DatagramSink {
 public:
  // `cut` is shared with the test, which sets it from its own thread while the transport reads it,
  // hence the atomic.
  explicit CuttableTransport(std::unique_ptr<UdpTransport> inner, std::shared_ptr<std::atomic<bool>> cut)
      : inner_(std::move(inner)), cut_(std::move(cut)) {}
  void start(DatagramSink& sink) override {
    // Stored before the inner transport starts, since a datagram may be delivered as soon as it
    // does.
    sink_ = &sink;
    inner_->start(*this);
  }
  SendResult send(const SocketAddress& remote, std::span<const std::uint8_t> data) override {
    if (*cut_) {
      inner_->close();  // frees the port for a restarted endpoint
      // Claims success, so the endpoint above sees no error and the loss shows only as silence.
      return SendResult::kSent;
    }
    return inner_->send(remote, data);
  }
  std::vector<SocketAddress> local_addresses() const override { return inner_->local_addresses(); }
  void close() override { inner_->close(); }

 private:
  void on_datagram(const SocketAddress& l, const SocketAddress& r, std::span<const std::uint8_t> d) override {
    // What arrives after the cut is dropped without a trace, so the endpoint cannot tell that its
    // peer still sends.
    if (!*cut_) sink_->on_datagram(l, r, d);
  }
  void on_batch_end() override { sink_->on_batch_end(); }
  void on_writable() override { sink_->on_writable(); }

  std::unique_ptr<UdpTransport> inner_;
  std::shared_ptr<std::atomic<bool>> cut_;
  // Not owned, and null until `start`; the sink has to outlive the deliveries.
  DatagramSink* sink_ = nullptr;
};

// A transport that sends but never delivers what arrives: a dialer that sends Initial
// packets and discards every answer, leaving half-open handshakes behind.
class DeafTransport final : public DatagramTransport, private DatagramSink {
 public:
  explicit DeafTransport(std::unique_ptr<UdpTransport> inner) : inner_(std::move(inner)) {}
  // The endpoint's sink is ignored and this object is registered instead, so whatever arrives ends
  // in the empty handlers below.
  void start(DatagramSink&) override { inner_->start(*this); }
  SendResult send(const SocketAddress& remote, std::span<const std::uint8_t> data) override {
    return inner_->send(remote, data);
  }
  std::vector<SocketAddress> local_addresses() const override { return inner_->local_addresses(); }
  void close() override { inner_->close(); }

 private:
  void on_datagram(const SocketAddress&, const SocketAddress&, std::span<const std::uint8_t>) override {}
  void on_batch_end() override {}
  void on_writable() override {}

  std::unique_ptr<UdpTransport> inner_;
};

// Collects what a transport delivers.
struct RecordingSink final : DatagramSink {
  void on_datagram(const SocketAddress&, const SocketAddress&, std::span<const std::uint8_t> d) override {
    std::lock_guard g(mu);
    // The bytes are copied because the span only borrows them.
    got.emplace_back(d.begin(), d.end());
  }
  void on_batch_end() override {}
  void on_writable() override {}
  std::size_t count() {
    std::lock_guard g(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<Bytes> got;
};

// A run sent with segmentation offload may arrive as one message (receive offload);
// either way the sink sees each datagram whole, in order, the short last one included.
TEST(UdpTransportTest, ARunOfSegmentsArrivesAsItsDatagrams) {
  // No other thread runs this context: sockets make progress only inside `run_for` below, so
  // nothing arrives before that loop.
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  // IPv4 only, with port 0 so that the system picks a free port; the real one is read back from
  // `local_addresses`.
  const UdpBindOptions loopback{"127.0.0.1", "", 0};
  auto from = UdpTransport::bind(strand, loopback);
  auto to = UdpTransport::bind(strand, loopback);
  ASSERT_TRUE(from.ok() && to.ok());
  RecordingSink sink, unused;
  (*to)->start(sink);
  (*from)->start(unused);
  constexpr std::size_t kSegment = 1200;
  // 20 full segments and a short one: 20 * 1200 + 333 = 24,333 bytes, or 21 datagrams. Three such
  // runs make the 63 awaited below.
  const Bytes run = pattern(kSegment * 20 + 333);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ((*from)->send_segments((*to)->local_addresses()[0], run, kSegment), DatagramTransport::SendResult::kSent);
  }
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (sink.count() < 63 && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  (*from)->close();
  (*to)->close();
  ASSERT_EQ(sink.got.size(), 63u);
  for (std::size_t i = 0; i < sink.got.size(); ++i) {
    // The place of datagram i within its run. For i = 20 the offset is 24,000 and the end is cut
    // to 24,333, which leaves the 333-byte tail; i = 21 starts the next run at 0 again.
    const std::size_t off = (i % 21) * kSegment;
    const Bytes want(run.begin() + static_cast<long>(off),
                     run.begin() + static_cast<long>(std::min(run.size(), off + kSegment)));
    ASSERT_EQ(sink.got[i], want) << "datagram " << i;
  }
}

// The fixture for tests that need endpoints: it adds loopback options, the two special transports,
// and the serving and asking halves of a request to what EndpointTest offers.
class NetTest : public quorvane::testing::EndpointTest {
 protected:
  // Each call draws a new key unless a seed is given, so two endpoints are two machines by
  // default. Passing the same seed twice makes the second endpoint the first one restarted.
  EndpointOptions options(std::array<std::uint8_t, 32> seed = random_seed()) {
    EndpointOptions o;
    o.secret_key = seed;
    o.alpns = {kRequestAlpn, kFeedAlpn};
    o.ipv4_address = "127.0.0.1";
    o.ipv6_address = "::1";
    return o;
  }

  using EndpointTest::bind;
  // Declaring this overload would hide the base class's `bind`, which takes options; the
  // using-declaration before it keeps both callable.
  Endpoint bind() { return bind(options()); }

  // An endpoint whose traffic stops when *cut becomes true.
  Endpoint bind_cuttable(EndpointOptions o, std::shared_ptr<std::atomic<bool>> cut) {
    // Copied out before `o` is moved into the endpoint; the factory below needs the addresses and
    // the port after that move.
    UdpBindOptions udp{o.ipv4_address, o.ipv6_address, o.port};
    // The endpoint is not added to `endpoints_` as the one from `bind_deaf` is, so tests close it
    // themselves.
    auto e = Endpoint::bind(
        io_.get_executor(), std::move(o),
        [udp, cut](const Endpoint::Strand& s) -> Result<std::unique_ptr<DatagramTransport>> {
          auto t = UdpTransport::bind(s, udp);
          if (!t) return t.error();
          return std::unique_ptr<DatagramTransport>(std::make_unique<CuttableTransport>(std::move(*t), cut));
        });
    EXPECT_TRUE(e.ok());
    return *e;
  }

  // An endpoint on `ipv4` alone that hears nothing.
  Endpoint bind_deaf(const std::string& ipv4) {
    auto o = options();
    o.ipv4_address = ipv4;
    o.ipv6_address = "";
    // No answer is ever heard, so this limit is what ends each dial; until then its handshake
    // stays half open at the server.
    o.dial_timeout = 3s;
    UdpBindOptions udp{o.ipv4_address, o.ipv6_address, o.port};
    auto e = Endpoint::bind(io_.get_executor(), std::move(o),
                            [udp](const Endpoint::Strand& s) -> Result<std::unique_ptr<DatagramTransport>> {
                              auto t = UdpTransport::bind(s, udp);
                              if (!t) return t.error();
                              return std::unique_ptr<DatagramTransport>(std::make_unique<DeafTransport>(std::move(*t)));
                            });
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text);
    // Kept here because callers pass the result straight on and hold no handle of their own.
    if (e.ok()) endpoints_.push_back(*e);
    return *e;
  }
  // Starts `count` dials from `from` to `to` that never hear an answer, and waits until
  // their first packets are out.
  void half_open(Endpoint from, const EndpointAddress& to, int count) {
    for (int i = 0; i < count; ++i) {
      // The endpoint and address are passed as parameters, which the coroutine copies into its
      // frame. Captures would live in the lambda object, which is gone once this statement ends,
      // while the coroutine runs on.
      asio::co_spawn(
          io_.context(),
          [](Endpoint e, EndpointAddress to) -> asio::awaitable<void> {
            auto r = co_await e.connect(to, kRequestAlpn);
            (void)r;
          }(from, to),
          asio::detached);
    }
    // A fixed wait: nothing reports that the packets left, and a deaf dialer gets no sign from the
    // server.
    std::this_thread::sleep_for(100ms);
  }

  // Serves every stream of every connection `server` accepts: reads the request and
  // answers with `answer(request)`. (Awaitables are made before they are awaited:
  // HACKING.md, GCC 12.)
  using Answer = std::function<Bytes(const Bytes&)>;
  // Needs the asker to finish its side, since the read ends only at the end of the stream. If the
  // read fails, because of the limit or a reset, the stream is dropped without an answer.
  static asio::awaitable<void> serve_stream(Stream s, Answer answer, std::size_t limit) {
    auto req = co_await s.recv.read_to_end(limit);
    if (!req) co_return;
    auto a = answer(*req);
    auto w = co_await s.send.write_all(a);
    if (w) (void)co_await s.send.finish();
  }
  static asio::awaitable<void> serve_connection(Connection conn, Answer answer, std::size_t limit) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto s = co_await conn.accept_stream();
      // The way out of the loop: accepting fails once the connection is closed.
      if (!s) co_return;
      // Each stream gets its own coroutine, so one that waits for its request or its reader does
      // not hold up the others.
      asio::co_spawn(ex, serve_stream(std::move(*s), answer, limit), asio::detached);
    }
  }
  static asio::awaitable<void> serve_endpoint(Endpoint server, Answer answer, std::size_t limit) {
    auto ex = co_await asio::this_coro::executor;
    // `accept` gives nothing once the endpoint is closed, which ends the loop.
    while (auto conn = co_await server.accept()) {
      asio::co_spawn(ex, serve_connection(*conn, answer, limit), asio::detached);
    }
  }
  // Returns at once and goes on accepting in the background. A test that calls this should not
  // also call `accept` on the same endpoint, as the two would compete for connections.
  void serve(Endpoint server, Answer answer, std::size_t limit = kLimit) {
    asio::co_spawn(io_.context(), serve_endpoint(server, std::move(answer), limit), asio::detached);
  }

  // One request on a new stream, and the first error ends it. The connection is taken by value so
  // that the coroutine holds its own handle across the waits.
  static asio::awaitable<Result<Bytes>> exchange(Connection conn, Bytes request, std::size_t limit = 8 << 20) {
    auto s = co_await conn.open_stream();
    if (!s) co_return s.error();
    auto w = co_await s->send.write_all(request);
    if (!w) co_return w.error();
    // Has to come before the read: `serve_stream` answers only after it has seen the end of the
    // request, so without this both sides would wait.
    auto f = co_await s->send.finish();
    if (!f) co_return f.error();
    auto r = co_await s->recv.read_to_end(limit);
    co_return r;
  }

  static Bytes echo(const Bytes& b) { return b; }
};

// The order of the paths a dial tries: relays first, then a direct path already in use,
// then the named direct addresses of a family this machine has a socket for.
TEST(DialOrder, RelaysThenTheKnownDirectPathThenTheNamedAddresses) {
  using detail::DialTarget;
  // The two local sockets differ in port as well as family, so an expected pair shows which socket
  // was chosen.
  const auto v4_local = SocketAddress::ipv4({0, 0, 0, 0}, 7000);
  const auto v6_local = SocketAddress::ipv6({}, 7001);
  // Relayed paths also take the form of an IPv6 pair: this stands as the local side for every
  // relay, and `relay_a` and `relay_b` are remote sides that differ in their last byte.
  const auto relayed_local = SocketAddress::ipv6({1}, 0);
  const auto relay_a = SocketAddress::ipv6({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1);
  const auto relay_b = SocketAddress::ipv6({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 1);
  const auto v4_a = SocketAddress::ipv4({192, 0, 2, 1}, 4000);
  const auto v4_b = SocketAddress::ipv4({192, 0, 2, 2}, 4000);
  const auto v6_a = SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 4000);
  const auto known = SocketAddress::ipv4({198, 51, 100, 9}, 5000);
  // As an entry among the addresses this adds no target of its own; relay targets come only from
  // the `relayed` list.
  const RelayUrl url{"https://relay.example/"};

  struct Case {
    const char* name;
    std::vector<SocketAddress> relayed;
    std::optional<SocketAddress> known_direct;
    std::set<TransportAddress> addresses;
    std::vector<SocketAddress> locals;
    // Each target pairs the local address to send from with the remote one to try.
    std::vector<DialTarget> expected;
    // How many targets at the front of the list are relayed ones.
    std::size_t relayed_count;
  };
  // For example, "relays first, then direct" expects three targets, of which the first two are
  // relayed. In "the known direct path only once" v4_b is both known and named, so it moves ahead
  // of v4_a and is not repeated.
  const Case cases[] = {
      {"nothing", {}, std::nullopt, {}, {v4_local}, {}, 0},
      {"direct addresses in the set's order",
       {},
       std::nullopt,
       {v4_b, v4_a},
       {v4_local},
       {{v4_local, v4_a}, {v4_local, v4_b}},
       0},
      {"relays first, then direct",
       {relay_a, relay_b},
       std::nullopt,
       {url, v4_a},
       {v4_local},
       {{relayed_local, relay_a}, {relayed_local, relay_b}, {v4_local, v4_a}},
       2},
      {"a family without a socket is left out", {}, std::nullopt, {v4_a, v6_a}, {v4_local}, {{v4_local, v4_a}}, 0},
      {"each family from its own socket",
       {},
       std::nullopt,
       {v4_a, v6_a},
       {v6_local, v4_local},
       {{v4_local, v4_a}, {v6_local, v6_a}},
       0},
      {"the known direct path first among the direct ones",
       {relay_a},
       known,
       {v4_a},
       {v4_local},
       {{relayed_local, relay_a}, {v4_local, known}, {v4_local, v4_a}},
       1},
      {"the known direct path only once", {}, v4_b, {v4_a, v4_b}, {v4_local}, {{v4_local, v4_b}, {v4_local, v4_a}}, 0},
      {"no socket at all: relays only", {relay_a}, known, {v4_a}, {}, {{relayed_local, relay_a}}, 1},
  };
  for (const auto& c : cases) {
    auto order = detail::dial_order(c.relayed, relayed_local, c.known_direct, c.addresses, c.locals);
    EXPECT_EQ(order.targets, c.expected) << c.name;
    EXPECT_EQ(order.relayed, c.relayed_count) << c.name;
  }
}

TEST_F(NetTest, OwnAddressNamesTheBoundLoopbackAddresses) {
  auto e = bind();
  auto a = e.address();
  EXPECT_EQ(a.id, e.id());
  ASSERT_FALSE(a.addresses.empty());
  for (const auto& t : a.addresses) {
    // This throws if the address is not a socket address, so the test also fails if an endpoint
    // without a relay names one.
    const auto& s = std::get<SocketAddress>(t);
    // The options ask for no particular port, so the address has to show the one the system gave.
    EXPECT_NE(s.port, 0);
  }
}

TEST_F(NetTest, HandshakeBothWaysAuthenticatesBothMachines) {
  auto a = bind();
  auto b = bind();
  // The second round swaps the roles on the same two endpoints, which shows that one endpoint can
  // both dial and accept.
  for (auto [client, server] : {std::pair{a, b}, std::pair{b, a}}) {
    auto dial = run(client.connect(server.address(), kRequestAlpn));
    ASSERT_TRUE(dial.ok()) << dial.error().text;
    // The dial has already completed by now; the server keeps the finished connection until
    // someone accepts it.
    auto in = run(server.accept());
    ASSERT_TRUE(in.has_value());
    EXPECT_EQ(in->remote_id(), client.id());
    EXPECT_EQ(dial->remote_id(), server.id());
    EXPECT_EQ(in->alpn(), kRequestAlpn);
    EXPECT_EQ(dial->alpn(), kRequestAlpn);
    EXPECT_FALSE(dial->close_reason().has_value());
  }
}

TEST_F(NetTest, RequestAndAnswer) {
  auto a = bind();
  auto b = bind();
  serve(b, [](const Bytes& r) { return bytes_of("answer to " + std::string(r.begin(), r.end())); });
  auto conn = run(a.connect(b.address(), kRequestAlpn));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto answer = run(exchange(*conn, bytes_of("ping")));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(*answer, bytes_of("answer to ping"));
}

TEST_F(NetTest, DialRefusesAMachineWithAnotherKeyAndOpensNoStream) {
  auto a = bind();
  auto b = bind();
  auto impostor_target = b.address();
  // Only the id changes; the addresses still lead to b, so the dial reaches a live machine that
  // proves a different key.
  impostor_target.id = bind().id();  // the id dialed is not the key b holds
  auto dial = run(a.connect(impostor_target, kRequestAlpn));
  ASSERT_FALSE(dial.ok());
  EXPECT_NE(dial.error().text.find("another key"), std::string::npos) << dial.error().text;
  // b never hands out a connection, so no stream can be opened on it.
  auto accepted = run([](Endpoint b) -> asio::awaitable<std::optional<Connection>> {
    // Accepting has no time limit of its own, so it races a 300 ms timer; index 0 below means that
    // a connection came first.
    auto op = b.accept() || sleep_for(300ms);
    auto r = co_await std::move(op);
    if (r.index() == 0) co_return std::get<0>(std::move(r));
    co_return std::nullopt;
  }(b));
  EXPECT_FALSE(accepted.has_value());
}

TEST_F(NetTest, HandshakeAgreesOnlyOnAnAcceptedAlpn) {
  auto a = bind();
  auto b = bind();
  struct Case {
    std::string alpn;
    bool accepted;
  };
  // The first two are the protocols the fixture's options accept. The empty name must fail as
  // well, but the text of its error is left unchecked.
  for (const auto& c : {Case{kRequestAlpn, true}, Case{kFeedAlpn, true}, Case{"quorvane/3", false}, Case{"", false}}) {
    auto dial = run(a.connect(b.address(), c.alpn));
    EXPECT_EQ(dial.ok(), c.accepted) << "alpn \"" << c.alpn << "\": " << (dial.ok() ? "" : dial.error().text);
    if (dial.ok()) {
      EXPECT_EQ(dial->alpn(), c.alpn);
      // Takes this round's connection off the server's queue, so the next accepted dial is not
      // matched with an old one.
      auto in = run(b.accept());
      ASSERT_TRUE(in.has_value());
      EXPECT_EQ(in->alpn(), c.alpn);
    } else if (!c.alpn.empty()) {
      EXPECT_NE(dial.error().text.find("does not accept the protocol"), std::string::npos) << dial.error().text;
    }
  }
}

TEST_F(NetTest, ReadLimitExceededNamesTheLimit) {
  auto a = bind();
  auto b = bind();
  // Shared, so that the promise outlives whichever of the test and the detached coroutine ends
  // first.
  auto got_error = std::make_shared<std::promise<std::string>>();
  asio::co_spawn(
      io_.context(),
      [](Endpoint b, std::shared_ptr<std::promise<std::string>> out) -> asio::awaitable<void> {
        auto conn = co_await b.accept();
        auto s = co_await conn->accept_stream();
        // The request is 200,000 bytes against a limit of 1000, so the read has to fail long
        // before the end of the stream.
        auto r = co_await s->recv.read_to_end(1000);
        out->set_value(r.ok() ? "no error" : r.error().text);
        auto w = co_await s->send.write_all(bytes_of("x"));
        (void)w;
      }(b, got_error),
      asio::detached);
  auto conn = run(a.connect(b.address(), kRequestAlpn));
  ASSERT_TRUE(conn.ok());
  auto answer = run(exchange(*conn, pattern(200'000)));
  // The server may have set the value already; the promise holds it until the future is taken.
  auto f = got_error->get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "the stream carried more than 1000 bytes");
  EXPECT_FALSE(answer.ok());  // the server stopped reading, so the client's write fails
}

TEST_F(NetTest, PeerResetIsSeenByTheReader) {
  auto a = bind();
  auto b = bind();
  auto got = std::make_shared<std::promise<std::string>>();
  asio::co_spawn(
      io_.context(),
      [](Endpoint b, std::shared_ptr<std::promise<std::string>> out) -> asio::awaitable<void> {
        auto conn = co_await b.accept();
        auto s = co_await conn->accept_stream();
        auto r = co_await s->recv.read_to_end(kLimit);
        out->set_value(r.ok() ? "no error" : r.error().text);
      }(b, got),
      asio::detached);
  auto conn = run(a.connect(b.address(), kRequestAlpn));
  ASSERT_TRUE(conn.ok());
  auto s = run(conn->open_stream());
  ASSERT_TRUE(s.ok());
  // The other machine learns of a stream from the first data on it, so something has to be sent
  // before the reset for `accept_stream` to return.
  ASSERT_TRUE(run(s->send.write_all(bytes_of("partial"))).ok());
  // The stream is never finished, so the reader must report an error and not pass off "partial" as
  // the whole message. The code 7 comes back in its text.
  s->send.reset(7);
  auto f = got->get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), "the other machine reset the stream (code 7)");
}

TEST_F(NetTest, TwoThousandSequentialStreamsOnOneConnection) {
  auto a = bind();
  auto b = bind();
  serve(b, echo);
  auto conn = run(a.connect(b.address(), kRequestAlpn));
  ASSERT_TRUE(conn.ok());
  auto failures = run([](Connection c) -> asio::awaitable<int> {
    // Failures are counted and checked outside: the ASSERT macros return with a plain `return`,
    // which a coroutine does not allow.
    int failures = 0;
    for (int i = 0; i < 2000; ++i) {
      auto req = bytes_of("request " + std::to_string(i));
      // Each exchange ends before the next begins, so the streams follow one another and the
      // server must go on accepting new ones on the same connection.
      auto r = co_await exchange(c, req);
      if (!r || *r != req) ++failures;
    }
    co_return failures;
  }(*conn));
  EXPECT_EQ(failures, 0);
}

TEST_F(NetTest, HundredConcurrentStreams) {
  auto a = bind();
  auto b = bind();
  serve(b, echo);
  auto conn = run(a.connect(b.address(), kRequestAlpn));
  ASSERT_TRUE(conn.ok());
  constexpr int kStreams = 100;
  auto ok = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<std::atomic<int>>(0);
  auto all = std::make_shared<std::promise<void>>();
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(
        io_.context(),
        [](Connection c, int i, auto ok, auto done, auto all) -> asio::awaitable<void> {
          // Each request has its own length, from 10,000 to 10,099 bytes, so an answer that came
          // back on the wrong stream would not compare equal.
          auto req = pattern(10'000 + i);
          auto r = co_await exchange(c, req);
          if (r && *r == req) ++*ok;
          // `ok` is raised before `done`, so its count is final once the promise is set. The
          // atomic increment yields 100 for exactly one coroutine; setting the promise twice would
          // throw.
          if (++*done == kStreams) all->set_value();
        }(*conn, i, ok, done, all),
        asio::detached);
  }
  ASSERT_EQ(all->get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(*ok, kStreams);
}

TEST_F(NetTest, FourMebibyteAnswer) {
  auto a = bind();
  auto b = bind();
  // 4,194,304 bytes, within the 8 MiB that `exchange` reads. The large side is the answer, because
  // `serve` takes requests of at most 1 MiB.
  auto big = pattern(4 << 20);
  serve(b, [big](const Bytes&) { return big; });
  auto conn = run(a.connect(b.address(), kRequestAlpn));
  ASSERT_TRUE(conn.ok());
  auto answer = run(exchange(*conn, bytes_of("give")));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(*answer, big);
}

// A message of megabytes arrives whole whether it was copied in or sent from a text
// the writer shares (held until the stream is done with it, then let go), and whether
// the reader hands in no buffer, one too small, or one with room (which is then the one
// the message fills, whatever it held before).
TEST_F(NetTest, AMessageSentFromASharedTextOrReadIntoAGivenBufferArrivesWhole) {
  const Bytes big = pattern(4 << 20);
  const struct {
    const char* what;
    bool shared;
    // The message has 4 MiB, so 1000 bytes are too few and 5 MiB are enough to hold it without a
    // new allocation.
    std::size_t room;  // of the reader's buffer; filled with junk
  } cases[] = {
      {"copied, no buffer", false, 0},
      {"shared, a buffer too small", true, 1000},
      {"shared, a buffer with room", true, 5 << 20},
      {"copied, a buffer with room", false, 5 << 20},
  };
  auto a = bind();
  auto b = bind();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = std::make_shared<const std::string>(big.begin(), big.end());
    // Set when the write has returned; the wait at the end of the case needs it to tell a finished
    // writer from one that has not started.
    auto served = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        io_.context(),
        [](Endpoint b, std::shared_ptr<const std::string> text, bool shared,
           std::shared_ptr<std::atomic<bool>> served) -> asio::awaitable<void> {
          auto conn = co_await b.accept();
          if (!conn) co_return;
          auto s = co_await conn->accept_stream();
          if (!s) co_return;
          auto req = co_await s->recv.read_to_end(kLimit);
          // The shared form hands over the pointer itself, so the stream holds a share of the
          // text; the other form passes only a view of the bytes.
          if (shared) {
            (void)co_await s->send.write_all_and_finish(std::move(text));
          } else {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
            (void)co_await s->send.write_all_and_finish({bytes, text->size()});
          }
          *served = true;
          // Keeps the server's handles to the connection and the stream until the client closes,
          // so the answer is not cut off by their going out of scope.
          auto closed = co_await conn->closed();
          (void)closed;
        }(b, c.shared ? text : std::make_shared<const std::string>(*text), c.shared, served),
        [served](std::exception_ptr e) {
          if (e) *served = true;  // the read below then fails the case rather than the process ending
        });
    auto conn = run(a.connect(b.address(), kRequestAlpn));
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    auto s = run(conn->open_stream());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(run(s->send.write_all_and_finish(bytes_of("give"))).ok());
    // The filler shows up in the comparison below if old contents were kept or counted as part of
    // the message.
    Bytes into(c.room, 0xee);
    // Noted before the move: moving a vector keeps its storage, so the same address in the answer
    // shows that the given buffer was used.
    const auto* room = into.data();
    auto answer = run(s->recv.read_to_end(8 << 20, std::move(into)));
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(*answer, big);
    // Only the 5 MiB cases are checked; a buffer that is too small may be replaced.
    if (c.room > big.size()) EXPECT_EQ(answer->data(), room);
    // The writer lets go of its share once the stream is done with the bytes.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // A count of 1 means that only this test's own pointer is left. In the copied cases the
    // coroutine was given a separate text, so there the count never rises and the wait is for
    // `served` alone.
    while ((!*served || text.use_count() > 1) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(text.use_count(), 1);
    // Ends the server coroutine's wait for the close, so that the case leaves no connection open
    // for the next one.
    conn->close(0, "done");
  }
}

TEST_F(NetTest, SlowReaderHoldsBackTheWriter) {
  auto a = bind();
  auto b = bind();
  auto written = std::make_shared<std::atomic<bool>>(false);
  // Has to be more than the stream lets the writer send ahead of the reader; with a small answer
  // the write would end without any reading.
  auto big = pattern(4 << 20);
  asio::co_spawn(
      io_.context(),
      [](Endpoint b, Bytes big, std::shared_ptr<std::atomic<bool>> written) -> asio::awaitable<void> {
        auto conn = co_await b.accept();
        auto s = co_await conn->accept_stream();
        auto req = co_await s->recv.read_to_end(kLimit);
        auto w = co_await s->send.write_all(big);
        *written = true;
        if (w) (void)co_await s->send.finish();
      }(b, big, written),
      asio::detached);
  auto conn = run(a.connect(b.address(), kRequestAlpn));
  ASSERT_TRUE(conn.ok());
  auto s = run(conn->open_stream());
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(run(s->send.write_all(bytes_of("give"))).ok());
  ASSERT_TRUE(run(s->send.finish()).ok());
  // Time for the writer to run as far as it can; the client has asked but not read a byte yet.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(*written) << "the writer finished although nobody read";
  // Reading makes room for more data, which lets the held write go on to its end.
  auto answer = run(s->recv.read_to_end(8 << 20));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(*answer, big);
  // Sure to be set by now: the server sets it before it finishes the stream, and the read above
  // returned only at that finish.
  EXPECT_TRUE(*written);
}

// A write waiting for the other machine to read ends when either side gives the stream
// up: this machine resets it, or the other machine, its read cancelled, stops reading (it
// has read the request to its end, as an asker has, so the stream then closes).
TEST_F(NetTest, AWriteWaitingForTheOtherMachineToReadEndsWhenEitherSideGivesUp) {
  const struct {
    const char* what;
    // Chooses who ends the waiting write: the reader by cancelling its read, or the writing
    // machine by a reset from another task.
    bool reader_gives_up;
    std::string outcome;
  } cases[] = {
      {"reset by the writer", false, "the stream was reset by this machine"},
      {"the reader's read cancelled", true, "the other machine stopped reading the stream"},
  };
  for (const auto& c : cases) {
    auto a = bind();
    auto b = bind();
    auto written = std::make_shared<std::promise<std::string>>();
    auto outcome = written->get_future();
    auto big = pattern(4 << 20);
    asio::co_spawn(
        io_.context(),
        [](Endpoint b, Bytes big, std::shared_ptr<std::promise<std::string>> written,
           bool reader_gives_up) -> asio::awaitable<void> {
          auto conn = co_await b.accept();
          if (!conn) {
            written->set_value("no connection");
            co_return;
          }
          auto s = co_await conn->accept_stream();
          if (!s) {
            written->set_value("no stream");
            co_return;
          }
          // Declared outside the branch so that it lives through the write below. If it were
          // destroyed early its wait would be cancelled, and as the handler ignores the error
          // code, the reset would come at once instead of after 300 ms.
          asio::steady_timer later(co_await asio::this_coro::executor, 300ms);
          if (reader_gives_up) {
            auto req = co_await s->recv.read_to_end(kLimit);
          } else {
            // The other machine neither reads nor finishes its side: after a while, another
            // task gives the stream up.
            auto send = s->send;
            // The handler holds its own copy of the sending side, which acts on the same stream as
            // the write that is waiting.
            later.async_wait([send](boost::system::error_code) mutable { send.reset(0); });
          }
          auto w = co_await s->send.write_all(big);
          written->set_value(w ? "written" : w.error().text);
        }(b, big, written, c.reader_gives_up),
        [written](std::exception_ptr e) {
          if (e) written->set_value("the writer ended by an exception");  // it sets nothing after its last await
        });
    auto conn = run(a.connect(b.address(), kRequestAlpn));
    ASSERT_TRUE(conn.ok());
    auto s = run(conn->open_stream());
    ASSERT_TRUE(s.ok());
    // Makes the stream known to b. In the first case nothing follows it: the side stays unfinished
    // and the server never reads.
    ASSERT_TRUE(run(s->send.write_all(bytes_of("give"))).ok());
    if (c.reader_gives_up) {
      ASSERT_TRUE(run(s->send.finish()).ok());
      auto read = run([](net::RecvStream recv) -> asio::awaitable<bool> {
        // When the timer wins, the read is cancelled half way, and that is what tells the writer
        // to stop.
        auto op = recv.read_to_end(8 << 20) || sleep_for(20ms);
        auto r = co_await std::move(op);
        co_return r.index() == 0;
      }(s->recv));
      // A guard for the case itself: had all 4 MiB arrived within 20 ms, no read would have been
      // cancelled.
      EXPECT_FALSE(read) << "the whole answer came within 20 ms";
    }
    // Checked with a time limit because the failure looked for here is a write that never ends.
    ASSERT_EQ(outcome.wait_for(5s), std::future_status::ready) << c.what << ": the write still waits";
    EXPECT_EQ(outcome.get(), c.outcome) << c.what;
  }
}

TEST_F(NetTest, CloseCodeAndReasonReachThePeer) {
  auto a = bind();
  auto b = bind();
  auto conn = run(a.connect(b.address(), kRequestAlpn));
  ASSERT_TRUE(conn.ok());
  auto in = run(b.accept());
  ASSERT_TRUE(in.has_value());
  in->close(42, "too many requests");
  auto reason = run(conn->closed());
  // The two ends see the same close differently: the peer gets the application's code and reason,
  // while the side that closed reports kLocal.
  EXPECT_EQ(reason.kind, CloseReason::Kind::kApplication);
  EXPECT_EQ(reason.code, 42u);
  EXPECT_EQ(reason.reason, "too many requests");
  EXPECT_TRUE(conn->close_reason().has_value());
  auto local = run(in->closed());
  EXPECT_EQ(local.kind, CloseReason::Kind::kLocal);
  // A closed connection must refuse a new stream with an error; were it to wait instead, `run`
  // would not get its result.
  auto s = run(conn->open_stream());
  EXPECT_FALSE(s.ok());
}

TEST_F(NetTest, EndpointCloseIsSeenByEveryPeerAndEndsAcceptAndDials) {
  auto server = bind();
  auto c1 = bind();
  auto c2 = bind();
  auto conn1 = run(c1.connect(server.address(), kRequestAlpn));
  auto conn2 = run(c2.connect(server.address(), kFeedAlpn));
  ASSERT_TRUE(conn1.ok() && conn2.ok());
  auto address = server.address();
  // Waits for the close to complete. Both clients should then hear of it as a close with code 0
  // and no reason, not find out by a time-out.
  run(server.close());
  for (auto* c : {&*conn1, &*conn2}) {
    auto r = run(c->closed());
    EXPECT_EQ(r.kind, CloseReason::Kind::kApplication);
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.reason, "");
  }
  EXPECT_FALSE(run(server.accept()).has_value());
  // c1 is still open and reachable, so the failure can come only from the closed endpoint that
  // dials.
  auto dial = run(server.connect(c1.address(), kRequestAlpn));
  ASSERT_FALSE(dial.ok());
  EXPECT_EQ(dial.error().text, "the endpoint is closed");
}

TEST_F(NetTest, DialWithOneDeadAndOneLiveAddressSucceedsQuickly) {
  auto a = bind();
  auto b = bind();
  auto target = b.address();
  // Port 1 of the same address sorts first and nobody answers there.
  target.addresses.insert(SocketAddress::ipv4({127, 0, 0, 1}, 1));
  auto start = std::chrono::steady_clock::now();
  auto dial = run(a.connect(target, kRequestAlpn));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(dial.ok()) << dial.error().text;
  // The bound shows that the silent address does not hold the dial up for long, although it is
  // among the first to be tried.
  EXPECT_LT(took, 2s);
}

TEST_F(NetTest, DialUsesTheDirectPathOfAnOpenConnectionWithThatMachine) {
  auto o = options();
  // Short, because the last dial of this test is meant to find nobody and has to run into this
  // limit.
  o.dial_timeout = 500ms;
  auto a = bind(o);
  auto b = bind();
  serve(b, echo);
  auto first = run(a.connect(b.address(), kRequestAlpn));
  ASSERT_TRUE(first.ok()) << first.error().text;
  // The second dial names only an address where nobody answers; the path the first
  // connection uses still reaches the machine.
  EndpointAddress stale{b.id(), {SocketAddress::ipv4({127, 0, 0, 1}, 1)}};
  // Another protocol than the first dial's, so a success here is a connection of its own and not
  // the first one handed out again.
  auto second = run(a.connect(stale, kFeedAlpn));
  ASSERT_TRUE(second.ok()) << second.error().text;
  EXPECT_EQ(second->alpn(), kFeedAlpn);
  auto answer = run(exchange(*second, bytes_of("over the known path")));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(*answer, bytes_of("over the known path"));
  // Once no connection is open, the known path is forgotten with it.
  first->close(0, "");
  second->close(0, "");
  // Gives the closes time to take effect in the endpoint; while either connection is still open
  // its path stays usable and the next dial would succeed.
  run(sleep_for(100ms));
  auto third = run(a.connect(stale, kRequestAlpn));
  EXPECT_FALSE(third.ok());
}

TEST_F(NetTest, DialToNothingFailsWithOneLine) {
  auto o = options();
  o.dial_timeout = 500ms;
  auto a = bind(o);
  // The id is a real key of another endpoint, but nothing listens on port 1, so the dial gets no
  // answer of any kind.
  EndpointAddress nowhere{bind().id(), {SocketAddress::ipv4({127, 0, 0, 1}, 1)}};
  auto dial = run(a.connect(nowhere, kRequestAlpn));
  ASSERT_FALSE(dial.ok());
  EXPECT_EQ(dial.error().text, "the other machine did not answer in time");
  // The same when the idle time-out, shorter than the dial limit, ends the handshake first.
  auto quick_idle = options();
  quick_idle.idle_timeout = 300ms;
  quick_idle.dial_timeout = 5s;
  auto b = bind(quick_idle);
  auto idle_dial = run(b.connect(nowhere, kRequestAlpn));
  ASSERT_FALSE(idle_dial.ok());
  EXPECT_EQ(idle_dial.error().text, "the other machine did not answer in time");
  // Only a relay is named and this endpoint was given none, so there is no path to try. The text
  // therefore differs from that of a dial that tried and heard nothing.
  auto none = run(a.connect(EndpointAddress{nowhere.id, {RelayUrl{"https://relay.example/"}}}, kRequestAlpn));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "the other machine has no address this machine can reach");
}

// A caller tells the failures apart by their kind, not their text.
TEST_F(NetTest, EachDialFailureCarriesItsKind) {
  auto o = options();
  o.dial_timeout = 500ms;
  auto a = bind(o);
  auto b = bind();
  auto closed = bind();
  run(closed.close());
  const EndpointAddress nowhere{bind().id(), {SocketAddress::ipv4({127, 0, 0, 1}, 1)}};
  // A reachable address with the id of a different endpoint: the handshake gets an answer, but
  // from the wrong key.
  auto impostor = b.address();
  impostor.id = bind().id();
  struct Case {
    const char* name;
    Endpoint from;
    EndpointAddress to;
    DialFailure kind;
  };
  for (const Case& c :
       {Case{"endpoint closed", closed, b.address(), DialFailure::kEndpointClosed},
        Case{"no usable address", a, {nowhere.id, {RelayUrl{"https://relay.example/"}}}, DialFailure::kNoAddress},
        Case{"no answer", a, nowhere, DialFailure::kTimedOut},
        Case{"another key", a, impostor, DialFailure::kWrongKey}}) {
    auto from = c.from;
    auto dial = run(from.connect(c.to, kRequestAlpn));
    ASSERT_FALSE(dial.ok()) << c.name;
    EXPECT_EQ(dial.failure(), c.kind) << c.name << ": " << dial.error().text;
  }

  // Cancelled while the only address stays silent.
  auto patient = bind();
  asio::cancellation_signal cancel;
  // The optional gives `co_spawn` a result it can construct empty, which its completion needs if
  // the coroutine throws.
  auto dial = [](Endpoint e, EndpointAddress to) -> asio::awaitable<std::optional<DialResult<Connection>>> {
    co_return co_await e.connect(std::move(to), kRequestAlpn);
  };
  // The slot is bound to the completion token, which is how a signal emitted later reaches the
  // dial that is waiting inside the coroutine.
  auto f = asio::co_spawn(io_.context(), dial(patient, nowhere),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Lets the dial start and wait for its silent address, so that the signal meets a dial in
  // progress.
  std::this_thread::sleep_for(200ms);
  // Posted rather than emitted here, because a cancellation signal is not made for use from
  // another thread while the operation runs. The wait on the future below keeps `cancel` in scope
  // until the signal has done its work.
  asio::post(io_.context(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  auto cancelled = f.get();
  ASSERT_TRUE(cancelled && !cancelled->ok());
  EXPECT_EQ(cancelled->failure(), DialFailure::kCancelled) << cancelled->error().text;
  EXPECT_EQ(cancelled->error().text, "the dial was cancelled");
}

TEST_F(NetTest, VanishedPeerIsNoticedByIdleTimeout) {
  auto o = options();
  o.idle_timeout = 600ms;
  // A quarter of the idle time-out, so several keep-alives fit into each 600 ms of silence.
  o.keep_alive = 150ms;
  auto a = bind(o);
  auto cut = std::make_shared<std::atomic<bool>>(false);
  auto bo = options();
  bo.idle_timeout = 600ms;
  bo.keep_alive = 150ms;
  auto b = bind_cuttable(bo, cut);
  auto conn = run(a.connect(b.address(), kRequestAlpn));
  ASSERT_TRUE(conn.ok());
  // The wait is longer than the 600 ms time-out, so a connection without keep-alives would be
  // closed by the check below.
  std::this_thread::sleep_for(1s);  // keep-alive holds a quiet connection open
  EXPECT_FALSE(conn->close_reason().has_value());
  *cut = true;
  auto r = run(conn->closed(), 10s);
  EXPECT_EQ(r.kind, CloseReason::Kind::kIdleTimeout);
  run(b.close());
}

TEST_F(NetTest, RestartedPeerOnTheSamePortIsNoticedByStatelessReset) {
  auto a = bind();
  // Kept so that both endpoints of this test get the same key, which makes the second one the same
  // machine to `a`.
  auto seed = random_seed();
  auto cut = std::make_shared<std::atomic<bool>>(false);
  auto b = bind_cuttable(options(seed), cut);
  auto address = b.address();
  auto conn = run(a.connect(address, kRequestAlpn));
  ASSERT_TRUE(conn.ok());
  *cut = true;  // b vanishes without a word...
  // The cut is already in force, so whatever this close would send is swallowed and `a` still
  // takes the connection for open. The cut transport also gives up the port that the next endpoint
  // needs.
  run(b.close());
  auto o = options(seed);  // ...and comes back with the same key on the same port
  o.ipv6_address = "";
  // Taken from the old endpoint's first address, so that what `a` still sends to that port reaches
  // the new endpoint.
  o.port = std::get<SocketAddress>(*address.addresses.begin()).port;
  auto b2 = bind(o);
  auto s = run(conn->open_stream());
  ASSERT_TRUE(s.ok());
  // These bytes reach an endpoint that knows no such connection, which is what draws the reset.
  // Whether the write itself succeeds does not matter.
  auto w = run(s->send.write_all(pattern(100)));
  (void)w;
  auto r = run(conn->closed(), 10s);
  // A stateless reset counts only if it carries the token the first endpoint had issued, so this
  // shows that the restarted one can produce the same token.
  EXPECT_EQ(r.kind, CloseReason::Kind::kStatelessReset);
}

TEST_F(NetTest, AFullIncomingTableMakesRoomByClosingTheLeastActiveConnection) {
  auto so = options();
  so.max_incoming_connections = 2;
  auto server = bind(so);
  serve(server, echo);
  auto co = options();
  co.dial_timeout = 1s;
  // Three endpoints with keys of their own, so the limit on the whole table is reached and not the
  // share of a single machine.
  auto c1 = bind(co), c2 = bind(co), c3 = bind(co);
  auto first = run(c1.connect(server.address(), kRequestAlpn));
  auto second = run(c2.connect(server.address(), kRequestAlpn));
  ASSERT_TRUE(first.ok() && second.ok());
  ASSERT_TRUE(run(exchange(*second, bytes_of("busy"))).ok());  // the first is now the least active
  auto third = run(c3.connect(server.address(), kRequestAlpn));
  ASSERT_TRUE(third.ok()) << "a newcomer is not refused: " << third.error().text;
  EXPECT_TRUE(run(exchange(*third, bytes_of("new"))).ok());
  // The table holds two: the third connection pushes out the first, since the exchange made the
  // second the more recent.
  auto r = run(first->closed(), 10s);
  EXPECT_EQ(r.kind, CloseReason::Kind::kApplication) << r.text();
  EXPECT_EQ(r.reason, "too many connections");
  auto still = run(exchange(*second, bytes_of("still")));
  EXPECT_TRUE(still.ok()) << "the more recently active connection stays";
}

TEST_F(NetTest, OneMachineHoldsOnlyItsShareOfIncomingConnections) {
  auto so = options();
  so.max_incoming_connections = 6;
  so.max_incoming_per_machine = 3;
  auto server = bind(so);
  serve(server, echo);
  auto co = options();
  co.dial_timeout = 1s;
  auto hog = bind(co);
  std::vector<Connection> conns;
  for (int i = 0; i < 8; ++i) {  // more than the whole table, in waves of one
    auto c = run(hog.connect(server.address(), kRequestAlpn));
    ASSERT_TRUE(c.ok()) << "connection " << i << ": " << c.error().text;
    // The handles are kept so that the reason each connection closed can be read afterwards.
    conns.push_back(*c);
  }
  // With a share of 3, each connection from the fourth on costs the oldest one: number 3 closes 0,
  // and number 7 closes 4. So 0 to 4 are gone and 5 to 7 remain.
  for (int i = 0; i < 5; ++i) {
    auto r = run(conns[i].closed(), 10s);
    EXPECT_EQ(r.reason, "too many connections from this machine") << "connection " << i << ": " << r.text();
  }
  for (int i = 5; i < 8; ++i) EXPECT_TRUE(run(exchange(conns[i], bytes_of("kept"))).ok()) << "connection " << i;
  // Another machine still finds room, as the first one holds 3 of the 6 places however often it
  // dials.
  auto fresh = bind(co);
  auto f = run(fresh.connect(server.address(), kRequestAlpn));
  ASSERT_TRUE(f.ok()) << f.error().text;
  EXPECT_TRUE(run(exchange(*f, bytes_of("served"))).ok());
}

TEST_F(NetTest, AConnectionThatCarriesNothingForLongCloses) {
  auto so = options();
  so.idle_close = 400ms;  // keep-alives hold the connection well past it
  auto server = bind(so);
  serve(server, echo);
  auto client = bind();
  auto conn = run(client.connect(server.address(), kRequestAlpn));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  // A stream in flight for three times idle_close keeps the connection.
  auto s = run(conn->open_stream());
  ASSERT_TRUE(s.ok());
  // Starts the request without finishing it, so the stream stays in flight on both sides during
  // the wait.
  ASSERT_TRUE(run(s->send.write_all(bytes_of("slow "))).ok());
  std::this_thread::sleep_for(1200ms);
  ASSERT_TRUE(run(s->send.write_all(bytes_of("request"))).ok());
  ASSERT_TRUE(run(s->send.finish()).ok());
  auto answer = run(s->recv.read_to_end(kLimit));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(*answer, bytes_of("slow request"));
  // Then nothing: the server closes it.
  auto r = run(conn->closed(), 10s);
  // An application close, unlike the kIdleTimeout of a vanished peer: the client is still there
  // and the server ends the connection by its own decision.
  EXPECT_EQ(r.kind, CloseReason::Kind::kApplication) << r.text();
  EXPECT_EQ(r.reason, "idle");
}

TEST_F(NetTest, HalfOpenHandshakesLeaveRoomForAFreshMachine) {
  struct Case {
    std::string name;
    std::size_t retry_from;
  };
  // Both cases face 16 dials with a table of 8. In the first a Retry is asked for from 4
  // handshakes on, and a deaf dialer never hears it and so cannot return its token. In the second
  // the threshold of 1000 is out of reach, so room has to come from dropping an older handshake.
  for (const auto& c : std::vector<Case>{{"a Retry once the table is half full", 4},
                                         {"the oldest half-open handshake makes room", 1'000}}) {
    auto so = options();
    so.max_incoming_handshakes = 8;
    so.retry_from_handshakes = c.retry_from;
    auto server = bind(so);
    serve(server, echo);
    for (int a = 2; a <= 5; ++a) half_open(bind_deaf("127.0.0." + std::to_string(a)), server.address(), 4);
    auto co = options();
    co.dial_timeout = 2s;
    auto fresh = bind(co);
    auto conn = run(fresh.connect(server.address(), kRequestAlpn));
    ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.error().text;
    EXPECT_TRUE(run(exchange(*conn, bytes_of("served"))).ok()) << c.name;
    // Ends the deaf dialers of this case, which would otherwise go on running while the next one
    // starts.
    close_endpoints();
  }
}

TEST_F(NetTest, HandshakesFromOneAddressAreCapped) {
  auto so = options();
  so.max_incoming_handshakes = 8;
  so.max_incoming_handshakes_per_address = 2;
  // Far above the number of dials here, so no Retry takes part and the cap per address is what
  // decides.
  so.retry_from_handshakes = 1'000;
  auto server = bind(so);
  serve(server, echo);
  half_open(bind_deaf("127.0.0.2"), server.address(), 2);
  auto o = options();
  o.ipv4_address = "127.0.0.2";
  o.ipv6_address = "";
  o.dial_timeout = 500ms;
  // This endpoint has a different port and key from the deaf one, so its refusal shows that
  // handshakes are counted by IP address.
  auto same_address = bind(o);
  EXPECT_FALSE(run(same_address.connect(server.address(), kRequestAlpn)).ok());
  o.ipv4_address = "127.0.0.3";
  // The same options, key included, with only the address changed: what lets this dial through is
  // the address it comes from.
  auto other_address = bind(o);
  auto conn = run(other_address.connect(server.address(), kRequestAlpn));
  EXPECT_TRUE(conn.ok()) << conn.error().text;
}

TEST_F(NetTest, EveryHandshakeAfterARetryWorks) {
  auto so = options();
  so.retry_from_handshakes = 0;  // every Initial without a token gets a Retry
  auto server = bind(so);
  serve(server, echo);
  auto client = bind();
  // Each round dials again, so the detour through a Retry has to work repeatedly between the same
  // two endpoints.
  for (int i = 0; i < 3; ++i) {
    auto conn = run(client.connect(server.address(), kRequestAlpn));
    ASSERT_TRUE(conn.ok()) << conn.error().text;
    auto answer = run(exchange(*conn, bytes_of("after a retry")));
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_EQ(*answer, bytes_of("after a retry"));
  }
}

TEST_F(NetTest, NoIncomingHandshakesWhenTheCapIsZero) {
  auto so = options();
  // Zero has to mean none, not unlimited: the dial is expected to fail even though the server is
  // otherwise ready.
  so.max_incoming_handshakes = 0;
  auto server = bind(so);
  auto co = options();
  co.dial_timeout = 300ms;
  auto client = bind(co);
  EXPECT_FALSE(run(client.connect(server.address(), kRequestAlpn)).ok());
}

TEST_F(NetTest, JunkDatagramsLeaveTheEndpointWorking) {
  auto a = bind();
  auto b = bind();
  auto to = std::get<SocketAddress>(*b.address().addresses.begin());
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Bytes> junk = {{}, {0x00}, {0xc0, 0, 0, 0, 1}, pattern(1200), Bytes(1300, 0xff), Bytes(60, 0x41)};
  // Sent before the dial below, so the endpoint meets the junk before it has any connection.
  // Results are ignored; only the later exchange is judged.
  for (const auto& j : junk) ::sendto(fd, j.data(), j.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::close(fd);
  serve(b, echo);
  auto conn = run(a.connect(b.address(), kRequestAlpn));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto answer = run(exchange(*conn, bytes_of("still here")));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(*answer, bytes_of("still here"));
}

}  // namespace
}  // namespace quorvane::net
