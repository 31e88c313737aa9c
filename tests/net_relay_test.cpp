// The relayed path: endpoints that reach each other only through a relay server in this
// process, over loopback TLS with a test certificate.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>
#include <sodium.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "net/address_record.h"
#include "net/endpoint.h"
#include "net/log.h"
#include "net/relay_client.h"
#include "net/relay_transport.h"
#include "net/udp_transport.h"
#include "relay/relay_server.h"
#include "support/endpoint_test.h"
#include "support/relay_certs.h"
#include "net/sockaddr.h"
#include "support/relay_raw_client.h"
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
using Clock = std::chrono::steady_clock;

// These tests bind endpoints on loopback and make them meet at an in-process TLS relay, then check
// what arrives, what status() and the address records say, and what the log shows. RelayTest owns
// the relay, its certificate and the io thread; run() blocks the test thread on a coroutine there,
// while serve() leaves an accept loop running in the background. An endpoint has to be online at
// its relay before another can dial it through that relay, which is why tests begin with
// bind_online(). Two tests at the top need no sockets, and the queue test uses a client that is
// not started.
constexpr const char* kAlpn = "quorvane/2";

bool names_relay(const EndpointAddress& a) {
  for (const auto& t : a.addresses) {
    if (std::holds_alternative<RelayUrl>(t)) return true;
  }
  return false;
}

// ---- decisions without sockets ----

TEST(RelayUrl, TargetsOfRelayUrls) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    bool is_ip;
    std::string authority;
  };
  for (const auto& c : std::vector<Case>{
           {"https://relay.example/", "relay.example", 443, false, "relay.example"},
           {"https://relay.example:8443/quorvane", "relay.example", 8443, false, "relay.example:8443"},
           {"https://127.0.0.1:4433/", "127.0.0.1", 4433, true, "127.0.0.1:4433"},
           {"https://[::1]:4433/", "::1", 4433, true, "[::1]:4433"},
           {"https://[2001:db8::7]", "2001:db8::7", 443, true, "[2001:db8::7]"},
           {"HTTPS://relay.example", "relay.example", 443, false, "relay.example"},
       }) {
    auto t = detail::parse_relay_url(c.url);
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.error().text;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->is_ip, c.is_ip) << c.url;
    EXPECT_EQ(t->authority, c.authority) << c.url;
  }
  // One fault each: the wrong scheme, an empty host, port 0, a port above 65535, an unclosed
  // bracket, user information, a port that is not a number, and no scheme.
  for (const char* bad :
       {"http://relay.example/", "https:///x", "https://relay.example:0/", "https://relay.example:70000/",
        "https://[::1/", "https://user@relay.example/", "https://relay.example:4x/", "relay.example"}) {
    EXPECT_FALSE(detail::parse_relay_url(bad).ok()) << bad;
  }
}

TEST(RelayBackoff, DoublesWithJitterUpToTheLongestAndStartsOverAfterSuccess) {
  Backoff b(250ms, 30s);
  // Follows the delay before jitter: 250 ms, 500 ms, 1 s and so on to 16 s, then 30 s from the
  // eighth attempt, so the last five rounds check the cap. Jitter may take away at most half.
  std::chrono::milliseconds expected = 250ms;
  for (int i = 0; i < 12; ++i) {
    auto d = detail::jittered(b.next());
    EXPECT_GE(d, expected / 2) << "attempt " << i;
    EXPECT_LE(d, expected) << "attempt " << i;
    expected = std::min(expected * 2, std::chrono::milliseconds(30s));
  }
  b.reset();
  EXPECT_LE(detail::jittered(b.next()), 250ms);
  // hold_off() jumps to the longest delay, so the next one is at least half of 30 s even though
  // reset() had just brought it back to 250 ms.
  b.hold_off();  // replaced by a newer connection with our key: wait long
  EXPECT_GE(detail::jittered(b.next()), 15s);
}

