// A modelled relay server for endpoints that run on one io_context in virtual time (a
// test's net::ManualTime). It stands where the real relay and the TCP connections to it
// would be: each endpoint reaches it through links the relay's factory makes, which the
// endpoint's relayed path uses in place of its TLS clients.
//
// The model:
// - A link, once started, is accepted by the relay `connect_delay` later (the real client's
//   handshake) and says online(true); it then stands for its machine at the relay. A newer
//   link for the same machine takes the older one's place: the older goes offline for good
//   (the real client holds off a long while after being replaced).
// - Each machine has a one-way delay to the relay (`default_delay`, or what set_delay
//   says). A datagram from machine A to machine B reaches the relay delay(A) after it was
//   sent and B delay(B) after that; between one link and the relay nothing is lost and
//   nothing overtakes (it stands for TCP), whatever the delays do meanwhile. Datagrams
//   arrive through the receive event, each run of them closed by batch_end.
// - A datagram for a machine the relay has no link from comes back as peer_gone, delay(A)
//   after it reached the relay. Publish stores the machine's address record at the relay;
//   a lookup is answered with the last record published for that id, or empty.
// - set_down(true) drops every link: each says online(false), and what was on its way
//   between it and the relay is lost (counted in dropped_while_down). A link keeps what
//   it is given while offline, up to `max_queued_bytes` (the oldest dropped beyond), and
//   sends it once accepted again, as the real client does. Until set_down(false) no link
//   is accepted; then every link comes back online `connect_delay` later by itself, and
//   publishes its record again.
// - A link made for another URL than the relay's is never accepted: a relay that cannot
//   be reached.
//
// Every wait is a net::Timer on the strand the link was made for, so it runs in the test's
// virtual time; nothing is random. A link's handlers hold it weakly: one closed (its
// endpoint closed) with datagrams on their way receives nothing more. What the relay had
// already sent on to it is lost with its connection; what reaches the relay after the
// close comes back to its sender as peer_gone. What a closed link had not yet got to the
// relay is lost; what it had is still delivered.
//
// Threads: one io_context run by one thread; the relay and its counters are read and
// changed from that thread only, between handlers or inside them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "net/address.h"
#include "net/relay_link.h"

namespace quorvane::sim {

class SimRelay {
 public:
  struct Settings {
    // From a link's start (or the relay's return) to its online(true).
    std::chrono::milliseconds connect_delay{50};
    // The one-way delay between a machine and the relay, unless set_delay says otherwise.
    std::chrono::milliseconds default_delay{10};
    // What a link keeps for the relay while offline; beyond it the oldest are dropped.
    std::size_t max_queued_bytes = 2 * 1024 * 1024;
  };

  explicit SimRelay(net::RelayUrl url, Settings settings);
  explicit SimRelay(net::RelayUrl url) : SimRelay(std::move(url), Settings{}) {}
  ~SimRelay();
  SimRelay(const SimRelay&) = delete;
  SimRelay& operator=(const SimRelay&) = delete;

  // The factory for the endpoint of machine `machine` (Endpoint::bind's relay_links): its
  // links register at the relay as that machine. Links may outlive the relay object.
  net::RelayLinkFactory links_for(const net::MachineId& machine);
  // The machine id of the endpoint whose secret key is `secret_key`.
  static net::MachineId machine_of(const std::array<std::uint8_t, 32>& secret_key);

  const net::RelayUrl& url() const;
  // The one-way delay between `machine` and the relay, from now on.
  void set_delay(const net::MachineId& machine, std::chrono::milliseconds delay);
  // Takes the relay down (every link dropped, none accepted) or brings it back.
  void set_down(bool down);
  bool down() const;
  // Whether a link of `machine` is accepted by the relay now.
  bool has_link(const net::MachineId& machine) const;
  // The address record the relay holds for `machine`, if any.
  std::optional<std::vector<std::uint8_t>> record(const net::MachineId& machine) const;

  // Datagrams handed to their destination's link.
  std::uint64_t carried() const;
  // Datagrams lost because the relay went down while they were on their way.
  std::uint64_t dropped_while_down() const;
  // Datagrams a link dropped from its queue while offline, beyond `max_queued_bytes`.
  std::uint64_t dropped_from_queue() const;

  struct State;
  class Link;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::sim
