#include "peers/conn_cache.h"

#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logging.h"
#include "base/within.h"
#include "peers/write_answer.h"
#include "ticket/ticket.h"

namespace quorvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kNotInTime[] = "the other machine did not answer in time";
constexpr char kNotTaken[] = "the other machine did not take the request in time";

// Releases the ConnCache lock when it goes out of scope, cancellation included.
struct LockHold {
  explicit LockHold(asio::experimental::concurrent_channel<void(boost::system::error_code)>& l) : lock(&l) {}
  ~LockHold() { release(); }
  void release() {
    if (lock) lock->try_receive([](boost::system::error_code) {});
    lock = nullptr;
  }
  asio::experimental::concurrent_channel<void(boost::system::error_code)>* lock;
};

}  // namespace

AwayCheck check_away(Clock::time_point mark, Clock::time_point now, std::chrono::seconds window) {
  if (now < mark) return {true, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - mark);
  return {seconds < window, seconds.count()};
}

ConnCache::ConnCache(const asio::any_io_executor& executor) : lock_(executor, 1) {}

asio::awaitable<Result<net::Connection>> ConnCache::connection_for(net::Endpoint& endpoint,
                                                                   const PeerSettings& settings, const std::string& key,
                                                                   const std::string& ticket, const std::string& alpn,
                                                                   bool reuse) {
  auto [lock_ec] = co_await lock_.async_send(boost::system::error_code(), asio::as_tuple(asio::use_awaitable));
  if (lock_ec) co_return Error("the exchange was cancelled");
  LockHold hold(lock_);

  if (reuse) {
    if (auto it = connections_.find(key); it != connections_.end() && !it->second.close_reason()) {
      co_return it->second;
    }
  }
  auto address = read_ticket(ticket);
  if (!address) co_return Error("that is not a ticket");
  {
    std::lock_guard away_lock(away_mu_);
    if (auto it = away_.find(ticket); it != away_.end()) {
      const AwayCheck away = check_away(it->second, Clock::now(), settings.away_window);
      if (away.away) {
        co_return Error("the other machine is away (it did not answer " + std::to_string(away.seconds) + " s ago)");
      }
    }
  }

  ++dials_;
  // Made before it is awaited (HACKING.md, GCC 12).
  auto dial = within(settings.dial_limit, endpoint.connect(std::move(*address), alpn));
  auto dialed = co_await std::move(dial);
  // A cancelled exchange leaves no mark.
  if (dialed.cancelled) co_return Error("the exchange was cancelled");
  if (dialed.timed_out()) {
    std::lock_guard away_lock(away_mu_);
    away_[ticket] = Clock::now();
    co_return Error(kNotInTime);
  }
  auto& connection = *dialed.value;
  // A dial that the endpoint ended because its task was aborted is no failed dial: the
  // machine is not marked away for it.
  if (!connection && connection.failure() == net::DialFailure::kCancelled) {
    co_return Error("the exchange was cancelled");
  }
  std::lock_guard away_lock(away_mu_);
  if (!connection) {
    away_[ticket] = Clock::now();
    co_return connection.error();
  }
  away_.erase(ticket);
  connections_.insert_or_assign(key, *connection);
  co_return *connection;
}

asio::awaitable<Result<std::string>> ConnCache::exchange(net::Endpoint& endpoint, const PeerSettings& settings,
                                                         const std::string& ticket, const std::string& alpn,
                                                         const std::string& request, std::chrono::milliseconds limit,
                                                         std::function<void(const Error&)> on_lost) {
  // One entry per ALPN and ticket text (the ALPNs are the vesk's own ASCII names).
  const std::string key = alpn + ":" + ticket;
  for (int attempt = 1;; ++attempt) {
    auto connection = co_await connection_for(endpoint, settings, key, ticket, alpn, attempt == 1);
    if (!connection) co_return connection.error();

    // The stream: writing the request has the write limit, the read the caller's answer
    // limit. A write that stalls (the other machine takes nothing) resets the stream and
    // ends the exchange: trying again would only wait as long once more.
    std::optional<Error> failure;
    auto stream = co_await connection->open_stream();
    if (!stream) {
      failure = stream.error();
    } else {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.data());
      auto write_op = write_within(stream->send, {bytes, request.size()}, settings.write_limit);
      auto written = co_await std::move(write_op);
      if (written.timed_out()) co_return Error(kNotTaken);
      if (!*written.value) {
        failure = written.value->error();
      } else {
        auto read_op = within(limit, stream->recv.read_to_end(settings.max_answer));
        auto read = co_await std::move(read_op);
        if (!read.value) co_return Error(read.cancelled ? "the exchange was cancelled" : kNotInTime);
        auto& answer = *read.value;
        if (answer) co_return std::string(answer->begin(), answer->end());
        failure = answer.error();
      }
    }
    if (attempt == 2) co_return *failure;
    if (on_lost) on_lost(*failure);
    vesk_log().debug("stale connection to {}: {}; once more on a new one", ticket, failure->text);
  }
}

}  // namespace quorvane
