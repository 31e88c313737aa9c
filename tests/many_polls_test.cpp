// A machine that follows many quorvanes of this vesk with one held poll each, as every
// follower did before followers took turns: the vesk holds only some of them, answers the
// others at once, and that machine's requests are still served.
#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/within.h"
#include "channel/core_channel.h"
#include "feed/messages.h"
#include "identity/key.h"
#include "incoming.h"
#include "net/endpoint.h"
#include "request/frame.h"
#include "support/io_thread.h"
#include "support/test_bytes.h"
#include "vesk.h"

namespace quorvane {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Value;
using namespace std::chrono_literals;
using quorvane::testing::random_seed;

// A vesk in this process, on loopback, with an empty store and the default limits. Its core lets every machine
// read every quorvane and answers every request with "pong".
class ManyPolls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    char tmpl[] = "/tmp/vesk-many-polls-XXXXXX";
    home_ = mkdtemp(tmpl);
    io_.start();
    auto store = open_store(home_);
    ASSERT_TRUE(store.ok()) << store.error().text;
    auto peers = std::make_shared<Peers>(io_.get_executor(), MachineKey(random_seed()), bind(random_seed()), out_);
    vesk_ = std::make_shared<Vesk>(Vesk{peers, std::make_shared<Requests>(Requests{peers, {}}),
                                        std::make_shared<Feeds>(peers, io_.get_executor(), std::move(*store), settings())});
    asio::co_spawn(io_.context(), accept_loop(vesk_), asio::detached);
    core_ = std::thread([this] {
      std::string lines;
      while (out_.take_all(lines)) {
        for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
          auto line = json::read(std::string_view(lines).substr(at, end - at));
          if (!line || !line->contains("id")) continue;
          const std::string id = (*line)["id"].get<std::string>();
          const bool poll = (*line)["body"].get<std::string>().find("feed.allow") != std::string::npos;
          vesk_->peers->asks.deliver(id, Value{{"id", id}, {"result", poll ? Value{{"ok", true}} : Value("pong")}});
        }
      }
    });
  }
  void TearDown() override {
    out_.close();
    core_.join();
    for (auto& e : endpoints_) io_.run(e.close());
    io_.finish();
    fs::remove_all(home_);
  }

  // Held polls are held for 6 s at most, so that the test ends soon after them.
  static FeedSettings settings() {
    FeedSettings s;
    s.max_wait = 6.0;
    return s;
  }

  net::Endpoint bind(const std::array<std::uint8_t, 32>& seed) {
    net::EndpointOptions options;
    std::copy(seed.begin(), seed.end(), options.secret_key.begin());
    options.alpns = {kRequestAlpn, kFeedAlpn};
    options.ipv4_address = "127.0.0.1";
    options.ipv6_address = "";
    auto endpoint = net::Endpoint::bind(io_.get_executor(), options);
    EXPECT_TRUE(endpoint.ok());
    endpoints_.push_back(*endpoint);
    return *endpoint;
  }

  net::Stream send(net::Connection& connection, const std::string& message) {
    auto stream = io_.run(connection.open_stream());
    EXPECT_TRUE(stream.ok());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    EXPECT_TRUE(io_.run(stream->send.write_all_and_finish({bytes, message.size()})).ok());
    return std::move(*stream);
  }

  // The answer on `stream` if it comes within `limit`; nullopt if not.
  std::optional<std::string> answer(net::Stream& stream, std::chrono::milliseconds limit) {
    auto read = io_.run(within(limit, stream.recv.read_to_end(1 << 20)));
    if (!read.value || !read.value->ok()) return std::nullopt;
    return std::string((*read.value)->begin(), (*read.value)->end());
  }

  fs::path home_;
  quorvane::testing::IoThread io_;
  OutQueue out_;
  std::vector<net::Endpoint> endpoints_;
  std::shared_ptr<Vesk> vesk_;
  std::thread core_;
};

TEST_F(ManyPolls, PollsPastTheHeldOnesAreAnsweredAtOnceAndRequestsStillPass) {
  const auto seed = random_seed();
  const MachineKey follower(seed);
  auto endpoint = bind(seed);
  auto feed = io_.run(endpoint.connect(vesk_->peers->endpoint.address(), kFeedAlpn));
  ASSERT_TRUE(feed.ok()) << feed.error().text;
  auto poll = [](int i) { return R"({"have":{},"m":"room-)" + std::to_string(i) + R"(","wait":25.0})"; };

  const std::uint32_t held = FeedSettings{}.max_held_per_machine;
  std::vector<net::Stream> waiting;
  for (std::uint32_t i = 0; i < held; ++i) waiting.push_back(send(*feed, poll(i)));
  while (vesk_->feeds->held_polls.held(follower.id_text()) < held) std::this_thread::sleep_for(10ms);

  // 40 rooms in all: each poll past the held ones gets its (empty) answer at once, so
  // the follower stores and polls again instead of being refused.
  for (int i = static_cast<int>(held); i < 40; ++i) {
    auto stream = send(*feed, poll(i));
    const auto got = answer(stream, 2s);
    ASSERT_TRUE(got) << "room " << i << " was held";
    EXPECT_EQ(*got, R"({"heads":{},"more":false,"ok":true,"records":[]})") << "room " << i;
  }
  EXPECT_EQ(vesk_->feeds->held_polls.held(follower.id_text()), held);

  auto requests = io_.run(endpoint.connect(vesk_->peers->endpoint.address(), kRequestAlpn));
  ASSERT_TRUE(requests.ok()) << requests.error().text;
  auto request = send(*requests, build_frame(follower, "ping"));
  EXPECT_EQ(answer(request, 2s), std::optional<std::string>(R"("pong")"));

  // The held polls are still held, and answered when their time is up.
  for (auto& stream : waiting) EXPECT_FALSE(answer(stream, 10ms)) << "held";
}

}  // namespace
}  // namespace quorvane