TEST(RelayQueue, DatagramsBeyondTheBoundDropTheOldest) {
  // The context is not run and the client is not started, so nothing drains the queue, and the
  // calls below need no strand because no handler runs beside them.
  asio::io_context io;
  auto strand = asio::make_strand(io.get_executor());
  RelaySettings settings;
  settings.max_queued_bytes = 10'000;
  auto identity = std::make_shared<detail::RelayIdentity>();
  auto client = detail::RelayClient::create(strand, RelayUrl{"https://127.0.0.1:1/"}, settings, identity, nullptr,
                                            "not started", {});
  Bytes datagram(1'000, 7);
  MachineId peer{};
  // 100 datagrams of 1,000 bytes are ten times the bound of 10,000.
  for (int i = 0; i < 100; ++i) client->send(peer, datagram);
  EXPECT_LE(client->queued_bytes(), settings.max_queued_bytes);
  // The queue must stay above 8,900 bytes: 1,100 is one datagram with up to 100 bytes of framing,
  // so dropping one more than needed would fail here.
  EXPECT_GT(client->queued_bytes(), settings.max_queued_bytes - 1'100) << "only as many as needed are dropped";
  client->close();
  EXPECT_EQ(client->queued_bytes(), 0u);
}

// ---- endpoints through a relay ----

// Catches the network layer's debug events while it lives.
class NetLogCapture {
 public:
  // Swaps the sinks of the logger that the whole network layer shares. The list of sinks has no
  // lock, so no other thread may log while this runs or while the destructor does.
  NetLogCapture() : log_(detail::net_log()), sinks_(log_.sinks()), level_(log_.level()) {
    log_.sinks() = {std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)};
    log_.set_level(spdlog::level::debug);
  }
  ~NetLogCapture() {
    // The old sinks must be back before text_ is destroyed, or the logger would go on writing to a
    // stream that is gone.
    log_.sinks() = sinks_;
    log_.set_level(level_);
  }
  std::string text() {
    log_.flush();
    return text_.str();
  }

 private:
  std::ostringstream text_;
  spdlog::logger& log_;
  std::vector<spdlog::sink_ptr> sinks_;
  spdlog::level::level_enum level_;
};

class RelayTest : public testing::EndpointTest {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // The process id and a random number keep test runs that go on at the same time out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("net_relay_test-" + std::to_string(::getpid()) + "-" + std::to_string(randombytes_random()));
    cert_ = testing::write_test_cert(dir_ / "relay", {"127.0.0.1"});
    ASSERT_TRUE(cert_.error.empty()) << cert_.error;
    log_.emplace();  // before any thread logs
    io_.start();
    start_relay(0);
  }
  void TearDown() override {
    // The clients are closed on the io context, not on the test thread. The handler uses the local
    // promise by reference, so the wait also keeps this frame alive until it has run.
    if (!flooders_.empty()) {
      std::promise<void> closed;
      asio::post(io_.context(), [&] {
        for (auto& c : flooders_) c->close();
        flooders_.clear();
        closed.set_value();
      });
      closed.get_future().wait();
    }
    // The order matters: endpoints close while their relay is still there, the relays stop while
    // the io thread can still run their handlers, and the log sinks are put back only when that
    // thread is finished and can no longer log.
    close_endpoints();
    if (relay_) relay_->stop();
    relay_.reset();
    for (auto& r : others_) r->stop();
    others_.clear();
    io_.finish();
    log_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Whether a TCP listener can bind 127.0.0.1:`port` now.
  static bool port_is_free(std::uint16_t port) {
    // Open and bind are synchronous, so this context is not run. The probe closes on return and
    // gives the port back.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    const boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
    probe.open(at.protocol(), ec);
    // Connections of the stopped relay that linger in TIME_WAIT would otherwise make the port look
    // taken. A socket still listening there makes the bind fail all the same.
    if (!ec) probe.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) probe.bind(at, ec);
    return !ec;
  }

  // A relay on loopback with the test certificate, and its URL.
  std::pair<std::shared_ptr<quorvane::relay::RelayServer>, RelayUrl> another_relay(std::uint16_t port = 0) {
    quorvane::relay::RelayServerOptions o;
    o.cert_file = cert_.cert_file;
    o.key_file = cert_.key_file;
    o.listen = "127.0.0.1";
    o.port = port;
    auto r = quorvane::relay::RelayServer::start(io_.get_executor(), o);
    EXPECT_TRUE(r.ok()) << r.error().text;
    // The caller gets a null relay and has to check for it; the failure is already recorded above.
    if (!r) return {};
    auto url = RelayUrl{"https://127.0.0.1:" + std::to_string((*r)->port()) + "/"};
    // TearDown stops what is in this list, so a test need not stop the relay itself.
    others_.push_back(*r);
    return {*r, url};
  }
  void start_relay(std::uint16_t port) {
    // A stopped relay lets go of its port on its own strand, a moment after stop():
    // a relay started again on that port tries until it is free.
    for (int attempt = 0; port != 0 && attempt < 100; ++attempt) {
      // Up to 100 tries 20 ms apart give the old relay about 2 s. After that the start is tried
      // anyway and reports the failure. Port 0 skips the loop, since the system then picks a free
      // port.
      if (port_is_free(port)) break;
      std::this_thread::sleep_for(20ms);
    }
    auto [r, url] = another_relay(port);
    if (!r) return;
    // another_relay() has just filed this relay under others_. It belongs in relay_ alone, or a
    // test that stops and resets relay_ would leave a second reference behind and TearDown would
    // stop the relay twice.
    others_.pop_back();
    relay_ = r;
    url_ = url;
  }

  // A test passes a seed to bring the same machine back or to run it twice; otherwise each call
  // makes a new machine. url_ is read at the time of the call, so a test that changes it first
  // moves its later endpoints to another relay.
  EndpointOptions options(std::array<std::uint8_t, 32> seed = random_seed()) {
    EndpointOptions o;
    o.secret_key = seed;
    o.alpns = {kAlpn};
    o.ipv4_address = "127.0.0.1";
    o.ipv6_address = "";
    o.relay.relays = {url_};
    o.relay.ca_file = cert_.cert_file;
    // Short delays, so that tests which restart a relay do not wait long for the clients to come
    // back.
    o.relay.shortest_retry = 50ms;
    o.relay.longest_retry = 1s;
    return o;
  }

  // Waits for the home relay, at most `limit`; whether it came.
  bool online(Endpoint e, std::chrono::milliseconds limit = 5s) {
    return run([](Endpoint e, std::chrono::milliseconds limit) -> asio::awaitable<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor, limit);
      // The operator finishes with whichever side completes first and cancels the other. Index 0
      // is wait_online(), index 1 the timer, so a timeout gives false.
      auto op = e.wait_online() || t.async_wait(asio::use_awaitable);
      auto r = co_await std::move(op);
      co_return r.index() == 0;
    }(e, limit));
  }

  // An endpoint that is online at the test relay.
  Endpoint bind_online() {
    auto e = bind(options());
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded and the
    // test goes on with an endpoint that is offline.
    EXPECT_TRUE(online(e));
    return e;
  }

  // The relay is the only address given, so a dial cannot take the direct path on loopback by
  // itself.
  EndpointAddress via_relay(const Endpoint& e) { return EndpointAddress{e.id(), {url_}}; }

  // Answers every stream of every connection with `answer`, and notes the ids that connected.
  void serve(Endpoint server, Bytes answer) {
    // The coroutines take what they need as parameters, which are copied into their frames.
    // Captures would live in these local lambdas, which are gone while the detached coroutines
    // still run.
    auto body = [](Endpoint server, Bytes answer,
                   std::shared_ptr<std::vector<MachineId>> seen) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      while (auto conn = co_await server.accept()) {
        // Noted when the connection is accepted, before any stream is served, so an empty list
        // shows that no handshake got through.
        seen->push_back(conn->remote_id());
        auto each = [](Connection c, Bytes answer) -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          for (;;) {
            auto s = co_await c.accept_stream();
            if (!s) co_return;
            auto reply = [](Stream s, Bytes answer) -> asio::awaitable<void> {
              auto req = co_await s.recv.read_to_end(1 << 20);
              if (!req) co_return;
              // An empty answer means echo: the request itself goes back.
              auto w = co_await s.send.write_all_and_finish(answer.empty() ? *req : answer);
              (void)w;
            };
            // Spawned, not awaited, so a slow request does not hold up the next stream of the same
            // connection.
            asio::co_spawn(ex, reply(std::move(*s), answer), asio::detached);
          }
        };
        asio::co_spawn(ex, each(*conn, answer), asio::detached);
      }
    };
    asio::co_spawn(io_.context(), body(server, std::move(answer), seen_), asio::detached);
  }

  static asio::awaitable<Result<Bytes>> exchange(Connection conn, Bytes request) {
    auto s = co_await conn.open_stream();
    if (!s) co_return s.error();
    // Finishing the stream is what ends the server's read_to_end(); without it the server would
    // wait for more and not reply.
    auto w = co_await s->send.write_all_and_finish(request);
    if (!w) co_return w.error();
    // 8 MiB leaves room for the 4 MiB answer of the first relay test, while the server reads
    // requests of at most 1 MiB.
    auto r = co_await s->recv.read_to_end(8 << 20);
    co_return r;
  }

  // The median round trip of a small request on `conn`.
  std::chrono::microseconds median_round_trip(Connection conn) {
    std::vector<std::chrono::microseconds> took;
    // The requests go one after another, so each time is a single round trip and not a share of a
    // busy queue.
    for (int i = 0; i < 200; ++i) {
      auto start = Clock::now();
      auto r = run(exchange(conn, bytes_of("ping")));
      took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
      if (!r.ok()) ADD_FAILURE() << r.error().text;
    }
    std::sort(took.begin(), took.end());
    // With 200 samples this is the one at index 100, the upper of the two middle ones. A few slow
    // rounds do not move it as they would an average.
    return took[took.size() / 2];
  }

  std::filesystem::path dir_;
  testing::TestCert cert_;
  // Optional, so that the capture can begin before the io thread starts and end after it has
  // finished, apart from the fixture's own lifetime.
  std::optional<NetLogCapture> log_;
  std::shared_ptr<quorvane::relay::RelayServer> relay_;  // the home relay of the endpoints the test binds
  RelayUrl url_;
  // Relays besides the home relay, which TearDown stops.
  std::vector<std::shared_ptr<quorvane::relay::RelayServer>> others_;
  // Shared with the detached accept loops, which hold their own reference.
  std::shared_ptr<std::vector<MachineId>> seen_ = std::make_shared<std::vector<MachineId>>();
  std::vector<std::shared_ptr<detail::RelayClient>> flooders_;  // on their own strand

  void flood_with_fresh_ids(const MachineId& victim, int count);

  // The address record the test relay holds for `id`, asked as any client would; none
  // when it holds none (or cannot be asked).
  std::optional<AddressRecord> record_at_relay(const MachineId& id) {
    // A raw client speaks the relay's frames directly with a key of its own, so the answer shows
    // what the relay holds and not what some endpoint remembers.
    testing::RawClient c;
    testing::Key key;
    if (!relay_ || !c.connect_tls(relay_->port(), cert_.cert_file)) return std::nullopt;
    auto verdict = c.authenticate(relay_->port(), key);
    if (!verdict || verdict->type != relay::FrameType::kAccepted) return std::nullopt;
    c.send(relay::FrameType::kLookup, Bytes(id.begin(), id.end()));
    auto answer = c.read_frame_of(relay::FrameType::kLookupAnswer, 2s);
    // The record starts after the first 32 bytes, so a payload no longer than that carries none.
    if (!answer || answer->payload.size() <= 32) return std::nullopt;
    auto r = read_address_record(std::span(answer->payload).subspan(32));
    if (!r) return std::nullopt;
    return *r;
  }
  // Waits until the relay holds a record of `id` newer than `after`, at most `limit`.
  std::optional<AddressRecord> wait_for_record(const MachineId& id, std::uint64_t after = 0,
                                               std::chrono::milliseconds limit = 5s) {
    // The relay is asked at least once, even with a limit of zero. A record counts only if its seq
    // is greater than `after`, so passing the seq of an old record waits for the one that replaces
    // it.
    const auto until = Clock::now() + limit;
    do {
      if (auto r = record_at_relay(id); r && r->seq > after) return r;
      std::this_thread::sleep_for(20ms);
    } while (Clock::now() < until);
    return std::nullopt;
  }
};

