// The relayed path beside the direct one: a DatagramTransport over the UDP sockets and the
// relay clients. QUIC sees a machine behind a relay as one more socket address, so the
// handshake and its key checks are exactly those of a direct path.
//
// Each (relay, machine id) pair gets a synthetic IPv6 address from the discard prefix
// 100::/64, which no real path uses: a datagram sent to it goes to that relay for that
// machine, and one the relay brings from that machine arrives from it. A pair keeps its
// address while it is in the table, so a QUIC connection outlives a reconnect of its
// relay; an address number is never given to another pair. Datagrams to other addresses go
// over the direct path.
//
// Pairs are confirmed (a machine we dialed, or one that completed a handshake with us) or
// not (anything else a relay brought). Each kind has its own bounded table; the least
// recently used pair of a full table is forgotten to make room, so ids that a relay or its
// clients make up only ever displace each other.
//
// Every relay of the list (the first is the home relay) is connected from start() until
// close(): this machine's address record is published to each, and lookups ask each. Other
// relays get a client when a datagram first goes to them, closed again once it has
// carried nothing for `foreign_idle`, or, when `max_foreign_relays` are open, once a
// client to yet another relay is needed and this one is the least recently used.
//
// Each relay is reached through a RelayLink that a factory makes: by default a
// RelayClient; a simulated network passes a modelled relay's links instead.
//
// Threads: strand only, as every DatagramTransport; its sink and the online observer are
// called on the strand.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/address_record.h"
#include "net/datagram_transport.h"
#include "net/endpoint_options.h"
#include "net/relay_client.h"
#include "net/relay_link.h"

namespace quorvane::net::detail {

class RelayTransport final : public DatagramTransport, private DatagramSink {
 public:
  // `settings.relays` must not be empty. Without `links`, each relay is reached by a
  // RelayClient: the certificates are loaded here, and when that fails the relays are
  // never reached and each attempt logs why.
  RelayTransport(const Strand& strand, std::unique_ptr<DatagramTransport> direct, const RelaySettings& settings,
                 std::shared_ptr<const RelayIdentity> identity, RelayLinkFactory links = {});
  ~RelayTransport() override;

  void start(DatagramSink& sink) override;
  SendResult send(const SocketAddress& remote, std::span<const std::uint8_t> data) override;
  SendResult send_segments(const SocketAddress& remote, std::span<const std::uint8_t> data,
                           std::size_t segment) override;
  std::vector<SocketAddress> local_addresses() const override;  // the direct ones
  void close() override;

  // The address that reaches `machine` through `relay`; starts a client for a relay other
  // than the home relay. None when the relay URL is not one this layer can use.
  std::optional<SocketAddress> relayed_address(const RelayUrl& relay, const MachineId& machine);
  // The machine at relayed address `a` completed a handshake with us: it keeps its
  // address like a machine we dialed.
  void confirm(const SocketAddress& a);
  // The local address of every relayed path.
  static SocketAddress relayed_local();
  static bool is_relayed(const SocketAddress& a);
  // The relay a relayed address goes through; none for any other address.
  std::optional<RelayUrl> relay_of(const SocketAddress& a) const;

  // Signs `record` with the machine key and publishes it to every listed relay, now and
  // each time one accepts this machine again. Fails when the record cannot be written.
  Status publish(const AddressRecord& record);
  // Asks every listed relay that is online for the address record of `id`; returns how
  // many were asked. The answers come to the lookup observer.
  std::size_t lookup(const MachineId& id);
  // Called with each relay's answer to a lookup: the record's bytes, unchecked, or empty.
  using LookupObserver =
      std::function<void(const RelayUrl& relay, const MachineId& id, std::span<const std::uint8_t> record)>;
  void on_lookup_answer(LookupObserver observer) { lookup_observer_ = std::move(observer); }

  const RelayUrl& home() const { return settings_.relays.front(); }
  bool home_online() const;
  // Called whenever the home relay comes online or goes offline.
  void on_home_change(std::function<void(bool online)> observer) { home_observer_ = std::move(observer); }

 private:
  struct Pair {
    RelayUrl relay;
    MachineId machine{};
    bool confirmed = false;
    std::list<std::uint64_t>::iterator use;  // in the recency list of its kind
  };

  void on_datagram(const SocketAddress& local, const SocketAddress& remote,
                   std::span<const std::uint8_t> data) override;
  void on_batch_end() override;
  void on_writable() override;
  void on_unreachable(const SocketAddress& remote, const std::string& reason) override;

  // The address of the pair, made (confirmed or not) when absent; marks it used.
  SocketAddress address_of(const RelayUrl& relay, const MachineId& machine, bool confirmed);
  Pair* pair_of(const SocketAddress& a);
  const Pair* pair_of(const SocketAddress& a) const;
  void touch(Pair& p);
  void forget_least_used(bool confirmed);
  RelayLink& client_for(const RelayUrl& relay);
  bool is_listed(const std::string& url) const;
  void arm_sweep();
  void sweep();

  Strand strand_;
  std::unique_ptr<DatagramTransport> direct_;
  const RelaySettings settings_;
  std::shared_ptr<const RelayIdentity> identity_;
  RelayLinkFactory links_;
  DatagramSink* sink_ = nullptr;
  bool closed_ = false;
  std::function<void(bool)> home_observer_;
  LookupObserver lookup_observer_;
  std::vector<std::uint8_t> record_;  // this machine's signed address record, once published

  std::map<std::string, std::shared_ptr<RelayLink>> clients_;         // by relay URL
  std::map<std::pair<std::string, MachineId>, std::uint64_t> index_;  // pair -> address number
  std::unordered_map<std::uint64_t, Pair> pairs_;                     // address number -> pair
  std::list<std::uint64_t> confirmed_use_;    // address numbers, most recently used first
  std::list<std::uint64_t> unconfirmed_use_;  // likewise
  std::uint64_t next_number_ = 1;             // 0 is the local address
  Timer sweep_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the sweep's handler
};

}  // namespace quorvane::net::detail
