// ConnCache: dialing and connection reuse for both outgoing protocols: one request and
// one answer with the machine a ticket names, on a given ALPN, over a cached or new
// connection. It keeps the open connections by ALPN and ticket, and the away marks
// (the last failed dial per ticket).
//
// Any thread of the runtime. The asynchronous lock is held from the lookup through a
// dial (so a dial to a machine that does not answer holds up other lookups for at most
// the dial limit; the away window keeps a second such wait from following soon); the
// away marks' plain mutex is taken only inside it, never across a wait. The stream part
// of an exchange runs without any lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/error.h"
#include "net/endpoint.h"
#include "peers/settings.h"

namespace quorvane {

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
  // returns the answer's bytes, read within `answer_limit`. Errors: "that is not a
  // ticket", "the other machine is away (it did not answer {} s ago)", "the other
  // machine did not answer in time", or the transport's text. A failure on an
  // established connection is tried once more on a new one; `on_lost`, when given, hears
  // that first failure at once (the second try may take as long as a dial).
  // Cancelled: gives up the lock at once; a dial in progress is abandoned unmarked.
  boost::asio::awaitable<Result<std::string>> exchange(net::Endpoint& endpoint, const PeerSettings& settings,
                                                       const std::string& ticket, const std::string& alpn,
                                                       const std::string& request,
                                                       std::chrono::milliseconds answer_limit,
                                                       std::function<void(const Error&)> on_lost = {});

  // Dials made so far (for tests).
  std::size_t dials() const { return dials_; }

 private:
  using Lock = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  // Step one of an attempt: a cached open connection (first attempt only) or a new
  // dial, under the lock.
  boost::asio::awaitable<Result<net::Connection>> connection_for(net::Endpoint& endpoint, const PeerSettings& settings,
                                                                 const std::string& key, const std::string& ticket,
                                                                 const std::string& alpn, bool reuse);

  Lock lock_;                                           // a token in the channel means the lock is held
  std::map<std::string, net::Connection> connections_;  // guarded by lock_
  std::mutex away_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> away_;  // the away marks
  std::size_t dials_ = 0;                                              // guarded by lock_
};

}  // namespace quorvane
