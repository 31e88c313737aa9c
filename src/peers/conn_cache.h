// ConnCache: dialing and connection reuse for both outgoing protocols: one request and
// one answer with the machine a ticket names, on a given ALPN, over a cached or new
// connection. It keeps the open connections by ALPN and ticket, the away marks (the last
// failed dial per ticket), and the dials in flight.
//
// Any thread of the runtime. One plain mutex guards the tables and is never held across a
// wait: a cached connection is found without waiting for anything, and a dial runs in a
// task of its own outside the lock. There is one dial in flight per machine and ALPN: an
// exchange that needs a connection to a machine being dialed waits for that dial, and only
// those do, so a machine that does not answer holds up no exchange with another machine.
// The stream part of an exchange runs without any lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "net/endpoint.h"
#include "peers/settings.h"

namespace quorvane {

namespace detail {
struct ConnTables;  // the connections, away marks and dials in flight
}  // namespace detail

// The away window's decision: when a dial to a ticket last failed at `mark`, whether
// a dial now is refused, and the whole seconds since the mark for the message (0 when
// the clock reads earlier than the mark).
struct AwayCheck {
  bool away = false;
  std::int64_t seconds = 0;
};
AwayCheck check_away(std::chrono::steady_clock::time_point mark, std::chrono::steady_clock::time_point now,
                     std::chrono::seconds window);

class ConnCache {
 public:
  explicit ConnCache(const boost::asio::any_io_executor& executor);

  // Sends `request` on a new stream to the machine `ticket` names, on `alpn`, and
  // returns the answer's bytes, read within `answer_limit`. Writing the request may take
  // as long as the answer limit (and never more than the write limit). Errors: "that is
  // not a ticket", "the other machine is away (it did not answer {} s ago)", "the other
  // machine did not answer in time", or the transport's text. A failure on an
  // established connection is tried once more on a new one; `on_lost`, when given, hears
  // that first failure at once (the second try may take as long as a dial).
  // Cancelled: stops waiting at once; a dial that no other exchange waits for is then
  // abandoned, and no mark is set or removed for it.
  // The answer is read into `buffer` when it has room (see RecvStream::read_to_end).
  boost::asio::awaitable<Result<std::vector<std::uint8_t>>> exchange(
      net::Endpoint& endpoint, const PeerSettings& settings, const std::string& ticket, const std::string& alpn,
      const std::string& request, std::chrono::milliseconds answer_limit,
      std::function<void(const Error&)> on_lost = {}, std::vector<std::uint8_t> buffer = {});

  // Dials started so far, and the entries the tables hold now (for tests).
  std::size_t dials() const { return dials_; }
  std::size_t cached_connections() const;
  std::size_t away_marks() const;

 private:
  // Step one of an attempt: a cached open connection (first attempt only) or the result
  // of a dial, this exchange's own or one in flight to the same machine.
  boost::asio::awaitable<Result<net::Connection>> connection_for(net::Endpoint& endpoint, const PeerSettings& settings,
                                                                 const std::string& key, const std::string& ticket,
                                                                 const std::string& alpn, bool reuse);

  boost::asio::any_io_executor executor_;  // where dials run
  // The tables, shared with the dial tasks, which may outlive the cache.
  std::shared_ptr<detail::ConnTables> tables_;
  std::atomic<std::size_t> dials_{0};
};

}  // namespace quorvane
