// The connection cache between machines of the test's own, in one process: which
// exchanges wait for which dial, what a cancelled exchange leaves behind, how a machine
// that takes nothing is given up on, and how the tables stay bounded.
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "net/endpoint.h"
#include "peers/conn_cache.h"
#include "support/io_thread.h"
#include "support/silent_port.h"
#include "support/test_bytes.h"
#include "ticket/ticket.h"

namespace quorvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quorvane::testing::random_seed;
using quorvane::testing::SilentPort;

constexpr char kAlpn[] = "quorvane/2";
constexpr char kNotInTime[] = "the other machine did not answer in time";

// An exchange running on the test's runtime, which the test can cancel.
struct Pending {
  asio::cancellation_signal signal;
  std::promise<std::string> outcome;  // the answer, or "<error text>", or "<cancelled>"
  std::future<std::string> future = outcome.get_future();
  bool ended() { return future.wait_for(0s) == std::future_status::ready; }
};

class ConnCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    io_.start();
    settings_.dial_limit = 3s;
    client_ = std::make_unique<net::Endpoint>(bind({}));
  }
  void TearDown() override {
    cache_.reset();
    for (auto& e : endpoints_) io_.run(e.close());
    io_.finish();
  }

  // An endpoint on loopback IPv4 with a fresh key; `options` may shape its flow control.
  net::Endpoint bind(net::EndpointOptions options) {
    const auto seed = random_seed();
    std::copy(seed.begin(), seed.end(), options.secret_key.begin());
    options.alpns = {kAlpn};
    options.ipv4_address = "127.0.0.1";
    options.ipv6_address = "";
    auto endpoint = net::Endpoint::bind(io_.get_executor(), options);
    EXPECT_TRUE(endpoint.ok());
    endpoints_.push_back(*endpoint);
    return *endpoint;
  }

  static std::string ticket_of(const net::Endpoint& endpoint) {
    net::EndpointAddress address = endpoint.address();
    std::erase_if(address.addresses, [](const net::TransportAddress& a) {
      const auto* ip = std::get_if<net::SocketAddress>(&a);
      return !ip || ip->bytes[0] != 127;
    });
    return write_ticket(address);
  }

  // A machine that answers every request with "ok"; its ticket.
  std::string healthy_machine() {
    auto endpoint = bind({});
    asio::co_spawn(
        io_.context(),
        [endpoint]() mutable -> asio::awaitable<void> {
          for (;;) {
            auto connection = co_await endpoint.accept();
            if (!connection) co_return;
            // The executor is fetched in a statement of its own: no co_await in the same
            // expression as the lambda, a temporary with a destructor (HACKING.md, GCC 12).
            const auto executor = co_await asio::this_coro::executor;
            asio::co_spawn(
                executor,
                [c = *connection]() mutable -> asio::awaitable<void> {
                  for (;;) {
                    auto stream = co_await c.accept_stream();
                    if (!stream) co_return;
                    auto request = co_await stream->recv.read_to_end(1 << 20);
                    if (!request) continue;
                    static constexpr std::uint8_t kOk[] = {'o', 'k'};
                    co_await stream->send.write_all_and_finish(kOk);
                  }
                },
                asio::detached);
          }
        },
        asio::detached);
    const std::string ticket = ticket_of(endpoint);
    machines_[ticket] = std::make_unique<net::Endpoint>(endpoint);
    return ticket;
  }

  // A machine id at a UDP port that never answers.
  std::string silent_machine() {
    silent_.push_back(std::make_unique<SilentPort>());
    return silent_.back()->ticket_for(ticket_of(bind({})));
  }

  // Starts an exchange of `request` with the machine `ticket` names.
  std::shared_ptr<Pending> start(const std::string& ticket, std::string request = "hello",
                                 std::chrono::milliseconds limit = 5s) {
    auto pending = std::make_shared<Pending>();
    asio::co_spawn(
        io_.context(),
        [this, ticket, request, limit, pending]() -> asio::awaitable<void> {
          auto answer = co_await cache_->exchange(*client_, settings_, ticket, kAlpn, request, limit);
          pending->outcome.set_value(answer ? std::string(net::as_text(*answer)) : "<" + answer.error().text + ">");
        },
        asio::bind_cancellation_slot(pending->signal.slot(), [pending](std::exception_ptr e) {
          if (e) pending->outcome.set_value("<cancelled>");
        }));
    return pending;
  }
  std::string exchange(const std::string& ticket) { return start(ticket)->future.get(); }
  void cancel(const std::shared_ptr<Pending>& pending) {
    asio::post(io_.context(), [pending] { pending->signal.emit(asio::cancellation_type::terminal); });
  }
  // Waits until `n` dials have started.
  void await_dials(std::size_t n) {
    while (cache_->dials() < n) std::this_thread::sleep_for(10ms);
  }

  quorvane::testing::IoThread io_;
  PeerSettings settings_;
  std::unique_ptr<ConnCache> cache_ = std::make_unique<ConnCache>(io_.get_executor());
  std::unique_ptr<net::Endpoint> client_;
  std::vector<net::Endpoint> endpoints_;
  std::vector<std::unique_ptr<SilentPort>> silent_;
  std::map<std::string, std::unique_ptr<net::Endpoint>> machines_;  // the healthy machines by ticket
};

