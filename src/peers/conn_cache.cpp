#include "peers/conn_cache.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/hex.h"
#include "base/logging.h"
#include "base/task_end.h"
#include "base/within.h"
#include "peers/write_answer.h"
#include "ticket/ticket.h"

namespace quorvane {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kNotInTime[] = "the other machine did not answer in time";
constexpr char kCancelled[] = "the exchange was cancelled";

// A one-time signal to any number of tasks: nothing is ever sent; close() wakes every
// receiver, present and future, with channel_closed. Thread-safe.
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

AwayCheck check_away(Clock::time_point mark, Clock::time_point now, std::chrono::seconds window) {
  if (now < mark) return {true, 0};
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - mark);
  return {seconds < window, seconds.count()};
}

namespace detail {

struct ConnTables {
  struct Cached {
    net::Connection connection;
    Clock::time_point dialed;
  };

  // One dial in flight to a machine on an ALPN, and the exchanges waiting for it.
  struct Dial {
    Dial(const asio::any_io_executor& executor, std::string key_, std::string flight_)
        : key(std::move(key_)), flight(std::move(flight_)), done(executor), abandon(executor) {}
    const std::string key;                          // the cache key (ALPN and ticket) of the exchange that started it
    const std::string flight;                       // its key in in_flight (ALPN and machine id)
    Signal done;                                    // closed once `result` is set
    Signal abandon;                                 // closed when the last waiter has gone
    std::size_t waiters = 0;                        // guarded by mu
    std::optional<Result<net::Connection>> result;  // guarded by mu
  };

  std::mutex mu;
  std::map<std::string, Cached> connections;               // by ALPN and ticket
  std::map<std::string, Clock::time_point> away;           // the away marks, by ticket
  std::map<std::string, std::shared_ptr<Dial>> in_flight;  // by ALPN and machine id
  std::size_t prune_connections_at = kFirstPrune;
  std::size_t prune_away_at = kFirstPrune;

  static constexpr std::size_t kFirstPrune = 64;

  // Drops the entries that no longer serve (closed connections, marks past the away
  // window), then the oldest beyond the caps. With mu held; returns the dropped handles,
  // to be let go of outside it. The next prune runs when a table has doubled (or reaches
  // its cap), so the cost per insertion stays constant.
  std::vector<net::Connection> prune(const PeerSettings& settings, Clock::time_point now) {
    std::vector<net::Connection> dropped;
    if (connections.size() >= std::min(prune_connections_at, settings.max_cached_connections + 1)) {
      std::erase_if(connections, [&](auto& entry) {
        if (!entry.second.connection.close_reason()) return false;
        dropped.push_back(std::move(entry.second.connection));
        return true;
      });
      drop_oldest(
          connections, settings.max_cached_connections, [](const auto& e) { return e.second.dialed; },
          [&](auto& e) { dropped.push_back(std::move(e.second.connection)); });
      prune_connections_at = next_prune(connections.size(), settings.max_cached_connections);
    }
    if (away.size() >= std::min(prune_away_at, settings.max_away_marks + 1)) {
      std::erase_if(away, [&](const auto& mark) { return !check_away(mark.second, now, settings.away_window).away; });
      drop_oldest(
          away, settings.max_away_marks, [](const auto& e) { return e.second; }, [](auto&) {});
      prune_away_at = next_prune(away.size(), settings.max_away_marks);
    }
    return dropped;
  }

  static std::size_t next_prune(std::size_t size, std::size_t cap) {
    return std::min(std::max(kFirstPrune, 2 * size), cap + 1);
  }

  // Erases the entries of `table` with the earliest `when` until at most `cap` are left.
  template <class Table, class When, class Drop>
  static void drop_oldest(Table& table, std::size_t cap, When when, Drop drop) {
    if (table.size() <= cap) return;
    std::vector<typename Table::iterator> order;
    for (auto it = table.begin(); it != table.end(); ++it) order.push_back(it);
    const std::size_t excess = table.size() - cap;
    std::nth_element(order.begin(), order.begin() + (excess - 1), order.end(),
                     [&](auto a, auto b) { return when(*a) < when(*b); });
    order.resize(excess);
    for (auto it : order) {
      drop(*it);
      table.erase(it);
    }
  }
};

}  // namespace detail