TEST_F(RelayTest, RequestsAndAFourMebibyteAnswerGoThroughTheRelay) {
  auto a = bind_online();
  auto b = bind_online();
  auto big = pattern(4 << 20);
  // With an empty answer b echoes; c below is a second server because its answer is fixed.
  serve(b, {});
  auto conn = run(a.connect(via_relay(b), kAlpn));  // the relay URL is the only address
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  EXPECT_EQ(conn->remote_id(), b.id());
  auto answer = run(exchange(*conn, bytes_of("hello")));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(*answer, bytes_of("hello"));
  ASSERT_EQ(seen_->size(), 1u);
  EXPECT_EQ(seen_->front(), a.id());  // the server sees the dialer's own key

  auto c = bind_online();
  serve(c, big);
  auto big_conn = run(a.connect(via_relay(c), kAlpn));
  ASSERT_TRUE(big_conn.ok()) << big_conn.error().text;
  auto big_answer = run(exchange(*big_conn, bytes_of("give")));
  ASSERT_TRUE(big_answer.ok()) << big_answer.error().text;
  EXPECT_EQ(*big_answer, big);
}

// Serving a connection must not use up or reset the online state, so both sides are asked again
// after a full exchange. The relay is still connected, hence the short limit.
TEST_F(RelayTest, AcceptingAConnectionLeavesTheMachineOnline) {
  auto a = bind_online();
  auto b = bind_online();
  serve(b, {});
  auto conn = run(a.connect(via_relay(b), kAlpn));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  ASSERT_TRUE(run(exchange(*conn, bytes_of("hello"))).ok());
  EXPECT_TRUE(online(b, 300ms));
  EXPECT_TRUE(online(a, 300ms));
}

