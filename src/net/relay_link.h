// What the relayed path needs of its connection to one relay server: a link that carries
// datagrams to and from other machines by their ids, keeps this machine's address record
// on the relay and asks it for other machines' records. RelayClient is the real one (TLS
// over TCP); a simulated network puts a modelled relay behind the same shape.
//
// A link keeps itself up from start() until close(): when its relay is lost it reconnects
// by itself, and says so through the online event each time.
//
// Threads: a link lives on the strand it was made for; every member is called there and
// every event is delivered there. close() silences the events: none follows it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "net/address.h"

namespace quorvane::net {

class RelayLink {
 public:
  // What the link tells its owner, on the strand; none after close().
  struct Events {
    // One datagram from the machine `source`; a run of them ends with batch_end.
    std::function<void(const MachineId& source, std::span<const std::uint8_t> datagram)> receive;
    std::function<void()> batch_end;
    // The relay has no connection from the machine `id`: what was sent to it is lost.
    std::function<void(const MachineId& id)> peer_gone;
    // The link was accepted by the relay (true) or lost that connection (false).
    std::function<void(bool online)> online;
    // The relay's answer to a lookup of `id`: its address record's bytes, unchecked, or
    // empty when the relay holds none.
    std::function<void(const MachineId& id, std::span<const std::uint8_t> record)> lookup_answer;
  };

  virtual ~RelayLink() = default;

  // Starts connecting, and keeps connected until close().
  virtual void start() = 0;
  // Queues `datagram` for the machine `destination`; queued while offline too, to go once
  // the relay accepts this machine. A bounded queue may drop the oldest (QUIC recovers).
  virtual void send(const MachineId& destination, std::span<const std::uint8_t> datagram) = 0;
  // Closes the connection and stops reconnecting; no event follows.
  virtual void close() = 0;
  // Publishes this machine's address record to the relay now if online, and again every
  // time the relay accepts this machine (a restarted relay gets it back), until replaced.
  virtual void publish(std::vector<std::uint8_t> record) = 0;
  // Asks the relay for the address record of `id`; the answer comes as a lookup_answer
  // event. False when offline: nothing was asked.
  virtual bool lookup(const MachineId& id) = 0;

  virtual const RelayUrl& url() const = 0;
  virtual bool online() const = 0;
  // Bytes of datagrams waiting to be written.
  virtual std::size_t queued_bytes() const = 0;
  // When a datagram last went through this link, either way: a time of net::Clock, whose
  // time points are the steady clock's (named so here to keep the public endpoint header
  // free of the layer's clock).
  virtual std::chrono::steady_clock::time_point last_used() const = 0;
};

// Makes the link to the relay `url` for an endpoint on `strand`, not yet started.
using RelayLinkFactory = std::function<std::shared_ptr<RelayLink>(
    const boost::asio::strand<boost::asio::any_io_executor>& strand, const RelayUrl& url, RelayLink::Events events)>;

}  // namespace quorvane::net