namespace {

using Tables = detail::ConnTables;

// An exchange's wait for a dial. When the last waiter goes before the dial has ended
// (its task cancelled), the dial is abandoned: it leaves the table of dials in flight at
// once, so a later exchange dials afresh, and its task ends without marking anything.
struct DialWait {
  DialWait(std::shared_ptr<Tables> t, std::shared_ptr<Tables::Dial> d) : tables(std::move(t)), dial(std::move(d)) {}
  DialWait(const DialWait&) = delete;
  DialWait& operator=(const DialWait&) = delete;
  ~DialWait() {
    bool abandon = false;
    {
      std::lock_guard lock(tables->mu);
      if (--dial->waiters == 0 && !dial->result) {
        abandon = true;
        if (auto it = tables->in_flight.find(dial->flight); it != tables->in_flight.end() && it->second == dial) {
          tables->in_flight.erase(it);
        }
      }
    }
    if (abandon) dial->abandon.close();
  }
  std::shared_ptr<Tables> tables;
  std::shared_ptr<Tables::Dial> dial;
};

// Ends a dial: its outcome goes to its waiters, whatever way the dial task ends.
struct DialEnd {
  ~DialEnd() {
    {
      std::lock_guard lock(tables->mu);
      if (!dial->result) dial->result.emplace(Error(kCancelled));
      if (auto it = tables->in_flight.find(dial->flight); it != tables->in_flight.end() && it->second == dial) {
        tables->in_flight.erase(it);
      }
    }
    dial->done.close();
  }
  std::shared_ptr<Tables> tables;
  std::shared_ptr<Tables::Dial> dial;
};

// Connects to `address`, unless every exchange waiting for the dial goes first: then
// the connect is cancelled and nothing is returned.
asio::awaitable<std::optional<net::DialResult<net::Connection>>> connect_unless_abandoned(
    net::Endpoint endpoint, net::EndpointAddress address, std::string alpn, std::shared_ptr<Tables::Dial> dial) {
  using namespace asio::experimental::awaitable_operators;
  // Made before they are awaited (HACKING.md, GCC 12).
  auto connect = endpoint.connect(std::move(address), alpn);
  auto abandoned = dial->abandon.async_receive(asio::as_tuple(asio::use_awaitable));
  auto race = std::move(connect) || std::move(abandoned);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(raced));
}

// The task of one dial: connects within the dial limit, unless every exchange waiting
// for it has gone first; records the outcome (the cache entry, the away mark) and wakes
// the waiters. An abandoned dial, or one ended by the endpoint's cancellation, marks
// nothing.
asio::awaitable<void> run_dial(std::shared_ptr<Tables> tables, std::shared_ptr<Tables::Dial> dial,
                               net::Endpoint endpoint, net::EndpointAddress address, std::string alpn,
                               std::string ticket, PeerSettings settings) {
  DialEnd end{tables, dial};
  // Made before it is awaited (HACKING.md, GCC 12).
  auto race = within(settings.dial_limit, connect_unless_abandoned(endpoint, std::move(address), alpn, dial));
  auto dialed = co_await std::move(race);

  const auto now = Clock::now();
  std::vector<net::Connection> dropped;
  std::lock_guard lock(tables->mu);
  if (dialed.cancelled || (dialed.value && !*dialed.value)) co_return;
  if (dialed.timed_out()) {
    tables->away[ticket] = now;
    dial->result.emplace(Error(kNotInTime));
  } else {
    auto& connection = **dialed.value;
    // A dial that the endpoint ended because it was cancelled is no failed dial.
    if (!connection && connection.failure() == net::DialFailure::kCancelled) co_return;
    if (!connection) {
      tables->away[ticket] = now;
      dial->result.emplace(connection.error());
    } else {
      tables->away.erase(ticket);
      tables->connections.insert_or_assign(dial->key, Tables::Cached{*connection, now});
      dial->result.emplace(*connection);
    }
  }
  dropped = tables->prune(settings, now);
}

}  // namespace

ConnCache::ConnCache(const asio::any_io_executor& executor)
    : executor_(executor), tables_(std::make_shared<detail::ConnTables>()) {}

std::size_t ConnCache::cached_connections() const {
  std::lock_guard lock(tables_->mu);
  return tables_->connections.size();
}

std::size_t ConnCache::away_marks() const {
  std::lock_guard lock(tables_->mu);
  return tables_->away.size();
}