TEST_F(RelayTest, TheRelayForwardsOnlyEncryptedPackets) {
  // A relay that keeps a copy of everything it forwards.
  struct Seen {
    std::mutex mu;
    std::string bytes;
  };
  auto seen = std::make_shared<Seen>();
  quorvane::relay::RelayServerOptions o;
  o.cert_file = cert_.cert_file;
  o.key_file = cert_.key_file;
  o.listen = "127.0.0.1";
  o.port = 0;
  // Called while the relay forwards, on the io side, whereas the test reads the copy on its own
  // thread, so both take the lock.
  o.on_forward = [seen](std::span<const std::uint8_t> packet) {
    std::lock_guard lock(seen->mu);
    seen->bytes.append(packet.begin(), packet.end());
  };
  auto tapped = quorvane::relay::RelayServer::start(io_.get_executor(), o);
  ASSERT_TRUE(tapped.ok()) << tapped.error().text;
  others_.push_back(*tapped);
  // Must come before the endpoints are bound: options() and via_relay() both read url_, and so
  // send all traffic of this test through the tapped relay.
  url_ = RelayUrl{"https://127.0.0.1:" + std::to_string((*tapped)->port()) + "/"};

  auto a = bind_online();
  auto b = bind_online();
  const std::string secret = "record text that only the two machines may read";
  std::string repeated;
  // 200 copies make 9,400 bytes, which fill several packets. One copy may be split between two
  // packets, but others lie whole in one, so plain text would be found by the search below.
  for (int i = 0; i < 200; ++i) repeated += secret;
  serve(b, bytes_of(repeated));
  auto conn = run(a.connect(via_relay(b), kAlpn));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto answer = run(exchange(*conn, bytes_of(secret)));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(*answer, bytes_of(repeated));

  std::lock_guard lock(seen->mu);
  // Without this lower bound the search below would also pass on a tap that saw nothing.
  EXPECT_GT(seen->bytes.size(), 2000u);  // at least the handshake went through it
  EXPECT_EQ(seen->bytes.find("only the two machines"), std::string::npos);
}

TEST_F(RelayTest, RoundTripThroughTheRelayAndDirect) {
  auto a = bind_online();
  auto b = bind_online();
  serve(b, {});
  auto relayed = run(a.connect(via_relay(b), kAlpn));
  ASSERT_TRUE(relayed.ok()) << relayed.error().text;
  auto direct_address = b.address();
  // With the relay gone from the address, the second dial has only the UDP addresses left.
  std::erase_if(direct_address.addresses,
                [](const TransportAddress& t) { return std::holds_alternative<RelayUrl>(t); });
  auto direct = run(a.connect(direct_address, kAlpn));
  ASSERT_TRUE(direct.ok()) << direct.error().text;
  auto through_relay = median_round_trip(*relayed);
  auto straight = median_round_trip(*direct);
  // The two times are printed and recorded but not compared, because they depend on the machine
  // and its load.
  std::cout << "median round trip of a small request on loopback: through the relay " << through_relay.count()
            << " us, direct " << straight.count() << " us\n";
  RecordProperty("relayed_us", static_cast<int>(through_relay.count()));
  RecordProperty("direct_us", static_cast<int>(straight.count()));
}

TEST_F(RelayTest, StatusNamesTheRelayOfARelayedConnectionAndTheAddressOfADirectOne) {
  auto a = bind_online();
  auto b = bind_online();
  serve(b, {});
  auto relayed = run(a.connect(via_relay(b), kAlpn));
  ASSERT_TRUE(relayed.ok()) << relayed.error().text;
  ASSERT_TRUE(run(exchange(*relayed, bytes_of("hello"))).ok());
  auto through = run(relayed->path_status());
  ASSERT_TRUE(through.ok()) << through.error().text;
  EXPECT_FALSE(through->direct);
  EXPECT_EQ(through->address, url_.url);
  EXPECT_TRUE(through->remote == b.id());

  auto direct_address = b.address();
  std::erase_if(direct_address.addresses,
                [](const TransportAddress& t) { return std::holds_alternative<RelayUrl>(t); });
  auto direct = run(a.connect(direct_address, kAlpn));
  ASSERT_TRUE(direct.ok()) << direct.error().text;
  auto all = run(a.status());
  // Both connections are still open, so status() lists two, exactly one of them direct. The loop
  // below looks for it, as no order is assumed.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const PathStatus& p) { return p.direct; }), 1);
  for (const auto& p : all) {
    if (p.direct) {
      EXPECT_TRUE(p.address.starts_with("127.0.0.1:")) << p.address;
    }
  }
}

