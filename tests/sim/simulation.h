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
  // An exception that ended `op` is thrown here, in the caller, never from the I/O loop.
  template <class T>
  std::optional<T> run(boost::asio::awaitable<T> op, Duration limit = 60s) {
    auto result = std::make_shared<std::optional<T>>();
    auto ended = std::make_shared<Ended>();
    auto store = keep_result(std::move(op), result);
    boost::asio::co_spawn(io_, std::move(store), Ended::handler(ended));
    run_until([&] { return ended->done; }, limit);
    ended->rethrow();
    return std::move(*result);
  }
  // As run, for an operation with no value: true when it ended.
  bool run(boost::asio::awaitable<void> op, Duration limit = 60s) {
    auto ended = std::make_shared<Ended>();
    boost::asio::co_spawn(io_, std::move(op), Ended::handler(ended));
    run_until([&] { return ended->done; }, limit);
    ended->rethrow();
    return ended->done;
  }

 private:
  // How an operation of run() ended. Its completion only notes it, so nothing is thrown
  // from the I/O loop (nor from the last handlers the destructor runs); run() throws.
  struct Ended {
    bool done = false;
    std::exception_ptr error;
    static std::function<void(std::exception_ptr)> handler(std::shared_ptr<Ended> e) {
      return [e = std::move(e)](std::exception_ptr error) {
        e->done = true;
        e->error = error;
      };
    }
    void rethrow() const {
      if (error) std::rethrow_exception(error);
    }
  };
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