TEST_F(ConnCacheTest, AMachineThatDoesNotAnswerHoldsUpNoExchangeWithAnotherMachine) {
  const std::string cached = healthy_machine(), fresh = healthy_machine(), silent = silent_machine();
  ASSERT_EQ(exchange(cached), "ok");
  auto stuck = start(silent);
  await_dials(2);

  // While the silent machine is being dialed, the cached machine is reached over its
  // connection and a machine never met before gets a dial of its own.
  EXPECT_EQ(exchange(cached), "ok");
  EXPECT_EQ(exchange(fresh), "ok");
  EXPECT_FALSE(stuck->ended()) << "both ended before the dial to the silent machine";
  EXPECT_EQ(cache_->dials(), 3u);
  EXPECT_EQ(stuck->future.get(), std::string("<") + kNotInTime + ">");
}

TEST_F(ConnCacheTest, ExchangesWithAMachineBeingDialedWaitForThatDial) {
  const std::string silent = silent_machine();
  auto first = start(silent);
  await_dials(1);
  auto second = start(silent);
  EXPECT_EQ(first->future.get(), std::string("<") + kNotInTime + ">");
  EXPECT_EQ(second->future.get(), std::string("<") + kNotInTime + ">") << "the dial's own outcome";
  EXPECT_EQ(cache_->dials(), 1u);
  EXPECT_EQ(exchange(silent), "<the other machine is away (it did not answer 0 s ago)>");
  EXPECT_EQ(cache_->dials(), 1u);
}

// Of two exchanges waiting for one dial, some are cancelled: the dial goes on for the
// others; when all have gone it is abandoned and leaves no away mark.
TEST_F(ConnCacheTest, ADialEndsOnlyWhenEveryExchangeWaitingForItIsCancelled) {
  struct Case {
    bool cancel_first, cancel_second;
  };
  for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(std::to_string(c.cancel_first) + std::to_string(c.cancel_second));
    cache_ = std::make_unique<ConnCache>(io_.get_executor());
    const std::string silent = silent_machine();
    auto first = start(silent);
    await_dials(1);
    auto second = start(silent);
    std::this_thread::sleep_for(200ms);  // the second is waiting
    if (c.cancel_first) cancel(first);
    if (c.cancel_second) cancel(second);
    for (auto [pending, cancelled] : {std::pair{first, c.cancel_first}, std::pair{second, c.cancel_second}}) {
      const std::string outcome = pending->future.get();
      if (cancelled) {
        EXPECT_TRUE(outcome == "<cancelled>" || outcome == "<the exchange was cancelled>") << outcome;
      } else {
        EXPECT_EQ(outcome, std::string("<") + kNotInTime + ">");
      }
    }
    EXPECT_EQ(cache_->dials(), 1u);
    if (c.cancel_first && c.cancel_second) {
      EXPECT_EQ(cache_->away_marks(), 0u);
      auto again = start(silent);
      await_dials(2);
      cancel(again);
      again->future.get();
    } else {
      EXPECT_EQ(cache_->away_marks(), 1u);
    }
  }
}

// A machine that opens a tiny window for our request and never reads it: the exchange
// ends with the answer limit and the usual time-out error.
TEST_F(ConnCacheTest, AMachineThatTakesNoRequestIsGivenUpOnWithinTheAnswerLimit) {
  settings_.write_limit = 60s;
  net::EndpointOptions tiny;
  tiny.stream_window = 1024;
  tiny.max_stream_window = 1024;
  tiny.connection_window = 4096;
  tiny.max_connection_window = 4096;
  auto hostile = bind(tiny);
  asio::co_spawn(
      io_.context(),
      [hostile]() mutable -> asio::awaitable<void> {
        auto connection = co_await hostile.accept();
        if (!connection) co_return;
        auto stream = co_await connection->accept_stream();  // and never read
        co_await connection->closed();
      },
      asio::detached);
  auto pending = start(ticket_of(hostile), std::string(256 * 1024, 'x'), 1s);
  EXPECT_EQ(pending->future.get(), std::string("<") + kNotInTime + ">");
}

TEST_F(ConnCacheTest, ClosedConnectionsAndMarksPastTheAwayWindowAreDroppedAndBothTablesCapped) {
  settings_.max_cached_connections = 3;
  settings_.max_away_marks = 3;
  settings_.dial_limit = 300ms;
  settings_.away_window = 1s;

  // Marks: two that pass the away window, then two fresh ones; at the fourth the table is
  // pruned to the two fresh ones.
  for (int i = 0; i < 2; ++i) exchange(silent_machine());
  std::this_thread::sleep_for(1100ms);
  for (int i = 0; i < 2; ++i) exchange(silent_machine());
  EXPECT_EQ(cache_->away_marks(), 2u);
  // Beyond the cap the oldest marks go.
  for (int i = 0; i < 4; ++i) exchange(silent_machine());
  EXPECT_LE(cache_->away_marks(), 3u);

  // Connections: two whose machines go away, then two live ones.
  std::vector<std::string> tickets;
  for (int i = 0; i < 4; ++i) {
    tickets.push_back(healthy_machine());
    ASSERT_EQ(exchange(tickets.back()), "ok");
    if (i == 1) {
      for (int gone : {0, 1}) io_.run(machines_[tickets[gone]]->close());
      std::this_thread::sleep_for(500ms);  // the closes arrive
    }
  }
  EXPECT_EQ(cache_->cached_connections(), 2u);
  // Beyond the cap the oldest goes: the newest is reused, the first of the four dialed again.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(exchange(healthy_machine()), "ok");
  EXPECT_LE(cache_->cached_connections(), 3u);
  const std::size_t dials = cache_->dials();
  ASSERT_EQ(exchange(tickets[3]), "ok");
  EXPECT_EQ(cache_->dials(), dials) << "the newest connections are kept";
}

}  // namespace
}  // namespace quorvane
