#include "sim/simulation.h"

#include <boost/asio/post.hpp>

#include "net/stun.h"

namespace quorvane::sim {

namespace asio = boost::asio;

SimTransport::SimTransport(Network& network, const net::Endpoint::Strand& strand, const SocketAddress& local)
    : network_(network), strand_(strand), local_(local) {}

SimTransport::~SimTransport() { close(); }

void SimTransport::start(net::DatagramSink& sink) {
  *open_ = true;
  // The network hands datagrams out from the simulation's loop; the endpoint takes them on
  // its strand, each as a batch of its own, as the UDP transport would after one read.
  network_.bind(local_, [this, &sink, open = open_](const SocketAddress& local, const SocketAddress& remote,
                                                      std::span<const std::uint8_t> data) {
    asio::post(strand_, [&sink, open, local, remote, bytes = std::vector<std::uint8_t>(data.begin(), data.end())] {
      if (!*open) return;
      sink.on_datagram(local, remote, bytes);
      if (*open) sink.on_batch_end();
    });
  });
}

net::DatagramTransport::SendResult SimTransport::send(const SocketAddress& remote,
                                                     std::span<const std::uint8_t> data) {
  if (!*open_) return SendResult::kFailed;
  network_.send(local_, remote, data);
  return SendResult::kSent;
}

void SimTransport::close() {
  if (!*open_) return;
  *open_ = false;
  network_.unbind(local_);
}

net::Endpoint::TransportFactory sim_socket(Network& network, const SocketAddress& local) {
  return [&network, local](const net::Endpoint::Strand& strand) -> Result<std::unique_ptr<net::DatagramTransport>> {
    return std::unique_ptr<net::DatagramTransport>(std::make_unique<SimTransport>(network, strand, local));
  };
}

void serve_stun(Network& network, const SocketAddress& at) {
  network.bind(at, [&network](const SocketAddress& local, const SocketAddress& remote,
                              std::span<const std::uint8_t> data) {
    if (auto id = net::stun::read_binding_request(data)) network.send(local, remote, net::stun::binding_response(*id, remote));
  });
}

Simulation::Simulation(std::uint64_t seed) : network_(seed) {}

Simulation::~Simulation() {
  // Whatever the endpoints left to do (their closing included) runs before the clock is
  // given back.
  work_.reset();
  settle();
}

void Simulation::settle() {
  // A bounded number of rounds: a handler that keeps posting itself must not hang the test.
  for (int round = 0; round < 100'000; ++round) {
    if (io_.stopped()) io_.restart();
    if (io_.poll() == 0) return;
  }
}

bool Simulation::run_until(const std::function<bool()>& done, Duration limit) {
  const Time end = now() + limit;
  for (;;) {
    settle();
    if (done()) return true;
    if (now() >= end) return false;
    // The next moment anything is due: a datagram, or the endpoints' earliest timer. Never
    // more than 100 ms at once, so nothing that this cannot see waits long.
    Time next = std::min(end, now() + std::chrono::milliseconds(100));
    if (auto d = network_.next_event(); d && *d < next) next = *d;
    if (auto t = time_.next_due(); t && *t < next) next = *t;
    if (next > now()) time_.set(next);
    network_.deliver_due();
  }
}

}  // namespace quorvane::sim
