// A vesk as another machine meets it: a raw peer in the test process speaks the request
// protocol to a real vesk process, including what a well-behaved vesk never sends.
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sodium.h>

#include "endpoint/bind_endpoint.h"
#include "endpoint/ticket.h"
#include "identity/key.h"
#include "net/endpoint.h"
#include "request/send.h"
#include "request/serve.h"
#include "vesk_process.h"

namespace quorvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Value;
using quorvane::testing::VeskProcess;
using namespace std::chrono_literals;

std::array<std::uint8_t, 32> random_seed() {
  std::array<std::uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  return seed;
}

class RawPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    char tmpl[] = "/tmp/vesk-peer-XXXXXX";
    dir_ = mkdtemp(tmpl);
    vesk_ = std::make_unique<VeskProcess>(std::vector<std::string>{(dir_ / "b").string()},
                                          std::map<std::string, std::string>{{"QUORVANE_VESK_RELAY", "0"}});
    ready_ = vesk_->read_json();
    auto address = read_ticket(ready_["ticket"].get<std::string>());
    ASSERT_TRUE(address.ok());
    target_ = *address;
    runner_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    for (auto& e : endpoints_) run(e.close());
    work_.reset();
    runner_.join();
    vesk_.reset();
    fs::remove_all(dir_);
  }

  // Runs `op` on the test's runtime and returns its outcome.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> { promise.set_value(co_await std::move(op)); }, asio::detached);
    return future.get();
  }
  void run(asio::awaitable<void> op) {
    std::promise<void> promise;
    auto future = promise.get_future();
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await std::move(op);
      promise.set_value();
    }, asio::detached);
    future.get();
  }

  // A machine of the test's with its own key, connected to the vesk on `alpn`.
  net::Connection connect(const MachineKey& key, const std::string& alpn = kRequestAlpn) {
    net::EndpointOptions options;
    std::copy(key.seed().begin(), key.seed().end(), options.secret_key.begin());
    options.alpns = {kRequestAlpn, kFeedAlpn};
    options.ipv4_address = "127.0.0.1";
    options.ipv6_address = "";
    auto endpoint = net::Endpoint::bind(io_.get_executor(), options);
    EXPECT_TRUE(endpoint.ok());
    endpoints_.push_back(*endpoint);
    auto connection = run(endpoints_.back().connect(target_, alpn));
    EXPECT_TRUE(connection.ok()) << connection.error().text;
    return *connection;
  }

  // Opens a stream, writes `request` and finishes; the stream, for reading the answer.
  net::Stream open(net::Connection& connection, const std::string& request) {
    auto stream = run(connection.open_stream());
    EXPECT_TRUE(stream.ok());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.data());
    EXPECT_TRUE(run(stream->send.write_all({bytes, request.size()})).ok());
    EXPECT_TRUE(run(stream->send.finish()).ok());
    return std::move(*stream);
  }

  std::string answer(net::Stream& stream) {
    auto bytes = run(stream.recv.read_to_end(1 << 22));
    if (!bytes) return "<" + bytes.error().text + ">";
    return std::string(bytes->begin(), bytes->end());
  }

  fs::path dir_;
  std::unique_ptr<VeskProcess> vesk_;
  Value ready_;
  net::EndpointAddress target_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread runner_;
  std::vector<net::Endpoint> endpoints_;
};

TEST_F(RawPeer, AFrameSignedByAnotherKeyThanTheConnectionsIsRefused) {
  const MachineKey peer(random_seed()), other(random_seed());
  auto connection = connect(peer);
  auto stream = open(connection, build_frame(other, 1));
  EXPECT_EQ(answer(stream), R"({"ok":false,"text":"the vesk could not take that: Signature"})");
  for (const char* bad : {"not json", R"({"body":"1"})", R"({"body":1,"sig":"00"})"}) {
    auto s = open(connection, bad);
    EXPECT_EQ(answer(s), R"({"ok":false,"text":"the vesk could not take that: JSON"})") << bad;
  }
  auto odd = open(connection, R"({"body":"1","sig":"abc"})");
  EXPECT_EQ(answer(odd), R"({"ok":false,"text":"the vesk could not take that: Hex"})");
  EXPECT_EQ(vesk_->read_line(300ms), std::nullopt) << "the core never hears of them";

  // The same frame signed by the connection's own key reaches the core.
  auto good = open(connection, build_frame(peer, 1));
  const Value request = vesk_->read_json();
  EXPECT_EQ(request["from"], peer.id_text());
  vesk_->write_line(json::write(Value{{"id", request["id"]}, {"result", "thanks"}}));
  EXPECT_EQ(answer(good), "\"thanks\"");
}

TEST_F(RawPeer, A33rdStreamInFlightIsRefusedWhileOtherMachinesAreServed) {
  const MachineKey peer(random_seed()), third(random_seed());
  auto requests = connect(peer);
  auto polls = connect(peer, kFeedAlpn);
  std::vector<net::Stream> in_flight;
  std::vector<std::string> asks;
  for (int i = 0; i < 32; ++i) {
    in_flight.push_back(open(requests, build_frame(peer, i)));
    asks.push_back(vesk_->read_json()["id"].get<std::string>());
  }
  auto refused = open(requests, build_frame(peer, 32));
  EXPECT_EQ(answer(refused), kTooManyRequests);
  EXPECT_EQ(std::string(kTooManyRequests).size(), 85u);
  auto refused_poll = open(polls, R"({"m":"","have":{},"wait":0})");
  EXPECT_EQ(answer(refused_poll), kTooManyPolls);
  EXPECT_EQ(std::string(kTooManyPolls).size(), 73u);

  // Another machine is not held up by the first one's streams.
  auto other = connect(third);
  auto served = open(other, build_frame(third, "x"));
  const Value request = vesk_->read_json();
  EXPECT_EQ(request["from"], third.id_text());
  vesk_->write_line(json::write(Value{{"id", request["id"]}, {"result", 1}}));
  EXPECT_EQ(answer(served), "1");

  // One answered stream frees one slot.
  vesk_->write_line(json::write(Value{{"id", asks[0]}, {"result", 0}}));
  EXPECT_EQ(answer(in_flight[0]), "0");
  auto next = open(requests, build_frame(peer, 33));
  EXPECT_EQ(vesk_->read_json()["op"], "request");
}

}  // namespace
}  // namespace quorvane
