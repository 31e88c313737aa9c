// The relayed path beside the direct one: a DatagramTransport over the UDP sockets and the
// relay clients. QUIC sees a machine behind a relay as one more socket address, so the
// handshake and its key checks are exactly those of a direct path.
//
// Each (relay, machine id) pair gets a synthetic IPv6 address from the discard prefix
// 100::/64, which no real path uses: a datagram sent to it goes to that relay for that
// machine, and one the relay brings from that machine arrives from it. The pairs keep
// their addresses while the endpoint lives, so a QUIC connection outlives a reconnect of
// its relay. Datagrams to other addresses go over the direct path.
//
// The home relay (the first of the list) is connected from start() until close(); other
// relays get a client when a datagram first goes to them, closed again once it has
// carried nothing for `foreign_idle`.
//
// Threads: strand only, as every DatagramTransport; its sink and the online observer are
// called on the strand.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/datagram_transport.h"
#include "net/endpoint_options.h"
#include "net/relay_client.h"

namespace quorvane::net::detail {

class RelayTransport final : public DatagramTransport, private DatagramSink {
 public:
  // `settings.relays` must not be empty. The certificates are loaded here; when that
  // fails, the relays are never reached and each attempt logs why.
  RelayTransport(const Strand& strand, std::unique_ptr<DatagramTransport> direct, const RelaySettings& settings,
                 std::shared_ptr<const RelayIdentity> identity);
  ~RelayTransport() override;

  void start(DatagramSink& sink) override;
  SendResult send(const SocketAddress& remote, std::span<const std::uint8_t> data) override;
  SendResult send_segments(const SocketAddress& remote, std::span<const std::uint8_t> data,
                           std::size_t segment) override;
  std::vector<SocketAddress> local_addresses() const override;  // the direct ones
  void close() override;

  // The address that reaches `machine` through `relay`; starts a client for a relay other
  // than the home relay. None when the relay URL is not one this layer can use or the
  // table of relayed machines is full.
  std::optional<SocketAddress> relayed_address(const RelayUrl& relay, const MachineId& machine);
  // The local address of every relayed path.
  static SocketAddress relayed_local();
  static bool is_relayed(const SocketAddress& a);
  // The relay a relayed address goes through; none for any other address.
  std::optional<RelayUrl> relay_of(const SocketAddress& a) const;

  const RelayUrl& home() const { return settings_.relays.front(); }
  bool home_online() const;
  // Called whenever the home relay comes online or goes offline.
  void on_home_change(std::function<void(bool online)> observer) { home_observer_ = std::move(observer); }

 private:
  struct Pair {
    RelayUrl relay;
    MachineId machine{};
  };

  void on_datagram(const SocketAddress& local, const SocketAddress& remote,
                   std::span<const std::uint8_t> data) override;
  void on_batch_end() override;
  void on_writable() override;
  void on_unreachable(const SocketAddress& remote, const std::string& reason) override;

  std::optional<SocketAddress> address_of(const RelayUrl& relay, const MachineId& machine);
  const Pair* pair_of(const SocketAddress& a) const;
  RelayClient& client_for(const RelayUrl& relay);
  void arm_sweep();
  void sweep();

  Strand strand_;
  std::unique_ptr<DatagramTransport> direct_;
  const RelaySettings settings_;
  std::shared_ptr<const RelayIdentity> identity_;
  std::shared_ptr<const RelayTrust> trust_;
  std::string trust_error_;
  DatagramSink* sink_ = nullptr;
  bool closed_ = false;
  std::function<void(bool)> home_observer_;

  std::map<std::string, std::shared_ptr<RelayClient>> clients_;       // by relay URL
  std::map<std::pair<std::string, MachineId>, std::uint64_t> index_;  // pair -> address number
  std::vector<Pair> pairs_;                                           // address number - 1 -> pair
  boost::asio::steady_timer sweep_timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // for the sweep's handler
};

}  // namespace quorvane::net::detail
