// Runs real endpoints on the simulated network, in virtual time, on the calling thread.
//
// A Simulation takes the layer's clock over (net::ManualTime), owns the network and one
// io_context, and moves time itself: it runs every handler that is ready, then jumps to
// the next moment anything is due (a datagram on the network, or the earliest timer of
// the endpoints, the relay model included), and so on. Minutes of network time pass in a
// fraction of a second. With one thread, the network's choices drawn from one seed and
// the machines' keys from it too, a run is the same each time: what else the endpoints
// draw at random (connection ids, probe ids, TLS randoms) changes bytes, not sizes or
// timing.
//
// SimTransport is an endpoint's socket on that network; serve_stun answers binding
// requests at a public address, as a relay host's STUN ports do.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "net/clock.h"
#include "net/datagram_transport.h"
#include "net/endpoint.h"
#include "sim/sim_network.h"

namespace quorvane::sim {

class SimTransport final : public net::DatagramTransport {
 public:
  SimTransport(Network& network, const net::Endpoint::Strand& strand, const SocketAddress& local);
  ~SimTransport() override;

  void start(net::DatagramSink& sink) override;
  SendResult send(const SocketAddress& remote, std::span<const std::uint8_t> data) override;
  std::vector<SocketAddress> local_addresses() const override { return {local_}; }
  void close() override;

 private:
  Network& network_;
  net::Endpoint::Strand strand_;
  SocketAddress local_;
  std::shared_ptr<bool> open_ = std::make_shared<bool>(false);
};

// A factory for Endpoint::bind: the endpoint's socket at `local` on `network`.
net::Endpoint::TransportFactory sim_socket(Network& network, const SocketAddress& local);

// Binds `at` and answers each binding request with the address it came from.
void serve_stun(Network& network, const SocketAddress& at);

class Simulation {
 public:
  explicit Simulation(std::uint64_t seed);
  ~Simulation();

  Network& network() { return network_; }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  static Time now() { return net::Clock::now(); }

  // Runs until `done()` holds (checked whenever time has moved or handlers ran) or `limit`
  // of virtual time has passed; true when done.
  bool run_until(const std::function<bool()>& done, Duration limit);
  void run_for(Duration d) {
    run_until([] { return false; }, d);
  }

  // Runs `op` to its end, for at most `limit` of virtual time; none when it did not end.
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> op, Duration limit = 60s) {
    auto result = std::make_shared<std::optional<T>>();
    auto store = keep_result(std::move(op), result);
    boost::asio::co_spawn(io_, std::move(store), rethrow);
    run_until([&] { return result->has_value(); }, limit);
    return std::move(*result);
  }
  // As run, for an operation with no value: true when it ended.
  bool run(boost::asio::awaitable<void> op, Duration limit = 60s) {
    auto ended = std::make_shared<bool>(false);
    boost::asio::co_spawn(io_, std::move(op), [ended](std::exception_ptr e) {
      *ended = true;
      rethrow(e);
    });
    return run_until([&] { return *ended; }, limit);
  }

 private:
  // An operation that threw fails the test where it runs, not as a time-out.
  static void rethrow(std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  }
  template <class T>
  static boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op, std::shared_ptr<std::optional<T>> out) {
    *out = co_await std::move(op);
  }
  // Runs every handler that is ready now.
  void settle();

  net::ManualTime time_;  // first: the clock is manual before anything reads it
  Network network_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
};

}  // namespace quorvane::sim
