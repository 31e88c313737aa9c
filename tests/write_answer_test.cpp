// Answers to a machine that opens a tiny window and never reads them: the vesk's
// request and poll servers give each write a deadline, reset the stream past it and
// release the machine's slot, so the machine cannot pin tasks, slots or buffers.
#include <array>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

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
using json::Value;
using namespace std::chrono_literals;
using quorvane::testing::random_seed;

// A vesk in this process, on loopback, with a write limit of one second and two slots
// per machine. Its core answers every request with 64 KiB and refuses every poll.
class SlowReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    io_.start();
    PeerSettings settings;
    settings.write_limit = 1s;
    settings.max_streams_per_machine = 2;
    auto peers = std::make_shared<Peers>(io_.get_executor(), MachineKey(random_seed()), bind({}), out_, settings);
    // The poll server needs no store when the core refuses every poll.
    vesk_ = std::make_shared<Vesk>(Vesk{peers, std::make_shared<Requests>(Requests{peers, {}}),
                                        std::make_shared<Feeds>(peers, io_.get_executor(), nullptr)});
    asio::co_spawn(io_.context(), accept_loop(vesk_), asio::detached);
    core_ = std::thread([this] {
      std::string lines;
      while (out_.take_all(lines)) {
        for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
          auto line = json::read(std::string_view(lines).substr(at, end - at));
          if (!line || !line->contains("id")) continue;
          const std::string id = (*line)["id"].get<std::string>();
          const bool poll = (*line)["body"].get<std::string>().find("feed.allow") != std::string::npos;
          const Value result = poll ? Value{{"ok", false}} : Value(std::string(64 * 1024, 'a'));
          vesk_->peers->asks.deliver(id, Value{{"id", id}, {"result", result}});
        }
      }
    });
  }
  void TearDown() override {
    out_.close();
    core_.join();
    for (auto& e : endpoints_) io_.run(e.close());
    io_.finish();
  }

  // An endpoint on loopback with the key of `seed`; `options` may shape its flow control.
  net::Endpoint bind(net::EndpointOptions options, const std::array<std::uint8_t, 32>& seed = random_seed()) {
    std::copy(seed.begin(), seed.end(), options.secret_key.begin());
    options.alpns = {kRequestAlpn, kFeedAlpn};
    options.ipv4_address = "127.0.0.1";
    options.ipv6_address = "";
    auto endpoint = net::Endpoint::bind(io_.get_executor(), options);
    EXPECT_TRUE(endpoint.ok());
    endpoints_.push_back(*endpoint);
    return *endpoint;
  }

  // Opens a stream on `connection` and sends `message` whole.
  net::Stream send(net::Connection& connection, const std::string& message) {
    auto stream = io_.run(connection.open_stream());
    EXPECT_TRUE(stream.ok());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
    EXPECT_TRUE(io_.run(stream->send.write_all_and_finish({bytes, message.size()})).ok());
    return std::move(*stream);
  }

  quorvane::testing::IoThread io_;
  OutQueue out_;
  std::vector<net::Endpoint> endpoints_;
  std::shared_ptr<Vesk> vesk_;
  std::thread core_;
};

TEST_F(SlowReader, AnAnswerNotTakenWithinTheWriteLimitReleasesItsSlot) {
  const auto seed = random_seed();
  const MachineKey attacker(seed);
  struct Case {
    const char* alpn;
    std::string message;
    std::string answer_start;
  };
  const std::vector<Case> cases = {
      {kRequestAlpn, build_frame(attacker, "hello"), "\"aaaa"},
      {kFeedAlpn, R"({"have":{},"m":"q","wait":0})", R"({"ok":false)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alpn);
    // A window of 16 bytes per stream, which the attacker never widens by reading.
    net::EndpointOptions tiny;
    tiny.stream_window = tiny.max_stream_window = 16;
    tiny.connection_window = tiny.max_connection_window = 1024;
    auto endpoint = bind(tiny, seed);
    auto connection = io_.run(endpoint.connect(vesk_->peers->endpoint.address(), c.alpn));
    ASSERT_TRUE(connection.ok()) << connection.error().text;
    std::vector<net::Stream> unread;
    for (int i = 0; i < 2; ++i) unread.push_back(send(*connection, c.message));

    // Both slots are held while the answers wait for the window, then given back.
    while (vesk_->peers->slots.held(attacker.id_text()) < 2) std::this_thread::sleep_for(10ms);
    while (vesk_->peers->slots.held(attacker.id_text()) > 0) std::this_thread::sleep_for(50ms);
    for (auto& stream : unread) {
      auto answer = io_.run(stream.recv.read_to_end(1 << 20));
      EXPECT_FALSE(answer.ok()) << "the stream was reset";
    }
    // The machine is served again, and one that reads gets its whole answer (on a new
    // connection of the same machine whose windows are not held at 16 bytes, so that the
    // answer does not race the 1 s write limit on a loaded machine).
    auto reader = bind({}, seed);
    auto again = io_.run(reader.connect(vesk_->peers->endpoint.address(), c.alpn));
    ASSERT_TRUE(again.ok()) << again.error().text;
    auto next = send(*again, c.message);
    auto answer = io_.run(next.recv.read_to_end(1 << 20));
    ASSERT_TRUE(answer.ok()) << answer.error().text;
    EXPECT_TRUE(std::string(answer->begin(), answer->end()).starts_with(c.answer_start));
  }
}

}  // namespace
}  // namespace quorvane
