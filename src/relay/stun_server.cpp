#include "relay/stun_server.h"

#include <spdlog/spdlog.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <cassert>
#include <span>

#include "net/stun.h"
#include "relay/log.h"

namespace quorvane::relay {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The largest datagram read as a request; anything longer is not one we answer.
constexpr std::size_t kMaxRequestSize = 1500;

// An IPv4 client of a dual-stack socket appears as an IPv4-mapped IPv6 address; its NAT
// and its own socket know it by the IPv4 address.
asio::ip::address unmapped(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  return ip;
}

net::SocketAddress to_socket_address(const asio::ip::address& ip, std::uint16_t port) {
  if (ip.is_v4()) return net::SocketAddress::ipv4(ip.to_v4().to_bytes(), port);
  return net::SocketAddress::ipv6(ip.to_v6().to_bytes(), port);
}

}  // namespace

bool StunAnswerLimit::allow(const asio::ip::address& source, Clock::time_point now) {
  if (by_source_.empty() || now - started_ >= interval_) {
    started_ = now;
    answered_ = 0;
    by_source_.clear();
  }
  if (answered_ >= in_all_) return false;
  const auto group = connection_group(source);
  auto it = by_source_.find(group);
  if (it != by_source_.end() && it->second >= per_source_) return false;
  if (per_source_ == 0) return false;
  ++answered_;
  if (it == by_source_.end()) {
    by_source_.emplace(group, 1);
  } else {
    ++it->second;
  }
  return true;
}

// One bound port: its socket, and the buffer and source of the datagram being read.
struct StunPort {
  explicit StunPort(const asio::strand<asio::any_io_executor>& strand) : socket(strand) {}
  udp::socket socket;
  udp::endpoint from;
  std::array<std::uint8_t, kMaxRequestSize + 1> buffer{};
};

// Touched only on `strand`.
struct StunServer::State : std::enable_shared_from_this<StunServer::State> {
  State(asio::strand<asio::any_io_executor> s, const StunServerOptions& o)
      : strand(std::move(s)), limit(o.answers_per_source, o.answers_in_all, o.limit_interval) {}

  void receive(StunPort& port);
  void on_receive(StunPort& port, const boost::system::error_code& ec, std::size_t size);
  void shutdown();

  asio::strand<asio::any_io_executor> strand;
  StunAnswerLimit limit;
  std::vector<std::unique_ptr<StunPort>> ports;
  bool stopped = false;
  // Set from a refusal for the limit until the next answer: a run of refusals is logged once.
  bool warned_full = false;
};

void StunServer::State::receive(StunPort& port) {
  port.socket.async_receive_from(
      asio::buffer(port.buffer), port.from,
      [self = shared_from_this(), &port](const boost::system::error_code& ec, std::size_t size) {
        self->on_receive(port, ec, size);
      });
}

void StunServer::State::on_receive(StunPort& port, const boost::system::error_code& ec, std::size_t size) {
  assert(strand.running_in_this_thread());
  if (stopped || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
  // Other errors belong to one datagram, or report an ICMP error for an earlier answer.
  if (!ec && size <= kMaxRequestSize) {
    const auto id = net::stun::read_binding_request(std::span<const std::uint8_t>(port.buffer.data(), size));
    const auto ip = unmapped(port.from.address());
    if (id) {
      if (limit.allow(ip, Clock::now())) {
        warned_full = false;
        const auto answer = net::stun::binding_response(*id, to_socket_address(ip, port.from.port()));
        // The socket does not block: an answer that finds no room is lost like any datagram.
        boost::system::error_code send_ec;
        port.socket.send_to(asio::buffer(answer), port.from, 0, send_ec);
        if (send_ec) relay_log().debug("STUN answer to {} not sent: {}", ip.to_string(), send_ec.message());
      } else if (!warned_full) {
        warned_full = true;
        relay_log().debug("STUN requests over the limit are ignored, from {} first", ip.to_string());
      }
    }
  }
  receive(port);
}

void StunServer::State::shutdown() {
  if (stopped) return;
  stopped = true;
  for (auto& port : ports) {
    boost::system::error_code ec;
    port->socket.close(ec);
  }
}

Result<std::shared_ptr<StunServer>> StunServer::start(const asio::any_io_executor& executor,
                                                      StunServerOptions options) {
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(options.listen, ec);
  if (ec) return Error("not an IP address to listen on: " + options.listen);
  const bool dual_stack = address.is_v6() && address.to_v6().is_unspecified();

  auto state = std::make_shared<State>(asio::make_strand(executor), options);
  std::vector<std::uint16_t> bound;
  for (const std::uint16_t port : options.ports) {
    const udp::endpoint endpoint(address, port);
    const std::string where =
        (address.is_v6() ? "[" + options.listen + "]" : options.listen) + ":" + std::to_string(port);
    auto p = std::make_unique<StunPort>(state->strand);
    auto& socket = p->socket;
    socket.open(endpoint.protocol(), ec);
    if (!ec && dual_stack) socket.set_option(asio::ip::v6_only(false), ec);
    if (!ec) socket.bind(endpoint, ec);
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return Error("cannot bind the STUN port " + where + ": " + ec.message());
    bound.push_back(socket.local_endpoint(ec).port());
    state->ports.push_back(std::move(p));
  }
  asio::dispatch(state->strand, [state] {
    for (auto& port : state->ports) state->receive(*port);
  });
  return std::shared_ptr<StunServer>(new StunServer(std::move(state), std::move(bound)));
}

StunServer::~StunServer() { stop(); }

void StunServer::stop() {
  asio::dispatch(state_->strand, [state = state_] { state->shutdown(); });
}

}  // namespace quorvane::relay
