// The relay host's STUN responder: answers binding requests on UDP with the address and
// port they came from, so that a machine learns how its NAT maps it. A machine probes
// two ports from one socket; two different mapped ports mean its NAT maps by
// destination.
//
// Each answer goes out from the port its request came in on and names the request's
// source. Anything that is not a valid binding request is ignored without an answer.
// A source address can be forged on UDP, so the responder must not serve as an
// amplifier: its answers are no larger than they need to be (no SOFTWARE attribute),
// and limited per source address and in all.
//
// Threads: the responder runs on a strand of the executor given to `start`; `ports` and
// `stop` may be called from any thread. Dropping the StunServer object stops it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "relay/relay_limits.h"

namespace quorvane::relay {

struct StunServerOptions {
  // The address to bind ("0.0.0.0", "::" or a specific one) and the UDP ports; a port
  // of 0 lets the system choose (see StunServer::ports).
  std::string listen = "0.0.0.0";
  std::vector<std::uint16_t> ports = {3478, 3479};

  // Answers in each limit_interval: to one source (an IPv4 address or an IPv6 /64
  // prefix), and in all. Requests beyond either are ignored.
  std::size_t answers_per_source = 20;
  std::size_t answers_in_all = 5'000;
  std::chrono::milliseconds limit_interval = std::chrono::seconds(1);
};

// Whether the responder may answer one more request: at most `per_source` answers to
// one source and `in_all` answers together in each `interval`, counted from the first
// answer after the previous interval ended. No I/O; one thread.
class StunAnswerLimit {
 public:
  StunAnswerLimit(std::size_t per_source, std::size_t in_all, Clock::duration interval)
      : per_source_(per_source), in_all_(in_all), interval_(interval) {}
  // True if an answer to `source` may go now; it is then counted.
  bool allow(const boost::asio::ip::address& source, Clock::time_point now);

 private:
  std::size_t per_source_, in_all_;
  Clock::duration interval_;
  Clock::time_point started_{};
  std::size_t answered_ = 0;
  // Answers of this interval by connection_group; at most in_all_ entries.
  std::map<boost::asio::ip::address, std::size_t> by_source_;
};

class StunServer {
 public:
  // Binds every port of `options` on its address and starts answering on a strand of
  // `executor`. Fails with one line of text if the address is not an IP address or a
  // port cannot be bound.
  static Result<std::shared_ptr<StunServer>> start(const boost::asio::any_io_executor& executor,
                                                   StunServerOptions options);

  ~StunServer();
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  // The bound UDP ports, in the order of the options.
  const std::vector<std::uint16_t>& ports() const { return ports_; }
  // Closes the sockets; handlers still queued end soon after on the executor. Any
  // thread; more than once is harmless.
  void stop();

  struct State;  // the sockets and the limit, shared with their handlers

 private:
  StunServer(std::shared_ptr<State> state, std::vector<std::uint16_t> ports)
      : state_(std::move(state)), ports_(std::move(ports)) {}
  std::shared_ptr<State> state_;
  std::vector<std::uint16_t> ports_;
};

}  // namespace quorvane::relay
