// The QUIC endpoint between two endpoints of one process, over loopback only.
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

#include "net/endpoint.h"
#include "net/udp_transport.h"

namespace quorvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kRequestAlpn = "quorvane/2";
constexpr const char* kFeedAlpn = "quorvane/feed/1";
constexpr std::size_t kLimit = 1 << 20;

std::array<std::uint8_t, 32> random_seed() {
  std::array<std::uint8_t, 32> s;
  randombytes_buf(s.data(), s.size());
  return s;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A transport over the loopback UDP sockets that a test can cut, as if the machine
// behind it vanished: nothing is sent or delivered any more.
class CuttableTransport final : public DatagramTransport, private DatagramSink {
 public:
  explicit CuttableTransport(std::unique_ptr<UdpTransport> inner, std::shared_ptr<std::atomic<bool>> cut)
      : inner_(std::move(inner)), cut_(std::move(cut)) {}
  void start(DatagramSink& sink) override {
    sink_ = &sink;
    inner_->start(*this);
  }
  SendResult send(const SocketAddress& remote, std::span<const std::uint8_t> data) override {
    if (*cut_) {
      inner_->close();  // frees the port for a restarted endpoint
      return SendResult::kSent;
    }
    return inner_->send(remote, data);
  }
  std::vector<SocketAddress> local_addresses() const override { return inner_->local_addresses(); }
  void close() override { inner_->close(); }

 private:
  void on_datagram(const SocketAddress& l, const SocketAddress& r, std::span<const std::uint8_t> d) override {
    if (!*cut_) sink_->on_datagram(l, r, d);
  }
  void on_batch_end() override { sink_->on_batch_end(); }
  void on_writable() override { sink_->on_writable(); }

  std::unique_ptr<UdpTransport> inner_;
  std::shared_ptr<std::atomic<bool>> cut_;
  DatagramSink* sink_ = nullptr;
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    for (auto& e : endpoints_) run(e.close());
    endpoints_.clear();
    guard_.reset();
    runner_.join();
  }

  EndpointOptions options(std::array<std::uint8_t, 32> seed = random_seed()) {
    EndpointOptions o;
    o.secret_key = seed;
    o.alpns = {kRequestAlpn, kFeedAlpn};
    o.ipv4_address = "127.0.0.1";
    o.ipv6_address = "::1";
    return o;
  }

  Endpoint bind(EndpointOptions o) {
    auto e = Endpoint::bind(io_.get_executor(), std::move(o));
    EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().text);
    endpoints_.push_back(*e);
    return *e;
  }
  Endpoint bind() { return bind(options()); }

  // An endpoint whose traffic stops when *cut becomes true.
  Endpoint bind_cuttable(EndpointOptions o, std::shared_ptr<std::atomic<bool>> cut) {
    UdpBindOptions udp{o.ipv4_address, o.ipv6_address, o.port};
    auto e = Endpoint::bind(io_.get_executor(), std::move(o),
                            [udp, cut](const Endpoint::Strand& s) -> Result<std::unique_ptr<DatagramTransport>> {
                              auto t = UdpTransport::bind(s, udp);
                              if (!t) return t.error();
                              return std::unique_ptr<DatagramTransport>(
                                  std::make_unique<CuttableTransport>(std::move(*t), cut));
                            });
    EXPECT_TRUE(e.ok());
    return *e;
  }

  // Runs `op` on the io_context and returns its value; a test that hangs aborts.
  template <class T>
  T run(asio::awaitable<T> op, std::chrono::seconds limit = 30s) {
    auto wrapped = [](asio::awaitable<T> o) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(o); };
    auto f = asio::co_spawn(io_, wrapped(std::move(op)), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish in time";
      std::abort();
    }
    return std::move(*f.get());
  }
  void run(asio::awaitable<void> op, std::chrono::seconds limit = 30s) {
    auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not finish in time";
      std::abort();
    }
    f.get();
  }

  // Serves every stream of every connection `server` accepts: reads the request and
  // answers with `answer(request)`. (Awaitables are made before they are awaited: GCC 12
  // mishandles temporaries inside a co_await expression.)
  using Answer = std::function<Bytes(const Bytes&)>;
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
      if (!s) co_return;
      asio::co_spawn(ex, serve_stream(std::move(*s), answer, limit), asio::detached);
    }
  }
  static asio::awaitable<void> serve_endpoint(Endpoint server, Answer answer, std::size_t limit) {
    auto ex = co_await asio::this_coro::executor;
    while (auto conn = co_await server.accept()) {
      asio::co_spawn(ex, serve_connection(*conn, answer, limit), asio::detached);
    }
  }
  void serve(Endpoint server, Answer answer, std::size_t limit = kLimit) {
    asio::co_spawn(io_, serve_endpoint(server, std::move(answer), limit), asio::detached);
  }

  static asio::awaitable<Result<Bytes>> exchange(Connection conn, Bytes request, std::size_t limit = 8 << 20) {
    auto s = co_await conn.open_stream();
    if (!s) co_return s.error();
    auto w = co_await s->send.write_all(request);
    if (!w) co_return w.error();
    auto f = co_await s->send.finish();
    if (!f) co_return f.error();
    auto r = co_await s->recv.read_to_end(limit);
    co_return r;
  }

  static Bytes echo(const Bytes& b) { return b; }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  std::thread runner_;
  std::vector<Endpoint> endpoints_;
};

TEST_F(NetTest, OwnAddressNamesTheBoundLoopbackAddresses) {
  auto e = bind();
  auto a = e.address();
  EXPECT_EQ(a.id, e.id());
  ASSERT_FALSE(a.addresses.empty());
  for (const auto& t : a.addresses) {
    const auto& s = std::get<SocketAddress>(t);
    EXPECT_NE(s.port, 0);
  }
}

TEST_F(NetTest, HandshakeBothWaysAuthenticatesBothMachines) {
  auto a = bind();
  auto b = bind();
  for (auto [client, server] : {std::pair{a, b}, std::pair{b, a}}) {
    auto dial = run(client.connect(server.address(), kRequestAlpn));
    ASSERT_TRUE(dial.ok()) << dial.error().text;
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

}  // namespace
}  // namespace quorvane::net