TEST_F(RelayTest, DialThroughAnotherMachinesHomeRelayUsesAClientThatClosesWhenIdle) {
  // b is at home at this second relay alone and a at the first, so a has no client to b's relay
  // until it dials.
  auto [second, second_url] = another_relay();
  auto ao = options();
  // Short enough that the idle close falls well within the 5 s the test waits for it.
  ao.relay.foreign_idle = 400ms;
  auto a = bind(ao);
  auto bo = options();
  bo.relay.relays = {second_url};
  auto b = bind(bo);
  ASSERT_TRUE(online(a));
  ASSERT_TRUE(online(b));
  EXPECT_EQ(b.address().addresses.count(second_url), 1u);
  serve(b, {});
  auto conn = run(a.connect(EndpointAddress{b.id(), {second_url}}, kAlpn));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto answer = run(exchange(*conn, bytes_of("across")));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  // While the connection is open its packets can keep the client busy; the idle time can pass only
  // once it is closed.
  conn->close(0, {});
  // The log is the only sign the test has of a client that closes by itself, so the wording here
  // has to match the message.
  const std::string closed = "relay " + second_url.url + ": closed after carrying nothing";
  auto until = Clock::now() + 5s;
  while (log_->text().find(closed) == std::string::npos && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_NE(log_->text().find(closed), std::string::npos);
  EXPECT_TRUE(names_relay(a.address())) << "the home relay stays";
}

TEST_F(RelayTest, AMachineAnsweringWithAnotherKeyIsRefusedAsOnDirectPaths) {
  auto a = bind_online();
  // The impostor proves B's key to the relay, so the relay hands it B's packets, but its
  // QUIC endpoint holds another key.
  auto b_seed = random_seed();
  auto b_identity = std::make_shared<detail::RelayIdentity>();
  {
    std::array<std::uint8_t, 64> sk;
    // Derives B's public key as the id and its 64-byte secret, which is what the relay asks a
    // client to prove.
    crypto_sign_seed_keypair(b_identity->id.data(), sk.data(), b_seed.data());
    b_identity->secret = sk;
    // Clears the local copy of the secret; the identity keeps its own.
    sodium_memzero(sk.data(), sk.size());
  }
  auto o = options();
  // The endpoint must not make a relay client with its own key. The transport built below brings
  // one that uses B's identity, with settings taken from a second options() call where the relay
  // is still on.
  o.relay.enabled = false;
  auto settings = options().relay;
  auto impostor =
      Endpoint::bind(io_.get_executor(), o,
                     [settings, b_identity](const Endpoint::Strand& s) -> Result<std::unique_ptr<DatagramTransport>> {
                       auto udp = UdpTransport::bind(s, UdpBindOptions{"127.0.0.1", "", 0});
                       if (!udp) return udp.error();
                       return std::unique_ptr<DatagramTransport>(
                           std::make_unique<detail::RelayTransport>(s, std::move(*udp), settings, b_identity));
                     });
  ASSERT_TRUE(impostor.ok()) << impostor.error().text;
  endpoints_.push_back(*impostor);
  serve(*impostor, {});

  Result<Connection> dial = Error("not dialed");
  for (int i = 0; i < 50; ++i) {  // until the impostor is online at the relay
    dial = run(a.connect(EndpointAddress{b_identity->id, {url_}}, kAlpn));
    // Only "not connected to the relay" is worth another try, since the impostor may still be on
    // its way there. Any other result is the verdict the test is about. The tries end after 50,
    // about 5 s of waiting.
    if (dial.ok() || dial.error().text.find("not connected to the relay") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(dial.ok());
  EXPECT_NE(dial.error().text.find("another key"), std::string::npos) << dial.error().text;
  // The refusal has to come before the impostor's accept() hands out a connection.
  EXPECT_TRUE(seen_->empty());
}

TEST_F(RelayTest, DialingAMachineTheRelayDoesNotKnowFailsFast) {
  auto a = bind_online();
  // A fresh seed that no endpoint is bound with gives a valid public key which the relay has not
  // seen.
  auto absent = options().secret_key;
  MachineId nobody;
  std::array<std::uint8_t, 64> sk;
  crypto_sign_seed_keypair(nobody.data(), sk.data(), absent.data());
  auto start = Clock::now();
  auto dial = run(a.connect(EndpointAddress{nobody, {url_}}, kAlpn));
  auto took = Clock::now() - start;
  ASSERT_FALSE(dial.ok());
  EXPECT_NE(dial.error().text.find("is not connected to the relay " + url_.url), std::string::npos)
      << dial.error().text;
  // The relay's own answer has to end the dial; if it were lost, only the dial timeout would, and
  // this check would fail.
  EXPECT_LT(took, 2s) << "the dial timeout is 10 s";
}

TEST_F(RelayTest, ClientsComeBackAfterTheRelayRestartsOnTheSamePort) {
  auto a = bind_online();
  auto b = bind_online();
  serve(b, {});
  auto conn = run(a.connect(via_relay(b), kAlpn));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  ASSERT_TRUE(run(exchange(*conn, bytes_of("before"))).ok());

  // The port has to be read before the relay is gone, since the new one must listen where the
  // clients keep trying.
  auto port = relay_->port();
  relay_->stop();
  relay_.reset();
  // The client notices the closed connection a moment later, so the test polls until a is offline
  // before it checks that it stays so.
  auto until = Clock::now() + 5s;
  while (online(a, 10ms) && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(online(a, 300ms)) << "wait_online waits while the home relay is away";
  EXPECT_TRUE(names_relay(a.address())) << "the home relay stays in the address while it reconnects";

  start_relay(port);
  EXPECT_TRUE(online(a));
  EXPECT_TRUE(online(b));
  // This is the connection made before the restart. Its QUIC state lives in the two endpoints, so
  // it carries on once both are back at the relay and before it times out.
  auto after = run(exchange(*conn, bytes_of("after")));
  ASSERT_TRUE(after.ok()) << after.error().text;
  EXPECT_EQ(*after, bytes_of("after"));
  auto fresh = run(a.connect(via_relay(b), kAlpn));
  ASSERT_TRUE(fresh.ok()) << fresh.error().text;
  ASSERT_TRUE(run(exchange(*fresh, bytes_of("fresh"))).ok());
}

TEST_F(RelayTest, EachMachinePublishesItsRecordAndARestartedRelayGetsItBack) {
  auto b = bind_online();
  auto first = wait_for_record(b.id());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->home_relay, url_.url);
  // 3,000 s leaves ten minutes of slack below the hour.
  EXPECT_GT(first->expiry, static_cast<std::uint64_t>(std::time(nullptr)) + 3000) << "records live an hour";
  // The record names the direct address a ticket would.
  auto direct = b.address();
  for (const auto& a : first->direct) EXPECT_TRUE(direct.addresses.contains(TransportAddress(a))) << detail::to_string(a);
  // The loop above would pass on an empty list, so the record must also name at least one direct
  // address.
  EXPECT_FALSE(first->direct.empty());

  auto port = relay_->port();
  relay_->stop();
  relay_.reset();
  start_relay(port);
  // The new relay starts with an empty directory (the machine may already have come
  // back and published by the time it could be asked): what it holds was published to it.
  ASSERT_TRUE(online(b, 10s));
  auto again = wait_for_record(b.id());
  ASSERT_TRUE(again) << "the machine publishes again when the relay accepts it";
  // Equal is allowed: the machine may publish the same record again instead of a newer one.
  EXPECT_GE(again->seq, first->seq);
  EXPECT_EQ(again->direct, first->direct);
}

TEST_F(RelayTest, AMachineIsReachedByItsIdAloneOnceItHasPublished) {
  auto a = bind_online();
  auto b = bind_online();
  serve(b, {});
  // A working address makes no lookup.
  auto plain = run(a.connect(via_relay(b), kAlpn));
  ASSERT_TRUE(plain.ok()) << plain.error().text;
  EXPECT_EQ(log_->text().find("looking it up"), std::string::npos);
  // There is one connection at this point, so front() is the one just made.
  EXPECT_FALSE(run(a.status()).front().by_lookup);
  // Closed so that it does not stand in front of the looked-up connection when status() is read
  // again below.
  plain->close(0, {});

  // The lookup can only find what the relay already holds, and publishing happens some time after
  // the machine is online.
  ASSERT_TRUE(wait_for_record(b.id()));
  // No address at all, so the dial has nothing to try until the lookup answers.
  auto conn = run(a.connect(EndpointAddress{b.id(), {}}, kAlpn));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  auto answer = run(exchange(*conn, bytes_of("by id")));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(*answer, bytes_of("by id"));
  const auto log = log_->text();
  EXPECT_NE(log.find("lookup of " + hex_lower(b.id()) + ": found at " + url_.url), std::string::npos) << log;
  auto status = run(a.status());
  ASSERT_FALSE(status.empty());
  EXPECT_TRUE(status.front().by_lookup);
  EXPECT_GE(status.front().record_age_s, 0.0);
  EXPECT_LT(status.front().record_age_s, 60.0);

  // A machine that never published is not found, and the dial says why.
  MachineId never{};
  auto seed = random_seed();
  std::array<std::uint8_t, 64> sk{};
  crypto_sign_seed_keypair(never.data(), sk.data(), seed.data());
  auto none = run(a.connect(EndpointAddress{never, {}}, kAlpn));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text, "the other machine has no address this machine can reach");
  EXPECT_NE(log_->text().find("lookup of " + hex_lower(never) + ": not found"), std::string::npos);
}

TEST_F(RelayTest, AMachineThatRestartedOnAnotherPortIsFoundWithItsOldAddress) {
  const auto seed = random_seed();
  auto b = bind(options(seed));
  ASSERT_TRUE(online(b));
  auto old_record = wait_for_record(b.id());
  ASSERT_TRUE(old_record);
  // The old ticket of b names only its direct address.
  EndpointAddress old_address{b.id(), {}};
  for (const auto& d : old_record->direct) old_address.addresses.insert(d);
  // Closed before the same key is bound again, so the two endpoints do not compete for the place
  // at the relay.
  run(b.close());

  auto b2 = bind(options(seed));
  ASSERT_TRUE(online(b2));
  // The relay may still hold the record of the closed endpoint. Asking for a newer seq keeps that
  // one from being taken for the new one.
  auto fresh = wait_for_record(b2.id(), old_record->seq);
  ASSERT_TRUE(fresh);
  // If both had the same port, the old address would simply work and the lookup would not be
  // tested.
  ASSERT_NE(fresh->direct, old_record->direct) << "the new endpoint has another port";
  serve(b2, {});
  auto a = bind_online();
  const auto start = Clock::now();
  // The old address is dead, so the dial succeeds only if the lookup finds the new record. a is
  // bound late and has no earlier path to b2.
  auto conn = run(a.connect(old_address, kAlpn));
  ASSERT_TRUE(conn.ok()) << conn.error().text;
  std::cout << "reached the moved machine in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() << " ms\n";
  auto answer = run(exchange(*conn, bytes_of("found again")));
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_TRUE(run(a.status()).front().by_lookup);
}

TEST_F(RelayTest, AClientReplacedByAnotherProcessWithItsKeyHoldsOffLongest) {
  auto seed = random_seed();
  auto o = options(seed);
  // The hold-off goes to this longest delay and jitter takes away at most half, so the wait is
  // between 2 s and 4 s.
  o.relay.longest_retry = 4s;
  auto first = bind(o);
  ASSERT_TRUE(online(first));
  auto second = bind(o);  // the same key in a second process: the relay keeps the newer one
  ASSERT_TRUE(online(second));
  const std::string replaced = "replaced by a newer connection; connecting again in ";
  auto until = Clock::now() + 5s;
  while (log_->text().find(replaced) == std::string::npos && Clock::now() < until) std::this_thread::sleep_for(10ms);
  auto text = log_->text();
  auto at = text.find(replaced);
  ASSERT_NE(at, std::string::npos) << text;
  // The rest of the line after the phrase, a number and its unit.
  auto delay = text.substr(at + replaced.size(), text.find('\n', at) - at - replaced.size());
  // The unit decides the factor: "2500 ms" becomes 2500 * 0.001 = 2.5, while "3 s" stays 3.
  EXPECT_GE(std::stod(delay.substr(0, delay.find(' '))) * (delay.find(" ms") != std::string::npos ? 0.001 : 1.0), 2.0)
      << "waits from half the longest delay: " << delay;
  // 1 s is less than the shortest possible hold-off of 2 s, so the first client must not have come
  // back and pushed the second one out.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(online(second, 10ms)) << "the newer connection is left alone meanwhile";
}

TEST_F(RelayTest, ARelayWhoseCertificateIsNotVouchedForIsNeverUsed) {
  auto other = testing::write_test_cert(dir_ / "other", {"127.0.0.1"});
  ASSERT_TRUE(other.error.empty()) << other.error;
  struct Case {
    std::string name;
    RelayUrl url;
    std::string ca_file;
  };
  const std::string port = std::to_string(relay_->port());
  // Both cases reach the same running relay. The first trusts another certificate, and the second
  // trusts the right one but asks for a name that is not in it.
  for (const auto& c : std::vector<Case>{
           {"a bundle that does not hold the relay's certificate", url_, other.cert_file},
           {"a host name the certificate does not name", RelayUrl{"https://localhost:" + port + "/"}, cert_.cert_file},
       }) {
    auto o = options();
    o.relay.relays = {c.url};
    o.relay.ca_file = c.ca_file;
    auto e = bind(o);
    EXPECT_FALSE(online(e, 1500ms)) << c.name;
    // An endpoint that did not get online must not advertise the relay, or others would dial it
    // there in vain.
    EXPECT_FALSE(names_relay(e.address())) << c.name;
  }
  auto text = log_->text();
  // Being offline could have many causes; the log has to show that the certificate was the reason
  // in each case.
  EXPECT_NE(text.find("127.0.0.1:" + port + "/: the relay's certificate is not accepted"), std::string::npos) << text;
  EXPECT_NE(text.find("localhost:" + port + "/: the relay's certificate is not accepted"), std::string::npos) << text;
}

TEST_F(RelayTest, ASilentRelayIsGivenUpWithinTheHandshakeTimeAndTriedAgain) {
  // Takes TCP connections and never says a word.
  asio::ip::tcp::acceptor silent(io_.context(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The accepted sockets are kept open. If they were dropped, the client would see the connection
  // close instead of silence and its handshake time would not be tested.
  auto held = std::make_shared<std::vector<asio::ip::tcp::socket>>();
  // The handler calls `take` again to accept the next connection and holds it by reference, so the
  // acceptor has to be closed before this function returns.
  std::function<void()> take = [&] {
    silent.async_accept([&, held](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held->push_back(std::move(s));
      take();
    });
  };
  asio::post(io_.context(), take);
  auto o = options();
  o.relay.relays = {RelayUrl{"https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/"}};
  o.relay.handshake_timeout = 200ms;
  auto e = bind(o);
  // One second has room for several attempts of 200 ms with the short pauses between them, so the
  // message should be logged at least twice.
  EXPECT_FALSE(online(e, 1s));
  run(e.close());
  auto text = log_->text();
  auto first = text.find("the relay was not reached within 200 ms");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find("the relay was not reached within 200 ms", first + 1), std::string::npos) << "tried again";
  std::promise<void> closed;  // the acceptor and its sockets go on the thread that uses them
  asio::post(io_.context(), [&] {
    silent.close();
    held->clear();
    closed.set_value();
  });
  closed.get_future().wait();
}

// Relay clients with fresh keys that each send `victim` one datagram that is not QUIC, as
// a relay (or its clients) making up source ids would; each is online before it sends.
// Returns once every datagram is handed to the relay; the clients close with the test.
void RelayTest::flood_with_fresh_ids(const MachineId& victim, int count) {
  auto trust = detail::RelayTrust::load(cert_.cert_file);
  ASSERT_TRUE(trust.ok()) << trust.error().text;
  auto strand = asio::make_strand(io_.get_executor());
  auto online_count = std::make_shared<std::atomic<int>>(0);
  std::promise<void> made;
  // The clients are made and started on their strand. The handler uses locals of this function by
  // reference, which holds only because the function waits for `made`.
  asio::post(strand, [&, strand] {
    for (int i = 0; i < count; ++i) {
      auto identity = std::make_shared<detail::RelayIdentity>();
      std::array<std::uint8_t, 64> sk;
      auto seed = random_seed();
      crypto_sign_seed_keypair(identity->id.data(), sk.data(), seed.data());
      identity->secret = sk;
      detail::RelayClient::Events events;
      // The counter is shared, not captured by reference, because these events can still come
      // after this function has returned.
      events.online = [online_count](bool on) {
        if (on) ++*online_count;
      };
      auto c = detail::RelayClient::create(strand, url_, options().relay, identity, *trust, "", std::move(events));
      c->start();
      flooders_.push_back(c);
    }
    made.set_value();
  });
  made.get_future().wait();
  auto until = Clock::now() + 10s;
  while (*online_count < count && Clock::now() < until) std::this_thread::sleep_for(10ms);
  // A failure here leaves only this function; the calling test goes on.
  ASSERT_EQ(*online_count, count);
  std::promise<void> sent;
  asio::post(strand, [&] {
    Bytes junk(1'200, 0x5a);
    for (auto& c : flooders_) c->send(victim, junk);
    sent.set_value();
  });
  sent.get_future().wait();
  std::this_thread::sleep_for(300ms);  // the relay forwards them to the victim
}

TEST_F(RelayTest, AFloodOfMadeUpRelayIdsCutsNoMachineOff) {
  auto vo = options();
  // 8 and 4 places are 12 in all, so the 20 ids of the flood cannot all be kept and something has
  // to give way.
  vo.relay.max_relayed_machines = 8;
  vo.relay.max_unconfirmed_relayed_machines = 4;
  auto victim = bind(vo);
  ASSERT_TRUE(online(victim));
  serve(victim, {});
  // This machine completes its handshake before the flood, so its place must survive it.
  auto known = bind_online();
  auto before = run(known.connect(via_relay(victim), kAlpn));
  ASSERT_TRUE(before.ok()) << before.error().text;
  ASSERT_TRUE(run(exchange(*before, bytes_of("first"))).ok());

  flood_with_fresh_ids(victim.id(), 20);  // more ids than both tables hold

  auto still = run(exchange(*before, bytes_of("still there")));
  ASSERT_TRUE(still.ok()) << "a machine that completed a handshake keeps its address: " << still.error().text;
  EXPECT_EQ(*still, bytes_of("still there"));
  // These machines come after the flood, when the places for unconfirmed ids have been filled, so
  // a newcomer must still get one. The dial timeout of 3 s makes a lost place show quickly.
  for (int i = 0; i < 3; ++i) {  // new machines still reach the victim through the relay
    auto o = options();
    o.dial_timeout = 3s;
    auto fresh = bind(o);
    ASSERT_TRUE(online(fresh));
    auto conn = run(fresh.connect(via_relay(victim), kAlpn));
    ASSERT_TRUE(conn.ok()) << "fresh machine " << i << ": " << conn.error().text;
    auto answer = run(exchange(*conn, bytes_of("new")));
    ASSERT_TRUE(answer.ok()) << answer.error().text;
  }
}

// Counts the lines of the captured log that contain `what`.
std::size_t count_of(const std::string& text, const std::string& what) {
  // Counts occurrences, so a line holding the text twice counts twice. The search goes on one
  // character further, so overlapping matches count as well.
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(RelayTest, AnAddressNamingManyRelaysOpensAFewClientsAndTheirNumberIsBounded) {
  auto o = options();
  // None of the dials below can succeed, so each one costs its whole timeout.
  o.dial_timeout = 300ms;
  o.relay.max_relays_per_dial = 4;
  o.relay.max_foreign_relays = 6;
  auto a = bind(o);
  ASSERT_TRUE(online(a));
  // Relays nobody listens at: each client only tries to connect, again and again.
  auto relay_url = [](int i) { return RelayUrl{"https://127.0.0.1:1/r" + std::to_string(i)}; };
  EndpointAddress many{a.id(), {}};
  auto nobody = random_seed();
  std::array<std::uint8_t, 64> sk;
  crypto_sign_seed_keypair(many.id.data(), sk.data(), nobody.data());
  for (int i = 0; i < 200; ++i) many.addresses.insert(relay_url(i));
  EXPECT_FALSE(run(a.connect(many, kAlpn)).ok());
  const std::string connecting = "connecting (for a dial)";
  // 200 relays are named, but max_relays_per_dial lets one dial open only 4.
  EXPECT_EQ(count_of(log_->text(), connecting), 4u) << "a single address uses a few relays";

  for (int d = 0; d < 4; ++d) {  // four addresses with four relays of their own each
    EndpointAddress other{many.id, {}};
    // The numbers run from 10,000 to 10,015 and do not meet the 0 to 199 used above, so no dial
    // can reuse a client and each has to open 4 new ones.
    for (int i = 0; i < 4; ++i) other.addresses.insert(relay_url(10'000 + d * 4 + i));
    EXPECT_FALSE(run(a.connect(other, kAlpn)).ok());
  }
  auto text = log_->text();
  const auto opened = count_of(text, connecting);
  const auto closed = count_of(text, "closed to make room for a client");
  // 4 from the first dial and 4 * 4 from the others.
  EXPECT_EQ(opened, 20u);
  // With 20 opened and room for 6, 14 must have been closed, so the difference is what is still
  // open.
  EXPECT_EQ(opened - closed, 6u) << "clients to relays other than the home relay are bounded";
  EXPECT_TRUE(names_relay(a.address())) << "the home relay stays";
}

TEST_F(RelayTest, WaitOnlineReturnsAtOnceWithoutRelays) {
  struct Case {
    std::string name;
    bool enabled;
    std::vector<RelayUrl> relays;
  };
  // The first case still lists a relay, so it shows that the switch wins over the list. In both
  // there is nothing to wait for, and waiting would hold up the caller for good.
  for (const auto& c : std::vector<Case>{{"relays off", false, {url_}}, {"relays on, none named", true, {}}}) {
    auto o = options();
    o.relay.enabled = c.enabled;
    o.relay.relays = c.relays;
    auto e = bind(o);
    auto start = Clock::now();
    EXPECT_TRUE(online(e)) << c.name;
    EXPECT_LT(Clock::now() - start, 100ms) << c.name;
    EXPECT_FALSE(names_relay(e.address())) << c.name;
  }
  auto e = bind_online();
  EXPECT_EQ(e.address().addresses.count(url_), 1u) << "the home relay is named once online";
}

}  // namespace
}  // namespace quorvane::net
