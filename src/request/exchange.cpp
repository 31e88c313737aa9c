/*
 * Sends one request to the machine a ticket names and returns the bytes of its answer, keeping
 * connections for later requests. Each exchange takes a kept connection or dials one, opens a new
 * stream on it, writes the whole request, then races the read against the caller's limit. Looking
 * up and dialing happen under an asynchronous lock; the stream work runs after it is released, so
 * slow answers don't hold up other exchanges. A dial that fails or runs out of time marks its
 * ticket, and further dials to it are refused until the window passes.
 */
#include "request/exchange.h"

#include <algorithm>
#include <cmath>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ticket/ticket.h"
#include "base/logging.h"

namespace quorvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kNotInTime[] = "the other machine did not answer in time";

// Releases the ConnCache lock when it goes out of scope, cancellation included.
struct LockHold {
  explicit LockHold(asio::experimental::concurrent_channel<void(boost::system::error_code)>& l) : lock(&l) {}
  ~LockHold() { release(); }
  // Clearing the pointer makes a second call do nothing. Without it the destructor could take out
  // the message of the next holder and let two coroutines in at once.
  void release() {
    if (lock) lock->try_receive([](boost::system::error_code) {});
    lock = nullptr;
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)>* lock;
};

}  // namespace

// A mark later than `now` counts as away for 0 seconds. Seconds are cut to whole ones before
// comparing: with a window of 30, 29.9 s gives 29 and is still away, 30.0 s is not.
AwayCheck check_away(Clock::time_point mark, Clock::time_point now, std::chrono::seconds window) {
  if (now < mark) return {true, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - mark);
  return {seconds < window, seconds.count()};
}

std::chrono::milliseconds answer_limit(double timeout, double default_seconds, double max_seconds) {
  double s = std::isfinite(timeout) ? timeout : default_seconds;
  s = std::clamp(s, 0.0, max_seconds);
  return std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000.0));
}

// Room for one message makes the channel a lock: the buffered message is the hold, and a second
// send waits until it is taken out.
ConnCache::ConnCache(const asio::any_io_executor& executor) : lock_(executor, 1) {}

asio::awaitable<Result<net::Connection>> ConnCache::connection_for(net::Endpoint& endpoint,
                                                                   const RequestSettings& settings,
                                                                   const std::string& key, const std::string& ticket,
                                                                   const std::string& alpn, bool reuse) {
  // Waiting here suspends the coroutine, not its thread. The lock stays held through the dial, so
  // a second request for the same key waits and then finds the new connection instead of dialing
  // too.
  auto [lock_ec] = co_await lock_.async_send(boost::system::error_code(), asio::as_tuple(asio::use_awaitable));
  if (lock_ec) co_return Error("the exchange was cancelled");
  LockHold hold(lock_);

  if (reuse) {
    // A closed connection may still be in the map; it is passed over here and replaced by the next
    // successful dial.
    if (auto it = connections_.find(key); it != connections_.end() && !it->second.close_reason()) {
      co_return it->second;
    }
  }
  auto address = read_ticket(ticket);
  if (!address) co_return Error("that is not a ticket");
  {
    // This mutex is held only in blocks without a co_await, since a coroutine may resume on
    // another thread. Marks go by ticket alone, so a failed dial under one ALPN also holds back
    // the others.
    std::lock_guard away_lock(away_mu_);
    if (auto it = away_.find(ticket); it != away_.end()) {
      const AwayCheck away = check_away(it->second, Clock::now(), settings.away_window);
      if (away.away) {
        co_return Error("the other machine is away (it did not answer " + std::to_string(away.seconds) + " s ago)");
      }
    }
  }

  ++dials_;
  asio::steady_timer timer(co_await asio::this_coro::executor, settings.dial_limit);
  // The dial is made before it is awaited: GCC 12 can destroy temporaries inside a
  // co_await expression twice.
  auto dial = endpoint.connect(std::move(*address), alpn);
  auto dialed = co_await (std::move(dial) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (dialed.index() == 1) {
    // The timer ended first; a cancelled exchange leaves no mark.
    auto [ec] = std::get<1>(dialed);
    if (ec) co_return Error("the exchange was cancelled");
    std::lock_guard away_lock(away_mu_);
    away_[ticket] = Clock::now();
    co_return Error(kNotInTime);
  }
  auto& connection = std::get<0>(dialed);
  std::lock_guard away_lock(away_mu_);
  if (!connection) {
    away_[ticket] = Clock::now();
    co_return connection.error();
  }
  away_.erase(ticket);
  connections_.insert_or_assign(key, *connection);
  co_return *connection;
}

asio::awaitable<Result<std::string>> ConnCache::exchange(net::Endpoint& endpoint, const RequestSettings& settings,
                                                         const std::string& ticket, const std::string& alpn,
                                                         const std::string& request,
                                                         std::chrono::milliseconds limit) {
  // One entry per ALPN and ticket text (the ALPNs are the vesk's own ASCII names).
  const std::string key = alpn + ":" + ticket;
  // At most two attempts. The first may use a kept connection that has died unnoticed; the second
  // passes reuse as false and must dial. Only stream failures come round again: a failed dial or
  // an away ticket ends the exchange at once.
  for (int attempt = 1;; ++attempt) {
    auto connection = co_await connection_for(endpoint, settings, key, ticket, alpn, attempt == 1);
    if (!connection) co_return connection.error();

    // The stream: opening and writing have no limit of their own; the read has the caller's.
    std::optional<Error> failure;
    auto stream = co_await connection->open_stream();
    if (!stream) {
      failure = stream.error();
    } else {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.data());
      Status written = co_await stream->send.write_all_and_finish({bytes, request.size()});
      if (!written) {
        failure = written.error();
      } else {
        asio::steady_timer timer(co_await asio::this_coro::executor, limit);
        auto read = co_await (stream->recv.read_to_end(settings.max_answer) ||
                              timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (read.index() == 1) {
          auto [ec] = std::get<1>(read);
          // Running out of time is final, with no second attempt: the request was already written
          // in full, and the other machine may be working on it.
          co_return Error(ec ? "the exchange was cancelled" : kNotInTime);
        }
        auto& answer = std::get<0>(read);
        if (answer) co_return std::string(answer->begin(), answer->end());
        failure = answer.error();
      }
    }
    if (attempt == 2) co_return *failure;
    vesk_log().debug("stale connection to {}: {}; once more on a new one", ticket, failure->text);
  }
}

}  // namespace quorvane