asio::awaitable<Result<net::Connection>> ConnCache::connection_for(net::Endpoint& endpoint,
                                                                   const PeerSettings& settings, const std::string& key,
                                                                   const std::string& ticket, const std::string& alpn,
                                                                   bool reuse) {
  using Tables = detail::ConnTables;
  Tables& t = *tables_;
  const auto cached = [&]() -> std::optional<net::Connection> {
    if (!reuse) return std::nullopt;
    auto it = t.connections.find(key);
    if (it == t.connections.end() || it->second.connection.close_reason()) return std::nullopt;
    return it->second.connection;
  };
  {
    std::lock_guard lock(t.mu);
    if (auto connection = cached()) co_return *connection;
  }
  auto address = read_ticket(ticket);
  if (!address) co_return Error("that is not a ticket");
  const std::string flight = alpn + ":" + hex_lower(address->id);

  for (;;) {
    std::shared_ptr<Tables::Dial> dial;
    bool start = false;
    {
      std::lock_guard lock(t.mu);
      if (auto connection = cached()) co_return *connection;
      if (auto it = t.away.find(ticket); it != t.away.end()) {
        const AwayCheck away = check_away(it->second, Clock::now(), settings.away_window);
        if (away.away) {
          co_return Error("the other machine is away (it did not answer " + std::to_string(away.seconds) + " s ago)");
        }
      }
      auto& slot = t.in_flight[flight];
      if (!slot) {
        slot = std::make_shared<Tables::Dial>(executor_, key, flight);
        start = true;
        ++dials_;
      }
      dial = slot;
      ++dial->waiters;
    }
    DialWait wait(tables_, dial);
    if (start) {
      asio::co_spawn(executor_, run_dial(tables_, dial, endpoint, *address, alpn, ticket, settings),
                     task_end("a dial"));
    }
    auto [ec] = co_await dial->done.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec != asio::experimental::error::channel_closed) co_return Error(kCancelled);
    std::lock_guard lock(t.mu);
    // A dial for another ticket of the same machine: this exchange looks again for its
    // own entry, mark or dial.
    if (dial->key == key) co_return *dial->result;
  }
}

asio::awaitable<Result<std::vector<std::uint8_t>>> ConnCache::exchange(
    net::Endpoint& endpoint, const PeerSettings& settings, const std::string& ticket, const std::string& alpn,
    const std::string& request, std::chrono::milliseconds limit, std::function<void(const Error&)> on_lost,
    std::vector<std::uint8_t> buffer) {
  // One entry per ALPN and ticket text (the ALPNs are the vesk's own ASCII names).
  const std::string key = alpn + ":" + ticket;
  for (int attempt = 1;; ++attempt) {
    auto connection = co_await connection_for(endpoint, settings, key, ticket, alpn, attempt == 1);
    if (!connection) co_return connection.error();

    // The stream: writing the request has the write limit, or the answer limit when that
    // is shorter, so a machine that takes nothing gets the exchange no more time than one
    // that does not answer; the read has the caller's answer limit. A write that stalls
    // resets the stream and ends the exchange: trying again would only wait as long.
    std::optional<Error> failure;
    auto stream = co_await connection->open_stream();
    if (!stream) {
      failure = stream.error();
    } else {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.data());
      auto write_op = write_within(stream->send, {bytes, request.size()}, std::min(settings.write_limit, limit));
      auto written = co_await std::move(write_op);
      if (!written.value) co_return Error(written.cancelled ? kCancelled : kNotInTime);
      if (!*written.value) {
        failure = written.value->error();
      } else {
        auto read_op = within(limit, stream->recv.read_to_end(settings.max_answer, std::move(buffer)));
        auto read = co_await std::move(read_op);
        if (!read.value) co_return Error(read.cancelled ? kCancelled : kNotInTime);
        auto& answer = *read.value;
        if (answer) co_return std::move(*answer);
        failure = answer.error();
      }
    }
    // A stream ends with an error of its own when the exchange is cancelled: that is
    // no lost connection, and nothing is tried again.
    const asio::cancellation_state cancelled = co_await asio::this_coro::cancellation_state;
    if (cancelled.cancelled() != asio::cancellation_type::none) co_return Error(kCancelled);
    if (attempt == 2) co_return *failure;
    if (on_lost) on_lost(*failure);
    vesk_log().debug("stale connection to {}: {}; once more on a new one", ticket, failure->text);
  }
}

}  // namespace quorvane
