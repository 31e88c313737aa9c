// The machine's peer-to-peer QUIC endpoint: it reaches other machines by their Ed25519
// keys at the addresses an EndpointAddress names, and accepts their connections. Every
// connection is authenticated at both ends by the machine keys (TLS 1.3 with raw public
// keys) and carries one ALPN.
//
// Threads: one strand of the given io_context owns the sockets and every connection.
// An Endpoint is a cheap shared handle; copies may be used from any thread or strand of
// that io_context. id() and address() do not wait; the awaitable operations run on the
// endpoint's strand and resume the caller on its own executor. No exception escapes.
// Dropping the last handle closes the endpoint as close() does.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "net/address.h"
#include "net/connection.h"
#include "net/datagram_transport.h"
#include "net/dial_result.h"
#include "net/endpoint_options.h"
#include "net/relay_link.h"

namespace quorvane::net {

namespace detail {
struct EndpointHandle;
}

class Endpoint {
 public:
  using Strand = boost::asio::strand<boost::asio::any_io_executor>;
  using TransportFactory = std::function<Result<std::unique_ptr<DatagramTransport>>(const Strand&)>;

  // Binds UDP sockets as `options` say and starts receiving; with relays on and named,
  // starts connecting to the home relay (and keeps connected until close). Fails with the reason when
  // the key cannot be loaded, the ALPN list is empty or too long, or no socket binds.
  static Result<Endpoint> bind(const boost::asio::any_io_executor& executor, EndpointOptions options);
  // As bind, over a transport of the caller's (the fuzz harness's in-memory one), and with
  // relays on and named, over links to them of the caller's when `relay_links` is given
  // (a simulated network's modelled relay); without it, over TLS to the relays' URLs.
  static Result<Endpoint> bind(const boost::asio::any_io_executor& executor, EndpointOptions options,
                               const TransportFactory& transport, const RelayLinkFactory& relay_links = {});

  // The machine id: the public key of the endpoint's secret key.
  const MachineId& id() const;
  // The machine id and the direct addresses as of now: every address of the machine's
  // interfaces that are up (loopback included, IPv6 link-local left out as a ticket cannot
  // carry its scope), each with the port bound for its family. When bound to a single
  // address, just that one. The address the NAT maps this machine's socket to, once the
  // home relay's host has told it and when it is the same for every destination. The home
  // relay's URL too, once it has accepted this machine.
  EndpointAddress address() const;

  // Returns once the home relay has accepted this machine (it may take a while, or never
  // happen: callers put a time limit on it); at once when relays are off or none is named,
  // and once the endpoint is closed. Cancelled: returns.
  boost::asio::awaitable<void> wait_online();

  // The next incoming connection whose handshake has completed (client key checked, ALPN
  // agreed). None once the endpoint is closed. Cancelled: none.
  boost::asio::awaitable<std::optional<Connection>> accept();

  // Dials the machine `address.id` through every relay the address names (when relays are
  // in use) and at every direct address it names: the relayed attempts and the first
  // direct one at once, each later one `dial_stagger` after the one before unless that
  // failed sooner. A relay that has no connection from the machine fails its attempt at
  // once. Keeps the first whose handshake is confirmed with that key and `alpn`; the
  // others are closed.
  // A machine answering with another key is refused. Fails with one line when every
  // address fails or `dial_timeout` passes, or once the endpoint is closed.
  // Cancelled: every attempt is closed and it fails with "the dial was cancelled".
  // Each failure carries its kind (DialFailure) beside the text.
  boost::asio::awaitable<DialResult<Connection>> connect(EndpointAddress address, std::string alpn);

  // The path of every open connection (handshake confirmed, not closing), in no
  // particular order. Empty once the endpoint is closed. Cancelled: empty.
  boost::asio::awaitable<std::vector<PathStatus>> status();

  // Closes every connection with code 0 and an empty reason (the other machines see it),
  // then the sockets. Afterwards accept() yields none and connect() fails. Returns when
  // done (it does not wait for the peers); closing twice is harmless. Cancelling it has no
  // effect: the close runs to its end.
  boost::asio::awaitable<void> close();

 private:
  explicit Endpoint(std::shared_ptr<detail::EndpointHandle> h) : h_(std::move(h)) {}
  std::shared_ptr<detail::EndpointHandle> h_;
};

}  // namespace quorvane::net
