// A vesk as another machine meets it: a raw peer in the test process speaks the request
// protocol to a real vesk process, including what a well-behaved vesk never sends.
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "feed/messages.h"
#include "feed/poll_server.h"
#include "feed/settings.h"
#include "identity/key.h"
#include "net/endpoint.h"
#include "request/frame.h"
#include "request/serve.h"
#include "startup.h"
#include "store/record.h"
#include "support/io_thread.h"
#include "support/test_bytes.h"
#include "support/vesk_process.h"
#include "ticket/ticket.h"

namespace quorvane {
namespace {

using quorvane::testing::random_seed;

namespace asio = boost::asio;
namespace fs = std::filesystem;
using json::Value;
using quorvane::testing::VeskProcess;
using namespace std::chrono_literals;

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
    io_.start();
  }
  void TearDown() override {
    for (auto& e : endpoints_) run(e.close());
    io_.finish();
    vesk_.reset();
    fs::remove_all(dir_);
  }

  // Runs `op` on the test's runtime and returns its outcome.
  template <class T>
  T run(asio::awaitable<T> op) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        io_.context(), [&]() -> asio::awaitable<void> { promise.set_value(co_await std::move(op)); }, asio::detached);
    return future.get();
  }
  void run(asio::awaitable<void> op) {
    std::promise<void> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        io_.context(),
        [&]() -> asio::awaitable<void> {
          co_await std::move(op);
          promise.set_value();
        },
        asio::detached);
    future.get();
  }

  // An endpoint of the test's with the key of `seed`, on loopback IPv4 only; `options`
  // may shape its flow control.
  net::Endpoint bind(std::span<const std::uint8_t, 32> seed, net::EndpointOptions options = {}) {
    std::copy(seed.begin(), seed.end(), options.secret_key.begin());
    options.alpns = {kRequestAlpn, kFeedAlpn};
    options.ipv4_address = "127.0.0.1";
    options.ipv6_address = "";
    auto endpoint = net::Endpoint::bind(io_.get_executor(), options);
    EXPECT_TRUE(endpoint.ok());
    endpoints_.push_back(*endpoint);
    return *endpoint;
  }

  // A machine of the test's with its own key, connected to the vesk on `alpn`.
  net::Connection connect(const MachineKey& key, const std::string& alpn = kRequestAlpn) {
    auto connection = run(bind(key.seed()).connect(target_, alpn));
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
  quorvane::testing::IoThread io_;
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

TEST_F(RawPeer, RequestsWaitingForTheCoreAreHeldToTheirBudgetAndAnotherMachineIsServed) {
  // A core that is slow to answer must not let one machine fill the vesk with bodies:
  // beyond its share of the bytes waiting for the core, a machine gets the busy answer,
  // while another machine is served; an answered request gives its share back.
  const MachineKey peer(random_seed()), other(random_seed());
  auto connection = connect(peer);
  const Value big = std::string(4'000'000, 'x');
  std::vector<net::Stream> waiting;
  std::vector<std::string> asks;
  for (int i = 0; i < 8; ++i) {  // 8 of about 4 MB: within the share of 32 MiB
    waiting.push_back(open(connection, build_frame(peer, big)));
    const Value request = vesk_->read_json(30s);
    EXPECT_EQ(request["from"], peer.id_text());
    asks.push_back(request["id"].get<std::string>());
  }
  auto refused = open(connection, build_frame(peer, big));
  EXPECT_EQ(answer(refused), kTooManyRequests);

  auto other_connection = connect(other);
  auto served = open(other_connection, build_frame(other, big));
  const Value request = vesk_->read_json(30s);
  EXPECT_EQ(request["from"], other.id_text());
  vesk_->write_line(json::write(Value{{"id", request["id"]}, {"result", 1}}));
  EXPECT_EQ(answer(served), "1");

  vesk_->write_line(json::write(Value{{"id", asks[0]}, {"result", 0}}));
  EXPECT_EQ(answer(waiting[0]), "0");
  auto next = open(connection, build_frame(peer, big));
  EXPECT_EQ(vesk_->read_json(30s)["from"], peer.id_text());
}

// The other way round: a vesk sends to a machine of the test's, which misbehaves on
// purpose. What that machine does with each connection is the test's `serve`.
class FakeMachine : public RawPeer {
 protected:
  using Serve = std::function<asio::awaitable<void>(net::Connection, int)>;

  // Binds the fake machine, serving every incoming connection with `serve` (given the
  // connection's number from 1); returns its ticket.
  std::string start(Serve serve, net::EndpointOptions options = {}) {
    const auto seed = random_seed();
    auto endpoint = bind(seed, options);
    asio::co_spawn(
        io_.context(),
        [this, ep = endpoint, serve]() mutable -> asio::awaitable<void> {
          for (;;) {
            auto connection = co_await ep.accept();
            if (!connection) co_return;
            asio::co_spawn(io_.context(), serve(std::move(*connection), ++connections_), asio::detached);
          }
        },
        asio::detached);
    net::EndpointAddress address = endpoint.address();
    std::erase_if(address.addresses, [](const net::TransportAddress& a) {
      const auto* ip = std::get_if<net::SocketAddress>(&a);
      return !ip || ip->bytes[0] != 127;
    });
    return write_ticket(address);
  }

  // Reads one request on the next stream and answers it with `answer`, or closes the
  // connection instead when `answer` is empty.
  static asio::awaitable<void> answer_next(net::Connection& connection, std::atomic<int>& requests,
                                           std::optional<std::string> answer) {
    auto stream = co_await connection.accept_stream();
    if (!stream) co_return;
    auto request = co_await stream->recv.read_to_end(1 << 22);
    if (!request) co_return;
    ++requests;
    if (!answer) {
      connection.close(0, "");
      co_return;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer->data());
    if (co_await stream->send.write_all({bytes, answer->size()})) co_await stream->send.finish();
  }

  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
};

TEST_F(FakeMachine, TwoSendsToOneTicketShareOneConnection) {
  const std::string ticket = start([this](net::Connection c, int) -> asio::awaitable<void> {
    for (;;) {
      std::optional<std::string> answer = "\"fine\"";
      co_await answer_next(c, requests_, std::move(answer));
      if (c.close_reason()) co_return;
    }
  });
  for (int id : {1, 2}) {
    vesk_->write_line(json::write(Value{{"body", id}, {"id", id}, {"op", "send"}, {"ticket", ticket}}));
    EXPECT_EQ(vesk_->read_line(15s), R"({"id":)" + std::to_string(id) + R"(,"result":"fine"})");
  }
  EXPECT_EQ(connections_, 1);
  EXPECT_EQ(requests_, 2);
}

TEST_F(FakeMachine, AFailureOnAnEstablishedConnectionIsTriedOnceMoreOnANewOne) {
  // The first connection is cut after the request arrives; the second answers.
  const std::string ticket = start([this](net::Connection c, int n) -> asio::awaitable<void> {
    // (Made before the co_await: HACKING.md, GCC 12.)
    std::optional<std::string> answer;
    if (n > 1) answer = "\"again\"";
    co_await answer_next(c, requests_, std::move(answer));
    co_await c.closed();
  });
  vesk_->write_line(json::write(Value{{"body", 1}, {"id", 1}, {"op", "send"}, {"ticket", ticket}}));
  EXPECT_EQ(vesk_->read_line(15s), R"({"id":1,"result":"again"})");
  EXPECT_EQ(connections_, 2);
  EXPECT_EQ(requests_, 2) << "the request is sent in full a second time";
}

TEST_F(FakeMachine, AnAnswerOverTheLimitFailsOnBothAttempts) {
  const std::string ticket = start([this](net::Connection c, int) -> asio::awaitable<void> {
    std::optional<std::string> answer = std::string(4 * 1024 * 1024 + 1, ' ');
    co_await answer_next(c, requests_, std::move(answer));
    co_await c.closed();
  });
  vesk_->write_line(json::write(Value{{"body", 1}, {"id", 1}, {"op", "send"}, {"ticket", ticket}}));
  const Value failed = vesk_->read_json(30s);
  EXPECT_EQ(failed["error"], "the other machine did not answer: the stream carried more than 4194304 bytes");
  EXPECT_EQ(requests_, 2);
}

TEST_F(FakeMachine, AnswersThatAreNotJsonOrNullReachTheCoreAsSuch) {
  const std::string ticket = start([this](net::Connection c, int) -> asio::awaitable<void> {
    std::optional<std::string> first = "null", second = "not json";
    co_await answer_next(c, requests_, std::move(first));
    co_await answer_next(c, requests_, std::move(second));
    co_await c.closed();
  });
  vesk_->write_line(json::write(Value{{"id", 1}, {"op", "send"}, {"ticket", ticket}}));
  EXPECT_EQ(vesk_->read_line(15s), R"({"id":1,"result":null})");
  vesk_->write_line(json::write(Value{{"id", 2}, {"op", "send"}, {"ticket", ticket}}));
  EXPECT_EQ(vesk_->read_line(15s), R"({"error":"the other machine's answer was not JSON","id":2})");
}

// A machine that opens a window of 16 bytes for the request and never reads it: the
// "send" is answered with the time-out error within its own time limit, not after the
// write limit (or never).
TEST_F(FakeMachine, ASendToAMachineThatTakesNothingEndsWithinItsTimeLimit) {
  net::EndpointOptions tiny;
  tiny.stream_window = tiny.max_stream_window = 16;
  tiny.connection_window = tiny.max_connection_window = 1024;
  const std::string ticket = start(
      [](net::Connection c, int) -> asio::awaitable<void> {
        auto stream = co_await c.accept_stream();  // and never read
        co_await c.closed();
      },
      tiny);
  vesk_->write_line(json::write(
      Value{{"body", std::string(64 * 1024, 'x')}, {"id", 1}, {"op", "send"}, {"ticket", ticket}, {"timeout", 2}}));
  EXPECT_EQ(vesk_->read_line(15s),
            R"({"error":"the other machine did not answer: the other machine did not answer in time","id":1})");
}

// A record of `key`'s feed in "q", signed.
SignedText signed_record(const MachineKey& key, std::int64_t seq, const std::string& prev, const Value& body,
                         const std::string& m = "q") {
  return *write_record(key, key.id_text(), m, "value", "n", body, seq, prev, 1'700'000'000.0 + seq);
}

// A fake machine's feed server: each poll that comes on `c` is answered with what
// `answer` gives for it; a request that is not a poll, or no answer, ends the serving.
using PollAnswer = std::function<asio::awaitable<std::optional<std::string>>(const Poll&)>;
asio::awaitable<void> answer_polls(net::Connection c, PollAnswer answer) {
  for (;;) {
    auto stream = co_await c.accept_stream();
    if (!stream) co_return;
    auto request = co_await stream->recv.read_to_end(1 << 20);
    if (!request) co_return;
    auto poll = read_poll(std::string_view(reinterpret_cast<const char*>(request->data()), request->size()));
    if (!poll) co_return;
    auto answering = answer(*poll);
    const std::optional<std::string> text = co_await std::move(answering);
    if (!text) co_return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
    if (co_await stream->send.write_all({bytes, text->size()})) co_await stream->send.finish();
  }
}

// A machine followed for "q" may serve only records of "q": one of another quorvane,
// well signed as it may be, is bad and stored nowhere.
TEST_F(FakeMachine, AFollowerRefusesASecondRecordForAHeldPositionBadSignaturesAndOtherQuorvanes) {
  const MachineKey z(random_seed()), x(random_seed());
  const SignedText z1 = signed_record(z, 1, "", 1);
  const SignedText z2 = signed_record(z, 2, record_id(z1.text), 2);
  const SignedText z2_other = signed_record(z, 2, record_id(z1.text), "another second record");
  const SignedText x1 = signed_record(x, 1, "", 1);
  SignedText x2 = signed_record(x, 2, record_id(x1.text), 2);
  x2.sig = z2.sig;
  const SignedText elsewhere = signed_record(x, 1, "", 1, "not-followed");

  // The fake machine serves polls of "q": first z1 and z2, then a conflicting z2 with
  // x1 and a badly signed x2, then nothing new. (The records are copied: the machine
  // may serve a poll after the test body has ended.)
  const std::string ticket = start([=](net::Connection c, int) -> asio::awaitable<void> {
    for (int poll = 1;; ++poll) {
      auto stream = co_await c.accept_stream();
      if (!stream) co_return;
      auto request = co_await stream->recv.read_to_end(1 << 20);
      if (!request) co_return;
      std::vector<SignedText> records;
      if (poll == 1) records = {z1, z2};
      if (poll == 2) records = {z2_other, x1, x2, elsewhere};
      const std::string answer = write_records_answer(records, {}, false);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.data());
      if (co_await stream->send.write_all({bytes, answer.size()})) co_await stream->send.finish();
    }
  });
  vesk_->write_line(json::write(Value{{"id", 1}, {"m", "q"}, {"op", "feed.follow"}, {"ticket", ticket}}));
  EXPECT_TRUE(vesk_->read_json()["result"].contains("peer"));
  const Value first = vesk_->read_json();
  EXPECT_EQ(first["took"], 2);
  EXPECT_EQ(first["bad"], 0);
  const Value second = vesk_->read_json();
  EXPECT_EQ(json::write(second),
            R"({"bad":3,"feeds":{")" + x.id_text() + R"(:q":1},"m":"q","op":"feed.new","took":1})");

  vesk_->write_line(R"({"id":2,"m":"q","op":"feed.heads"})");
  EXPECT_EQ(vesk_->read_json()["result"]["heads"], (Value{{x.id_text(), 1}, {z.id_text(), 2}}));
  vesk_->write_line(R"({"id":3,"m":"not-followed","op":"feed.heads"})");
  EXPECT_EQ(vesk_->read_json()["result"]["heads"], Value::object());
}

// A machine that answers with nothing new, again and again at once, must not keep the
// follower polling without a pause: not with "more" and no records, nor with "more" and
// records held already, nor with the tail of a fork it will never store.
TEST_F(FakeMachine, AFollowerBacksOffFromAnswersThatStoreNothingNew) {
  const MachineKey z(random_seed());
  const SignedText held = signed_record(z, 1, "", 1, "held");
  // The follower takes 1 and 2 of a feed whose writer later forked it at 2, and is then
  // served the fork's 3 (whose "prev" names the other 2) for ever.
  const SignedText f1 = signed_record(z, 1, "", 1, "fork");
  const SignedText f2 = signed_record(z, 2, record_id(f1.text), 2, "fork");
  const SignedText f2_other = signed_record(z, 2, record_id(f1.text), "the other second record", "fork");
  const SignedText f3_other = signed_record(z, 3, record_id(f2_other.text), 3, "fork");
  const SignedText m1 = signed_record(z, 1, "", 1, "fork-more");
  const SignedText m2 = signed_record(z, 2, record_id(m1.text), 2, "fork-more");
  const SignedText m2_other = signed_record(z, 2, record_id(m1.text), "the other second record", "fork-more");
  const SignedText m3_other = signed_record(z, 3, record_id(m2_other.text), 3, "fork-more");
  struct Polls {
    std::map<std::string, std::atomic<int>> of;
  };
  auto polls = std::make_shared<Polls>();
  for (const char* m : {"empty", "held", "fork", "fork-more"}) polls->of[m] = 0;

  const std::string ticket = start([=](net::Connection c, int) {
    return answer_polls(std::move(c), [=](const Poll& poll) -> asio::awaitable<std::optional<std::string>> {
      if (!polls->of.contains(poll.m)) co_return std::nullopt;
      const int n = ++polls->of.at(poll.m);
      std::string answer;
      if (poll.m == "empty") answer = write_records_answer({}, {}, true);
      if (poll.m == "held") answer = write_records_answer({held}, {}, true);
      if (poll.m == "fork")
        answer = n == 1 ? write_records_answer({f1, f2}, {}, false) : write_records_answer({f3_other}, {}, false);
      // The same with "more" throughout: the follower sends its next poll while each
      // answer is stored, and the fork's tail passes its checks before the store
      // refuses it.
      if (poll.m == "fork-more") {
        answer = n == 1 ? write_records_answer({m1, m2}, {}, true) : write_records_answer({m3_other}, {}, true);
      }
      co_return answer;
    });
  });
  int id = 0;
  for (const char* m : {"empty", "held", "fork", "fork-more"}) {
    vesk_->write_line(json::write(Value{{"id", ++id}, {"m", m}, {"op", "feed.follow"}, {"ticket", ticket}}));
  }
  std::this_thread::sleep_for(3500ms);
  // Each backs off 2 s, then 4 s, after the answers that stored something: a handful of
  // polls in 3.5 s, where polling at once would make thousands.
  for (const char* m : {"empty", "held", "fork", "fork-more"}) {
    EXPECT_GE(polls->of.at(m), 1) << m;
    EXPECT_LE(polls->of.at(m), 4) << m;
  }
  vesk_->write_line(R"({"id":9,"op":"feed.status"})");
  Value status = vesk_->read_json();
  while (status["id"] != 9) status = vesk_->read_json();
  EXPECT_EQ(status["result"]["following"]["held"]["got"], 1);
  EXPECT_EQ(status["result"]["following"]["fork"]["got"], 2);
  EXPECT_EQ(status["result"]["following"]["fork-more"]["got"], 2);
  EXPECT_EQ(status["result"]["following"]["empty"]["connected"], true);
}

// A long feed served in small answers that say "more": the follower sends each next
// poll while the answer before it is stored, after the heads that answer gives, and
// never after more than was served. Follows dropped and made again while answers are
// on the way end cleanly, and the last one takes the whole feed.
TEST_F(FakeMachine, AFollowerTakesALongFeedInSmallAnswersWhileFollowsComeAndGo) {
  const MachineKey z(random_seed());
  constexpr int kRecords = 300;
  constexpr std::size_t kPerAnswer = 20;
  auto records = std::make_shared<std::vector<SignedText>>();
  std::string prev;
  for (int seq = 1; seq <= kRecords; ++seq) {
    records->push_back(signed_record(z, seq, prev, seq, "long"));
    prev = record_id(records->back().text);
  }
  struct Seen {
    std::atomic<int> polls{0};
    std::atomic<int> beyond{0};  // polls after heads past anything served
    std::atomic<std::int64_t> served{0};
  };
  auto seen = std::make_shared<Seen>();
  const std::string z_id = z.id_text();
  const std::string ticket = start([records, seen, z_id](net::Connection c, int) {
    return answer_polls(std::move(c), [records, seen, z_id](const Poll& poll)
                                          -> asio::awaitable<std::optional<std::string>> {
      ++seen->polls;
      const std::int64_t from = poll.have.contains(z_id) ? poll.have.at(z_id) : 0;
      if (from > seen->served) ++seen->beyond;
      const std::size_t to = std::min(records->size(), static_cast<std::size_t>(from) + kPerAnswer);
      std::int64_t served = seen->served;
      while (static_cast<std::int64_t>(to) > served && !seen->served.compare_exchange_weak(served, to)) {
      }
      // A few milliseconds per answer, so that drops meet answers on the way.
      const auto executor = co_await asio::this_coro::executor;
      asio::steady_timer pause(executor, 3ms);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return write_records_answer(
          std::vector<SignedText>(records->begin() + from, records->begin() + static_cast<long>(to)), {},
          to < records->size());
    });
  });
  const Value follow{{"id", "f"}, {"m", "long"}, {"op", "feed.follow"}, {"ticket", ticket}};
  const Value unfollow{{"id", "u"}, {"m", "long"}, {"op", "feed.unfollow"}};
  for (int round = 0; round < 8; ++round) {
    vesk_->write_line(json::write(follow));
    // Answers are on their way once a record arrives. A round may find the whole feed
    // stored already (an earlier one took it all before its drop came), and then none
    // arrives: the wait ends when the vesk has been quiet for a while.
    for (Value line = vesk_->read_json(2s); !line.is_null(); line = vesk_->read_json(2s)) {
      if (line.contains("op") && line["op"] == "feed.new") break;
    }
    vesk_->write_line(json::write(unfollow));
    Value line;
    do {
      line = vesk_->read_json(10s);
      ASSERT_FALSE(line.is_null()) << "no answer to the unfollow";
    } while (!line.contains("id") || line["id"] != "u");
  }
  vesk_->write_line(json::write(follow));
  Value heads;
  for (int i = 0; i < 100; ++i) {
    vesk_->write_line(R"({"id":"h","m":"long","op":"feed.heads"})");
    Value line;
    do {
      line = vesk_->read_json(10s);
      ASSERT_FALSE(line.is_null()) << "no answer to feed.heads";
    } while (!line.contains("id") || line["id"] != "h");
    heads = line["result"]["heads"];
    if (heads.contains(z_id) && heads[z_id] == kRecords) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(heads, (Value{{z_id, kRecords}}));
  EXPECT_EQ(seen->beyond, 0);
  EXPECT_GE(seen->polls, kRecords / static_cast<int>(kPerAnswer));
  EXPECT_TRUE(vesk_->running());
}

// A machine that writes without end into a followed quorvane is taken from no faster
// than the follow's quota (64 MiB of records a minute), and the core sees it bite.
TEST_F(FakeMachine, AFollowStopsAtItsQuotaAndTheStatusSaysSo) {
  const MachineKey z(random_seed());
  auto records = std::make_shared<std::vector<SignedText>>();
  std::string prev;
  for (int seq = 1; seq <= 90; ++seq) {  // about 1 MB each
    records->push_back(signed_record(z, seq, prev, std::string(1'000'000, 'x'), "big"));
    prev = record_id(records->back().text);
  }
  const std::string ticket = start([records](net::Connection c, int) {
    return answer_polls(std::move(c), [records](const Poll& poll) -> asio::awaitable<std::optional<std::string>> {
      const std::size_t from = poll.have.empty() ? 0 : poll.have.begin()->second;
      const std::size_t to = std::min(records->size(), from + 3);
      co_return write_records_answer(std::vector<SignedText>(records->begin() + from, records->begin() + to), {},
                                     to < records->size());
    });
  });
  vesk_->write_line(json::write(Value{{"id", 1}, {"m", "big"}, {"op", "feed.follow"}, {"ticket", ticket}}));
  // The follow's status.
  const auto status = [&] {
    vesk_->write_line(R"({"id":"s","op":"feed.status"})");
    Value line = vesk_->read_json(30s);
    while (line["id"] != "s") line = vesk_->read_json(30s);
    return line["result"]["following"]["big"];
  };
  Value follow;
  for (int i = 0; i < 300; ++i) {
    follow = status();
    if (follow["error"].get<std::string>().find("quota") != std::string::npos) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(follow["error"],
            "this follow took its quota of 64 MiB of records in 60 s: the next poll waits for the rest of that time");
  EXPECT_EQ(follow["connected"], true);
  const auto got = follow["got"].get<std::int64_t>();
  EXPECT_GE(got, 67);  // 64 MiB of 1 MB records, in answers of three
  EXPECT_LE(got, 72);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(status()["got"], got) << "nothing more is taken within the minute";
}

// A machine that speaks the feed protocol as every vesk did before followers took turns,
// serving 40 quorvanes of which the vesk follows all: it answers a poll at once when it
// has something the poll lacks, and otherwise holds it for as long as it asked (at most
// 3 s here). The vesk has each quorvane's record soon, while it never has more than its
// few held polls and brief polls in flight at that machine, far below the 32 slots a
// machine has there.
TEST_F(FakeMachine, FortyFollowsOfOneMachineKeepToAFewPollsInFlight) {
  const MachineKey z(random_seed());
  constexpr int kRooms = 40;
  auto room = [](int i) { return "room-" + std::to_string(i); };
  auto records = std::make_shared<std::map<std::string, SignedText>>();
  for (int i = 0; i < kRooms; ++i) (*records)[room(i)] = signed_record(z, 1, "", i, room(i));
  struct InFlight {
    std::mutex mu;
    int polls = 0, held = 0, most_polls = 0, most_held = 0;
  };
  auto flight = std::make_shared<InFlight>();
  const std::string z_id = z.id_text();
  // Coroutines take what they use as parameters, held in their own frames: a lambda's
  // captures may be gone before a stream or connection it served has ended.
  auto serve_stream = [](net::Stream stream, std::shared_ptr<std::map<std::string, SignedText>> records,
                         std::shared_ptr<InFlight> flight, std::string z_id) -> asio::awaitable<void> {
    auto request = co_await stream.recv.read_to_end(1 << 20);
    if (!request) co_return;
    auto poll = read_poll(std::string_view(reinterpret_cast<const char*>(request->data()), request->size()));
    if (!poll) co_return;
    const bool held = poll->wait > 0;
    {
      std::lock_guard lock(flight->mu);
      flight->polls++;
      flight->held += held;
      flight->most_polls = std::max(flight->most_polls, flight->polls);
      flight->most_held = std::max(flight->most_held, flight->held);
    }
    std::vector<SignedText> answer_records;
    if (auto it = records->find(poll->m); it != records->end() && !poll->have.count(z_id)) {
      answer_records.push_back(it->second);
    } else if (held) {
      asio::steady_timer timer(co_await asio::this_coro::executor, 3s);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    const std::string answer = write_records_answer(answer_records, {}, false);
    {
      std::lock_guard lock(flight->mu);
      flight->polls--;
      flight->held -= held;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(answer.data());
    if (co_await stream.send.write_all({bytes, answer.size()})) co_await stream.send.finish();
  };
  const std::string ticket =
      start([this, serve_stream, records, flight, z_id](net::Connection c, int) -> asio::awaitable<void> {
        auto& io = io_;
        auto serve = serve_stream;
        auto held_records = records;
        auto held_flight = flight;
        const std::string id = z_id;
        for (;;) {
          auto stream = co_await c.accept_stream();
          if (!stream) co_return;
          asio::co_spawn(io.context(), serve(std::move(*stream), held_records, held_flight, id), asio::detached);
        }
      });
  for (int i = 0; i < kRooms; ++i)
    vesk_->write_line(json::write(Value{{"id", i}, {"m", room(i)}, {"op", "feed.follow"}, {"ticket", ticket}}));

  std::set<std::string> arrived;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (arrived.size() < kRooms && std::chrono::steady_clock::now() < deadline) {
    const Value line = vesk_->read_json(1s);
    if (line.is_object() && line.value("op", "") == "feed.new") arrived.insert(line["m"].get<std::string>());
  }
  EXPECT_EQ(arrived.size(), static_cast<std::size_t>(kRooms));
  std::this_thread::sleep_for(4s);  // past a held poll's time, with brief polls in turn
  std::lock_guard lock(flight->mu);
  const FeedSettings settings;
  EXPECT_LE(flight->most_held, static_cast<int>(settings.held_polls_per_machine));
  EXPECT_LE(flight->most_polls, static_cast<int>(settings.held_polls_per_machine + settings.brief_polls_per_machine));
}

}  // namespace
}  // namespace quorvane
